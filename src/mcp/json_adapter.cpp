/*
 * Edits one entry in JSON text and leaves the rest byte for byte. Reader turns the text, comments
 * and trailing commas included, into a Node tree of byte offsets, which is walked along key_path_
 * to the entry. Changes are queued in Splices at those offsets and applied to the same text, so a
 * tree is valid only for the exact text it was read from. Layout takes indentation and line ends
 * from the text so that new lines match. merge and remove are a pair: the blanks merge puts around
 * an entry tell remove which objects may go with it.
 */
#include "mcp/json_adapter.hpp"

#include "core/base/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace tolvex::mcp::clients::adapters {

namespace {

constexpr auto npos = std::string_view::npos;

// A value of the document with the byte spans the edits need.
struct Node {
    enum class Kind { Object, Array, String, Number, Bool, Null };
    struct Member {
        std::string key;
        // Where the property's key begins.
        std::size_t start = 0;
        std::unique_ptr<Node> value;
        // The comma written after the value, when there is one.
        std::size_t comma = npos;
    };
    Kind kind = Kind::Null;
    // [start, end): the value's text; for containers from the bracket to
    // just past the closing one.
    std::size_t start = 0;
    std::size_t end = 0;
    // Filled for strings only, with the escapes already decoded; a number keeps just its span.
    std::string text;
    std::vector<Member> members;
    std::vector<std::unique_ptr<Node>> items;

