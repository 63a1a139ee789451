/*
 * Puts the program's own MCP server entry into the configuration of AI clients, takes it out again
 * and reports its state. Installing and removing share one loop, which picks the target clients,
 * has the engine edit one client's file at a time and gathers a row per outcome, so that one
 * client's failure does not stop the rest. Reporting builds the entry an install would write now
 * and lets the engine compare it with what each client holds. The commands keep no state between
 * calls: the path roots are read from the environment afresh, and the data directory comes from
 * the caller.
 */
#include "cli/commands/mcp.hpp"

#include "cli/commands/util.hpp"
#include "cli/dispatch.hpp"
#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/cli_location/cli_location.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::commands::mcp {

namespace {

namespace clients = ::tolvex::mcp::clients;
namespace engine = ::tolvex::mcp::clients::engine;

// The machine-wide program the entries start when the system install put
// it there.
constexpr const char* kProgram = "/usr/local/bin/tolvex";

using ::tolvex::render::bold;
using ::tolvex::render::dim;
using ::tolvex::render::green;
using ::tolvex::render::red;
using ::tolvex::render::yellow;

// Checks the execute permission of the calling user, so a file that is there but may not be run
// answers false just like a missing one.
bool runnable(const std::string& program) { return ::access(program.c_str(), X_OK) == 0; }

// The program an entry should start, as `install` would write it now
// (without making the data directory's copy).
std::string expected_program(const std::filesystem::path& data_dir) {
    // Without a data directory (no home) there is no copy to expect.
    if (data_dir.empty() || runnable(kProgram)) {
        return kProgram;
    }
    // This only works out where the copy would be. The file may not be there yet, which is why
    // `status` tests the program separately.
    return lossy_path(cli_location::fallback_cli_path(data_dir));
}

// Whether `data_dir` is the directory the program takes when none is
// named: as spelled, or the same directory through a link of the user's.
bool is_default_data_dir(const std::filesystem::path& data_dir) {
    // The lookup runs with no directory named, which is the position a client's own start of the
    // program is in.
    const auto fallback = resolve_data_dir(std::nullopt);
    if (!fallback) {
        // When no default can be worked out the answer is false, so the caller names the directory
        // in the entry's arguments.
        return false;
    }
    // Equal spelling is settled without touching the disk, so it also holds for a directory that
    // has not been created yet.
    if (*fallback == data_dir) {
        return true;
    }
    // `stat` follows links, so two spellings of one directory give the same inode. If either path
    // cannot be examined the answer is false, and the entry then names the directory explicitly.
    struct stat named {};
    struct stat taken {};
    return ::stat(data_dir.c_str(), &named) == 0 && ::stat(fallback->c_str(), &taken) == 0 &&
           same_inode(named, taken);
}

// The entry that starts `program` on `data_dir`: a client runs it with
// nothing else naming the data directory, so one other than the program's
// default is named in the arguments, as the shims name it.
clients::McpEntry entry_for(std::string program, const std::filesystem::path& data_dir) {
    auto entry = clients::McpEntry::make(std::move(program));
    if (!data_dir.empty() && !is_default_data_dir(data_dir)) {
        // The option goes in front of the arguments `make` supplied: {a, b} becomes {--data-dir,
        // /srv/t, a, b}. An empty directory adds nothing, because there would be no value to
        // follow the option.
        entry.args.insert(entry.args.begin(), {"--data-dir", lossy_path(data_dir)});
    }
    return entry;
}

// The program of a rendered invocation ("{command} {args...}").
std::string program_of(const std::string& invocation) { return invocation.substr(0, invocation.find(' ')); }

// Gives none instead of throwing when the working directory cannot be read, for instance because
// it was deleted under the shell.
std::optional<std::filesystem::path> current_dir() {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    if (ec) {
        return std::nullopt;
    }
    return cwd;
}

std::string lower_scope(clients::ClientScope scope) {
    return scope == clients::ClientScope::User ? "user" : "project";
}

// The status word for JSON and the text form.
std::pair<std::string, std::string> status_words(const clients::EntryStatus& status) {
    using S = clients::EntryStatus;
    // The last branch takes every alternative not named before it and reads `v.detail`, so a new
    // status alternative without that member stops the build here until it gets a branch of its
    // own.
    return std::visit(
        [](const auto& v) -> std::pair<std::string, std::string> {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, S::Configured>) {
                return {"configured", green("configured")};
            } else if constexpr (std::is_same_v<V, S::Mismatched>) {
                return {"mismatched", fmt::format("{} (points at {})", yellow("mismatched"), v.found)};
            } else if constexpr (std::is_same_v<V, S::NotConfigured>) {
                return {"not-configured", dim("not configured")};
            } else {
                return {"unparseable", fmt::format("{} ({})", red("unparseable"), v.detail)};
            }
        },
        status.value);
}

