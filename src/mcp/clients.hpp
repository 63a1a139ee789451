#pragma once

// The AI coding clients whose configuration files can name Tolvex's MCP
// server, and the engine that reads, classifies and rewrites the one entry
// Tolvex owns in each ("tolvex"). Everything else in a client's file is the
// user's: the format adapters change only that entry.
//
// All of it is synchronous file work in the calling process.

#include "core/base/error.hpp"
#include "core/base/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::mcp::clients {

// In table order: the order of every listing and of detection.
enum class AiClientId : std::uint8_t { ClaudeCode, Cursor, VsCode, Codex, Continue, Zed, Windsurf };

inline constexpr std::array<AiClientId, 7> kAllClients = {
    AiClientId::ClaudeCode, AiClientId::Cursor, AiClientId::VsCode,  AiClientId::Codex,
    AiClientId::Continue,   AiClientId::Zed,    AiClientId::Windsurf};

// Trimmed, ASCII lower-cased; the ids and the aliases "claude", "code" and
// "vs-code". Anything else (the empty text included) is none.
std::optional<AiClientId> parse_client_id(std::string_view text);
// "claude-code", "cursor", ...: how a client is named to a person.
std::string_view client_id_text(AiClientId id) noexcept;

enum class ClientScope { User, Project };
// "User" / "Project".
std::string_view scope_debug_text(ClientScope scope) noexcept;

enum class ClientConfigFormat { Json, Toml, Yaml };
// "JSON" / "TOML" / "YAML".
std::string_view format_name(ClientConfigFormat format) noexcept;

struct ClientSpec {
    std::optional<std::string_view> bundle_id;
    // Relative to the home directory.
    std::string_view user_path;
    // Relative to the project directory; none: no project scope.
    std::optional<std::string_view> project_path;
    std::string_view display_name;
    // From the document root to the container of the server entries.
    std::vector<std::string_view> key_path;
    // Relative to the home directory; its existence means installed.
    std::string_view detect_path;
    AiClientId id;
    ClientConfigFormat format;
    // The container is a list of named entries rather than a map.
    bool entries_as_list = false;
};

const ClientSpec& spec_of(AiClientId id);

// The server entry Tolvex writes, and the form an entry is read back in.
struct McpEntry {
    std::string command;
    std::vector<std::string> args;

    // args ["mcp"].
    static McpEntry make(std::string command) { return {std::move(command), {"mcp"}}; }

    friend bool operator==(const McpEntry&, const McpEntry&) = default;
};

// The command alone without arguments, else the command and the arguments
// joined by single blanks.
std::string render_invocation(const McpEntry& entry);

struct EntryStatus {
    struct Configured {
        friend bool operator==(const Configured&, const Configured&) = default;
    };
    struct Mismatched {
        std::string found;
        std::string expected;
        friend bool operator==(const Mismatched&, const Mismatched&) = default;
    };
    struct NotConfigured {
        friend bool operator==(const NotConfigured&, const NotConfigured&) = default;
    };
    struct Unparseable {
        std::string detail;
        friend bool operator==(const Unparseable&, const Unparseable&) = default;
    };
    std::variant<Configured, Mismatched, NotConfigured, Unparseable> value;
    friend bool operator==(const EntryStatus&, const EntryStatus&) = default;
};

// None: NotConfigured. The same command and byte-equal arguments in order:
// Configured. Otherwise Mismatched with both invocations rendered.
EntryStatus classify_entry(const std::optional<McpEntry>& found, const McpEntry& expected);

class InstallError {
public:
    struct HomeUnresolved {
        ClientScope scope;
        AiClientId client;
    };
    struct ScopeUnsupported {
        ClientScope scope;
        AiClientId client;
    };
    struct Io {
        std::string path;
        IoError error;
        AiClientId client;
    };
    struct Unparseable {
        std::string path;
        std::string detail;
        std::string_view format;
        AiClientId client;
    };
    // The file reads as its format, but what holds the server entries has a
    // shape the adapter cannot edit in place; the detail names it and says
    // what to do.
    struct Uneditable {
        std::string path;
        std::string detail;
        std::string_view format;
        AiClientId client;
    };
    // The file is there without its owner's write permission (or, for a user
    // other than root, without write access).
    struct ReadOnly {
        std::string path;
        AiClientId client;
    };
    using Variant = std::variant<HomeUnresolved, ScopeUnsupported, Io, Unparseable, Uneditable, ReadOnly>;

