#include "mcp/yaml_adapter.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <utility>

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

Result<YAML::Node, std::string> parse_root(std::string_view text) {
    if (blank(text)) {
        return YAML::Node(YAML::NodeType::Map);
    }
    YAML::Node root;
    try {
        root = YAML::Load(std::string(text));
    } catch (const YAML::Exception& e) {
        return Err(std::string(e.what()));
    }
    if (!root || root.IsNull()) {
        return YAML::Node(YAML::NodeType::Map);
    }
    if (!root.IsMap()) {
        return Err(std::string("config root is not a YAML mapping"));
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
Result<YAML::Node, std::string> descend_to_parent(YAML::Node root, const std::vector<std::string>& keys) {
    if (keys.empty()) {
        return Err(std::string("empty container path"));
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
            return Err(fmt::format("expected mapping at {}", quoted(keys[i])));
        }
        current.reset(next);
    }
    return current;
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

Result<std::string, std::string> write(const YAML::Node& root) {
    YAML::Emitter out;
    out << root;
    if (!out.good()) {
        return Err(out.GetLastError());
    }
    return std::string(out.c_str()) + "\n";
}

// A copy of `map` without `key`, the last key moved into its place.
YAML::Node swap_removed(const YAML::Node& map, const std::string& key) {
    std::vector<std::pair<YAML::Node, YAML::Node>> pairs;
    for (const auto& kv : map) {
        pairs.emplace_back(kv.first, kv.second);
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (pairs[i].first.IsScalar() && pairs[i].first.Scalar() == key) {
            pairs[i] = pairs.back();
            pairs.pop_back();
            break;
        }
    }
    YAML::Node out(YAML::NodeType::Map);
    for (auto& [k, v] : pairs) {
        out[k] = v;
    }
    return out;
}

} // namespace

EntryStatus YamlAdapter::status_tree(std::string_view text, const McpEntry& expected) const {
    auto root = parse_root(text);
    if (!root) {
        return {EntryStatus::Unparseable{root.error()}};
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
    auto root = TRY(parse_root(text));
    auto parent = TRY(descend_to_parent(root, key_path_));
    const auto& key = key_path_.back();
    if (!lookup(parent, key)) {
        parent[key] = YAML::Node(entries_as_list_ ? YAML::NodeType::Sequence : YAML::NodeType::Map);
    }
    YAML::Node container = lookup(parent, key);
    if (entries_as_list_) {
        if (!container.IsSequence() || tagged(container)) {
            return Err(fmt::format("expected sequence at {}", quoted(key)));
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
            return Err(fmt::format("expected mapping at {}", quoted(key)));
        }
        container["tolvex"] = entry_node(entry, false);
    }
    return std::optional<std::string>(TRY(write(root)));
}

EditResult YamlAdapter::remove_tree(std::string_view text) const {
    auto root = TRY(parse_root(text));
    auto parent = TRY(descend_to_parent(root, key_path_));
    const auto& key = key_path_.back();
    const YAML::Node container = lookup(parent, key);
    if (!container) {
        return std::optional<std::string>();
    }
    YAML::Node rest;
    if (entries_as_list_) {
        if (!container.IsSequence()) {
            return Err(fmt::format("expected sequence at {}", quoted(key)));
        }
        rest = YAML::Node(YAML::NodeType::Sequence);
        for (const auto& element : container) {
            if (!named_tolvex(element)) {
                rest.push_back(element);
            }
        }
        if (rest.size() == container.size()) {
            return std::optional<std::string>();
        }
    } else {
        if (!container.IsMap()) {
            return Err(fmt::format("expected mapping at {}", quoted(key)));
        }
        if (!lookup(container, "tolvex")) {
            return std::optional<std::string>();
        }
        rest = swap_removed(container, "tolvex");
    }
    // An empty sequence or mapping can only be written in flow style ([] or
    // {}), and install makes the containers it adds in block style: a flow
    // container left empty was there before the entry, and stays.
    const bool flow = container.Style() == YAML::EmitterStyle::Flow;
    if (rest.size() == 0 && !flow) {
        YAML::Node pruned = swap_removed(parent, key);
        if (parent.is(root)) {
            root.reset(pruned);
        } else {
            parent = pruned;
        }
    } else {
        rest.SetStyle(container.Style());
        parent[key] = rest;
    }
    if (root.size() == 0) {
        return std::optional<std::string>(std::string());
    }
    return std::optional<std::string>(TRY(write(root)));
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
        return Err(std::string(e.what()));
    }
}

EditResult YamlAdapter::remove(std::string_view text) const {
    try {
        return remove_tree(text);
    } catch (const YAML::Exception& e) {
        return Err(std::string(e.what()));
    }
}

} // namespace tolvex::mcp::clients::adapters
