#include "mcp/yaml_adapter.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::mcp::clients::adapters {

namespace {

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

std::string quoted(const std::string& key) { return fmt::format("\"{}\"", key); }

// A node with a tag of its own ("!foo", "!!seq"), as opposed to the
// implicit ones of plain and quoted values.
bool tagged(const YAML::Node& node) {
    const auto& tag = node.Tag();
    return !tag.empty() && tag != "?" && tag != "!";
}

// What a node is, as a message names it.
std::string kind_text(const YAML::Node& node) {
    std::string kind = node.IsMap()        ? "a mapping"
                       : node.IsSequence() ? "a sequence"
                       : node.IsScalar()   ? "a scalar"
                                           : "empty";
    if (tagged(node)) {
        kind += fmt::format(" tagged {}", node.Tag());
    }
    return kind;
}

// What a node on the way to the entries, or the container of the entries,
// must be.
enum class Wanted { Mapping, ServerSequence, ServerMapping };

// `key` holds a node of the wrong kind.
EditError wrong_kind(const std::string& key, const YAML::Node& node, Wanted wanted) {
    const auto [what, how] = [&]() -> std::pair<std::string_view, std::string_view> {
        switch (wanted) {
        case Wanted::ServerSequence:
            return {"a sequence of servers", "write it as a sequence with a `- name: <name>` item for each server"};
        case Wanted::ServerMapping:
            return {"a mapping of servers", "write it as a mapping with a `<name>:` key for each server"};
        case Wanted::Mapping:
            break;
        }
        return {"a mapping", "make it a mapping"};
    }();
    return EditError::uneditable(
        fmt::format("{} is {}, not {}; {} or edit the file by hand", quoted(key), kind_text(node), what, how));
}

Result<YAML::Node, EditError> parse_root(std::string_view text) {
    if (blank(text)) {
        return YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return Err(EditError::unparseable(e.what()));
    }
    if (!root || root.IsNull()) {
        return YAML::Node(YAML::NodeType::Map);
    }
    if (!root.IsMap()) {
        // Valid YAML all the same: say what it is, not that it does not read.
        return Err(EditError::uneditable(fmt::format(
            "config root is not a YAML mapping (it is {}); make it a mapping or edit the file by hand",
            kind_text(root))));
    }
    return root;
}

// The value under `key` in a mapping; an invalid node when absent. Never
// inserts (yaml-cpp's operator[] on a mutable node would).
YAML::Node lookup(const YAML::Node& map, const std::string& key) {
    const YAML::Node& view = map;
    return view[key];
}

// The mapping that holds the container, inserting empty mappings on the way.
Result<YAML::Node, EditError> descend_to_parent(YAML::Node root, const std::vector<std::string>& keys) {
    if (keys.empty()) {
        return Err(EditError::unparseable("empty container path"));
    }
    YAML::Node current;
    current.reset(root);
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
        // An invalid node (a missing key) cannot be rebound: look again.
        if (!lookup(current, keys[i])) {
            current[keys[i]] = YAML::Node(YAML::NodeType::Map);
        }
        const YAML::Node next = lookup(current, keys[i]);
        if (!next.IsMap()) {
            return Err(wrong_kind(keys[i], next, Wanted::Mapping));
        }
        current.reset(next);
    }
    return current;
}

bool before(const YAML::Mark& a, const YAML::Mark& b) {
    return a.line < b.line || (a.line == b.line && a.column < b.column);
}

// The first key on the path whose value is an alias (`key: *name`). The
// reader hands an alias over as the anchored node itself, which stands
// earlier in the text than the key.
std::optional<std::string> aliased_key(const YAML::Node& root, const std::vector<std::string>& keys) {
    YAML::Node current;
    current.reset(root);
    for (const auto& key : keys) {
        if (!current.IsMap()) {
            return std::nullopt;
        }
        std::optional<YAML::Node> value;
        for (const auto& kv : current) {
            if (kv.first.IsScalar() && kv.first.Scalar() == key) {
                if (before(kv.second.Mark(), kv.first.Mark())) {
                    return key;
                }
                value.emplace(static_cast<const YAML::Node&>(kv.second));
            }
        }
        if (!value) {
            return std::nullopt;
        }
        current.reset(*value);
    }
    return std::nullopt;
}

EditError alias_refusal(const std::string& key) {
    return EditError::uneditable(fmt::format(
        "{0} is an alias (*name) of content written elsewhere in the file, and editing it would change that "
        "content too; write the servers out under {0} or edit the file by hand",
        quoted(key)));
}

bool named_tolvex(const YAML::Node& element) {
    if (!element.IsMap()) {
        return false;
    }
    const YAML::Node name = lookup(element, "name");
    return name && name.IsScalar() && name.Scalar() == "tolvex";
}

