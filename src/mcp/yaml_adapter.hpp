#pragma once

// The YAML adapter (Continue.dev's config.yaml). The entry's own lines (or
// its item of a flow collection) are edited in place and the rest of the
// file stays byte for byte: comments, quoting, anchors and later documents.
// Entries sit in a mapping keyed by name, or (entries_as_list) in a
// sequence of mappings that carry their `name`. A layout the editor cannot
// edit without touching other content is refused, never rewritten.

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
