#pragma once

// The contract of the format adapters: each classifies, merges and removes
// Tolvex's entry in the text of a client's file, and leaves reading and
// writing the file to the engine.

#include "core/base/result.hpp"
#include "core/base/text.hpp"
#include "mcp/clients.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::mcp::clients::adapters {

// Why an adapter leaves a file as it was; the detail is a plain message the
// engine wraps.
struct EditError {
    enum class Kind {
        // The text cannot be read as its format.
        Unparseable,
        // The text reads, but what holds the server entries (or leads to
        // them) has a shape the adapter cannot edit without rewriting other
        // content: the detail names the key and the shape and says what the
        // user can do.
        Uneditable,
    };
    Kind kind = Kind::Unparseable;
    std::string detail;

    static EditError unparseable(std::string detail) { return {Kind::Unparseable, std::move(detail)}; }
    static EditError uneditable(std::string detail) { return {Kind::Uneditable, std::move(detail)}; }
};

// New text, or none when nothing changes (nothing is written then).
using EditResult = Result<std::optional<std::string>, EditError>;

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
