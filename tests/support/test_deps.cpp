#include "support/test_deps.hpp"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tolvex::test {

std::filesystem::path test_deps_dir() {
    if (const char* dir = std::getenv("TOLVEX_TEST_CACHE"); dir && *dir) {
        return dir;
    }
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && *home ? home : "/root") / ".cache" / "tolvex-test";
}

std::filesystem::path test_dep(std::string_view relative) {
    const auto path = test_deps_dir() / relative;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        throw std::runtime_error("test dependency missing: " + path.string() +
                                 " (run scripts/fetch-test-deps)");
    }
    return path;
}

std::filesystem::path fixture_node() { return test_dep("node/runtime/bin/node"); }

} // namespace tolvex::test