    // The last property of that name (the one a reader keeps).
    const Member* member(std::string_view key) const {
        // removal searches from the back as well. The two must agree on which duplicate counts, or
        // status would judge one entry and remove would delete another.
        for (auto it = members.rbegin(); it != members.rend(); ++it) {
            if (it->key == key) {
                return &*it;
            }
        }
        return nullptr;
    }
};

// Picks the length by range, one to four bytes, with six bits in each continuation byte. 0xE9
// gives C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The characters of an unquoted property name. Bytes from 0x80 up belong to it, so a multibyte
// character is taken whole. Literals and numbers use it too, to refuse a character that runs on
// behind them.
bool is_ident(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '-' || static_cast<unsigned char>(c) >= 0x80;
}

// A recursive descent parser over a borrowed view. pos_ is the one cursor: each method starts at
// it and leaves it just past what it read. skip has to run before a token is looked at, as value,
// key, string and number do not skip blanks at their own start.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    // The document's value; none for a document of only blanks and comments.
    Result<std::unique_ptr<Node>, std::string> document() {
        // Leading blanks and comments go first, so that reaching the end here can only mean a
        // document without a value. That is a null pointer and not an error; callers must test for
        // it before they look at the kind.
        TRY(skip());
        if (pos_ == s_.size()) {
            return std::unique_ptr<Node>();
        }
        auto root = TRY(value(0));
        TRY(skip());
        if (pos_ != s_.size()) {
            return Err(error("unexpected content after the value"));
        }
        return root;
    }

private:
    std::string error(std::string_view what) const {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < pos_ && i < s_.size(); ++i) {
            if (s_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        return fmt::format("{} at line {} column {}", what, line, column);
    }

    // A byte order mark counts as a blank, as comments do. The substr calls are cut short at the
    // end of the text and need no length check, as long as pos_ does not exceed the size.
    Result<void, std::string> skip() {
        while (pos_ < s_.size()) {
            const char c = s_[pos_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++pos_;
            } else if (s_.substr(pos_, 2) == "//") {
                const auto nl = s_.find('\n', pos_);
                pos_ = nl == npos ? s_.size() : nl;
            } else if (s_.substr(pos_, 2) == "/*") {
                const auto close = s_.find("*/", pos_ + 2);
                if (close == npos) {
                    return Err(error("unterminated comment"));
                }
                pos_ = close + 2;
            } else if (s_.substr(pos_, 3) == "\xEF\xBB\xBF") {
                pos_ += 3;
            } else {
                break;
            }
        }
        return {};
    }

    // pos_ must be on the value's first character. The root has depth 0 and a value at depth 129
    // is refused, which bounds this recursion and also that of the nested nodes' destructors.
    Result<std::unique_ptr<Node>, std::string> value(int depth) {
        if (depth > 128) {
            return Err(error("nesting too deep"));
        }
        if (pos_ >= s_.size()) {
            return Err(error("unexpected end of input"));
        }
        auto node = std::make_unique<Node>();
        node->start = pos_;
        const char c = s_[pos_];
        if (c == '{') {
            node->kind = Node::Kind::Object;
            ++pos_;
            for (;;) {
                TRY(skip());
                if (pos_ >= s_.size()) {
                    return Err(error("unexpected end of input in an object"));
                }
                // Tested at the start of each round, which is what lets a comma stand before the
                // closing brace.
                if (s_[pos_] == '}') {
                    ++pos_;
                    break;
                }
                Node::Member m;
                m.start = pos_;
                m.key = TRY(key());
                TRY(skip());
                if (pos_ >= s_.size() || s_[pos_] != ':') {
                    return Err(error("expected `:` after a property name"));
                }
                ++pos_;
                TRY(skip());
                m.value = TRY(value(depth + 1));
                TRY(skip());
                // The comma's offset is kept because insert_member and delete_member choose by it
                // how to separate members, and delete_member may have to cut it.
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    m.comma = pos_++;
                }
                node->members.push_back(std::move(m));
            }
        } else if (c == '[') {
            node->kind = Node::Kind::Array;
            ++pos_;
            for (;;) {
                TRY(skip());
                if (pos_ >= s_.size()) {
                    return Err(error("unexpected end of input in an array"));
                }
                if (s_[pos_] == ']') {
                    ++pos_;
                    break;
                }
                node->items.push_back(TRY(value(depth + 1)));
                TRY(skip());
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                }
            }
        } else if (c == '"' || c == '\'') {
            node->kind = Node::Kind::String;
            node->text = TRY(string());
        } else if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) {
            node->kind = Node::Kind::Number;
            TRY(number());
        } else if (s_.substr(pos_, 4) == "true" || s_.substr(pos_, 5) == "false" || s_.substr(pos_, 4) == "null") {
            node->kind = s_[pos_] == 'n' ? Node::Kind::Null : Node::Kind::Bool;
            pos_ += s_[pos_] == 'f' ? 5 : 4;
            // Refuses a longer word that merely begins with a literal, such as `trueish`.
            if (pos_ < s_.size() && is_ident(s_[pos_])) {
                return Err(error("unexpected character"));
            }
        } else {
            return Err(error(fmt::format("unexpected character `{}`", c)));
        }
        // Set after the cursor has passed the closing bracket, so for an object end - 1 is its
        // closing brace; insert_member and made_for_the_entry count on that.
        node->end = pos_;
        return node;
    }

    // A quoted key is decoded like any other string, so one written with escapes still matches its
    // plain name. The caller has made sure that there is a character at pos_.
    Result<std::string, std::string> key() {
        if (s_[pos_] == '"' || s_[pos_] == '\'') {
            return string();
        }
        const auto begin = pos_;
        while (pos_ < s_.size() && is_ident(s_[pos_])) {
            ++pos_;
        }
        if (pos_ == begin) {
            return Err(error(fmt::format("expected a property name, found `{}`", s_[pos_])));
        }
        return std::string(s_.substr(begin, pos_ - begin));
    }

    // Expects pos_ just past the `u` and shifts in four bits for each digit: 00e9 runs through 0,
    // 0, 0xE and 0xE9.
    Result<std::uint32_t, std::string> hex4() {
        if (pos_ + 4 > s_.size()) {
            return Err(error("incomplete unicode escape"));
        }
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const char h = s_[pos_++];
            v <<= 4;
            if (h >= '0' && h <= '9') {
                v |= static_cast<std::uint32_t>(h - '0');
            } else if (h >= 'a' && h <= 'f') {
                v |= static_cast<std::uint32_t>(h - 'a' + 10);
            } else if (h >= 'A' && h <= 'F') {
                v |= static_cast<std::uint32_t>(h - 'A' + 10);
            } else {
                return Err(error("invalid unicode escape"));
            }
        }
        return v;
    }

    // The opening quote decides the closing one, so the other kind may stand inside without an
    // escape. The result is the decoded text; the raw form is found through the node's span.
    Result<std::string, std::string> string() {
        const char quote = s_[pos_++];
        std::string out;
        for (;;) {
            // A raw line feed counts as a missing quote, which puts the reported position on the
            // line of the string instead of at the end of the file.
            if (pos_ >= s_.size() || s_[pos_] == '\n') {
                return Err(error("unterminated string"));
            }
            const char c = s_[pos_++];
            if (c == quote) {
                return out;
            }
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size()) {
                return Err(error("unterminated string"));
            }
            const char e = s_[pos_++];
            switch (e) {
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'u': {
                auto cp = TRY(hex4());
                if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
                    pos_ += 2;
                    const auto low = TRY(hex4());
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            // Covers the escaped quote, backslash and slash, which stand for themselves; any other
            // character without a case above is taken the same way.
            default: out.push_back(e); break;
            }
        }
    }

    // Only finds where the number ends, as its value is never used. A sign inside is taken only
    // right after an exponent letter: `1e-5` is one number, while `1-5` stops at the sign, which
    // is_ident accepts, and is refused.
    Result<void, std::string> number() {
        if (s_[pos_] == '+' || s_[pos_] == '-') {
            ++pos_;
        }
        const auto begin = pos_;
        if (s_.substr(pos_, 2) == "0x" || s_.substr(pos_, 2) == "0X") {
            pos_ += 2;
            while (pos_ < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
                ++pos_;
            }
        } else {
            while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == '.' ||
                                        s_[pos_] == 'e' || s_[pos_] == 'E' ||
                                        ((s_[pos_] == '+' || s_[pos_] == '-') && pos_ > begin &&
                                         (s_[pos_ - 1] == 'e' || s_[pos_ - 1] == 'E')))) {
                ++pos_;
            }
        }
        if (pos_ == begin || (pos_ < s_.size() && is_ident(s_[pos_]))) {
            return Err(error("invalid number"));
        }
        return {};
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