// The shared body of `install` and `uninstall`, told apart by `installing`. `data_dir` matters
// only when installing; `uninstall` passes an empty path, and the entry built from it is not used.
Result<void, AnyError> change(const std::optional<std::string>& client, bool project, bool json, std::FILE* out,
                              bool installing, const std::filesystem::path& data_dir) {
    const auto roots = engine::PathRoots::from_env(project ? current_dir() : std::nullopt);
    auto targets = target_clients(client, roots);
    if (!targets) {
        return Err(std::move(targets).error());
    }
    // Only detection can give an empty list, since a client named by the user yields one element
    // or an error. Finding no tools is a success, and under --json it still prints a valid, empty
    // array.
    if (targets->empty()) {
        (void)output::write(out, json ? std::string("[]\n")
                                      : fmt::format("  No AI tools detected. Pass {} to configure a specific one.\n",
                                                    bold("--client <name>")));
        return {};
    }
    const auto scope = project ? clients::ClientScope::Project : clients::ClientScope::User;
    // An entry names a program that exists: the machine-wide one, else this
    // data directory's copy of this one.
    std::string program = kProgram;
    if (installing) {
        // Without a home there is no data directory to hold a copy.
        if (data_dir.empty() && !runnable(kProgram)) {
            return Err(AnyError::message(std::string(kHomeNotSet)));
        }
        // The program is settled before the loop, so a failure here returns while no client's
        // configuration has been touched yet.
        auto found = util::program_for_clients(data_dir, kProgram);
        if (!found) {
            return Err(std::move(found).error());
        }
        program = lossy_path(*found);
    }
    const auto entry = entry_for(program, data_dir);
    auto rows = json::Value::array();
    bool failed = false;
    for (const auto id : *targets) {
        const std::string name(clients::client_id_text(id));
        Result<engine::Removal, clients::InstallError> done = engine::Removal{};
        if (installing) {
            auto installed = engine::install(id, scope, entry, roots);
            // An install answers with a path alone. Wrapping it in the removal's type lets both
            // commands share the reporting below; the `true` is a filler that is not read when
            // installing.
            done = installed ? Result<engine::Removal, clients::InstallError>(engine::Removal{*installed, true})
                             : Err(std::move(installed).error());
        } else {
            done = engine::uninstall(id, scope, roots);
        }
        json::Value row = json::Value::object();
        row["client"] = name;
        if (done) {
            row["ok"] = true;
            row["path"] = done->path.string();
            if (!installing) {
                row["removed"] = done->removed;
            }
            if (!json) {
                std::string line;
                if (installing) {
                    line = fmt::format("  {} {} ({})\n", green("configured"), name, done->path.string());
                } else if (done->removed) {
                    line = fmt::format("  {} {}\n", green("removed"), name);
                } else {
                    // Nothing of Tolvex's was there to remove.
                    line = fmt::format("  {} {}\n", dim("not configured"), name);
                }
                (void)output::write(out, line);
            }
        } else {
            // A detected client without this scope is passed over quietly.
            if (!client && done.error().is<clients::InstallError::ScopeUnsupported>()) {
                // Leaves out the row as well and does not count as a failure. When the user named
                // the client, the same error goes on to the failure lines below, because the
                // request could not be met.
                continue;
            }
            failed = true;
            row["ok"] = false;
            row["error"] = done.error().display();
            if (!json) {
                (void)output::write(out, fmt::format("  {} {} -- {}\n", red("failed"), name, done.error().display()));
            }
        }
        rows.push_back(std::move(row));
    }
    if (json) {
        (void)output::write(out, json::to_pretty(rows) + "\n");
    }
    // The failures are already printed, as lines or as rows of the document, so the error passed
    // up carries no message and only makes the command end unsuccessfully.
    if (failed) {
        return Err(AnyError(error::SilentExit{}));
    }
    return {};
}

} // namespace

Result<std::vector<clients::AiClientId>, AnyError> target_clients(const std::optional<std::string>& name,
                                                                  const engine::PathRoots& roots) {
    if (!name) {
        return engine::detected_clients(roots);
    }
    if (auto id = clients::parse_client_id(*name)) {
        // A named client is taken without asking whether it is detected, so an entry can be
        // written for a tool that detection misses.
        return std::vector<clients::AiClientId>{*id};
    }
    // Writing the name as a JSON string quotes it and escapes quotes and control characters, so
    // odd input cannot break up the message.
    return Err(AnyError::message(
        fmt::format("unknown client {}. Known: claude-code, cursor, vscode, codex, continue, zed, windsurf",
                    json::to_compact(json::Value(*name)))));
}

