// Runs fuzz targets on their stored inputs without a fuzzing engine, so that
// every input that once crashed a reader, and the seeds, stay ordinary tests.
//
//   fuzz_replay TARGET DIR...   runs TARGET on every file below each DIR
//
// A missing directory holds no inputs. Each input's name is printed before it
// runs, so that a crash names the input that caused it.

#include "fuzz_target.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace tolvex::fuzz {

namespace {

std::map<std::string, TargetFn>& registry() {
    static std::map<std::string, TargetFn> targets;
    return targets;
}

} // namespace

bool register_target(const char* name, TargetFn fn) {
    registry().emplace(name, fn);
    return true;
}

} // namespace tolvex::fuzz

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using tolvex::fuzz::registry;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TARGET DIR...\n", argv[0]);
        return 2;
    }
    const auto found = registry().find(argv[1]);
    if (found == registry().end()) {
        std::fprintf(stderr, "no fuzz target named %s; known:", argv[1]);
        for (const auto& [name, fn] : registry()) {
            std::fprintf(stderr, " %s", name.c_str());
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    std::vector<fs::path> inputs;
    for (int i = 2; i < argc; ++i) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(argv[i], ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_regular_file() && it->path().filename().string().front() != '.') {
                inputs.push_back(it->path());
            }
        }
    }
    std::sort(inputs.begin(), inputs.end());
    const auto started = std::chrono::steady_clock::now();
    for (const auto& input : inputs) {
        std::ifstream in(input, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::fprintf(stderr, "%s\n", input.c_str());
        found->second(bytes);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::printf("%s: %zu inputs replayed in %lld ms\n", argv[1], inputs.size(), static_cast<long long>(ms.count()));
    return 0;
}
