#pragma once

// The TOML adapter (Codex CLI's config.toml). The entry is the standard
// table [mcp_servers.tolvex]; edits are made on the document's statements
// in place, so comments, blank lines and the order of everything else keep
// their bytes. Status reads through inline tables; merge and remove descend
// only through standard tables, so an inline `mcp_servers = {...}` is
// reported but never rewritten.

#include "mcp/adapters.hpp"

#include <string>
#include <vector>

namespace tolvex::mcp::clients::adapters {

class TomlAdapter final : public ClientAdapter {
public:
    explicit TomlAdapter(std::vector<std::string> key_path) : key_path_(std::move(key_path)) {}

    EditResult merge(std::string_view text, const McpEntry& entry) const override;
    EditResult remove(std::string_view text) const override;
    EntryStatus status(std::string_view text, const McpEntry& expected) const override;

private:
    std::vector<std::string> key_path_;
};

} // namespace tolvex::mcp::clients::adapters