McpEntry entry_of(const YAML::Node& node) {
    McpEntry entry;
    if (!node.IsMap()) {
        return entry;
    }
    if (const YAML::Node command = lookup(node, "command"); command && command.IsScalar()) {
        entry.command = command.Scalar();
    }
    if (const YAML::Node args = lookup(node, "args"); args && args.IsSequence()) {
        for (const auto& item : args) {
            if (item.IsScalar()) {
                entry.args.push_back(item.Scalar());
            }
        }
    }
    return entry;
}

YAML::Node entry_node(const McpEntry& entry, bool with_name) {
    YAML::Node node(YAML::NodeType::Map);
    if (with_name) {
        node["name"] = "tolvex";
    }
    node["command"] = entry.command;
    YAML::Node args(YAML::NodeType::Sequence);
    for (const auto& a : entry.args) {
        args.push_back(a);
    }
    node["args"] = args;
    return node;
}

// A copy of `map` without `key`, the other keys in their order.
YAML::Node without_key(const YAML::Node& map, const std::string& key) {
    YAML::Node out(YAML::NodeType::Map);
    for (const auto& kv : map) {
        if (!(kv.first.IsScalar() && kv.first.Scalar() == key)) {
            out[kv.first] = kv.second;
        }
    }
    out.SetStyle(map.Style());
    return out;
}

// ---------------------------------------------------------------------------
// The text editor. The file is changed where the entry is and nowhere else:
// the lines of a block-style entry, or the item of a flow collection
// ([...] / {...}) with its separating comma. The position of every node comes
// from the reader's marks (line and byte column); where a block ends is
// told by indentation, the way YAML itself tells it.
//
// Every edit is checked before it is returned: the new text is read again
// and must hold exactly the value tree that the edit was meant to give
// (every other key, value, tag and quoted scalar as it was). A file laid out
// in a way the editor cannot follow is refused with a message instead of
// being rewritten.

// The lines of the text and the bounds of its first document (the one a
// client reads and the only one edited; later documents stay as they are).
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {
        // The reader does not count a byte order mark in its columns.
        const std::size_t base = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
        begins_.push_back(base);
        for (std::size_t i = base; i < text.size(); ++i) {
            if (text[i] == '\n') {
                begins_.push_back(i + 1);
            }
        }
        if (begins_.back() == text.size() && begins_.size() > 1) {
            begins_.pop_back();
        }
        nl_ = line_end_of(text);
        find_first_document();
    }

    std::string_view text() const { return text_; }
    const std::string& nl() const { return nl_; }
    std::size_t count() const { return begins_.size(); }
    std::size_t begin(std::size_t line) const { return line < begins_.size() ? begins_[line] : text_.size(); }
    // One past the line's line feed (the end of the text for the last line).
    std::size_t end(std::size_t line) const { return begin(line + 1); }

    std::size_t indent(std::size_t line) const {
        std::size_t i = begin(line);
        while (i < text_.size() && text_[i] == ' ') {
            ++i;
        }
        return i - begin(line);
    }
    // Neither blank nor a comment.
    bool content(std::size_t line) const {
        std::size_t i = begin(line) + indent(line);
        while (i < end(line) && text_[i] == '\t') {
            ++i;
        }
        return i < end(line) && text_[i] != '\n' && text_[i] != '\r' && text_[i] != '#';
    }
    // A sequence element's dash at column `col`.
    bool dash_at(std::size_t line, std::size_t col) const {
        const std::size_t i = begin(line) + col;
        if (indent(line) != col || i >= text_.size() || text_[i] != '-') {
            return false;
        }
        return i + 1 == text_.size() || std::string_view(" \t\r\n").find(text_[i + 1]) != std::string_view::npos;
    }
    std::optional<std::size_t> offset(const YAML::Mark& mark) const {
        if (mark.line < 0 || mark.column < 0 || static_cast<std::size_t>(mark.line) >= begins_.size()) {
            return std::nullopt;
        }
        const std::size_t at = begins_[static_cast<std::size_t>(mark.line)] + static_cast<std::size_t>(mark.column);
        if (at > text_.size()) {
            return std::nullopt;
        }
        return at;
    }

    // The first line after the first document (its `---` or `...` marker),
    // or count().
    std::size_t document_end() const { return document_end_; }

    // One past the last line of the block item that starts on `first` at
    // column `col`: the lines after it that are more indented and, with
    // `dashes`, those at `col` that are sequence elements (a sequence
    // written at its key's indentation). Comment and blank lines after the
    // item are not part of it.
    //
    // The text of a block scalar (`|` or `>`) is the item's whatever it
    // looks like: a line of it that starts with `#` is not a comment.
    std::size_t block_end(std::size_t first, std::size_t col, bool dashes) const {
        std::size_t last = first;
        std::optional<std::size_t> scalar_above = scalar_header(first);
        for (std::size_t line = first + 1; line < document_end_; ++line) {
            if (scalar_above) {
                if (blank_line(line)) {
                    continue;
                }
                if (indent(line) > *scalar_above) {
                    last = line;
                    continue;
                }
                scalar_above.reset();
            }
            if (!content(line)) {
                continue;
            }
            const std::size_t ind = indent(line);
            if (ind > col || (dashes && dash_at(line, col))) {
                last = line;
                scalar_above = scalar_header(line);
                continue;
            }
            break;
        }
        return last + 1;
    }

    // The line after the last content line of the first document; the
    // document's end when it has none.
    std::size_t after_last_content() const {
        std::optional<std::size_t> after;
        for (std::size_t line = body_begin_; line < document_end_; ++line) {
            if (content(line)) {
                after = line + 1;
            }
        }
        return after.value_or(document_end_);
    }

