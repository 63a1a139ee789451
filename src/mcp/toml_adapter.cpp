#include "mcp/toml_adapter.hpp"

#include "core/base/json.hpp"

#include <fmt/format.h>
#include <toml++/toml.h>

#include <algorithm>

namespace tolvex::mcp::clients::adapters {

namespace {

constexpr auto kEnd = std::string_view::npos;

bool blank_text(std::string_view text) { return text.find_first_not_of(" \t\r\n") == kEnd; }

// The reader's message with its position; none when the text is TOML.
std::optional<std::string> syntax_error(std::string_view text) {
    try {
        (void)toml::parse(text);
        return std::nullopt;
    } catch (const toml::parse_error& e) {
        return fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column);
    }
}

// One statement of the document, with the line feed that ends it.
struct Stmt {
    enum class Kind { Blank, Comment, Header, ArrayHeader, KeyValue };
    Kind kind = Kind::Blank;
    std::size_t start = 0;
    std::size_t end = 0;
    // Header: the table's path. KeyValue: the full path (table + dotted key).
    std::vector<std::string> path;
    // KeyValue: the path of the table its line belongs to.
    std::vector<std::string> table;
    // KeyValue: where its value begins.
    std::size_t value = 0;
};

bool bare(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Statements of a document that toml++ has accepted.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::vector<Stmt> statements() {
        std::vector<Stmt> out;
        std::vector<std::string> table;
        // toml++ reads past a UTF-8 byte order mark; so must the keys here,
        // or the first key is not the key toml++ saw. The mark stays before
        // the first statement.
        if (pos_ == 0 && s_.substr(0, 3) == "\xEF\xBB\xBF") {
            pos_ = 3;
        }
        while (pos_ < s_.size()) {
            Stmt st;
            st.start = pos_;
            spaces();
            if (at_end_of_line()) {
                st.kind = Stmt::Kind::Blank;
            } else if (s_[pos_] == '#') {
                st.kind = Stmt::Kind::Comment;
            } else if (s_[pos_] == '[') {
                const bool array = s_.substr(pos_, 2) == "[[";
                pos_ += array ? 2 : 1;
                st.kind = array ? Stmt::Kind::ArrayHeader : Stmt::Kind::Header;
                st.path = key();
                spaces();
                pos_ += array ? 2 : 1;
                table = st.path;
            } else {
                st.kind = Stmt::Kind::KeyValue;
                st.table = table;
                st.path = table;
                for (auto& part : key()) {
                    st.path.push_back(std::move(part));
                }
                spaces();
                ++pos_; // '='
                spaces();
                st.value = pos_;
                value();
            }
            rest_of_line();
            st.end = pos_;
            out.push_back(std::move(st));
        }
        return out;
    }

private:
    void spaces() {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) {
            ++pos_;
        }
    }
    bool at_end_of_line() const {
        return pos_ >= s_.size() || s_[pos_] == '\n' || s_.substr(pos_, 2) == "\r\n";
    }
    // Blanks, an optional comment and the line feed.
    void rest_of_line() {
        const auto nl = s_.find('\n', pos_);
        pos_ = nl == kEnd ? s_.size() : nl + 1;
    }
    // Blanks, line feeds and comments inside arrays.
    void gaps() {
        for (;;) {
            while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n')) {
                ++pos_;
            }
            if (pos_ < s_.size() && s_[pos_] == '#') {
                const auto nl = s_.find('\n', pos_);
                pos_ = nl == kEnd ? s_.size() : nl;
                continue;
            }
            return;
        }
    }
    std::vector<std::string> key() {
        std::vector<std::string> parts;
        for (;;) {
            spaces();
            std::string part;
            if (s_[pos_] == '"') {
                ++pos_;
                while (s_[pos_] != '"') {
                    if (s_[pos_] == '\\') {
                        ++pos_;
                    }
                    part.push_back(s_[pos_++]);
                }
                ++pos_;
            } else if (s_[pos_] == '\'') {
                const auto close = s_.find('\'', pos_ + 1);
                part = std::string(s_.substr(pos_ + 1, close - pos_ - 1));
                pos_ = close + 1;
            } else {
                while (pos_ < s_.size() && bare(s_[pos_])) {
                    part.push_back(s_[pos_++]);
                }
            }
            parts.push_back(std::move(part));
            spaces();
            if (pos_ < s_.size() && s_[pos_] == '.') {
                ++pos_;
                continue;
            }
            return parts;
        }
    }
    void value() {
        if (s_.substr(pos_, 3) == "\"\"\"" || s_.substr(pos_, 3) == "'''") {
            const std::string close(s_.substr(pos_, 3));
            pos_ += 3;
            while (pos_ < s_.size() && s_.substr(pos_, 3) != close) {
                pos_ += close[0] == '"' && s_[pos_] == '\\' ? 2 : 1;
            }
            pos_ += 3;
            while (pos_ < s_.size() && s_[pos_] == close[0]) {
                ++pos_;
            }
        } else if (s_[pos_] == '"') {
            ++pos_;
            while (s_[pos_] != '"') {
                pos_ += s_[pos_] == '\\' ? 2 : 1;
            }
            ++pos_;
        } else if (s_[pos_] == '\'') {
            pos_ = s_.find('\'', pos_ + 1) + 1;
        } else if (s_[pos_] == '[' || s_[pos_] == '{') {
            const char close = s_[pos_] == '[' ? ']' : '}';
            ++pos_;
            for (;;) {
                gaps();
                if (pos_ >= s_.size()) {
                    return;
                }
                const auto before = pos_;
                if (s_[pos_] == close) {
                    ++pos_;
                    return;
                }
                if (close == '}') {
                    (void)key();
                    spaces();
                    ++pos_; // '='
                    spaces();
                }
                value();
                gaps();
                if (pos_ < s_.size() && s_[pos_] == ',') {
                    ++pos_;
                }
                if (pos_ == before) {
                    // Nothing this scanner knows: skip the character rather
                    // than spin (the reader accepted the text already).
                    ++pos_;
                }
            }
        } else {
            while (pos_ < s_.size() && std::string_view(" \t\r\n,]}#").find(s_[pos_]) == kEnd) {
                ++pos_;
            }
        }
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
    return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string key_text(const std::string& key) {
    if (!key.empty() && std::all_of(key.begin(), key.end(), bare)) {
        return key;
    }
    return json::to_compact(json::Value(key));
}

std::string string_text(const std::string& text) { return json::to_compact(json::Value(text)); }

// Where a section ends: after its last key/value line (comments and blank
// lines after it lead into whatever follows).
std::size_t section_end(const std::vector<Stmt>& stmts, std::size_t header) {
    std::size_t end = stmts[header].end;
    for (std::size_t i = header + 1; i < stmts.size(); ++i) {
        const auto k = stmts[i].kind;
        if (k == Stmt::Kind::Header || k == Stmt::Kind::ArrayHeader) {
            break;
        }
        if (k == Stmt::Kind::KeyValue) {
            end = stmts[i].end;
        }
    }
    return end;
}

// Where a section begins once the blank lines right before its header are
// counted with it.
std::size_t section_start(const std::vector<Stmt>& stmts, std::size_t header) {
    std::size_t i = header;
    while (i > 0 && stmts[i - 1].kind == Stmt::Kind::Blank) {
        --i;
    }
    return stmts[i].start;
}

// Where the entry's own table begins when uninstall takes it away: with
// the one blank line install writes before it, and not the user's blank
// lines before that.
std::size_t entry_start(const std::vector<Stmt>& stmts, std::size_t header) {
    if (header > 0 && stmts[header - 1].kind == Stmt::Kind::Blank) {
        return stmts[header - 1].start;
    }
    return stmts[header].start;
}

struct Range {
    std::size_t start;
    std::size_t end;
};

std::string without(std::string text, std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start > b.start; });
    std::size_t floor = kEnd;
    for (const auto& r : ranges) {
        const auto end = std::min(r.end, floor);
        if (r.start < end) {
            text.erase(r.start, end - r.start);
        }
        floor = std::min(floor, r.start);
    }
    return text;
}

