#pragma once

// The command router: turns one parsed command line into the work of one
// command. It resolves the data directory once, opens the daemon connection
// for the commands that need one (starting the daemon when none runs) and
// hands the command to its body. The body's result comes back unchanged; the
// entry sequence prints errors and sets the exit status.
//
// Runs on the process's runtime, inside the one task of the command.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::daemon {
class DaemonClient;
class ClientError;
} // namespace tolvex::daemon

namespace tolvex {

// What every body gets besides its own arguments.
struct Invocation {
    // Absolute (see resolve_data_dir), and judged a data directory Tolvex
    // may take (app::AppDataDir::open) before any body that uses it runs.
    std::filesystem::path data_dir;
    // The global --json switch.
    bool json = false;
};

// Whether the router opens the daemon connection for a command.
enum class Connection {
    // The body decides for itself (and most never talk to a daemon).
    None,
    // Connect, starting the daemon when none runs.
    ConnectOrStart,
};

struct Route {
    // The command's words as users type them: "status", "debug metrics".
    std::string_view name;
    Connection connection = Connection::None;
};

Route route_of(const cli::Command& command);

inline constexpr std::string_view kHomeNotSet =
    "HOME is not set; pass --data-dir to choose a data directory explicitly.";

// The data directory of this run: `given` (from --data-dir or
// TOLVEX_DATA_DIR), else "{home}/.tolvex"; a home that is absent, empty or
// not UTF-8 fails with kHomeNotSet. The result is resolved against `cwd`
// once, as the kernel resolves it (ResolvedPath), so that the daemon, every
// child and the uninstall see one path; an empty `cwd` (the working
// directory is gone) leaves a relative path as it is.
Result<std::filesystem::path, AnyError> resolve_data_dir(const std::optional<std::filesystem::path>& given,
                                                         const char* home, const std::filesystem::path& cwd);

// The same from the environment and the working directory.
Result<std::filesystem::path, AnyError> resolve_data_dir(const std::optional<std::filesystem::path>& given);

// The error of a command whose body is not part of this build:
// "`tolvex {name}` is not available in this build yet".
AnyError not_available(std::string_view name);

// The bodies the router hands commands to. The program uses StandardBodies;
// tests record what the router passes on.
class CommandBodies {
public:
    virtual ~CommandBodies() = default;

    // A command whose route is ConnectOrStart, with the connection the router
    // opened; the client is lent for the duration of the call.
    virtual rt::Awaitable<Result<void, AnyError>> run_connected(daemon::DaemonClient& client,
                                                                cli::Command command, Invocation invocation) = 0;
    // A command the router opens no connection for.
    virtual rt::Awaitable<Result<void, AnyError>> run_local(cli::Command command, Invocation invocation) = 0;
    // Reaches the daemon of `data_dir`: DaemonClient::connect_or_start.
    virtual rt::Awaitable<Result<daemon::DaemonClient, daemon::ClientError>> connect(
        std::filesystem::path data_dir);
};

class StandardBodies final : public CommandBodies {
public:
    rt::Awaitable<Result<void, AnyError>> run_connected(daemon::DaemonClient& client, cli::Command command,
                                                        Invocation invocation) override;
    rt::Awaitable<Result<void, AnyError>> run_local(cli::Command command, Invocation invocation) override;
};

// Whether the router judges the data directory before the command's body:
// every command that reads or writes one, hidden ones included. Those that
// never use it (completions, the AI clients' files, the release check) and
// uninstall, which judges for itself what of a directory it may remove, do
// not.
bool judges_data_dir(const cli::Command& command);

// Routes `cli` through `bodies`: the data directory first (for every
// command; judged where judges_data_dir says, a directory Tolvex must not
// take failing the command before anything runs), then the connection where the route asks for one (its failure is
// the command's error and no body runs), then the body.
rt::Awaitable<Result<void, AnyError>> dispatch(cli::Cli cli, CommandBodies& bodies);

// With StandardBodies.
rt::Awaitable<Result<void, AnyError>> dispatch(cli::Cli cli);

} // namespace tolvex
