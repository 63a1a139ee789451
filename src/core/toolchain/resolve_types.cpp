/*
 * Turns the outcome of a tool search into what its callers need: an argument list ready to run, or
 * readable text naming the places searched.
 */
#include "core/toolchain/resolve_types.hpp"

#include "core/base/utf8.hpp"

#include <fmt/format.h>

namespace tolvex::toolchain {

std::pair<std::filesystem::path, std::vector<std::string>> ToolResolution::argv(
    std::vector<std::string> extra) const {
    // Copied rather than moved, so the same resolution can build further command lines.
    std::vector<std::string> all = args;
    all.insert(all.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    return {path, std::move(all)};
}

std::string SearchedPlace::display() const {
    if (const auto* dir = std::get_if<Dir>(&value)) {
        return lossy_path(dir->path);
    }
    const auto n = std::get<UserPath>(value).entries;
    return fmt::format("your PATH ({} {})", n, n == 1 ? "entry" : "entries");
}

std::string Unresolved::describe_searched() const {
    if (searched.empty()) {
        return "nowhere";
    }
    if (searched.size() == 1) {
        return searched.front().display();
    }
    if (searched.size() == 2) {
        return fmt::format("{} and {}", searched[0].display(), searched[1].display());
    }
    // For places a, b and c the loop stops before the last, leaving "a, b" for the final format to
    // complete.
    std::string head;
    for (std::size_t i = 0; i + 1 < searched.size(); ++i) {
        if (i > 0) {
            head += ", ";
        }
        head += searched[i].display();
    }
    return fmt::format("{}, and {}", head, searched.back().display());
}

} // namespace tolvex::toolchain