private:
    bool blank_line(std::size_t line) const {
        return text_.substr(begin(line), end(line) - begin(line)).find_first_not_of(" \t\r\n") ==
               std::string_view::npos;
    }

    // The line's indentation when the line starts a block scalar: its last
    // word before any comment is `|` or `>` (with chomping and indentation
    // indicators), after a key's colon, a dash, an anchor or a tag.
    std::optional<std::size_t> scalar_header(std::size_t line) const {
        std::vector<std::string_view> words;
        const auto row = text_.substr(begin(line), end(line) - begin(line));
        std::size_t i = 0;
        while (i < row.size()) {
            while (i < row.size() && white(row[i])) {
                ++i;
            }
            const std::size_t from = i;
            while (i < row.size() && !white(row[i])) {
                ++i;
            }
            if (from == i) {
                break;
            }
            const auto word = row.substr(from, i - from);
            if (word.front() == '#') {
                break;
            }
            words.push_back(word);
        }
        const auto indicator = [](std::string_view w) {
            return w.size() <= 3 && (w.front() == '|' || w.front() == '>') &&
                   w.substr(1).find_first_not_of("+-123456789") == std::string_view::npos;
        };
        if (words.empty() || !indicator(words.back())) {
            return std::nullopt;
        }
        for (std::size_t k = words.size() - 1; k-- > 0;) {
            const auto w = words[k];
            if (w.front() == '&' || w.front() == '!') {
                continue;
            }
            if (w == "-" || w.back() == ':') {
                return indent(line);
            }
            break;
        }
        return std::nullopt;
    }

    static bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

    bool marker(std::size_t line, std::string_view word) const {
        const std::size_t i = begin(line);
        if (text_.substr(i, 3) != word) {
            return false;
        }
        return i + 3 == text_.size() || std::string_view(" \t\r\n").find(text_[i + 3]) != std::string_view::npos;
    }
    // Only a comment (or nothing) after the three bytes of a marker.
    bool bare_marker(std::size_t line) const {
        const auto rest = text_.substr(begin(line) + 3, end(line) - begin(line) - 3);
        const auto at = rest.find_first_not_of(" \t\r\n");
        return at == std::string_view::npos || rest[at] == '#';
    }

    void find_first_document() {
        std::size_t search_from = 0;
        body_begin_ = 0;
        for (std::size_t line = 0; line < count(); ++line) {
            if (!content(line)) {
                continue;
            }
            if (indent(line) == 0 && text_[begin(line)] == '%') {
                continue;
            }
            if (marker(line, "---")) {
                body_begin_ = bare_marker(line) ? line + 1 : line;
                search_from = line + 1;
            } else {
                search_from = line;
            }
            break;
        }
        document_end_ = count();
        for (std::size_t line = search_from; line < count(); ++line) {
            if (marker(line, "---") || marker(line, "...")) {
                document_end_ = line;
                break;
            }
        }
        if (body_begin_ > document_end_) {
            body_begin_ = document_end_;
        }
    }

    std::string_view text_;
    std::vector<std::size_t> begins_;
    std::string nl_;
    std::size_t body_begin_ = 0;
    std::size_t document_end_ = 0;
};

