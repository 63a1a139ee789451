#pragma once

// How one of our own command shims is told apart from a real program: every
// shim and the fail-open fallback script carry the marker line as their
// second line. Whoever searches PATH for the user's own node, npm or npx
// steps over files that carry it, or a shim would end up calling itself.

#include <filesystem>
#include <string_view>

namespace tolvex::shims {

inline constexpr std::string_view kShimMarker = "# tolvex-shim";

// True when the first bytes of the file (one read of at most 64 bytes)
// contain the marker. A file that cannot be opened or read, a directory and
// anything that is not a regular file are not shims. Never blocks: a FIFO
// on PATH is not waited on.
bool is_tolvex_shim(const std::filesystem::path& path);

// The data directory's shim directories: `shims`, `bin` and `libexec`.
std::filesystem::path exec_shim_dir(const std::filesystem::path& data_dir);
std::filesystem::path alias_shim_dir(const std::filesystem::path& data_dir);
std::filesystem::path fallback_script_dir(const std::filesystem::path& data_dir);

} // namespace tolvex::shims
