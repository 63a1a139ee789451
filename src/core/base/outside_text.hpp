#pragma once

// Text from outside the program, as a type of its own: a project's name
// (package.json's or the registry's), a unit's name in the daemon's
// listing, a path a user's files gave, a line of a project's file.
//
// It is made where such text enters a line a person is shown (the progress
// line, a completion listing, a row of `pm --about`) and it is shown only
// through its formatter ("{}" of fmt, or `shown`), which gives it as one
// field of that line (terminal::field): every control character, line
// break and tab as its visible escape, bytes that are not UTF-8 as U+FFFD.
// It has no conversion to a string, so it cannot be joined to a line raw,
// and the program's own styling is applied around the escaped text
// (render::bold and its kin take it), never escaped with it.
//
// `unescaped` gives the bytes as they came, for what is no text for a
// person: a comparison, a JSON value, the word a shell inserts.
// scripts/check-writers refuses it beside a format, a concatenation or a
// write.

#include "core/base/terminal_text.hpp"

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace tolvex::terminal {

class Outside {
public:
    explicit Outside(std::string text) : text_(std::move(text)) {}
    explicit Outside(std::string_view text) : text_(text) {}
    explicit Outside(const char* text) : text_(text) {}

    // As a person is shown it: one field (see above).
    std::string shown() const { return field(text_); }

    // The bytes as they came; never for a person's eyes.
    const std::string& unescaped() const { return text_; }

    bool empty() const { return text_.empty(); }

    friend bool operator==(const Outside&, const Outside&) = default;

private:
    std::string text_;
};

} // namespace tolvex::terminal

template <>
struct fmt::formatter<tolvex::terminal::Outside> : fmt::formatter<std::string_view> {
    auto format(const tolvex::terminal::Outside& text, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(text.shown(), ctx);
    }
};
