#pragma once

// The JSON-with-comments adapter: classifies, merges and removes Tolvex's
// entry in a client file such as ~/.claude.json. The text is read
// leniently (comments, trailing and missing commas, single-quoted strings,
// unquoted property names, hexadecimal numbers, a leading plus) and edited
// in place: everything outside the edited entry keeps its bytes, comments
// and layout included.

#include "core/base/result.hpp"
#include "mcp/adapters.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::mcp::clients::adapters {

class JsonAdapter final : public ClientAdapter {
public:
    explicit JsonAdapter(std::vector<std::string> key_path) : key_path_(std::move(key_path)) {}

    EditResult merge(std::string_view text, const McpEntry& entry) const override;
    EditResult remove(std::string_view text) const override;
    EntryStatus status(std::string_view text, const McpEntry& expected) const override;

private:
    std::vector<std::string> key_path_;
};

} // namespace tolvex::mcp::clients::adapters
