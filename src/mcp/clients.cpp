/*
 * Maps a client id to the settings file it uses and checks, adds or removes the one server entry
 * there. Every path starts from the static table, which spec_of indexes by id; config_path joins a
 * row's relative path to a root from PathRoots. An install runs read_or_empty, the adapter's merge
 * and write_config in that order, and skips the write when the adapter returns no new text. The
 * adapters see text alone, so file access, permission checks and the wrapping of failures into
 * InstallError happen here. Nothing is remembered between calls.
 */
#include "mcp/clients.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"
#include "mcp/adapters.hpp"
#include "mcp/json_adapter.hpp"
#include "mcp/toml_adapter.hpp"
#include "mcp/yaml_adapter.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::mcp::clients {

namespace {

// Lowers A to Z by arithmetic, so the locale has no say and the bytes of multibyte characters pass
// unchanged. " VS-Code\n" becomes "vs-code".
std::string lower_trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    // Text of blanks alone has no first character to cut at; without this return, substr would get
    // npos as its start and throw.
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    std::string out(text.substr(first, last - first + 1));
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// The rows stand in the order of AiClientId, because spec_of uses the enum's number as the index:
// Codex is 3 and must be the fourth row. A new client needs its row, its enum value and the array
// size changed together. The table is built on first use and lives until the program ends, so
// references and views into it stay valid.
const std::array<ClientSpec, 7>& table() {
    using F = ClientConfigFormat;
    // VS Code keeps its user files under ~/.config/Code on this platform.
    static const std::array<ClientSpec, 7> specs = {{
        {std::nullopt, ".claude.json", ".mcp.json", "Claude Code", {"mcpServers"}, ".claude", AiClientId::ClaudeCode,
         F::Json, false},
        {"com.todesktop.230313mzl4w4u92", ".cursor/mcp.json", ".cursor/mcp.json", "Cursor", {"mcpServers"}, ".cursor",
         AiClientId::Cursor, F::Json, false},
        {"com.microsoft.VSCode", ".config/Code/User/mcp.json", ".vscode/mcp.json", "VS Code", {"servers"},
         ".config/Code", AiClientId::VsCode, F::Json, false},
        {std::nullopt, ".codex/config.toml", ".codex/config.toml", "Codex CLI", {"mcp_servers"}, ".codex",
         AiClientId::Codex, F::Toml, false},
        {std::nullopt, ".continue/config.yaml", ".continue/config.yaml", "Continue.dev", {"mcpServers"}, ".continue",
         AiClientId::Continue, F::Yaml, true},
        {"dev.zed.Zed", ".config/zed/settings.json", std::nullopt, "Zed", {"context_servers"}, ".config/zed",
         AiClientId::Zed, F::Json, false},
        {"com.exafunction.windsurf", ".codeium/windsurf/mcp_config.json", std::nullopt, "Windsurf", {"mcpServers"},
         ".codeium/windsurf", AiClientId::Windsurf, F::Json, false},
    }};
    return specs;
}

} // namespace