// What the document holds at a prefix of the container's path: nothing, a
// standard table, or something else, with the statement that makes it so.
struct Shape {
    enum class Kind { Absent, Standard, Other };
    Kind kind = Kind::Absent;
    const Stmt* other = nullptr;
};

Shape shape_at(const std::vector<Stmt>& stmts, const std::vector<std::string>& prefix) {
    Shape shape;
    for (const auto& st : stmts) {
        if (st.kind == Stmt::Kind::KeyValue && starts_with(st.path, prefix) && st.table.size() < prefix.size()) {
            // Made by a key/value line's own key (an inline table, a dotted
            // key or a plain value): not a standard table.
            return {Shape::Kind::Other, &st};
        }
        if ((st.kind == Stmt::Kind::Header || st.kind == Stmt::Kind::ArrayHeader) && starts_with(st.path, prefix)) {
            if (st.kind == Stmt::Kind::ArrayHeader && st.path.size() == prefix.size()) {
                return {Shape::Kind::Other, &st};
            }
            shape.kind = Shape::Kind::Standard;
        }
    }
    return shape;
}

// Why the table at `prefix` cannot take the entry, as `other` (see
// shape_at) wrote it, and what the user can do.
std::string uneditable_shape(std::string_view text, const Stmt& other, const std::vector<std::string>& prefix) {
    std::vector<std::string> keys;
    for (const auto& k : prefix) {
        keys.push_back(key_text(k));
    }
    const auto dotted = fmt::format("{}", fmt::join(keys, "."));
    const auto shape = [&]() -> std::string {
        if (other.kind == Stmt::Kind::ArrayHeader) {
            return fmt::format("an array of tables ([[{}]])", dotted);
        }
        if (other.path.size() > prefix.size()) {
            return fmt::format("written with dotted keys ({}.<name>.<key> = ...)", dotted);
        }
        if (other.value < text.size() && text[other.value] == '{') {
            return fmt::format("an inline table ({} = {{ ... }})", dotted);
        }
        return fmt::format("a value ({} = ...), not a table", dotted);
    }();
    return fmt::format("{} is {}; write it as standard tables ([{}.<name>] for each server) or edit the file by hand",
                       string_text(prefix.back()), shape, dotted);
}

} // namespace