std::vector<std::string> remove_user_entries() {
    std::vector<std::string> lines;
    std::vector<std::string> removed;
    // The status query needs an entry to compare with. Its program does not matter here, since a
    // matching and a differing entry are both removed below.
    const auto entry = clients::McpEntry::make("tolvex");
    const auto roots = engine::PathRoots::from_env(std::nullopt);
    for (const auto& info : engine::known_clients()) {
        const auto found = engine::status(info.id, clients::ClientScope::User, entry, roots);
        // Clients whose status fails, that hold no entry or whose file does not parse are passed
        // over without a line.
        if (!found || !(std::holds_alternative<clients::EntryStatus::Configured>(found->value) ||
                        std::holds_alternative<clients::EntryStatus::Mismatched>(found->value))) {
            continue;
        }
        const std::string name(clients::client_id_text(info.id));
        auto done = engine::uninstall(info.id, clients::ClientScope::User, roots);
        if (!done) {
            lines.push_back(fmt::format("Couldn't remove Tolvex's MCP server from the settings of {}: {}. Delete its "
                                        "entry \"tolvex\" there by hand.",
                                        name, done.error().display()));
        } else if (done->removed) {
            removed.push_back(fmt::format("{} ({})", name, lossy_path(done->path)));
        }
    }
    if (!removed.empty()) {
        // The summary goes in front of the failure lines gathered so far. With two clients changed
        // and one refused the result is two lines: the summary naming both, then the advice for
        // the third.
        lines.insert(lines.begin(),
                     fmt::format("Removed Tolvex's MCP server from the settings of {}.", fmt::join(removed, ", ")));
    }
    return lines;
}

Result<void, AnyError> status(bool json, std::FILE* out, const std::filesystem::path& data_dir) {
    const std::string program = expected_program(data_dir);
    const auto entry = entry_for(program, data_dir);
    auto rows = json::Value::array();
    std::string text;
    for (const auto& info : engine::known_clients()) {
        for (const auto scope : info.scopes) {
            // The roots depend on the scope: the working directory counts only for a project
            // entry, so they are built anew for each scope.
            const auto roots = engine::PathRoots::from_env(scope == clients::ClientScope::Project ? current_dir()
                                                                                                  : std::nullopt);
            const auto found = engine::status(info.id, scope, entry, roots);
            if (!found && found.error().is<clients::InstallError::ScopeUnsupported>()) {
                continue;
            }
            const std::string name(clients::client_id_text(info.id));
            json::Value row = json::Value::object();
            row["client"] = name;
            row["scope"] = lower_scope(scope);
            std::string shown;
            if (found) {
                auto [word, form] = status_words(*found);
                row["status"] = word;
                shown = form;
                // A client starts the program its entry names: say when it
                // is not there.
                std::optional<std::string> named;
                // A configured entry equals the expected one, so its program is the expected
                // program. A mismatched one is tested by the program it names itself, and other
                // states name none and get no `program_exists` member.
                if (std::holds_alternative<clients::EntryStatus::Configured>(found->value)) {
                    named = program;
                } else if (const auto* other = std::get_if<clients::EntryStatus::Mismatched>(&found->value);
                           other != nullptr && !other->found.empty()) {
                    named = program_of(other->found);
                }
                if (named) {
                    const bool exists = runnable(*named);
                    row["program_exists"] = exists;
                    if (!exists) {
                        shown += fmt::format(" {}", yellow(fmt::format("but {} does not exist", *named)));
                    }
                }
            } else {
                row["status"] = "error";
                row["error"] = found.error().display();
                shown = fmt::format("{} ({})", red("error"), found.error().display());
            }
            // The first two columns are padded to 14 and 8 characters. The status comes last
            // because its colour codes would count as width if it were padded.
            text += fmt::format("  {:<14} {:<8} {}\n", name, lower_scope(scope), shown);
            rows.push_back(std::move(row));
        }
    }
    (void)output::write(out, json ? json::to_pretty(rows) + "\n" : text);
    return {};
}

Result<void, AnyError> install(const std::optional<std::string>& client, bool project, bool json,
                               const std::filesystem::path& data_dir, std::FILE* out) {
    return change(client, project, json, out, true, data_dir);
}

Result<void, AnyError> uninstall(const std::optional<std::string>& client, bool project, bool json,
                                 std::FILE* out) {
    // No data directory is needed to remove an entry, so this also works without a home directory.
    return change(client, project, json, out, false, {});
}

} // namespace tolvex::commands::mcp