// Each word client_id_text returns for a listed id is accepted here and gives the same id back, so
// a name shown to a person can be typed in again. Its fallback "unknown" parses to none.
std::optional<AiClientId> parse_client_id(std::string_view text) {
    const auto word = lower_trimmed(text);
    if (word == "claude-code" || word == "claude") {
        return AiClientId::ClaudeCode;
    }
    if (word == "cursor") {
        return AiClientId::Cursor;
    }
    if (word == "vscode" || word == "code" || word == "vs-code") {
        return AiClientId::VsCode;
    }
    if (word == "codex") {
        return AiClientId::Codex;
    }
    if (word == "continue") {
        return AiClientId::Continue;
    }
    if (word == "zed") {
        return AiClientId::Zed;
    }
    if (word == "windsurf") {
        return AiClientId::Windsurf;
    }
    return std::nullopt;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new client. The last return serves a value outside the enum.
std::string_view client_id_text(AiClientId id) noexcept {
    switch (id) {
    case AiClientId::ClaudeCode:
        return "claude-code";
    case AiClientId::Cursor:
        return "cursor";
    case AiClientId::VsCode:
        return "vscode";
    case AiClientId::Codex:
        return "codex";
    case AiClientId::Continue:
        return "continue";
    case AiClientId::Zed:
        return "zed";
    case AiClientId::Windsurf:
        return "windsurf";
    }
    return "unknown";
}

std::string_view scope_debug_text(ClientScope scope) noexcept {
    return scope == ClientScope::User ? "User" : "Project";
}

// InstallError stores the returned view, not a copy, which works because each result is a literal.
// A value outside the enum reads as JSON, matching the fallback of adapter_for.
std::string_view format_name(ClientConfigFormat format) noexcept {
    switch (format) {
    case ClientConfigFormat::Json:
        return "JSON";
    case ClientConfigFormat::Toml:
        return "TOML";
    case ClientConfigFormat::Yaml:
        return "YAML";
    }
    return "JSON";
}

// at() throws std::out_of_range for a value past the last row instead of reading beyond the array.
const ClientSpec& spec_of(AiClientId id) { return table().at(static_cast<std::size_t>(id)); }

// For display only, as nothing is quoted: the arguments {"a b"} and {"a", "b"} render alike.
std::string render_invocation(const McpEntry& entry) {
    if (entry.args.empty()) {
        return entry.command;
    }
    return fmt::format("{} {}", entry.command, fmt::join(entry.args, " "));
}

// Compares the entries themselves, not their rendered text, since different argument lists can
// render the same. JsonAdapter hands over an entry that is no object as an McpEntry with an empty
// command, so it counts as Mismatched, not NotConfigured, unless `expected` is just as empty.
EntryStatus classify_entry(const std::optional<McpEntry>& found, const McpEntry& expected) {
    if (!found) {
        return {EntryStatus::NotConfigured{}};
    }
    if (*found == expected) {
        return {EntryStatus::Configured{}};
    }
    return {EntryStatus::Mismatched{render_invocation(*found), render_invocation(expected)}};
}

// std::visit instantiates the lambda once for each alternative; decay_t strips the const reference
// so that the type can be compared with the alternatives' names.
std::string InstallError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, HomeUnresolved>) {
                return fmt::format("could not resolve home directory for {} ({})", client_id_text(v.client),
                                   scope_debug_text(v.scope));
            } else if constexpr (std::is_same_v<V, ScopeUnsupported>) {
                return fmt::format("{} does not support {} scope", client_id_text(v.client),
                                   scope_debug_text(v.scope));
            } else if constexpr (std::is_same_v<V, Io>) {
                return fmt::format("I/O error for {} at {}: {}", client_id_text(v.client), v.path, v.error.display());
            } else if constexpr (std::is_same_v<V, Unparseable>) {
                return fmt::format("{}: existing config at {} is not valid {}: {}", client_id_text(v.client), v.path,
                                   v.format, v.detail);
            } else if constexpr (std::is_same_v<V, Uneditable>) {
                return fmt::format(
                    "{}: existing config at {} is valid {}, but its servers entry has a shape Tolvex cannot edit in "
                    "place: {}",
                    client_id_text(v.client), v.path, v.format, v.detail);
            } else {
                // Makes a newly added alternative fail to build until it has a branch of its own,
                // instead of being shown as read-only.
                static_assert(std::is_same_v<V, ReadOnly>);
                return fmt::format(
                    "{}: existing config at {} is read-only; Tolvex left it unchanged (make it writable or edit it by "
                    "hand)",
                    client_id_text(v.client), v.path);
            }
        },
        value_);
}

namespace engine {

// A home left unset here shows up later as HomeUnresolved from config_path and as "not present"
// from config_present. `project` is taken as given, without a check that it exists.
PathRoots PathRoots::from_env(std::optional<std::filesystem::path> project) {
    PathRoots roots;
    // An empty HOME is no home: the clients' files would be looked for in
    // whatever directory the command runs in.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        roots.home = std::filesystem::path(home);
    }
    roots.project = std::move(project);
    return roots;
}