// Flow collections ([...] and {...}): where an item or the collection ends.
// Quoted scalars and comments are stepped over.
std::size_t scan_flow(std::string_view t, std::size_t i, bool stop_at_comma) {
    int depth = 0;
    char previous = '[';
    while (i < t.size()) {
        const char c = t[i];
        const bool scalar_start = std::string_view("[{,:?").find(previous) != std::string_view::npos;
        if (c == '"' && scalar_start) {
            std::size_t j = i + 1;
            while (j < t.size() && t[j] != '"') {
                j += t[j] == '\\' ? 2 : 1;
            }
            i = j + 1;
            previous = '"';
            continue;
        }
        if (c == '\'' && scalar_start) {
            std::size_t j = i + 1;
            while (j < t.size()) {
                if (t[j] == '\'') {
                    if (j + 1 < t.size() && t[j + 1] == '\'') {
                        j += 2;
                        continue;
                    }
                    break;
                }
                ++j;
            }
            i = j + 1;
            previous = '\'';
            continue;
        }
        if (c == '#' && (i == 0 || t[i - 1] == ' ' || t[i - 1] == '\t' || t[i - 1] == '\n')) {
            while (i < t.size() && t[i] != '\n') {
                ++i;
            }
            continue;
        }
        if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            if (depth == 0) {
                return i;
            }
            --depth;
        } else if (c == ',' && depth == 0 && stop_at_comma) {
            return i;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            previous = c;
        }
        ++i;
    }
    return std::string_view::npos;
}

bool white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Splice {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::string text;
};

std::string spliced(std::string_view text, const Splice& s) {
    std::string out;
    out.reserve(text.size() + s.text.size());
    out.append(text.substr(0, s.begin));
    out.append(s.text);
    out.append(text.substr(s.end));
    return out;
}

// A scalar as the editor writes it: plain when it reads back as the same
// string in block and flow context, double-quoted otherwise.
std::string scalar_text(std::string_view value) {
    static constexpr std::string_view kSpecial[] = {"true", "false", "yes", "no", "on", "off", "null", "y", "n", "~"};
    bool plain = !value.empty() && std::string_view("-?:,[]{}#&*!|>'\"%@`0123456789.+ ").find(value.front()) ==
                                        std::string_view::npos;
    for (const char c : value) {
        const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("_./-+@").find(c) != std::string_view::npos;
        plain = plain && safe;
    }
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const auto word : kSpecial) {
        plain = plain && lower != word;
    }
    if (plain) {
        return std::string(value);
    }
    std::string out = "\"";
    for (const char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02X}", u);
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

std::string flow_args(const McpEntry& entry) {
    std::string out = "[";
    for (std::size_t i = 0; i < entry.args.size(); ++i) {
        out += (i == 0 ? "" : ", ") + scalar_text(entry.args[i]);
    }
    return out + "]";
}

std::string spaces(std::size_t n) { return std::string(n, ' '); }

// The entry's lines in block style, its first line at column `col`: a
// sequence element (`- name: tolvex`) or a mapping key (`tolvex:`).
std::vector<std::string> block_entry(const McpEntry& entry, bool as_list, std::size_t col) {
    if (as_list) {
        return {spaces(col) + "- name: tolvex", spaces(col + 2) + "command: " + scalar_text(entry.command),
                spaces(col + 2) + "args: " + flow_args(entry)};
    }
    return {spaces(col) + "tolvex:", spaces(col + 2) + "command: " + scalar_text(entry.command),
            spaces(col + 2) + "args: " + flow_args(entry)};
}

// The entry as one item of a flow collection.
std::string flow_entry(const McpEntry& entry, bool as_list) {
    const std::string body = "command: " + scalar_text(entry.command) + ", args: " + flow_args(entry);
    return as_list ? "{name: tolvex, " + body + "}" : "tolvex: {" + body + "}";
}

class Editor {
public:
    Editor(std::string_view text, const std::vector<std::string>& key_path, bool as_list)
        : lines_(text), keys_(key_path), as_list_(as_list) {}

    // The splice that puts `entry` in place, given the text's root.
    std::optional<Splice> merge(const YAML::Node& root, const McpEntry& entry) const {
        YAML::Node parent;
        parent.reset(root);
        for (std::size_t i = 0; i + 1 < keys_.size(); ++i) {
            const YAML::Node next = lookup(parent, keys_[i]);
            if (!next) {
                return insert_key(parent, i, entry);
            }
            parent.reset(next);
        }
        const YAML::Node container = lookup(parent, keys_.back());
        if (!container) {
            return insert_key(parent, keys_.size() - 1, entry);
        }
        if (as_list_) {
            for (const auto& element : container) {
                if (named_tolvex(element)) {
                    return replace_item(container, element, entry);
                }
            }
        } else {
            for (const auto& kv : container) {
                if (kv.first.IsScalar() && kv.first.Scalar() == "tolvex") {
                    return replace_item(container, kv.first, entry);
                }
            }
        }
        return append_item(container, entry);
    }

