/*
 * Creates, seeds, runs and describes a MariaDB server for local development. Initialisation builds
 * the system tables, starts a temporary server reachable only through a socket, creates the
 * account and database through it, then shuts it down. Failures on that path go through one helper
 * that empties the data directory, so a later attempt starts afresh. The normal run configuration,
 * the addresses and the exported variables use the same account, database and password that the
 * seeding created.
 */
#include "core/services/providers/mariadb.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/services/providers/init_cleanup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace tolvex::services::providers {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint16_t kMariaDbPort = 3306;
constexpr std::string_view kMariaDbPhase = "mariadb-install-db";
constexpr const char* kMariaDbUser = "tolvex";
constexpr const char* kMariaDbDatabase = "tolvex";
constexpr auto kSeedPoll = std::chrono::milliseconds(100);
constexpr std::size_t kSeedLogTail = 4096;

// Every byte but the unreserved characters percent-encoded, so that a
// password reads back as itself from the address's user information.
std::string percent_encoded(std::string_view text) {
    std::string out;
    // Read as unsigned char so that bytes from 0x80 up format as two hex digits: "p@ss" becomes
    // "p%40ss", and the two bytes of "é" become "%C3%A9".
    for (const unsigned char c : text) {
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// `text` as a MariaDB string literal's body: backslash and quote escaped
// (the server's default mode reads both escapes), a NUL as \0.
std::string sql_string_body(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        // Without this, a password ending in a backslash would escape the closing quote of the
        // literal.
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '\0': out += "\\0"; break;
        default: out += c;
        }
    }
    return out;
}

std::string mariadb_url(std::uint16_t port, std::string_view password) {
    return fmt::format("mysql://{}:{}@127.0.0.1:{}/{}", kMariaDbUser, percent_encoded(password), port,
                       kMariaDbDatabase);
}

// "--user={}" from the daemon's USER, empty when unset or not text.
std::string user_argument() {
    // getenv gives a null pointer when the variable is unset, which must not reach std::string.
    const char* user = std::getenv("USER");
    std::string value = user != nullptr ? user : "";
    if (!is_valid_utf8(value)) {
        value.clear();
    }
    return "--user=" + value;
}

bool exited(process::ChildHandle& child) {
    auto status = child.peek_exit();
    // An error from peek_exit counts as still running, so loops built on this need a deadline of
    // their own.
    return status && status->has_value();
}

// Kills the seeding server's group and waits a little for it; errors ignored.
void kill_and_wait(process::ChildHandle& child) {
    child.kill_group(SIGKILL);
    // Waits at most about five seconds, so a process that cannot be ended does not hold up the
    // caller for good.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (!exited(child) && Clock::now() < deadline) {
        std::this_thread::sleep_for(kSeedPoll);
    }
    child.try_reap();
}

// The last bytes of the seeding server's log, starting at a character.
std::string seed_log_tail(const fs::path& log) {
    auto bytes = bounded_read::read_bytes_capped(log, std::size_t{16} << 20);
    if (!bytes) {
        return fmt::format("(could not read {}: {})", log.string(), bytes.error().display());
    }
    std::string_view text = *bytes;
    // Of a 5000-byte log the first 904 bytes go, which may cut a character in two. Bytes of the
    // form 10xxxxxx continue a character, so they are dropped until one starts.
    if (text.size() > kSeedLogTail) {
        text.remove_prefix(text.size() - kSeedLogTail);
        while (!text.empty() && (static_cast<unsigned char>(text.front()) & 0xC0) == 0x80) {
            text.remove_prefix(1);
        }
    }
    return lossy_utf8(text);
}

} // namespace

