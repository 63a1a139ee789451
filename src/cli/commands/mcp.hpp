#pragma once

// `tolvex mcp install|uninstall|status`: Tolvex's server entry in the AI
// clients' own configuration files. None of them talks to the daemon.

#include "core/base/error.hpp"
#include "mcp/clients.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::commands::mcp {

// The client `name` names, or every detected client (table order) without
// one. An unknown name: `unknown client "foo". Known: claude-code, ...`.
Result<std::vector<::tolvex::mcp::clients::AiClientId>, AnyError> target_clients(
    const std::optional<std::string>& name, const ::tolvex::mcp::clients::engine::PathRoots& roots);

// Removes Tolvex's own entry (and nothing else) from the user-wide settings
// of each client that holds one: a line naming the files it changed, and
// one per file it could not change, with what to delete there.
std::vector<std::string> remove_user_entries();
// One row per client and scope; never fails because of a client. An entry
// is compared with the one `install` would write for `data_dir`, and a row
// says when the program its entry names does not exist.
Result<void, AnyError> status(bool json, std::FILE* out, const std::filesystem::path& data_dir);
// Each target in turn; a failure of one is printed and the command ends
// with status 1 after all were tried. The entry names the machine-wide
// program, or without one the data directory's copy of this program (made
// here); when neither can be had nothing is written.
Result<void, AnyError> install(const std::optional<std::string>& client, bool project, bool json,
                               const std::filesystem::path& data_dir, std::FILE* out = stdout);
Result<void, AnyError> uninstall(const std::optional<std::string>& client, bool project, bool json,
                                 std::FILE* out = stdout);

} // namespace tolvex::commands::mcp