    // What taking one entry out needs: nothing (there is none), a splice
    // (the container's too when the entry was all a block container held),
    // or a layout the editor cannot follow.
    struct Removal {
        std::optional<Splice> splice;
        bool refused = false;
    };
    Removal remove_one(const YAML::Node& root) const {
        YAML::Node parent;
        parent.reset(root);
        for (std::size_t i = 0; i + 1 < keys_.size(); ++i) {
            const YAML::Node next = lookup(parent, keys_[i]);
            if (!next || !next.IsMap()) {
                return {};
            }
            parent.reset(next);
        }
        const YAML::Node container = lookup(parent, keys_.back());
        if (!container) {
            return {};
        }
        // (A default node is a valid null node, not an absent one.)
        std::optional<YAML::Node> item;
        if (as_list_ && container.IsSequence()) {
            for (const auto& element : container) {
                if (named_tolvex(element)) {
                    item.emplace(static_cast<const YAML::Node&>(element));
                    break;
                }
            }
        } else if (!as_list_ && container.IsMap()) {
            for (const auto& kv : container) {
                if (kv.first.IsScalar() && kv.first.Scalar() == "tolvex") {
                    item = kv.first;
                    break;
                }
            }
        }
        if (!item) {
            return {};
        }
        std::optional<Splice> out;
        if (container.size() == 1 && container.Style() != YAML::EmitterStyle::Flow) {
            // A block container cannot be left empty: it goes with its key.
            std::optional<YAML::Node> key;
            for (const auto& kv : parent) {
                if (kv.first.IsScalar() && kv.first.Scalar() == keys_.back()) {
                    key = kv.first;
                }
            }
            out = key ? remove_item(parent, *key) : std::nullopt;
        } else {
            out = remove_item(container, *item);
        }
        const bool refused = !out || out->begin == out->end;
        return {std::move(out), refused};
    }

private:
    bool flow(const YAML::Node& collection) const { return collection.Style() == YAML::EmitterStyle::Flow; }

