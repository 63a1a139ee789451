#include "core/base/jsonc.hpp"

namespace tolvex::jsonc {

namespace {

// Every character that matters here is ASCII, and no byte of a multi-byte
// UTF-8 sequence is, so walking bytes treats each character whole.
class Cursor {
public:
    explicit Cursor(std::string_view text) : text_(text) {}
    bool done() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    bool peek_is(char c) const { return !done() && text_[pos_] == c; }
    char take() { return text_[pos_++]; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Called after the opening quote was written: copies up to and including the
// closing quote; a backslash and the character after it are copied as a pair.
void copy_string_literal(Cursor& in, std::string& out) {
    while (!in.done()) {
        const char c = in.take();
        out.push_back(c);
        if (c == '\\') {
            if (in.done()) {
                return;
            }
            out.push_back(in.take());
        } else if (c == '"') {
            return;
        }
    }
}

std::string strip_comments(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Cursor in(text);
    while (!in.done()) {
        const char c = in.take();
        if (c == '"') {
            out.push_back(c);
            copy_string_literal(in, out);
        } else if (c == '/' && in.peek_is('/')) {
            while (!in.done() && in.peek() != '\n') {
                in.take();
            }
        } else if (c == '/' && in.peek_is('*')) {
            in.take();
            // The opener's own asterisk cannot close the comment.
            bool star = false;
            while (!in.done()) {
                const char d = in.take();
                if (star && d == '/') {
                    break;
                }
                star = d == '*';
            }
        } else {
            out.push_back(c);
        }
    }
    return out;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string strip_trailing_commas(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    Cursor in(text);
    std::string blanks;
    while (!in.done()) {
        const char c = in.take();
        if (c == '"') {
            out.push_back(c);
            copy_string_literal(in, out);
        } else if (c == ',') {
            blanks.clear();
            while (!in.done() && is_blank(in.peek())) {
                blanks.push_back(in.take());
            }
            if (in.done() || (in.peek() != '}' && in.peek() != ']')) {
                out.push_back(',');
            }
            out += blanks;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

} // namespace

std::string strip_json_comments(std::string_view text) {
    return strip_trailing_commas(strip_comments(text));
}

} // namespace tolvex::jsonc