// The entry read the same way whatever its shape: a string command, the
// string arguments; anything else reads as empty.
McpEntry entry_of(const Node& value) {
    McpEntry entry;
    // A value such as null yields an empty McpEntry. That differs from an expected entry with a
    // command, so merge goes on to replace the value.
    if (value.kind != Node::Kind::Object) {
        return entry;
    }
    if (const auto* command = value.member("command"); command && command->value->kind == Node::Kind::String) {
        entry.command = command->value->text;
    }
    if (const auto* args = value.member("args"); args && args->value->kind == Node::Kind::Array) {
        for (const auto& item : args->value->items) {
            if (item->kind == Node::Kind::String) {
                entry.args.push_back(item->text);
            }
        }
    }
    return entry;
}

// Used for keys as well as values, so that quotes and line feeds in either are escaped before they
// reach a splice.
std::string json_text(std::string_view text) { return json::to_compact(json::Value(std::string(text))); }

// A value's kind as a message names it.
std::string_view kind_text(Node::Kind kind) {
    switch (kind) {
    case Node::Kind::Object:
        return "an object";
    case Node::Kind::Array:
        return "an array";
    case Node::Kind::String:
        return "a string";
    case Node::Kind::Number:
        return "a number";
    case Node::Kind::Bool:
        return "a boolean";
    case Node::Kind::Null:
        return "null";
    }
    return "a value";
}

// Edits as splices on the original text, applied from the end. The text
// inserted is written with "\n" line ends and goes in with the file's own:
// none of it comes from the user (strings are escaped), so every line feed
// in it is one of ours.
class Splices {
public:
    explicit Splices(std::string_view line_end) : line_end_(line_end) {}

    // `at` and `erase` refer to the text before any edit, whatever has been queued already. The
    // number of edits so far is stored as the order, which settles ties in apply.
    void add(std::size_t at, std::size_t erase, std::string insert) {
        if (line_end_ != "\n") {
            std::string with;
            for (const char c : insert) {
                if (c == '\n') {
                    with += line_end_;
                } else {
                    with.push_back(c);
                }
            }
            insert = std::move(with);
        }
        edits_.push_back({at, erase, std::move(insert), edits_.size()});
    }
    std::string apply(std::string text) {
        // Working from the back keeps the offsets further forward valid. At equal offsets the
        // later edit is applied first, so the earlier one ends up in front: "," and then " x",
        // both added at 5, read ", x". The edits must not overlap.
        std::sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
            return a.at != b.at ? a.at > b.at : a.order > b.order;
        });
        for (const auto& e : edits_) {
            text.replace(e.at, e.erase, e.insert);
        }
        return text;
    }

private:
    struct Edit {
        std::size_t at;
        std::size_t erase;
        std::string insert;
        std::size_t order;
    };
    std::string_view line_end_;
    std::vector<Edit> edits_;
};

// Answers questions about the lines around a byte offset. It holds only a view, so the text must
// stay unchanged while a Layout is in use; merge moves its text into apply only after the last
// question.
class Layout {
public:
    explicit Layout(std::string_view text) : s_(text) {}