    std::string joined(const std::vector<std::string>& lines, bool final_nl) const {
        std::string out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            out += lines[i];
            if (i + 1 < lines.size() || final_nl) {
                out += lines_.nl();
            }
        }
        return out;
    }

    // New lines put at the start of line `at` (after the last line when
    // `at` is the end): a text without a final line feed gets one first.
    Splice insert_lines(std::size_t at, const std::vector<std::string>& new_lines) const {
        const auto text = lines_.text();
        const std::size_t pos = lines_.begin(at);
        if (pos == text.size() && !text.empty() && text.back() != '\n') {
            return {pos, pos, lines_.nl() + joined(new_lines, false)};
        }
        return {pos, pos, joined(new_lines, true)};
    }

    // Lines [first, last) taken out; when they are the end of a text
    // without a final line feed, the line feed before them goes too.
    Splice remove_lines(std::size_t first, std::size_t last) const {
        const auto text = lines_.text();
        std::size_t from = lines_.begin(first);
        const std::size_t to = lines_.begin(last);
        if (to == text.size() && !text.empty() && text.back() != '\n' && from > 0 && text[from - 1] == '\n') {
            --from;
            if (from > 0 && text[from - 1] == '\r') {
                --from;
            }
        }
        return {from, to, {}};
    }

    // The line and column of a block item: a mapping key that begins its
    // line, or the dash of a sequence element at column `dash_col`.
    std::optional<std::size_t> key_line(const YAML::Node& key) const {
        const auto line = static_cast<std::size_t>(key.Mark().line);
        if (key.Mark().line < 0 || line >= lines_.count() ||
            lines_.indent(line) != static_cast<std::size_t>(key.Mark().column)) {
            return std::nullopt;
        }
        return line;
    }
    std::optional<std::size_t> dash_line(const YAML::Node& element, std::size_t dash_col) const {
        if (element.Mark().line < 0) {
            return std::nullopt;
        }
        for (auto line = static_cast<std::size_t>(element.Mark().line) + 1; line-- > 0;) {
            if (lines_.dash_at(line, dash_col)) {
                return line;
            }
            if (lines_.content(line) && lines_.indent(line) <= dash_col) {
                break;
            }
        }
        return std::nullopt;
    }
    // The lines of one block item: [first, last).
    std::optional<std::pair<std::size_t, std::size_t>> block_item(const YAML::Node& container,
                                                                   const YAML::Node& item) const {
        if (container.IsSequence()) {
            const auto col = static_cast<std::size_t>(std::max(0, container.Mark().column));
            const auto first = dash_line(item, col);
            if (!first) {
                return std::nullopt;
            }
            return std::pair{*first, lines_.block_end(*first, col, false)};
        }
        const auto first = key_line(item);
        if (!first) {
            return std::nullopt;
        }
        return std::pair{*first, lines_.block_end(*first, lines_.indent(*first), true)};
    }

    std::optional<std::size_t> flow_open(const YAML::Node& collection) const {
        const auto at = lines_.offset(collection.Mark());
        if (!at || *at >= lines_.text().size() || (lines_.text()[*at] != '[' && lines_.text()[*at] != '{')) {
            return std::nullopt;
        }
        return at;
    }

    // `item` (an element of a flow collection or the key of its pair) and
    // the comma that separates it from a neighbour.
    std::optional<Splice> remove_flow_item(const YAML::Node& item) const {
        const auto t = lines_.text();
        const auto s = lines_.offset(item.Mark());
        if (!s) {
            return std::nullopt;
        }
        const auto stop = scan_flow(t, *s, true);
        if (stop == std::string_view::npos) {
            return std::nullopt;
        }
        std::size_t e = stop;
        while (e > *s && white(t[e - 1])) {
            --e;
        }
        std::size_t back = *s;
        while (back > 0 && white(t[back - 1])) {
            --back;
        }
        if (back > 0 && t[back - 1] == ',') {
            return Splice{back - 1, e, {}};
        }
        if (t[stop] == ',') {
            std::size_t after = stop + 1;
            while (after < t.size() && (t[after] == ' ' || t[after] == '\t')) {
                ++after;
            }
            return Splice{*s, after, {}};
        }
        return Splice{*s, e, {}};
    }

    std::optional<Splice> remove_item(const YAML::Node& container, const YAML::Node& item) const {
        if (flow(container)) {
            return remove_flow_item(item);
        }
        const auto lines = block_item(container, item);
        if (!lines) {
            return std::nullopt;
        }
        return remove_lines(lines->first, lines->second);
    }

    std::optional<Splice> replace_item(const YAML::Node& container, const YAML::Node& item,
                                       const McpEntry& entry) const {
        if (flow(container)) {
            auto removed = remove_flow_item(item);
            const auto s = lines_.offset(item.Mark());
            const auto stop = s ? scan_flow(lines_.text(), *s, true) : std::string_view::npos;
            if (!removed || stop == std::string_view::npos) {
                return std::nullopt;
            }
            std::size_t e = stop;
            while (e > *s && white(lines_.text()[e - 1])) {
                --e;
            }
            return Splice{*s, e, flow_entry(entry, as_list_)};
        }
        const auto lines = block_item(container, item);
        if (!lines) {
            return std::nullopt;
        }
        const auto col = container.IsSequence() ? static_cast<std::size_t>(std::max(0, container.Mark().column))
                                                : lines_.indent(lines->first);
        const auto t = lines_.text();
        const std::size_t from = lines_.begin(lines->first);
        const std::size_t to = lines_.begin(lines->second);
        const bool final_nl = !(to == t.size() && !t.empty() && t.back() != '\n');
        return Splice{from, to, joined(block_entry(entry, as_list_, col), final_nl)};
    }

    // Into a flow collection: `item` after the last one.
    std::optional<Splice> insert_flow(const YAML::Node& collection, const std::string& item) const {
        const auto t = lines_.text();
        const auto open = flow_open(collection);
        if (!open) {
            return std::nullopt;
        }
        const auto close = scan_flow(t, *open + 1, false);
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        std::size_t p = close;
        while (p > *open + 1 && white(t[p - 1])) {
            --p;
        }
        if (p == *open + 1) {
            return Splice{p, p, item};
        }
        if (t[p - 1] == ',') {
            return Splice{p, p, " " + item + ","};
        }
        return Splice{p, p, ", " + item};
    }

    std::optional<Splice> append_item(const YAML::Node& container, const McpEntry& entry) const {
        if (flow(container)) {
            return insert_flow(container, flow_entry(entry, as_list_));
        }
        if (container.size() == 0) {
            return std::nullopt;
        }
        YAML::Node last;
        if (container.IsSequence()) {
            last.reset(container[container.size() - 1]);
        } else {
            for (const auto& kv : container) {
                last.reset(kv.first);
            }
        }
        const auto lines = block_item(container, last);
        if (!lines) {
            return std::nullopt;
        }
        const auto col = container.IsSequence() ? static_cast<std::size_t>(std::max(0, container.Mark().column))
                                                : lines_.indent(lines->first);
        return insert_lines(lines->second, block_entry(entry, as_list_, col));
    }

    // Keys keys_[from..] with the container and the entry, added to `parent`.
    std::optional<Splice> insert_key(const YAML::Node& parent, std::size_t from, const McpEntry& entry) const {
        if (flow(parent)) {
            std::string value = as_list_ ? "[" + flow_entry(entry, true) + "]" : "{" + flow_entry(entry, false) + "}";
            for (std::size_t i = keys_.size(); i-- > from + 1;) {
                value = "{" + scalar_text(keys_[i]) + ": " + value + "}";
            }
            return insert_flow(parent, scalar_text(keys_[from]) + ": " + value);
        }
        std::size_t col = 0;
        std::size_t at = 0;
        if (parent.size() == 0) {
            // The empty document (only the root can be an empty block
            // mapping): after whatever it holds.
            at = lines_.after_last_content();
        } else {
            YAML::Node last;
            for (const auto& kv : parent) {
                last.reset(kv.first);
            }
            const auto first = key_line(last);
            if (!first) {
                return std::nullopt;
            }
            col = lines_.indent(*first);
            at = lines_.block_end(*first, col, true);
        }
        std::vector<std::string> out;
        for (std::size_t i = from; i < keys_.size(); ++i) {
            out.push_back(spaces(col) + scalar_text(keys_[i]) + ":");
            col += 2;
        }
        for (auto& line : block_entry(entry, as_list_, col)) {
            out.push_back(std::move(line));
        }
        return insert_lines(at, out);
    }

    Lines lines_;
    const std::vector<std::string>& keys_;
    bool as_list_;
};

