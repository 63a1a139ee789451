#pragma once

// The YAML adapter (Continue.dev's config.yaml): the document is read into
// a value tree and written back whole, so keys, their order and values
// survive while comments, blank lines, quoting and anchors do not. Entries
// sit in a mapping keyed by name, or (entries_as_list) in a sequence of
// mappings that carry their `name`.

#include "mcp/adapters.hpp"

#include <string>
#include <vector>

namespace tolvex::mcp::clients::adapters {

class YamlAdapter final : public ClientAdapter {
public:
    YamlAdapter(std::vector<std::string> key_path, bool entries_as_list)
        : key_path_(std::move(key_path)), entries_as_list_(entries_as_list) {}

    EditResult merge(std::string_view text, const McpEntry& entry) const override;
    EditResult remove(std::string_view text) const override;
    EntryStatus status(std::string_view text, const McpEntry& expected) const override;

private:
    EditResult merge_tree(std::string_view text, const McpEntry& entry) const;
    EditResult remove_tree(std::string_view text) const;
    EntryStatus status_tree(std::string_view text, const McpEntry& expected) const;

    std::vector<std::string> key_path_;
    bool entries_as_list_;
};

} // namespace tolvex::mcp::clients::adapters
