#include "cli/cli.hpp"

#include <cstdio>
#include <string_view>

namespace tolvex::cli {

namespace {

constexpr std::string_view kUsage =
    "Usage: tolvex [--version] [--help]\n"
    "\n"
    "Local development environment for JavaScript and TypeScript web projects.\n";

} // namespace

int run(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") {
            std::printf("tolvex %s\n", TOLVEX_VERSION);
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage.data(), stdout);
            return 0;
        }
        std::fprintf(stderr, "Error: unexpected argument '%s'\n\n%s", argv[i], kUsage.data());
        return 2;
    }
    std::fputs(kUsage.data(), stdout);
    return 0;
}

} // namespace tolvex::cli