    // Searches from pos - 1, so a line feed at pos itself ends its own line and does not start the
    // next. In "{\n  a" position 4 gives 2.
    std::size_t line_start(std::size_t pos) const {
        const auto nl = s_.rfind('\n', pos == 0 ? 0 : pos - 1);
        return pos == 0 || nl == npos ? 0 : nl + 1;
    }
    bool first_on_line(std::size_t pos) const {
        const auto ls = line_start(pos);
        return s_.substr(ls, pos - ls).find_first_not_of(" \t") == npos;
    }
    // pos may be anywhere on the line: for the brace in `  "a": {` the result is the two leading
    // blanks. The min covers a last line of nothing but blanks, where the search returns npos.
    std::string indent_of_line(std::size_t pos) const {
        const auto ls = line_start(pos);
        const auto text = s_.substr(ls);
        return std::string(text.substr(0, std::min(text.find_first_not_of(" \t"), text.size())));
    }
    // The line end (its "\r\n" or "\n") ending the line when nothing but
    // blanks and comments follow `pos` on it; npos otherwise (or at the end
    // of the text). New lines go in there, before it.
    std::size_t end_of_line_after(std::size_t pos, bool comments_allowed) const {
        // A block comment stops the scan with npos as well, even when the line ends right behind
        // it; callers then take the branch that needs no line end.
        while (pos < s_.size()) {
            const char c = s_[pos];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++pos;
            } else if (c == '\n') {
                return line_end_at(pos);
            } else if (comments_allowed && s_.substr(pos, 2) == "//") {
                const auto nl = s_.find('\n', pos);
                return nl == npos ? npos : line_end_at(nl);
            } else {
                return npos;
            }
        }
        return npos;
    }
    // Where the line end whose line feed is at `lf` begins.
    std::size_t line_end_at(std::size_t lf) const { return lf > 0 && s_[lf - 1] == '\r' ? lf - 1 : lf; }
    // The indentation one level adds, as the document shows it.
    std::string unit(const Node& root) const {
        // The unit is what the first member's indentation adds to the root's: four blanks against
        // none give four. It is read only when that member starts its line and its indentation
        // begins with the root's, so tabs and blanks are not mixed up; otherwise two blanks are
        // used.
        if (root.kind == Node::Kind::Object && !root.members.empty() && first_on_line(root.members.front().start)) {
            const auto inner = indent_of_line(root.members.front().start);
            const auto outer = indent_of_line(root.start);
            if (inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0) {
                return inner.substr(outer.size());
            }
        }
        return "  ";
    }
    // The indentation of the object's members.
    std::string member_indent(const Node& object, const std::string& unit) const {
        // Existing members win over the computed depth, so that a new one lines up with its
        // neighbours even in an unevenly indented file.
        if (!object.members.empty() && first_on_line(object.members.front().start)) {
            return indent_of_line(object.members.front().start);
        }
        return indent_of_line(object.start) + unit;
    }

private:
    std::string_view s_;
};

std::vector<std::string> args_text(const McpEntry& entry) {
    std::vector<std::string> args;
    for (const auto& a : entry.args) {
        args.push_back(json_text(a));
    }
    return args;
}

// On one line, for an object the user left empty.
std::string render_entry_inline(const McpEntry& entry) {
    // Gives for example {"command": "/usr/bin/tolvex", "args": ["mcp"]}; a doubled brace is fmt's
    // way to write a single one.
    return fmt::format("{{\"command\": {}, \"args\": [{}]}}", json_text(entry.command),
                       fmt::join(args_text(entry), ", "));
}

// `indent` is the indentation of the line the entry's key stands on. The closing brace returns to
// it and the two fields go one unit deeper, while the opening brace gets none because it follows
// the key.
std::string render_entry(const McpEntry& entry, const std::string& indent, const std::string& unit) {
    const auto args = args_text(entry);
    return fmt::format("{{\n{0}{1}\"command\": {2},\n{0}{1}\"args\": [{3}]\n{0}}}", indent, unit,
                       json_text(entry.command), fmt::join(args, ", "));
}