// Gives seven statements: three accounts, one database and three grants. They have no IF NOT
// EXISTS, so the script expects a fresh data directory.
std::string seed_sql(std::string_view password) {
    const std::string quoted = sql_string_body(password);
    // MariaDB identifies an account by user and host together, so each name a local connection may
    // appear under needs its own account and grant.
    const char* hosts[] = {"localhost", "127.0.0.1", "::1"};
    std::string out;
    for (const char* host : hosts) {
        out += fmt::format("CREATE USER '{}'@'{}' IDENTIFIED BY '{}';\n", kMariaDbUser, host, quoted);
    }
    out += fmt::format("CREATE DATABASE {};\n", kMariaDbDatabase);
    for (const char* host : hosts) {
        out += fmt::format("GRANT ALL PRIVILEGES ON {}.* TO '{}'@'{}';\n", kMariaDbDatabase, kMariaDbUser, host);
    }
    return out;
}

// Polls until the child ends, and kills its group once the timeout has passed. Success means only
// that the process is gone: the exit status is not looked at, and a child that had to be killed
// also counts. With a timeout of 30 s the call can take about 35 s.
Result<void, std::string> wait_for_seed_child(process::ChildHandle& child, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (true) {
        auto status = child.peek_exit();
        if (!status) {
            return Err("error waiting for child: " + status.error().display());
        }
        // Tested before the deadline, so a child that has already ended is noticed even with a
        // zero timeout.
        if (status->has_value()) {
            child.try_reap();
            return {};
        }
        if (Clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(kSeedPoll);
    }
    child.kill_group(SIGKILL);
    const auto kill_deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < kill_deadline) {
        if (exited(child)) {
            child.try_reap();
            return {};
        }
        std::this_thread::sleep_for(kSeedPoll);
    }
    return Err(std::string("child did not exit within 5s of SIGKILL \u2014 likely D-state"));
}

process::ProcessConfig MariaDBProvider::build_process_config(const InstalledService& service, const PortMap& ports,
                                                             environment::ChildEnv env) const {
    const auto port = port_or(ports, "sql", kMariaDbPort);
    auto config = base_process_config(*this, service, std::move(env), port, 30s);
    // MariaDB programs accept --no-defaults only as the first argument; it keeps option files on
    // the machine from changing the setup. The tmp directory named last is the one initialize
    // creates.
    config.args = {"--no-defaults",
                   "--basedir=" + service.install_dir.string(),
                   "--datadir=" + service.data_dir.string(),
                   "--plugin-dir=" + (service.install_dir / "lib/plugin").string(),
                   "--port=" + std::to_string(port),
                   "--bind-address=127.0.0.1",
                   "--socket=" + (service.data_dir / "mariadb.sock").string(),
                   "--tmpdir=" + (service.data_dir / "tmp").string()};
    return config;
}

std::optional<std::string> MariaDBProvider::connection_string(const InstalledService&, const PortMap& ports) const {
    // Needs an assigned port: without "sql" in the map there is no address, while env_vars falls
    // back to 3306.
    const auto port = port_of(ports, "sql");
    return port ? std::optional(mariadb_url(*port, password_)) : std::nullopt;
}

bool MariaDBProvider::is_initialized(const InstalledService& service) const {
    std::error_code ec;
    // The "mysql" directory holds the system tables and appears before seeding is done, which is
    // why a failed initialize must clear the data directory. The error-code overload makes an
    // unreadable path answer false instead of throwing.
    return fs::is_directory(service.data_dir / "mysql", ec);
}

