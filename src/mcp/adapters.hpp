#pragma once

// The contract of the format adapters: each classifies, merges and removes
// Tolvex's entry in the text of a client's file, and leaves reading and
// writing the file to the engine.

#include "core/base/result.hpp"
#include "mcp/clients.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::mcp::clients::adapters {

// New text, or none when nothing changes (nothing is written then); the
// error is a plain message the engine wraps.
using EditResult = Result<std::optional<std::string>, std::string>;

// What every format adapter does to the text of a client's file.
class ClientAdapter {
public:
    virtual ~ClientAdapter() = default;
    // No change when the entry is already in place.
    virtual EditResult merge(std::string_view text, const McpEntry& entry) const = 0;
    // No change when there is no entry.
    virtual EditResult remove(std::string_view text) const = 0;
    // A text that cannot be read is Unparseable, not an error.
    virtual EntryStatus status(std::string_view text, const McpEntry& expected) const = 0;
};

// The adapter of the client's file format, for one operation.
std::unique_ptr<ClientAdapter> adapter_for(const ClientSpec& spec);

} // namespace tolvex::mcp::clients::adapters
