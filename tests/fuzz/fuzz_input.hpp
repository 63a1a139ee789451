#pragma once

// Helpers the targets share: cutting one input into several files, and a
// scratch directory for readers that take a path.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::fuzz {

// The separator between the parts of an input that holds several texts.
inline constexpr std::string_view kPartSeparator = "\n@@@@\n";

// `data` cut at each kPartSeparator into at most `count` parts (the last
// part keeps any further separators); missing parts are empty.
std::vector<std::string_view> split_parts(std::string_view data, std::size_t count);

// The input's first byte (0 for an empty input), and the rest.
inline unsigned char selector_byte(std::string_view data) {
    return data.empty() ? 0 : static_cast<unsigned char>(data.front());
}
inline std::string_view after_selector(std::string_view data) {
    return data.empty() ? data : data.substr(1);
}

// An empty directory of this process (created on first use, emptied on each
// call; removed at exit).
const std::filesystem::path& fresh_scratch_dir();

// Writes `text` to `path` (created or truncated).
void write_file(const std::filesystem::path& path, std::string_view text);

} // namespace tolvex::fuzz
