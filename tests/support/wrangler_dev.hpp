#pragma once

// A real `wrangler dev` of a project (the cached Wrangler 4 and fixture
// Node.js of scripts/fetch-test-deps), in a process group of its own, its
// output to a file, listening on 127.0.0.1 only. The destructor kills
// whatever of it is left.

#include "support/free_port.hpp"
#include "support/process_group.hpp"
#include "support/test_deps.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tolvex::test {

class WranglerDevProcess {
public:
    WranglerDevProcess(const std::filesystem::path& project, const std::filesystem::path& home,
                       const std::filesystem::path& registry, const std::filesystem::path& log,
                       std::uint16_t port = free_port())
        : process_(command(port), options(project, home, registry, log)) {}

    // Asks it to stop as a user's Ctrl-C would (so it closes its files) and
    // waits for its end; false when it was still running after a minute.
    bool interrupt() { return process_.interrupt(std::chrono::seconds(60)); }

private:
    static ProcessGroup::Options options(const std::filesystem::path& project, const std::filesystem::path& home,
                                         const std::filesystem::path& registry, const std::filesystem::path& log) {
        ProcessGroup::Options options;
        options.cwd = project;
        options.env = {"HOME=" + home.string(), "WRANGLER_REGISTRY_PATH=" + registry.string(),
                       "PATH=" + fixture_node().parent_path().string() + ":/usr/bin:/bin",
                       "WRANGLER_SEND_METRICS=false", "CI=1", "NO_COLOR=1"};
        options.output = log;
        return options;
    }
    static std::vector<std::string> command(std::uint16_t port) {
        return {fixture_node().string(),
                test_dep("projects/wrangler4/node_modules/wrangler/bin/wrangler.js").string(),
                "dev",
                "--ip",
                "127.0.0.1",
                "--port",
                std::to_string(port),
                "--inspector-port",
                std::to_string(free_port())};
    }

    ProcessGroup process_;
};

} // namespace tolvex::test