    InstallError(Variant value) : value_(std::move(value)) {} // NOLINT: every variant converts

    const Variant& value() const noexcept { return value_; }
    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }

    //   could not resolve home directory for claude-code (User)
    //   zed does not support Project scope
    //   I/O error for codex at /h/.codex/config.toml: Is a directory (os error 21)
    //   codex: existing config at /h/.codex/config.toml is not valid TOML: ...
    //   codex: existing config at /h/.codex/config.toml is valid TOML, but its servers entry has a shape
    //     Tolvex cannot edit in place: ...
    //   codex: existing config at /h/.codex/config.toml is read-only; Tolvex left it unchanged (make it
    //     writable or edit it by hand)
    std::string display() const;

private:
    Variant value_;
};

// What a caller may learn about a client without touching its files.
struct ClientInfo {
    std::vector<ClientScope> scopes;
    std::string_view display_name;
    std::optional<std::string_view> bundle_id;
    AiClientId id;
};

namespace adapters {
class ClientAdapter;
struct EditError;
} // namespace adapters

namespace engine {

struct PathRoots {
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> project;

    // `home` from HOME exactly as set (none when unset).
    static PathRoots from_env(std::optional<std::filesystem::path> project);
};

// All seven, in table order.
std::vector<ClientInfo> known_clients();
// The detection path under the home directory exists (links followed).
bool config_present(const ClientSpec& spec, const PathRoots& roots);
std::vector<AiClientId> detected_clients(const PathRoots& roots);
Result<std::filesystem::path, InstallError> config_path(const ClientSpec& spec, ClientScope scope,
                                                        const PathRoots& roots);
// The whole file as UTF-8 text; a missing file reads as "". Any other
// failure (a directory in the way, bytes that are not UTF-8) is Io.
Result<std::string, InstallError> read_or_empty(const std::filesystem::path& path, AiClientId client);
// Atomically, through symbolic links (the links stay), creating missing
// parent directories. An existing file that is read-only (see
// InstallError::ReadOnly; root is held to the mode bits too) is ReadOnly
// and left as it was.
Result<void, InstallError> write_config(const std::filesystem::path& path, std::string_view text,
                                        AiClientId client);
InstallError unparseable(const std::filesystem::path& path, AiClientId client, ClientConfigFormat format,
                         std::string detail);
// An adapter's refusal: Unparseable or Uneditable, as its kind says.
InstallError edit_refused(const std::filesystem::path& path, AiClientId client, ClientConfigFormat format,
                          adapters::EditError error);

// The file operations of one client through its format's adapter: the
// entry's status (a file that cannot be read as its format is the status
// Unparseable), installing the entry (the file's path; nothing is written
// when it is already in place) and removing it (a missing file stays
// missing). A file the adapter cannot read is the error Unparseable, one it
// reads but cannot edit in place Uneditable, a read-only one ReadOnly; each
// is left as it was.
// status_with, install_with and uninstall_with through the adapter of the
// client's format.
Result<EntryStatus, InstallError> status(AiClientId client, ClientScope scope, const McpEntry& entry,
                                         const PathRoots& roots);
Result<std::filesystem::path, InstallError> install(AiClientId client, ClientScope scope, const McpEntry& entry,
                                                    const PathRoots& roots);
// What an uninstall did to one client's file.
struct Removal {
    std::filesystem::path path;
    // False when the file held no entry of Tolvex's (or did not exist), so
    // nothing was written.
    bool removed = false;
};
Result<Removal, InstallError> uninstall(AiClientId client, ClientScope scope, const PathRoots& roots);

Result<EntryStatus, InstallError> status_with(const adapters::ClientAdapter& adapter, AiClientId client,
                                              ClientScope scope, const McpEntry& entry, const PathRoots& roots);
Result<std::filesystem::path, InstallError> install_with(const adapters::ClientAdapter& adapter, AiClientId client,
                                                         ClientScope scope, const McpEntry& entry,
                                                         const PathRoots& roots);
Result<Removal, InstallError> uninstall_with(const adapters::ClientAdapter& adapter, AiClientId client,
                                             ClientScope scope, const PathRoots& roots);

} // namespace engine

} // namespace tolvex::mcp::clients
