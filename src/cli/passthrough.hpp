#pragma once

// Rewriting the raw arguments of the tool commands (`exec`, `npm`, `npx`,
// `pm`) before parsing, so that what follows their own options reaches the
// tool verbatim: one `--` is inserted where the forwarded part begins, unless
// the user wrote one, asked for help, or nothing follows. A version flag
// (`-V`, `--version`) is the tool's: `tolvex npm --version` prints npm's.
// Every other command line passes through unchanged.
//
// Elements are compared through a lossy UTF-8 copy but always passed on as
// the bytes that were received.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::passthrough {

struct FlagSpec {
    std::string_view name;
    bool takes_value = false;
};

// `--json`, `--data-dir <DIR>`.
inline constexpr FlagSpec kGlobalFlags[] = {{"--json", false}, {"--data-dir", true}};
// `--node-version <V>`, `--about`: the tool commands' own options.
inline constexpr FlagSpec kToolFlags[] = {{"--node-version", true}, {"--about", false}};

// How many elements `token` occupies when it is one of `table`'s flags: 2 for
// a flag with a separate value, 1 for a plain flag or `--flag=value`; none
// when it is no flag of the table.
std::optional<std::size_t> flag_width(std::string_view token, std::span<const FlagSpec> table);

// The argument vector (element 0 the program path), unchanged or with
// exactly one `--` inserted. Never fails.
std::vector<std::string> insert_passthrough_separator_os(std::vector<std::string> args);

} // namespace tolvex::passthrough
