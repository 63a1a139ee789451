#pragma once

// What an artifact is: a Node.js runtime, a tool installed beside a runtime,
// a service build, or an application.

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

} // namespace tolvex::artifacts