// Blocks the calling thread while the tools run and while it polls. The steps depend on their
// order: tables before server, a successful ping before the SQL, and the server stopped before its
// socket and log are removed.
Result<void, ServiceError> MariaDBProvider::initialize(const InstalledService& service, const PortMap&,
                                                       const std::optional<process::LogSender>& log_tx,
                                                       const environment::ChildEnv& env) const {
    const auto fail = [&](std::string reason) {
        return Err(fail_and_clean_full_dir(service.data_dir, std::move(reason), std::string(kMariaDbPhase), name(),
                                           log_tx));
    };
    const auto& install = service.install_dir;
    const auto& data = service.data_dir;
    const auto user = user_argument();
    const auto seed_sock = data / "seed.sock";
    const auto seed_pid = data / "seed.pid";
    const auto seed_log = data / "seed.log";

    // 1-2. The system tables.
    auto installed = run_init_tool(install / "bin/mariadb-install-db",
                                   {"--no-defaults", "--datadir=" + data.string(), user,
                                    "--auth-root-authentication-method=normal", "--skip-test-db"},
                                   env, install, std::nullopt, tool_time_limit_);
    // An error here means the tool could not be run or ran out of time; a tool that ran and
    // reported failure is handled by the status check after it.
    if (!installed) {
        if (installed.error().kind() == IoError::Kind::TimedOut) {
            return fail(tool_time_limit_reason("mariadb-install-db", tool_time_limit_));
        }
        return fail("failed to spawn mariadb-install-db: " + installed.error().display());
    }
    if (!exited_successfully(installed->status)) {
        return fail(fmt::format("mariadb-install-db failed ({}): {}", exit_status_text(installed->status),
                                trimmed_stderr(*installed)));
    }

    // 3-5. The seeding server, reachable only through its socket.
    std::error_code ignored;
    // A leftover socket file would satisfy the existence test in the wait loop before the new
    // server listens.
    fs::remove(seed_sock, ignored);
    fs::remove(seed_pid, ignored);
    UniqueFd log_fd(::open(seed_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!log_fd) {
        return fail(fmt::format("failed to create seed log {}: {}", seed_log.string(), IoError::last_os_error().display()));
    }
    // The copy gets a number of 3 or higher, clear of the standard descriptors it is later mapped
    // onto. Both descriptors share one file offset, so stdout and stderr do not overwrite each
    // other in the log.
    UniqueFd log_dup(::fcntl(log_fd.get(), F_DUPFD_CLOEXEC, 3));
    if (!log_dup) {
        return fail("failed to dup seed log fd: " + IoError::last_os_error().display());
    }
    process::ChildCommand server;
    server.program = (install / "bin/mariadbd").string();
    server.args = {"--no-defaults",
                   "--datadir=" + data.string(),
                   "--socket=" + seed_sock.string(),
                   "--pid-file=" + seed_pid.string(),
                   "--basedir=" + install.string(),
                   "--plugin-dir=" + (install / "lib/plugin").string(),
                   "--skip-networking",
                   user};
    server.env = env.vars();
    server.cwd = install;
    server.stdout_mode = process::ChildOutput::Null;
    server.stderr_mode = process::ChildOutput::Null;
    server.fd_map = {{log_fd.get(), 1}, {log_dup.get(), 2}};
    // Taken before the spawn, so the time spent starting the process counts towards the readiness
    // deadline.
    const auto started = Clock::now();
    auto spawned = process::spawn_child(server);
    if (!spawned) {
        return fail("failed to spawn mariadbd for seeding: " + spawned.error().display());
    }
    // The server has its own descriptors by now, and the log is read back by path.
    log_fd.reset();
    log_dup.reset();
    // Borrows the handle held by `spawned`, which lives until this function returns.
    auto& seeder = *spawned->handle;

    // 6. Until the seeding server answers on its socket.
    const std::vector<std::string> admin_base{"--socket=" + seed_sock.string(), "--user=root", "--protocol=SOCKET"};
    const auto deadline = started + kSeedReadyDeadline;
    while (true) {
        // The file alone proves little, so the loop ends only when a ping exits successfully. One
        // ping may use the whole tool time limit, and the deadline is checked between pings, so
        // the wait can overrun it.
        if (fs::exists(seed_sock, ignored)) {
            auto args = admin_base;
            args.push_back("ping");
            auto ping = run_init_tool(install / "bin/mariadb-admin", args, env, install, std::nullopt,
                                      tool_time_limit_);
            if (ping && exited_successfully(ping->status)) {
                break;
            }
        }
        if (exited(seeder) || Clock::now() >= deadline) {
            // The tail has to be read before fail(), which deletes the log together with the data
            // directory.
            const auto tail = seed_log_tail(seed_log);
            // The server is stopped first so that it is not writing into the directory while it is
            // being removed.
            kill_and_wait(seeder);
            return fail(fmt::format("mariadbd seeding instance never became ready; tail of {}:\n{}", seed_log.string(),
                                    tail));
        }
        std::this_thread::sleep_for(kSeedPoll);
    }

    // 7. The development account and database.
    const auto sql = seed_sql(password_);
    // The script contains the password and is passed apart from the arguments, which keeps it off
    // the command line.
    auto seeded = run_init_tool(install / "bin/mariadb", admin_base, env, install, std::string_view(sql),
                                tool_time_limit_);
    if (!seeded) {
        kill_and_wait(seeder);
        if (seeded.error().kind() == IoError::Kind::TimedOut) {
            return fail(tool_time_limit_reason("mariadb client", tool_time_limit_));
        }
        return fail("failed to spawn mariadb client for seeding: " + seeded.error().display());
    }
    // The client ran but reported failure, for example because a statement was rejected.
    if (!exited_successfully(seeded->status)) {
        seeder.kill_group(SIGKILL);
        (void)wait_for_seed_child(seeder, std::chrono::seconds(5));
        return fail(fmt::format("seeding '{}' database failed ({}): {}", kMariaDbDatabase,
                                exit_status_text(seeded->status), trimmed_stderr(*seeded)));
    }

    // 8-9. Stop the seeding server.
    auto shutdown_args = admin_base;
    shutdown_args.push_back("shutdown");
    auto shutdown = run_init_tool(install / "bin/mariadb-admin", shutdown_args, env, install, std::nullopt,
                                  tool_time_limit_);
    // A timeout is let through on purpose, as is a non-zero exit: the wait below gives the server
    // 30 s and then kills it.
    if (!shutdown && shutdown.error().kind() != IoError::Kind::TimedOut) {
        kill_and_wait(seeder);
        return fail("failed to shut down seeding instance: " + shutdown.error().display());
    }
    if (auto waited = wait_for_seed_child(seeder, std::chrono::seconds(30)); !waited) {
        return fail("seeding instance failed to exit cleanly: " + waited.error());
    }

    // 10.
    fs::remove(seed_sock, ignored);
    // Errors are ignored here, since these files served only the seeding run.
    fs::remove(seed_pid, ignored);
    fs::remove(seed_log, ignored);
    const auto tmp = data / "tmp";
    std::error_code ec;
    fs::create_directories(tmp, ec);
    // Even this late failure discards the seeded data, because the server is later started with
    // this directory as its --tmpdir.
    if (ec) {
        return fail(fmt::format("failed to create tmpdir {}: {}", tmp.string(), IoError::from_errno(ec.value()).display()));
    }
    return {};
}

std::vector<ReadinessCheck> MariaDBProvider::readiness_checks(const InstalledService& service,
                                                              const PortMap& ports) const {
    // TCP is forced so that the check exercises the port that projects connect to rather than a
    // local socket.
    return {ReadinessCheck{ReadinessCheck::Command{
        service.install_dir / "bin/mariadb-admin",
        {"ping", "--host=127.0.0.1", "--port=" + std::to_string(port_or(ports, "sql", kMariaDbPort)), "--protocol=TCP"},
        0}}};
}

std::vector<EnvVar> MariaDBProvider::env_vars(const InstalledService&, const PortMap& ports) const {
    const auto port = port_or(ports, "sql", kMariaDbPort);
    // The password appears percent-encoded inside DATABASE_URL but unchanged in MYSQL_PASSWORD:
    // "p%40ss" against "p@ss".
    return {{"DATABASE_URL", mariadb_url(port, password_)},  {"MYSQL_HOST", "127.0.0.1"},
            {"MYSQL_PORT", std::to_string(port)}, {"MYSQL_USER", kMariaDbUser},
            {"MYSQL_PASSWORD", password_}, {"MYSQL_DATABASE", kMariaDbDatabase}};
}

} // namespace tolvex::services::providers
