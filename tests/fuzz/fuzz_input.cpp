/*
 * Cuts one input into views and gives targets that need real files a directory to put them in. The
 * directory is one function-local static, shared by every call in the process. Files must be
 * written after fresh_scratch_dir, since each call deletes what earlier writes left.
 */
#include "fuzz_input.hpp"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <system_error>

#include <unistd.h>

namespace tolvex::fuzz {

std::vector<std::string_view> split_parts(std::string_view data, std::size_t count) {
    std::vector<std::string_view> parts;
    // Stops one short of `count`, leaving the last slot for the uncut rest: with count 2,
    // "a\n@@@@\nb\n@@@@\nc" gives "a" and "b\n@@@@\nc".
    while (parts.size() + 1 < count) {
        const auto at = data.find(kPartSeparator);
        if (at == std::string_view::npos) {
            break;
        }
        parts.push_back(data.substr(0, at));
        data.remove_prefix(at + kPartSeparator.size());
    }
    parts.push_back(data);
    // Pads with empty views, so callers may index any part below `count` unchecked.
    parts.resize(count);
    return parts;
}

namespace {

struct ScratchDir {
    std::filesystem::path path;
    ScratchDir() {
        std::error_code ec;
        const auto base = std::filesystem::temp_directory_path(ec);
        std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / "tolvex-fuzz-XXXXXX").string();
        // mkdtemp replaces the X's in place, so `pattern` must be writable and afterwards holds
        // the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::abort();
        }
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

} // namespace

const std::filesystem::path& fresh_scratch_dir() {
    static ScratchDir dir;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir.path, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::error_code ignored;
        std::filesystem::remove_all(it->path(), ignored);
    }
    return dir.path;
}

void write_file(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace tolvex::fuzz
