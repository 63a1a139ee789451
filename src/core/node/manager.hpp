#pragma once

// The installed Node.js runtimes (runtimes/node in the data directory).
// Installing, listing and resolving runtimes belong to the Node.js module;
// until it lands the manager prepares its directory and knows no runtime.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <filesystem>

namespace tolvex::node {

class NodeManager {
public:
    // Creates `runtimes_dir` when missing. Failure: its I/O error.
    static Result<NodeManager, IoError> create(std::filesystem::path runtimes_dir);

    const std::filesystem::path& runtimes_dir() const { return runtimes_dir_; }

private:
    explicit NodeManager(std::filesystem::path dir) : runtimes_dir_(std::move(dir)) {}

    std::filesystem::path runtimes_dir_;
};

} // namespace tolvex::node
