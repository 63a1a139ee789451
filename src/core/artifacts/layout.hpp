#pragma once

// Where artifacts are installed below the data directory.

#include "core/artifacts/kind.hpp"

#include <filesystem>

namespace tolvex::artifacts {

struct ArtifactLayout {
    std::filesystem::path root;

    // runtimes/node/{version}; tools/node/{runtime version}/{name}/{version};
    // services/{name}/{version}; apps/{name}; each below `root`.
    std::filesystem::path install_path(const ArtifactKind& kind) const;
};

} // namespace tolvex::artifacts
