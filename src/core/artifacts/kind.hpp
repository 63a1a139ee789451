#pragma once

// What an artifact is: a Node.js runtime, a tool installed beside a runtime,
// a service build, or an application.

#include "core/base/uuid.hpp"

#include <string>
#include <variant>

namespace tolvex::artifacts {

struct Runtime {
    // "v{major}.{minor}.{patch}"
    std::string version;
    friend bool operator==(const Runtime&, const Runtime&) = default;
};

// A tool belongs to one runtime. Holding a Runtime (not any kind) makes a
// tool of a non-runtime unrepresentable.
struct Tool {
    std::string name;
    std::string version;
    Runtime runtime;
    friend bool operator==(const Tool&, const Tool&) = default;
};

struct Service {
    std::string name;
    std::string version;
    friend bool operator==(const Service&, const Service&) = default;
};

struct App {
    std::string name;
    friend bool operator==(const App&, const App&) = default;
};

using ArtifactKind = std::variant<Runtime, Tool, Service, App>;

// "runtime:node:{version}", "tool:{name}@{version}:on:{runtime key}",
// "service:{name}@{version}", "app:{name}"; names lower-cased, versions as
// stored. Two kinds whose names differ only in case share one key.
std::string canonical_key(const ArtifactKind& kind);

// The ids of the artifact's Install and Download units: name-based (version
// 5) UUIDs of the canonical key under two fixed namespaces. The unit
// registry's snapshot and failure ledger store them, so they never change.
Uuid install_unit_id(const ArtifactKind& kind);
Uuid download_unit_id(const ArtifactKind& kind);

// The name shown when no provider gives one: "Node {version}",
// "{name} {version}" for tools and services, the name of an application.
std::string fallback_display_name(const ArtifactKind& kind);

// The structured form used inside messages, text values debug-quoted:
// Runtime { family: Node, version: "v20.11.1" },
// Tool { runtime: Runtime { ... }, package: "wrangler", version: "3.99.0" },
// Service { name: "postgres", version: "16.4" }, App { name: "cloudflared" }.
std::string diagnostic_form(const ArtifactKind& kind);

} // namespace tolvex::artifacts