// The same value: types, scalars, tags and order. A tag the program gave
// no node (a node it made) matches any.
bool same_tree(const YAML::Node& a, const YAML::Node& b) {
    if (a.Type() != b.Type()) {
        return false;
    }
    if (!a.Tag().empty() && !b.Tag().empty() && a.Tag() != b.Tag()) {
        return false;
    }
    if (a.IsScalar()) {
        return a.Scalar() == b.Scalar();
    }
    if (a.IsSequence() || a.IsMap()) {
        if (a.size() != b.size()) {
            return false;
        }
        auto i = a.begin();
        auto j = b.begin();
        for (; i != a.end(); ++i, ++j) {
            if (a.IsSequence() ? !same_tree(*i, *j) : !same_tree(i->first, j->first) || !same_tree(i->second, j->second)) {
                return false;
            }
        }
    }
    return true;
}

EditError in_place_refusal(const std::string& key) {
    return EditError::uneditable(fmt::format(
        "{} is laid out in a way Tolvex cannot edit in place without changing the rest of the file; edit the file "
        "by hand",
        quoted(key)));
}

// The value the file holds once the entry is in (and the refusals of
// shapes no entry fits in).
Result<YAML::Node, EditError> merged_value(std::string_view text, const std::vector<std::string>& key_path_,
                                             bool entries_as_list_, const McpEntry& entry) {
    auto root = TRY(parse_root(text));
    auto parent = TRY(descend_to_parent(root, key_path_));
    const auto& key = key_path_.back();
    if (!lookup(parent, key)) {
        parent[key] = YAML::Node(entries_as_list_ ? YAML::NodeType::Sequence : YAML::NodeType::Map);
    }
    YAML::Node container = lookup(parent, key);
    if (entries_as_list_) {
        if (!container.IsSequence() || tagged(container)) {
            return Err(wrong_kind(key, container, Wanted::ServerSequence));
        }
        bool replaced = false;
        for (std::size_t i = 0; i < container.size(); ++i) {
            if (named_tolvex(container[i])) {
                container[i] = entry_node(entry, true);
                replaced = true;
                break;
            }
        }
        if (!replaced) {
            container.push_back(entry_node(entry, true));
        }
    } else {
        if (!container.IsMap()) {
            return Err(wrong_kind(key, container, Wanted::ServerMapping));
        }
        container["tolvex"] = entry_node(entry, false);
    }
    return root;
}

// The value the file holds once every entry is out; none when it holds
// none.
Result<std::optional<YAML::Node>, EditError> removed_value(std::string_view text,
                                                           const std::vector<std::string>& key_path_,
                                                           bool entries_as_list_) {
    auto root = TRY(parse_root(text));
    auto parent = TRY(descend_to_parent(root, key_path_));
    const auto& key = key_path_.back();
    const YAML::Node container = lookup(parent, key);
    if (!container) {
        return std::optional<YAML::Node>();
    }
    YAML::Node rest;
    if (entries_as_list_) {
        if (!container.IsSequence()) {
            return Err(wrong_kind(key, container, Wanted::ServerSequence));
        }
        rest = YAML::Node(YAML::NodeType::Sequence);
        for (const auto& element : container) {
            if (!named_tolvex(element)) {
                rest.push_back(element);
            }
        }
        if (rest.size() == container.size()) {
            return std::optional<YAML::Node>();
        }
    } else {
        if (!container.IsMap()) {
            return Err(wrong_kind(key, container, Wanted::ServerMapping));
        }
        if (!lookup(container, "tolvex")) {
            return std::optional<YAML::Node>();
        }
        rest = without_key(container, "tolvex");
    }
    // An empty block container cannot be written: it goes with its key. A
    // flow one ([] or {}) was there before the entry, and stays.
    if (rest.size() == 0 && container.Style() != YAML::EmitterStyle::Flow) {
        YAML::Node pruned = without_key(parent, key);
        if (parent.is(root)) {
            root.reset(pruned);
        } else {
            parent = pruned;
        }
    } else {
        parent[key] = rest;
    }
    return std::optional<YAML::Node>(root);
}

