/*
 * Turns commented JSON into plain JSON in two passes over the text. The first removes comments and
 * the second drops trailing commas, so a comma followed by a comment and then a bracket is still
 * recognised. Both passes step over string literals whole, which keeps slashes and commas inside
 * them untouched.
 */
#include "core/persistence/jsonc.hpp"

#include <cstddef>

namespace tolvex::jsonc {

namespace {

bool is_json_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The position just past the string literal that opens at `start`, or the
// end of the text for one left open.
std::size_t string_end(std::string_view text, std::size_t start) {
    // A backslash skips the character after it, so an escaped quote does not end the string. A
    // backslash as the last character moves the index past the end, which the return clamps to the
    // text size.
    std::size_t i = start + 1;
    while (i < text.size() && text[i] != '"') {
        i += text[i] == '\\' ? 2 : 1;
    }
    return i < text.size() ? i + 1 : text.size();
}

// `text` without comments; strings are copied with their escapes.
std::string without_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const std::size_t end = string_end(text, i);
            out.append(text.substr(i, end - i));
            i = end;
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
            // Stops at the newline without consuming it, so the line break stays in the output.
            while (i < text.size() && text[i] != '\n') {
                ++i;
            }
        } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string_view::npos ? text.size() : end + 2;
            // A comment separates tokens like white space does.
            out.push_back(' ');
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

} // namespace

std::string strip_json_comments(std::string_view text) {
    const std::string plain = without_comments(text);
    std::string out;
    out.reserve(plain.size());
    std::size_t i = 0;
    while (i < plain.size()) {
        const char c = plain[i];
        if (c == '"') {
            const std::size_t end = string_end(plain, i);
            out.append(plain, i, end - i);
            i = end;
            continue;
        }
        if (c == ',') {
            // Looks ahead without consuming: in "[1, ]" only the comma is dropped and the space is
            // copied later, giving "[1 ]".
            std::size_t next = i + 1;
            while (next < plain.size() && is_json_space(plain[next])) {
                ++next;
            }
            if (next < plain.size() && (plain[next] == '}' || plain[next] == ']')) {
                ++i;
                continue;
            }
        }
        out.push_back(c);
        ++i;
    }
    return out;
}

} // namespace tolvex::jsonc