EntryStatus TomlAdapter::status(std::string_view text, const McpEntry& expected) const {
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return {EntryStatus::Unparseable{
            fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column)}};
    }
    const toml::table* container = &root;
    for (const auto& key : key_path_) {
        const auto* next = container->get_as<toml::table>(key);
        if (next == nullptr) {
            return {EntryStatus::NotConfigured{}};
        }
        container = next;
    }
    const auto* node = container->get("tolvex");
    if (node == nullptr) {
        return {EntryStatus::NotConfigured{}};
    }
    McpEntry found;
    if (const auto* table = node->as_table()) {
        if (const auto* command = table->get_as<std::string>("command")) {
            found.command = command->get();
        }
        if (const auto* args = table->get_as<toml::array>("args")) {
            for (const auto& item : *args) {
                if (const auto* s = item.as_string()) {
                    found.args.push_back(s->get());
                }
            }
        }
    }
    return classify_entry(found, expected);
}

EditResult TomlAdapter::merge(std::string_view original, const McpEntry& entry) const {
    if (std::holds_alternative<EntryStatus::Configured>(status(original, entry).value)) {
        return std::optional<std::string>();
    }
    if (auto error = syntax_error(original)) {
        return Err(EditError::unparseable(std::move(*error)));
    }
    const auto line_end = line_end_of(original);
    std::string text = blank_text(original) ? std::string() : std::string(original);
    const auto stmts = Scanner(text).statements();
    for (std::size_t i = 1; i <= key_path_.size(); ++i) {
        const std::vector<std::string> prefix(key_path_.begin(), key_path_.begin() + static_cast<std::ptrdiff_t>(i));
        if (const auto shape = shape_at(stmts, prefix); shape.kind == Shape::Kind::Other) {
            return Err(EditError::uneditable(uneditable_shape(text, *shape.other, prefix)));
        }
    }
    auto target = key_path_;
    target.emplace_back("tolvex");
    std::vector<std::string> header_keys;
    for (const auto& k : target) {
        header_keys.push_back(key_text(k));
    }
    std::vector<std::string> args;
    for (const auto& a : entry.args) {
        args.push_back(string_text(a));
    }
    // The entry's lines, the last without its line end.
    const std::string table = fmt::format("[{1}]{0}command = {2}{0}args = [{3}]", line_end,
                                          fmt::join(header_keys, "."), string_text(entry.command),
                                          fmt::join(args, ", "));

    // The old entry goes whole: its table and subtables, or its key/value
    // lines under the container's table. Its own table's place is kept.
    std::vector<Range> gone;
    std::optional<std::size_t> place;
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        const auto& st = stmts[i];
        const bool header = st.kind == Stmt::Kind::Header || st.kind == Stmt::Kind::ArrayHeader;
        if (header && starts_with(st.path, target)) {
            if (!place && st.path == target && st.kind == Stmt::Kind::Header) {
                place = st.start;
                gone.push_back({st.start, section_end(stmts, i)});
            } else {
                gone.push_back({section_start(stmts, i), section_end(stmts, i)});
            }
        } else if (st.kind == Stmt::Kind::KeyValue && starts_with(st.path, target)) {
            gone.push_back({st.start, st.end});
        }
    }
    if (place) {
        // Everything removed before the entry's place shifts it. The ranges
        // can nest (a subtable's section holds its own key/value lines), so
        // the bytes removed are what `without` leaves out, counted once.
        std::vector<Range> before;
        for (const auto& r : gone) {
            if (r.start < *place) {
                before.push_back({r.start, std::min(r.end, *place)});
            }
        }
        const std::size_t at = without(text.substr(0, *place), before).size();
        std::string out = without(text, gone);
        out.insert(at, table + std::string(line_end));
        return std::optional<std::string>(std::move(out));
    }
    std::string out = without(text, gone);
    // A file whose last line has no line feed keeps ending that way, so
    // that removing the entry gives it back as it was.
    const bool unterminated = !out.empty() && out.back() != '\n';
    if (!out.empty()) {
        if (unterminated) {
            out += line_end;
        }
        out += line_end;
    }
    out += table;
    if (!unterminated) {
        out += line_end;
    }
    return std::optional<std::string>(std::move(out));
}