// `"k1": {"k2": {... "tolvex": entry}}` for the keys still missing.
std::string render_property(const std::vector<std::string>& keys, std::size_t i, const McpEntry& entry,
                            const std::string& indent, const std::string& unit) {
    // The last key takes the entry itself. `keys` must not be empty, or this end would never be
    // reached; merge sees to that by appending "tolvex". For mcpServers and tolvex the first call
    // writes the outer braces and the second, one unit deeper, the entry.
    if (i + 1 == keys.size()) {
        return json_text(keys[i]) + ": " + render_entry(entry, indent, unit);
    }
    return fmt::format("{}: {{\n{}{}{}\n{}}}", json_text(keys[i]), indent, unit,
                       render_property(keys, i + 1, entry, indent + unit, unit), indent);
}

// Empty text counts as blank too, which is why made_for_the_entry asks separately whether there is
// anything before the member.
bool blanks_only(std::string_view text) { return text.find_first_not_of(" \t\r\n") == npos; }

// Whether uninstall may take the object away with the entry it holds: it
// holds nothing else, no comment either, and the entry does not sit against
// its opening brace. Install puts the entry there in an object that was
// empty before, and lays out one it makes for the entry on lines of their
// own, so only an object made for the entry goes.
bool made_for_the_entry(std::string_view text, const Node& object) {
    if (object.members.size() != 1) {
        return false;
    }
    const auto& m = object.members.front();
    // A trailing comma belongs to the member, so the rest of the object is measured from behind
    // it.
    const auto after = m.comma != npos ? m.comma + 1 : m.value->end;
    const auto before = text.substr(object.start + 1, m.start - object.start - 1);
    // `{"tolvex": ...}` has nothing before the member and stays as `{}`. With a line end and
    // indentation before the member and only blanks behind it, the object goes. A comment on
    // either side is not blank and keeps it.
    return !before.empty() && blanks_only(before) && blanks_only(text.substr(after, object.end - 1 - after));
}

// An object with no member and nothing but blanks inside.
bool empty_inside(std::string_view text, const Node& object) {
    // For `{}` starting at 10, end is 12 and the length 12 - 10 - 2 is 0.
    return object.members.empty() && blanks_only(text.substr(object.start + 1, object.end - object.start - 2));
}

// `against_brace`: the object is empty inside and the property goes right
// after its opening brace, its blanks after the property (see
// made_for_the_entry).
void insert_member(const Layout& layout, const Node& object, const std::string& property,
                   const std::string& member_indent, bool against_brace, Splices& splices) {
    const std::size_t open = object.start;
    const std::size_t close = object.end - 1;
    if (object.members.empty()) {
        if (against_brace) {
            splices.add(open + 1, 0, property);
        } else if (const auto eol = layout.end_of_line_after(open + 1, true); eol != npos && eol < close) {
            // Blanks or a line comment after the brace stay on the brace's
            // line: the member goes on the next, so that removing it later
            // leaves them where they were.
            splices.add(eol, 0, "\n" + member_indent + property);
        } else {
            // Whatever was inside stays after the member, where removing it
            // finds it again.
            splices.add(open + 1, 0, "\n" + member_indent + property);
        }
        return;
    }
    const auto& last = object.members.back();
    // The object is written with a trailing comma, so the new member gets one as well. Where no
    // line end follows, it stays on the line: `{"a": 1,}` becomes `{"a": 1, "tolvex": ...,}`.
    if (last.comma != npos) {
        const auto eol = layout.end_of_line_after(last.comma + 1, true);
        if (eol != npos) {
            splices.add(eol, 0, "\n" + member_indent + property + ",");
        } else {
            splices.add(last.comma + 1, 0, " " + property + ",");
        }
        return;
    }
    const auto after = last.value->end;
    const auto eol = layout.end_of_line_after(after, true);
    // The comma goes right behind the value and not to the line end, where a line comment would
    // swallow it: `"a": 1 // note` becomes `"a": 1, // note`, with the member on the next line.
    // When the value ends its line both splices share one offset, and the comma comes first only
    // because it is added first.
    splices.add(after, 0, ",");
    if (eol != npos) {
        splices.add(eol, 0, "\n" + member_indent + property);
    } else {
        splices.add(after, 0, " " + property);
    }
}

