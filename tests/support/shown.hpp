#pragma once

// Text the command line built, as a terminal that takes colour is given it:
// Tolvex's style markers become their escape sequences.

#include "core/base/terminal_text.hpp"

#include <string>
#include <string_view>

namespace tolvex::test {

inline std::string shown(std::string_view text) {
    return terminal::for_terminal(text, terminal::Colour::Keep);
}

} // namespace tolvex::test