EditResult TomlAdapter::remove(std::string_view original) const {
    if (blank_text(original)) {
        return std::optional<std::string>();
    }
    if (auto error = syntax_error(original)) {
        return Err(EditError::unparseable(std::move(*error)));
    }
    const std::string text(original);
    const auto stmts = Scanner(text).statements();
    for (std::size_t i = 1; i <= key_path_.size(); ++i) {
        const std::vector<std::string> prefix(key_path_.begin(), key_path_.begin() + static_cast<std::ptrdiff_t>(i));
        const auto shape = shape_at(stmts, prefix);
        if (shape.kind == Shape::Kind::Absent) {
            return std::optional<std::string>();
        }
        if (shape.kind == Shape::Kind::Other) {
            // An entry inside an inline table or dotted keys is there all
            // the same: leaving it while saying it went would be a lie.
            if (std::holds_alternative<EntryStatus::NotConfigured>(status(original, McpEntry{}).value)) {
                return std::optional<std::string>();
            }
            return Err(EditError::uneditable(uneditable_shape(text, *shape.other, prefix)));
        }
    }
    auto target = key_path_;
    target.emplace_back("tolvex");
    std::vector<Range> gone;
    std::vector<bool> removed(stmts.size(), false);
    bool own_table = false;
    for (std::size_t i = 0; i < stmts.size(); ++i) {
        const auto& st = stmts[i];
        const bool header = st.kind == Stmt::Kind::Header || st.kind == Stmt::Kind::ArrayHeader;
        if ((header || st.kind == Stmt::Kind::KeyValue) && starts_with(st.path, target)) {
            removed[i] = true;
            const bool own = st.kind == Stmt::Kind::Header && st.path == target;
            own_table = own_table || own;
            const auto start = own ? entry_start(stmts, i) : header ? section_start(stmts, i) : st.start;
            gone.push_back({start, header ? section_end(stmts, i) : st.end});
        }
    }
    if (gone.empty()) {
        return std::optional<std::string>();
    }
    // A container table left with nothing in it goes too, level by level;
    // but not beside a table of the entry's own: install writes that table
    // under no header of the container's, so a header there is the user's
    // and stays, with its comments.
    for (std::size_t depth = key_path_.size(); depth >= 1 && !own_table; --depth) {
        const std::vector<std::string> prefix(key_path_.begin(),
                                              key_path_.begin() + static_cast<std::ptrdiff_t>(depth));
        bool holds = false;
        std::optional<std::size_t> own;
        for (std::size_t i = 0; i < stmts.size(); ++i) {
            const auto& st = stmts[i];
            if (removed[i] || !starts_with(st.path, prefix)) {
                continue;
            }
            if (st.kind == Stmt::Kind::Header && st.path == prefix) {
                own = i;
            } else if (st.kind == Stmt::Kind::KeyValue || st.kind == Stmt::Kind::Header ||
                       st.kind == Stmt::Kind::ArrayHeader) {
                holds = true;
            }
        }
        if (holds) {
            break;
        }
        if (own) {
            removed[*own] = true;
            gone.push_back({section_start(stmts, *own), section_end(stmts, *own)});
        }
    }
    std::string out = without(text, gone);
    // The file's last line had no line feed and went: the line now last
    // loses the line end that ended it, as merge added it.
    const bool cut_end = std::any_of(gone.begin(), gone.end(), [&](const Range& r) { return r.end == text.size(); });
    if (cut_end && !text.empty() && text.back() != '\n' && !out.empty() && out.back() == '\n') {
        out.pop_back();
        if (!out.empty() && out.back() == '\r') {
            out.pop_back();
        }
    }
    return std::optional<std::string>(std::move(out));
}

} // namespace tolvex::mcp::clients::adapters