// For a property on its own line the cut takes the line end before it and leaves the one after it,
// so no blank line remains. In `{`, `"a": 1,`, `"tolvex": X`, `}` on four lines it runs from
// behind the comma to behind X, and then the comma after 1 goes too.
void delete_member(const Layout& layout, std::string_view text, const Node& object, std::size_t index,
                   Splices& splices) {
    const auto& m = object.members[index];
    std::size_t start = m.start;
    if (layout.first_on_line(start)) {
        // From the line end before the property's line.
        start = layout.line_start(start);
        if (start > 0 && text[start - 1] == '\n') {
            start = layout.line_end_at(start - 1);
        }
    } else {
        // On a shared line the blanks before the property go with it, back to the comma, brace or
        // other character in front.
        while (start > 0 && (text[start - 1] == ' ' || text[start - 1] == '\t')) {
            --start;
        }
    }
    std::size_t end = m.comma != npos ? m.comma + 1 : m.value->end;
    // When blanks or a line end were cut in front, the rest of the line goes as well, a line
    // comment behind the property included. A property sitting against its brace leaves `start`
    // unchanged, and what follows it stays: those are the blanks the object held before merge put
    // the entry in front of them.
    if (const auto eol = layout.end_of_line_after(end, true); eol != npos && start < m.start) {
        end = eol;
    }
    splices.add(start, end - start, "");
    // Removing the last property of an object written without trailing
    // commas leaves none behind on the property before it.
    if (index + 1 == object.members.size() && index > 0 && m.comma == npos) {
        const auto prev = object.members[index - 1].comma;
        if (prev != npos) {
            // This comma lies before the span cut above, so the two splices do not overlap.
            splices.add(prev, 1, "");
        }
    }
}

// The property to delete so that "tolvex" goes, and with it every object on
// the path that was made for it: the object holding it and its position.
std::optional<std::pair<const Node*, std::size_t>> removal(std::string_view text, const Node& object,
                                                           const std::vector<std::string>& keys, std::size_t i) {
    auto position = [&](std::string_view key) -> std::optional<std::size_t> {
        // k is tested before it is lowered, so the unsigned index stops at 0 and an empty object
        // is never read.
        for (std::size_t k = object.members.size(); k-- > 0;) {
            if (object.members[k].key == key) {
                return k;
            }
        }
        return std::nullopt;
    };
    // The whole path has been walked, so `object` is the container of the server entries.
    if (i == keys.size()) {
        if (auto at = position("tolvex")) {
            return std::make_pair(&object, *at);
        }
        return std::nullopt;
    }
    const auto at = position(keys[i]);
    if (!at || object.members[*at].value->kind != Node::Kind::Object) {
        return std::nullopt;
    }
    const Node& child = *object.members[*at].value;
    auto found = removal(text, child, keys, i + 1);
    // Decided on the way back up: the target moves out by one object only when it sits directly in
    // `child` and `child` was made for it. The first object that has to stay ends this, as
    // found->first no longer matches the children further out. The root is no one's child and
    // therefore always stays.
    if (found && found->first == &child && made_for_the_entry(text, child)) {
        return std::make_pair(&object, *at);
    }
    return found;
}

} // namespace

EntryStatus JsonAdapter::status(std::string_view text, const McpEntry& expected) const {
    // The temporary Reader may go at once, since the nodes own their strings and hold offsets
    // instead of views.
    auto root = Reader(text).document();
    if (!root) {
        return {EntryStatus::Unparseable{root.error()}};
    }
    if (!*root || (*root)->kind == Node::Kind::Null) {
        return {EntryStatus::NotConfigured{}};
    }
    if ((*root)->kind != Node::Kind::Object) {
        return {EntryStatus::Unparseable{"config root is not a JSON object"}};
    }
    const Node* container = root->get();
    for (const auto& key : key_path_) {
        // A container that is missing or of another kind just means that no entry is there;
        // refusing to edit the wrong kind is left to merge.
        const auto* m = container->member(key);
        if (m == nullptr || m->value->kind != Node::Kind::Object) {
            return {EntryStatus::NotConfigured{}};
        }
        container = m->value.get();
    }
    const auto* entry = container->member("tolvex");
    return classify_entry(entry ? std::optional<McpEntry>(entry_of(*entry->value)) : std::nullopt, expected);
}