// Project is listed only where the row has a project path. The scopes say what a client supports,
// whatever roots a later call brings.
std::vector<ClientInfo> known_clients() {
    std::vector<ClientInfo> out;
    for (const auto& spec : table()) {
        ClientInfo info{{ClientScope::User}, spec.display_name, spec.bundle_id, spec.id};
        if (spec.project_path) {
            info.scopes.push_back(ClientScope::Project);
        }
        out.push_back(std::move(info));
    }
    return out;
}

// The answer is the error code of a stat that follows links: a missing path or a dangling link
// sets it. The file type is not looked at, so a directory and a plain file serve alike.
bool config_present(const ClientSpec& spec, const PathRoots& roots) {
    if (!roots.home) {
        return false;
    }
    std::error_code ec;
    (void)std::filesystem::status(*roots.home / spec.detect_path, ec);
    return !ec;
}

std::vector<AiClientId> detected_clients(const PathRoots& roots) {
    std::vector<AiClientId> out;
    for (const auto& spec : table()) {
        if (config_present(spec, roots)) {
            out.push_back(spec.id);
        }
    }
    return out;
}

// Builds the path without touching the disk: "/h" and ".codex/config.toml" give
// "/h/.codex/config.toml". The table's paths must stay relative, since joining an absolute one
// would drop the root. In Project scope a client without a project path and a missing project root
// give the same ScopeUnsupported.
Result<std::filesystem::path, InstallError> config_path(const ClientSpec& spec, ClientScope scope,
                                                        const PathRoots& roots) {
    if (scope == ClientScope::User) {
        if (!roots.home) {
            return Err(InstallError(InstallError::HomeUnresolved{scope, spec.id}));
        }
        return *roots.home / spec.user_path;
    }
    if (!spec.project_path || !roots.project) {
        return Err(InstallError(InstallError::ScopeUnsupported{scope, spec.id}));
    }
    return *roots.project / *spec.project_path;
}

// Reading a missing file as empty text lets a first install run through the same merge as a later
// edit.
Result<std::string, InstallError> read_or_empty(const std::filesystem::path& path, AiClientId client) {
    auto text = read_whole_file(path);
    if (!text) {
        if (text.error().is_not_found()) {
            return std::string();
        }
        return Err(InstallError(InstallError::Io{path.string(), std::move(text).error(), client}));
    }
    // Checked before an adapter sees the text: the JSON reader walks bytes and copies those above
    // 0x7F through without validating them.
    if (!is_valid_utf8(*text)) {
        return Err(InstallError(InstallError::Io{
            path.string(), IoError::invalid_data("stream did not contain valid UTF-8"), client}));
    }
    return std::move(*text);
}

// The permission check covers only an existing regular file, and stat follows links, so it is the
// link's target that counts. A missing file goes straight to the write, which creates it.
Result<void, InstallError> write_config(const std::filesystem::path& path, std::string_view text,
                                        AiClientId client) {
    // The replacement goes in by rename, which the file's own permissions do
    // not stop: they are looked at here. Root is held to the owner's write
    // bit, as a file made read-only by hand is meant to stay as it is.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        const bool owner_may_write = (st.st_mode & S_IWUSR) != 0;
        // AT_EACCESS asks on behalf of the effective user, and errno is read only once faccessat
        // has failed. Just EACCES and EROFS count as read-only; after another failure the write
        // goes ahead and reports its own error. A file of mode 0444 is refused to root too, by the
        // owner bit alone.
        const bool we_may_write = ::geteuid() == 0 || ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0 ||
                                  (errno != EACCES && errno != EROFS);
        if (!owner_may_write || !we_may_write) {
            return Err(InstallError(InstallError::ReadOnly{path.string(), client}));
        }
    }
    auto written = persistence::atomic_write_following_symlinks(path, text);
    if (!written) {
        return Err(InstallError(InstallError::Io{path.string(), std::move(written).error(), client}));
    }
    return {};
}

InstallError unparseable(const std::filesystem::path& path, AiClientId client, ClientConfigFormat format,
                         std::string detail) {
    return InstallError(InstallError::Unparseable{path.string(), std::move(detail), format_name(format), client});
}

