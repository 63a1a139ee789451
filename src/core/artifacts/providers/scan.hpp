#pragma once

// What artifacts are already on disk at boot, each with the state its units
// start in: idle when installed and sound, failed when present but broken.

#include "core/artifacts/kind.hpp"
#include "core/artifacts/layout.hpp"
#include "core/artifacts/providers/registry.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::artifacts {

struct ArtifactDiskState {
    // Present and verified.
    struct Installed {
        friend bool operator==(const Installed&, const Installed&) = default;
    };
    // Present, but verification failed for `reason`.
    struct Broken {
        std::string reason;
        friend bool operator==(const Broken&, const Broken&) = default;
    };
    // Not on disk.
    struct Absent {
        friend bool operator==(const Absent&, const Absent&) = default;
    };
    std::variant<Installed, Broken, Absent> value;

    static ArtifactDiskState installed() { return {Installed{}}; }
    static ArtifactDiskState broken(std::string reason) { return {Broken{std::move(reason)}}; }
    static ArtifactDiskState absent() { return {Absent{}}; }

    friend bool operator==(const ArtifactDiskState&, const ArtifactDiskState&) = default;
};

struct ScannedArtifact {
    std::filesystem::path install_dir;
    ArtifactDiskState state;
    ArtifactKind kind;
};

struct ArtifactInventory {
    std::vector<ScannedArtifact> entries;
};

// The names of the directories (links not followed) in `dir` that are not
// hidden, in listing order; nothing when it cannot be listed.
std::vector<std::string> scan_version_subdirs(const std::filesystem::path& dir);

// One kind: where its install provider says it lives and whether it
// verifies; a kind without a provider is Broken.
rt::Awaitable<ScannedArtifact> scan_one(ArtifactKind kind, const ArtifactLayout& layout,
                                        const providers::ProviderRegistry& registry);

// Node.js runtimes (runtimes/node, then the older node), Wrangler in the
// older wrangler/v{version} layout (once per runtime), npm tools
// (tools/node/{runtime}/{package}/{version}) and services
// (services/{name}/{version}, never "data"), each verified in turn. Never
// fails: what cannot be read is left out.
rt::Awaitable<ArtifactInventory> scan_installed_artifacts(const ArtifactLayout& layout,
                                                          const providers::ProviderRegistry& registry);

} // namespace tolvex::artifacts