// Whether `text` reads as `value`.
bool reads_as(const std::string& text, const YAML::Node& value) {
    try {
        auto root = parse_root(text);
        return root && same_tree(*root, value);
    } catch (const YAML::Exception&) {
        return false;
    }
}

} // namespace

EntryStatus YamlAdapter::status_tree(std::string_view text, const McpEntry& expected) const {
    auto root = parse_root(text);
    if (!root) {
        return {EntryStatus::Unparseable{root.error().detail}};
    }
    if (key_path_.empty()) {
        return {EntryStatus::NotConfigured{}};
    }
    YAML::Node current;
    current.reset(*root);
    for (std::size_t i = 0; i + 1 < key_path_.size(); ++i) {
        const YAML::Node next = lookup(current, key_path_[i]);
        if (!next || !next.IsMap()) {
            return {EntryStatus::NotConfigured{}};
        }
        current.reset(next);
    }
    const YAML::Node container = lookup(current, key_path_.back());
    std::optional<McpEntry> found;
    if (container && entries_as_list_ && container.IsSequence()) {
        for (const auto& element : container) {
            if (named_tolvex(element)) {
                found = entry_of(element);
                break;
            }
        }
    } else if (container && !entries_as_list_ && container.IsMap()) {
        if (const YAML::Node value = lookup(container, "tolvex")) {
            found = entry_of(value);
        }
    }
    return classify_entry(found, expected);
}

EditResult YamlAdapter::merge_tree(std::string_view text, const McpEntry& entry) const {
    if (std::holds_alternative<EntryStatus::Configured>(status(text, entry).value)) {
        return std::optional<std::string>();
    }
    const auto root = TRY(parse_root(text));
    if (const auto key = aliased_key(root, key_path_)) {
        return Err(alias_refusal(*key));
    }
    const auto expected = TRY(merged_value(text, key_path_, entries_as_list_, entry));
    const Editor editor(text, key_path_, entries_as_list_);
    const auto splice = editor.merge(root, entry);
    if (!splice) {
        return Err(in_place_refusal(key_path_.back()));
    }
    std::string out = spliced(text, *splice);
    if (!reads_as(out, expected)) {
        return Err(in_place_refusal(key_path_.back()));
    }
    return std::optional<std::string>(std::move(out));
}

EditResult YamlAdapter::remove_tree(std::string_view text) const {
    const auto expected = TRY(removed_value(text, key_path_, entries_as_list_));
    if (!expected) {
        return std::optional<std::string>();
    }
    if (const auto key = aliased_key(TRY(parse_root(text)), key_path_)) {
        return Err(alias_refusal(*key));
    }
    // One entry at a time, each found again in the text the last one left.
    std::string current(text);
    for (;;) {
        const auto root = TRY(parse_root(current));
        const Editor editor(current, key_path_, entries_as_list_);
        auto removal = editor.remove_one(root);
        if (removal.refused) {
            return Err(in_place_refusal(key_path_.back()));
        }
        if (!removal.splice) {
            break;
        }
        current = spliced(current, *removal.splice);
    }
    if (!reads_as(current, *expected)) {
        return Err(in_place_refusal(key_path_.back()));
    }
    return std::optional<std::string>(std::move(current));
}

// yaml-cpp reports misuse and bad input by throwing; none of it leaves
// the adapter.
EntryStatus YamlAdapter::status(std::string_view text, const McpEntry& expected) const {
    try {
        return status_tree(text, expected);
    } catch (const YAML::Exception& e) {
        return {EntryStatus::Unparseable{e.what()}};
    }
}

EditResult YamlAdapter::merge(std::string_view text, const McpEntry& entry) const {
    try {
        return merge_tree(text, entry);
    } catch (const YAML::Exception& e) {
        return Err(EditError::unparseable(e.what()));
    }
}

EditResult YamlAdapter::remove(std::string_view text) const {
    try {
        return remove_tree(text);
    } catch (const YAML::Exception& e) {
        return Err(EditError::unparseable(e.what()));
    }
}

} // namespace tolvex::mcp::clients::adapters