// Adds the path to the adapter's detail, as an adapter is never told which file its text came
// from.
InstallError edit_refused(const std::filesystem::path& path, AiClientId client, ClientConfigFormat format,
                          adapters::EditError error) {
    if (error.kind == adapters::EditError::Kind::Uneditable) {
        return InstallError(
            InstallError::Uneditable{path.string(), std::move(error.detail), format_name(format), client});
    }
    return unparseable(path, client, format, std::move(error.detail));
}

// Text the adapter cannot read comes back as a status value, while a path or read failure is the
// Result's error, so a caller has to look at both.
Result<EntryStatus, InstallError> status_with(const adapters::ClientAdapter& adapter, AiClientId client,
                                              ClientScope scope, const McpEntry& entry, const PathRoots& roots) {
    const auto path = TRY(config_path(spec_of(client), scope, roots));
    const auto text = TRY(read_or_empty(path, client));
    return adapter.status(text, entry);
}

// The path is returned whether or not anything was written, so it does not tell a caller that the
// file changed.
Result<std::filesystem::path, InstallError> install_with(const adapters::ClientAdapter& adapter, AiClientId client,
                                                         ClientScope scope, const McpEntry& entry,
                                                         const PathRoots& roots) {
    const auto& spec = spec_of(client);
    auto path = TRY(config_path(spec, scope, roots));
    const auto text = TRY(read_or_empty(path, client));
    auto merged = adapter.merge(text, entry);
    if (!merged) {
        return Err(edit_refused(path, client, spec.format, std::move(merged).error()));
    }
    // There are two layers: `merged` tells success from refusal, and the optional inside it tells
    // new text from no change. Without new text the file is not replaced at all.
    if (*merged) {
        TRY(write_config(path, **merged, client));
    }
    return path;
}

Result<Removal, InstallError> uninstall_with(const adapters::ClientAdapter& adapter, AiClientId client,
                                             ClientScope scope, const PathRoots& roots) {
    const auto& spec = spec_of(client);
    auto path = TRY(config_path(spec, scope, roots));
    // Presence is tested before reading, because read_or_empty would turn a missing file into
    // empty text and the two could no longer be told apart.
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) {
        // Nothing there: nothing to remove, and nothing is created.
        return Removal{std::move(path), false};
    }
    const auto text = TRY(read_or_empty(path, client));
    auto removed = adapter.remove(text);
    if (!removed) {
        return Err(edit_refused(path, client, spec.format, std::move(removed).error()));
    }
    if (*removed) {
        TRY(write_config(path, **removed, client));
    }
    return Removal{std::move(path), removed->has_value()};
}

// The adapter is a temporary that lives until the end of the full expression, so the reference
// passed down holds for the whole call. install and uninstall rely on the same.
Result<EntryStatus, InstallError> status(AiClientId client, ClientScope scope, const McpEntry& entry,
                                         const PathRoots& roots) {
    return status_with(*adapters::adapter_for(spec_of(client)), client, scope, entry, roots);
}

Result<std::filesystem::path, InstallError> install(AiClientId client, ClientScope scope, const McpEntry& entry,
                                                    const PathRoots& roots) {
    return install_with(*adapters::adapter_for(spec_of(client)), client, scope, entry, roots);
}

Result<Removal, InstallError> uninstall(AiClientId client, ClientScope scope, const PathRoots& roots) {
    return uninstall_with(*adapters::adapter_for(spec_of(client)), client, scope, roots);
}

} // namespace engine

namespace adapters {

// The key path is copied into strings the adapter owns. Json is handled after the switch, so a
// value outside the enum gets an adapter too and the result is never null. entries_as_list matters
// to the YAML adapter alone.
std::unique_ptr<ClientAdapter> adapter_for(const ClientSpec& spec) {
    std::vector<std::string> keys(spec.key_path.begin(), spec.key_path.end());
    switch (spec.format) {
    case ClientConfigFormat::Toml:
        return std::make_unique<TomlAdapter>(std::move(keys));
    case ClientConfigFormat::Yaml:
        return std::make_unique<YamlAdapter>(std::move(keys), spec.entries_as_list);
    case ClientConfigFormat::Json:
        break;
    }
    return std::make_unique<JsonAdapter>(std::move(keys));
}

} // namespace adapters

} // namespace tolvex::mcp::clients