// Works in three stages: settle on a text that has a root object, find how much of key_path_
// already exists, then replace the entry's value or insert the part that is missing.
EditResult JsonAdapter::merge(std::string_view original, const McpEntry& entry) const {
    // Text that does not parse is not Configured either, so it passes this test and is refused
    // below with the reader's message.
    if (std::holds_alternative<EntryStatus::Configured>(status(original, entry).value)) {
        return std::optional<std::string>();
    }
    const auto line_end = line_end_of(original);
    std::string text(original);
    if (blanks_only(text)) {
        // With the braces on two lines, insert_member finds a line end behind the opening one and
        // the closing brace keeps a line of its own.
        text = fmt::format("{{{}}}", line_end);
    }
    auto parsed = Reader(text).document();
    if (!parsed) {
        return Err(EditError::unparseable(parsed.error()));
    }
    if (!*parsed) {
        // Only comments: the document gets its object after them.
        if (!text.empty() && text.back() != '\n') {
            text += line_end;
        }
        text += "{}";
        // Parsed again because the offsets must belong to the text that now has the braces.
        parsed = Reader(text).document();
        if (!parsed) {
            return Err(EditError::unparseable(parsed.error()));
        }
    }
    const Node& root = **parsed;
    if (root.kind != Node::Kind::Object) {
        // Valid JSON all the same: say what it is, not that it does not read.
        return Err(EditError::uneditable(
            fmt::format("config root is not a JSON object (it is {}); make it an object or edit the file by hand",
                        kind_text(root.kind))));
    }
    const Layout layout(text);
    const auto unit = layout.unit(root);
    Splices splices(line_end);
    const Node* container = &root;
    // Counts the path keys that were found; `container` ends up as the deepest object that already
    // exists.
    std::size_t depth = 0;
    for (; depth < key_path_.size(); ++depth) {
        const auto* m = container->member(key_path_[depth]);
        if (m == nullptr) {
            break;
        }
        if (m->value->kind != Node::Kind::Object) {
            return Err(EditError::uneditable(
                fmt::format("{0} is {1}, not an object; make it an object ({0}: {{}}) or edit the file by hand",
                            json_text(key_path_[depth]), kind_text(m->value->kind))));
        }
        container = m->value.get();
    }
    const auto indent = layout.member_indent(*container, unit);
    if (depth == key_path_.size()) {
        if (const auto* existing = container->member("tolvex")) {
            // Only the value is replaced, so the key, its comma and the comments around it stay.
            // The new lines follow the indentation of the key's own line, or that of the members
            // when the key stands in the middle of a line.
            const auto own = layout.first_on_line(existing->start) ? layout.indent_of_line(existing->start) : indent;
            splices.add(existing->value->start, existing->value->end - existing->value->start,
                        render_entry(entry, own, unit));
            return std::optional<std::string>(splices.apply(std::move(text)));
        }
    }
    // For the path {"mcpServers"}, depth 0 leaves mcpServers and tolvex to write, and depth 1 just
    // tolvex.
    std::vector<std::string> keys(key_path_.begin() + static_cast<std::ptrdiff_t>(depth), key_path_.end());
    keys.emplace_back("tolvex");
    // Uninstall may take away any object on the path but the root once it
    // is empty again: one the user left empty must look different from one
    // made for the entry.
    if (depth > 0 && empty_inside(text, *container)) {
        // A lone entry goes on one line. When objects on the path are still to be made the nested
        // form is used, and its first key sits against the brace all the same.
        const auto property = keys.size() == 1 ? json_text(keys[0]) + ": " + render_entry_inline(entry)
                                               : render_property(keys, 0, entry, indent, unit);
        insert_member(layout, *container, property, indent, true, splices);
    } else {
        insert_member(layout, *container, render_property(keys, 0, entry, indent, unit), indent, false,
                      splices);
    }
    return std::optional<std::string>(splices.apply(std::move(text)));
}

EditResult JsonAdapter::remove(std::string_view original) const {
    if (original.find_first_not_of(" \t\r\n") == npos) {
        return std::optional<std::string>();
    }
    auto parsed = Reader(original).document();
    if (!parsed) {
        return Err(EditError::unparseable(parsed.error()));
    }
    // A document without a root object cannot hold the entry, so there is nothing to remove and no
    // error is raised.
    if (!*parsed || (*parsed)->kind != Node::Kind::Object) {
        return std::optional<std::string>();
    }
    // The target points into the tree, so `parsed` has to live until delete_member has queued its
    // edits.
    const auto target = removal(original, **parsed, key_path_, 0);
    if (!target) {
        return std::optional<std::string>();
    }
    const Layout layout(original);
    Splices splices(line_end_of(original));
    delete_member(layout, original, *target->first, target->second, splices);
    return std::optional<std::string>(splices.apply(std::string(original)));
}

} // namespace tolvex::mcp::clients::adapters
