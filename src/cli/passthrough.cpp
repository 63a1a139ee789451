#include "cli/passthrough.hpp"

#include "core/base/utf8.hpp"

#include <array>
#include <iterator>

namespace tolvex::passthrough {

std::optional<std::size_t> flag_width(std::string_view token, std::span<const FlagSpec> table) {
    for (const auto& spec : table) {
        if (token == spec.name) {
            return spec.takes_value ? 2 : 1;
        }
        if (spec.takes_value && token.size() > spec.name.size() && token.starts_with(spec.name) &&
            token[spec.name.size()] == '=') {
            return 1;
        }
    }
    return std::nullopt;
}

namespace {

bool is_tool_subcommand(std::string_view word) {
    return word == "exec" || word == "npm" || word == "npx" || word == "pm";
}

// Help is ours; a version flag is the tool's (`tolvex npm --version` is npm's
// version: the tool commands have none of their own).
bool is_help(std::string_view word) { return word == "-h" || word == "--help"; }

} // namespace

std::vector<std::string> insert_passthrough_separator_os(std::vector<std::string> args) {
    const std::size_t n = args.size();
    if (n < 2) {
        return args;
    }
    // The decisions look at lossy copies; the vector keeps the bytes received.
    std::vector<std::string> seen;
    seen.reserve(n);
    for (const auto& a : args) {
        seen.push_back(lossy_utf8(a));
    }

    std::size_t i = 1;
    for (;;) {
        if (i >= n) {
            return args;
        }
        if (auto width = flag_width(seen[i], kGlobalFlags)) {
            i += *width;
            continue;
        }
        if (seen[i].empty() || seen[i].front() == '-') {
            return args;
        }
        if (is_tool_subcommand(seen[i])) {
            break;
        }
        return args;
    }

    const bool is_exec = seen[i] == "exec";
    ++i;
    while (i < n) {
        if (auto width = flag_width(seen[i], kToolFlags)) {
            i += *width;
            continue;
        }
        if (seen[i] == "--" || is_help(seen[i])) {
            return args;
        }
        if (is_exec) {
            if (!seen[i].empty() && seen[i].front() == '-') {
                return args;
            }
            // The program to run; its own arguments follow.
            ++i;
        }
        if (i >= n || seen[i] == "--") {
            return args;
        }
        args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), std::string("--"));
        return args;
    }
    return args;
}

} // namespace tolvex::passthrough
