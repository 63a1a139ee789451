/*
 * Runs the Caddy process and keeps three things in step: the document Caddy has live, the copies
 * on disk, and what the registry is told. A start goes through a bootstrap document, a spawn and a
 * wait for the admin API before the real configuration is applied; a reload applies at once, or
 * only writes the document to disk when the admin API does not answer. Both meet in
 * apply_desired_or_fallback, which is entered with apply_lock_ held and turns to the last-good
 * copy when Caddy refuses the desired document. The start settles listener_mode_ before it
 * generates a document, because generated documents are adapted to it. The list of left-out
 * localhost listeners is rebuilt by each apply and then shapes both the document written to disk
 * and the reason reported.
 */
#include "core/proxy/manager.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/environment/compose.hpp"
#include "core/process/child.hpp"
#include "core/proxy/files.hpp"
#include "core/runtime/clock.hpp"
#include "core/units/eaddrinuse.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <fstream>

namespace tolvex::proxy {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long the admin API gets to answer after the spawn before the apply
// goes ahead anyway, and how often it is asked meanwhile.
constexpr rt::Duration kPostSpawnWait = 5s;
constexpr rt::Duration kPostSpawnProbeInterval = 50ms;
// Goes into the process config together with the ready pattern. kPostSpawnWait is a separate count
// that begins once child->start() has returned.
constexpr rt::Duration kCaddyReadyTimeout = 15s;

// Whether `holds` is true within twenty probe intervals (a second): what a
// Caddy that is ending is given to finish doing so.
rt::Awaitable<bool> holds_soon(std::function<bool()> holds) {
    // The condition is tested before each sleep, so one that already holds costs no wait. Twenty
    // sleeps of 50 ms make the second.
    for (int i = 0; i < 20 && !holds(); ++i) {
        co_await rt::sleep_for(kPostSpawnProbeInterval);
    }
    // Asked once more, because the condition may have come true during the last sleep.
    co_return holds();
}

// Caddy keeps its own files below HOME and the XDG directories: the
// autosaved copy of the live document (which carries the fallback page's
// token), its data, and the certificate library's directory (~/.step). It
// gets a home of its own below its directory, so nothing of it lands in the
// user's home and removing the data directory removes all of it.
void give_caddy_its_own_home(process::EnvMap& env, const fs::path& caddy_dir) {
    const fs::path home = caddy_dir / "home";
    // Assignment overwrites what the map already holds, so this has to run after the user's
    // environment has been filled in; the other way round the user's HOME would win.
    env["HOME"] = lossy_path(home);
    env["XDG_CONFIG_HOME"] = lossy_path(home / ".config");
    env["XDG_DATA_HOME"] = lossy_path(home / ".local" / "share");
    env["XDG_CACHE_HOME"] = lossy_path(home / ".cache");
    env["STEPPATH"] = lossy_path(home / ".step");
}

} // namespace

// admin_ is built from the member caddy_dir_, since the parameter has been moved from by then.
// Members are initialised in the order the class declares them, not in the order of this list, so
// caddy_dir_ has to stay declared before admin_.
ProxyManager::ProxyManager(fs::path caddy_dir, fs::path caddy_program, std::string tld, bool https_enabled,
                           rt::Sender<logs::LogEntry> log_tx, std::optional<units::RegistryHandle> registry,
                           std::shared_ptr<environment::EnvironmentStore> env_store)
    : caddy_dir_(std::move(caddy_dir)),
      caddy_program_(std::move(caddy_program)),
      admin_(caddy_dir_ / kAdminSocketFile),
      tld_(std::move(tld)),
      env_store_(std::move(env_store)),
      apply_lock_(std::make_shared<rt::Mutex>()),
      log_tx_(std::move(log_tx)),
      registry_(std::move(registry)),
      https_enabled_(https_enabled) {}

ProxyManager::~ProxyManager() = default;
// The mutex sits behind a shared pointer, so it keeps its address when the manager moves. The
// moved-from manager is left without a lock and must not start or reload any more.
ProxyManager::ProxyManager(ProxyManager&&) noexcept = default;

// Failures pass through here at Info level too, so the text has to say that something failed. The
// entry carries the same unit id, name and origin that the spawned process is given, which puts
// these lines next to Caddy's own output.
rt::Awaitable<void> ProxyManager::log_service(std::string message) {
    logs::LogEntry entry = logs::LogEntry::make(logs::LogLevel::Info, kReverseProxyUnitId.uuid(), "caddy",
                                                logs::LogStream::Stderr, logs::LogOrigin::Caddy, std::move(message));
    // A closed queue drops the line: nobody is reading the log any more.
    (void)co_await log_tx_.send(std::move(entry));
}

// Works on a copy of the routes: routes_ itself keeps its localhost listeners, so the next apply
// can try them again. Besides the routes the result depends on the fallback, the HTTPS switch, the
// listener mode and the left-out list, so calls before and after a load can differ.
json::Value ProxyManager::desired_config() const {
    std::vector<ProxyRoute> routes = routes_;
    for (ProxyRoute& route : routes) {
        // The port is part of the match, so an entry stops counting once the route moves: one left
        // out on port 4001 no longer hides the same route after it was given 4002.
        const bool left_out = std::ranges::any_of(left_out_localhost_, [&route](const ProxyRoute& out) {
            return out.project_id == route.project_id && out.name == route.name &&
                   out.localhost_port == route.localhost_port;
        });
        if (left_out) {
            // An empty localhost_tls means no localhost listener; the route's other addresses stay
            // in the document.
            route.localhost_tls.reset();
        }
    }
    return adapt_for_listener_mode(
        generate_caddy_config(routes, admin_.socket_path(), https_enabled_, caddy_dir_ / "data", fallback_),
        listener_mode_);
}

// Called with apply_lock_ held. The result is more than the return value: left_out_localhost_
// stays filled afterwards, and desired_config() and left_out_reason() read it to describe the
// document that was really loaded.
rt::Awaitable<Result<void, ProxyError>> ProxyManager::load_leaving_out_taken_localhost_ports() {
    // Caddy takes a document whole or not at all, and one project's port
    // that someone else holds must not cost every other project its
    // address: that listener is left out and the rest loaded. Each apply
    // tries every listener again, so a port set free is served again.
    left_out_localhost_.clear();
    // Ends because each further round needs a port that is not yet in the list and belongs to a
    // route. With listeners on 4001 and 4002 both taken, the first load names one, the second the
    // other, and the third goes without either.
    for (;;) {
        json::Value desired = desired_config();
        auto loaded = co_await reload_caddy_config(admin_, desired);
        // Only an AdminApiError carries Caddy's own words, which the port is read from. Success
        // and any other kind of failure, such as a broken connection, go straight back to the
        // caller.
        if (loaded || loaded.error().kind() != ProxyError::Kind::AdminApiError) {
            co_return loaded;
        }
        const auto port = units::caddy_loopback_bind_conflict_port(loaded.error().message());
        const auto taken = std::ranges::find_if(routes_, [&](const ProxyRoute& route) {
            return port && route.localhost_tls.has_value() && route.localhost_port == *port &&
                   std::ranges::none_of(left_out_localhost_,
                                        [&](const ProxyRoute& out) { return out.localhost_port == *port; });
        });
        // No port in the message, a port that is no route's localhost listener, or one that was
        // left out already: leaving out more would not help, so the refusal itself is the answer.
        if (taken == routes_.end()) {
            co_return loaded;
        }
        // Stored as a copy of the whole route, because left_out_reason() later needs its names and
        // its scheme as well as the port.
        left_out_localhost_.push_back(*taken);
        co_await log_service(fmt::format("apply: localhost port {} of {} is held by another program; that listener "
                                         "is left out and every other route is loaded",
                                         *port, taken->project_name.empty() ? taken->name : taken->project_name));
    }
}

// One passage for each left-out listener, joined by spaces; empty when nothing was left out, which
// is why the caller looks at the list before it raises a signal.
std::string ProxyManager::left_out_reason() const {
    std::string out;
    for (const ProxyRoute& route : left_out_localhost_) {
        const std::string& name = route.project_name.empty() ? route.name : route.project_name;
        if (!out.empty()) {
            out += ' ';
        }
        out += fmt::format("localhost port {0} of project {1} is already in use by another program, so "
                           "{2}://localhost:{0} is not served (every other address is). Give {1} another port: "
                           "tolvex project set {3} localhost-port <other>",
                           route.localhost_port, name, route.localhost_tls.value_or(false) ? "https" : "http",
                           units::quote_for_shell(name));
    }
    return out;
}

// Takes the last "Error: " line without its prefix, else the last line that is not blank, else a
// fixed text, so the result is never empty. "{...}" followed by "Error: listen tcp :443: bind:
// permission denied" gives "listen tcp :443: bind: permission denied".
std::string caddy_exit_reason(std::string_view stderr_tail) {
    // Caddy ends with "Error: loading initial config: ...: listen tcp :443:
    // bind: permission denied" after its JSON log lines.
    std::string_view error_line;
    std::string_view last_line;
    while (!stderr_tail.empty()) {
        // A tail without a final newline still counts: find then gives npos, substr takes all that
        // is left, and the emptied tail ends the loop.
        const auto nl = stderr_tail.find('\n');
        std::string_view line = stderr_tail.substr(0, nl);
        stderr_tail = nl == std::string_view::npos ? std::string_view() : stderr_tail.substr(nl + 1);
        // Trimming comes before the blank test, so a line of only spaces or a carriage return
        // cannot become the last line. It also turns a bare "Error: " into "Error:", which fails
        // the prefix test below, so an error line that is kept has text.
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            continue;
        }
        last_line = line;
        if (line.starts_with("Error: ")) {
            error_line = line.substr(7);
        }
    }
    if (!error_line.empty()) {
        return std::string(error_line);
    }
    if (!last_line.empty()) {
        return std::string(last_line);
    }
    return "it printed no reason";
}

// True for root, for a system whose unprivileged ports begin at 80 or lower, or for a program file
// that carries the bind capability. The bound is 80 because it is the lower of the two ports
// served: a start of 443 would still keep port 80 closed.
bool may_bind_low_ports(const fs::path& program, uid_t euid, int unprivileged_port_start) {
    if (euid == 0 || unprivileged_port_start <= 80) {
        return true;
    }
    vfs_ns_cap_data caps{};
    const ssize_t n = ::getxattr(program.c_str(), "security.capability", &caps, sizeof caps);
    // A missing attribute, an unreadable file and a failed call all give -1, which is below the
    // smallest valid size and so means no capability.
    if (n < static_cast<ssize_t>(XATTR_CAPS_SZ_1)) {
        return false;
    }
    // magic_etc holds the layout revision and the effective flag in one word, so each is masked
    // out on its own. The three revisions accepted here share the place of the first permitted
    // word, which is all that is read below.
    const std::uint32_t magic = caps.magic_etc & VFS_CAP_REVISION_MASK;
    if (magic != VFS_CAP_REVISION_1 && magic != VFS_CAP_REVISION_2 && magic != VFS_CAP_REVISION_3) {
        return false;
    }
    // The bit lies in the first word; without the effective flag a program
    // that does not raise it itself (Caddy does not) never uses it.
    const bool permitted = (caps.data[0].permitted & (1u << CAP_NET_BIND_SERVICE)) != 0;
    const bool effective = (caps.magic_etc & VFS_CAP_FLAGS_EFFECTIVE) != 0;
    return permitted && effective;
}

// Fills in the running process's effective user and the kernel's setting, then leaves the decision
// to the overload above.
bool may_bind_low_ports(const fs::path& program) {
    int start = 1024;
    std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    if (!(in >> start)) {
        // Needed although start began as 1024: an extraction that finds no number stores 0, which
        // would pass for a system where every port is open.
        start = 1024;
    }
    return may_bind_low_ports(program, ::geteuid(), start);
}

// The paths are taken by value because the coroutine outlives the expression that calls it. The
// version text decides the mode; the program is not asked to run a server.
rt::Awaitable<CaddyListenerMode> probe_caddy_listener_mode(fs::path program, fs::path caddy_dir) {
    process::ChildCommand command;
    command.program = program.string();
    command.args = {"version"};
    command.env = {{"PATH", "/usr/bin:/bin"}};
    // Even `caddy version` sets up its certificate library's directory,
    // which without a HOME is the one the password file names.
    give_caddy_its_own_home(command.env, caddy_dir);
    command.stderr_mode = process::ChildOutput::Null;
    process::RunLimits limits;
    limits.max_output_bytes = 64 * 1024;
    limits.time_limit = std::chrono::milliseconds(5000);
    auto run = co_await process::run_to_completion(std::move(command), limits);
    // A program that cannot be run, overruns its limits, or ends without exit code 0 tells nothing
    // about its version, so it counts as one that binds its own ports.
    if (!run || run->status.code != std::optional<int>(0)) {
        co_return CaddyListenerMode::SelfBind;
    }
    co_return listener_mode_for_version(run->stdout_text);
}

// Owns the sockets from the call on: a return before they are handed to the child closes them with
// the parameter. The child becomes process_ only after a configuration has been applied; each
// failure before that ends the start with an error and leaves process_ as it was.
rt::Awaitable<Result<void, ProxyError>> ProxyManager::start_with_inherited_fds(std::vector<FdMapping> fds) {
    // A fixed mode spares the probe. Either way the mode has to be known before the bootstrap
    // document is generated, since that is adapted to it as well.
    if (fixed_listener_mode_) {
        listener_mode_ = *fixed_listener_mode_;
    } else {
        listener_mode_ = co_await probe_caddy_listener_mode(caddy_program_, caddy_dir_);
    }
    const fs::path bootstrap_path = caddy_dir_ / kBootstrapConfigFile;
    const json::Value bootstrap =
        adapt_for_listener_mode(generate_bootstrap_caddy_config(admin_, https_enabled_), listener_mode_);
    co_await log_service(fmt::format("start_with_inherited_fds: spawning Caddy with bootstrap config at {} (admin: {})",
                                     bootstrap_path.string(), admin_.display_label()));

    // Not fatal by itself: the failure is logged and the start goes on, so a real obstacle shows
    // up at the spawn or the probe with a reason of its own.
    std::error_code dir_error;
    fs::create_directories(admin_.socket_path().parent_path(), dir_error);
    if (dir_error) {
        co_await log_service(fmt::format("start_with_inherited_fds: could not create admin socket parent dir: {}",
                                         IoError::from_errno(dir_error.value()).display()));
    }

    // A Caddy that still answers keeps its socket; only a dead one's is swept.
    if (!co_await is_caddy_admin_healthy(admin_)) {
        auto removed = admin_.remove_stale_socket();
        if (!removed) {
            co_await log_service(fmt::format(
                "start_with_inherited_fds: could not remove stale admin socket at {} ({}); spawn may fail to bind",
                admin_.display_label(), removed.error().display()));
        } else if (*removed) {
            co_await log_service(
                fmt::format("start_with_inherited_fds: removed stale admin socket at {}", admin_.display_label()));
        }
    }

    // Written before the spawn because Caddy reads it from its command line. A failure here
    // returns with no process to clean up.
    if (auto written = write_caddy_config(bootstrap, bootstrap_path); !written) {
        co_await log_service(fmt::format("start_with_inherited_fds failed while writing bootstrap config: error={}",
                                         written.error().display()));
        co_return Err(std::move(written.error()));
    }

    // Without an environment store Caddy gets only the home variables set below.
    process::EnvMap env;
    if (env_store_) {
        env = environment::ChildEnv::from_resolved(*env_store_->resolved()).into_vars();
    }
    give_caddy_its_own_home(env, caddy_dir_);
    process::ProcessConfig config(process::ResolvedProgram(caddy_program_), std::move(env));
    config.args = {"run", "--config", lossy_path(bootstrap_path)};
    config.cwd = caddy_dir_;
    config.ready_pattern = "serving initial configuration";
    config.ready_timeout = kCaddyReadyTimeout;
    config.port = https_enabled_ ? 443 : 80;
    if (listener_mode_ == CaddyListenerMode::Inherited) {
        config.inherited_fds = std::move(fds);
    } else {
        // This Caddy binds :80 and :443 itself; the sockets the helper opened
        // are released before it tries.
        fds.clear();
    }
    // Held in a local until the apply succeeds, so a failed start can stop and drop it without
    // touching process_.
    auto child = std::make_unique<process::ManagedProcess>(
        process::ManagedProcess(std::move(config), kReverseProxyUnitId, "caddy", log_tx_, logs::LogOrigin::Caddy)
            .with_drains(drains_));
    auto started = co_await child->start();
    if (!started) {
        co_await log_service(fmt::format("start_with_inherited_fds failed while spawning Caddy: error={}",
                                         started.error().display()));
        co_return Err(ProxyError::process_error(std::move(started.error())));
    }
    co_await log_service(fmt::format(
        "start_with_inherited_fds spawn completed: pid={}; bootstrap up, applying desired config",
        optional_number_text(child->pid())));

    // Measured on the steady clock, so a change of the system time neither shortens nor stretches
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + kPostSpawnWait;
    for (;;) {
        // The order of the three checks matters: the API is asked at least once, and a process
        // that has ended is reported with its own reason even when the deadline has passed in the
        // same round.
        if (co_await is_caddy_admin_healthy(admin_)) {
            break;
        }
        // A Caddy that ended (it could not bind a port, its configuration
        // was refused) never answers: its own reason is the failure, at once.
        if (child->exit_info()) {
            co_return co_await fail_with_exit_reason(*child, "before its admin API answered");
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            co_await log_service(
                "start_with_inherited_fds: admin API still not healthy after 5 s post-spawn; proceeding to apply "
                "(POST /load will surface admin-API error if Caddy is wedged)");
            break;
        }
        co_await rt::sleep_for(kPostSpawnProbeInterval);
    }
    // Done after the wait, because the socket file is there only once Caddy has created it. The
    // result is ignored: when the API never answered there may be no file to change.
    if (listener_mode_ == CaddyListenerMode::SelfBind) {
        // This Caddy takes the socket's mode from the umask; only the user
        // may reach the admin API.
        (void)::chmod(admin_.socket_path().c_str(), 0600);
    }

    // Taken for the apply only, not for the spawn and the wait, and kept until this function
    // returns, so a reload cannot slip its own load in between.
    auto guard = co_await apply_lock_->lock();
    auto applied = co_await apply_desired_or_fallback();
    if (applied) {
        // Success here includes running on the last-good document; the registry signal tells the
        // two apart.
        process_ = std::move(child);
        std::error_code remove_error;
        if (fs::remove(bootstrap_path, remove_error)) {
            co_await log_service(fmt::format("start_with_inherited_fds: removed stale bootstrap config at {}; live "
                                             "config is the desired POST /load result",
                                             bootstrap_path.string()));
        } else {
            // remove() gives false without an error when the file was not there, so ENOENT is
            // filled in to give the log line a cause.
            const IoError error = remove_error ? IoError::from_errno(remove_error.value()) : IoError::from_errno(ENOENT);
            co_await log_service(
                fmt::format("start_with_inherited_fds: bootstrap.json cleanup failed (non-fatal): {}", error.display()));
        }
        co_return Result<void, ProxyError>{};
    }
    // Caddy opens its admin API before it binds its ports: one that could
    // not bind them answers the health probe and then ends, and the apply
    // fails on a closed connection. Its own reason is the failure.
    bool ended = child->exit_info().has_value();
    // An HttpError may mean that Caddy is just going down, so its exit gets up to a second to be
    // noticed. Any other kind skips the wait.
    if (!ended && applied.error().kind() == ProxyError::Kind::HttpError) {
        ended = co_await holds_soon([&child] { return child->exit_info().has_value(); });
    }
    if (ended) {
        co_return co_await fail_with_exit_reason(*child, "while its configuration was applied");
    }
    // Still running but without a usable configuration: stopped before the error goes back, so
    // that the next attempt finds the ports and the admin socket free.
    auto stopped = co_await child->stop();
    if (stopped) {
        co_await log_service("start_with_inherited_fds: bootstrap Caddy stopped after failed apply; privileged FDs "
                             "released for retry");
    } else {
        co_await log_service(fmt::format("start_with_inherited_fds: bootstrap stop after failed apply also errored: {} "
                                         "(Drop will SIGKILL as fallback before this function returns)",
                                         stopped.error().display()));
    }
    child.reset();
    co_return Err(std::move(applied.error()));
}

// Waits, reads the tail, then stops the child. The wait's outcome is ignored: after a second the
// tail is used as it stands, and in the worst case the reason is "it printed no reason". The child
// stays the caller's, which is suspended meanwhile and drops it on return.
rt::Awaitable<Result<void, ProxyError>> ProxyManager::fail_with_exit_reason(process::ManagedProcess& child,
                                                                            std::string_view when) {
    // Its last lines reach the tail once the output is drained.
    const auto settled = child.subscribe_settled();
    (void)co_await holds_soon([&settled] { return static_cast<bool>(settled.borrow()); });
    std::string reason = caddy_exit_reason(child.stderr_tail());
    (void)co_await child.stop();
    co_await log_service(fmt::format("start_with_inherited_fds: Caddy exited {}: {}", when, reason));
    // Reported as unavailable with Caddy's own words, such as "Caddy exited at start: listen tcp
    // :443: bind: permission denied", instead of the connection error the caller ran into.
    co_return Err(ProxyError::unavailable("Caddy exited at start: " + reason));
}

// Deferred means the document was only written to disk. Applied means Caddy took a document, which
// may be the last-good one; whether it was is told by the ConfigApplyFailed signal, not by this
// result.
rt::Awaitable<Result<ReloadOutcome, ProxyError>> ProxyManager::reload_config() {
    const fs::path desired_path = caddy_dir_ / kDesiredConfigFile;
    // Locked before the health check, so that the check, the write and the load belong together
    // and two reloads cannot mix their files and loads.
    auto guard = co_await apply_lock_->lock();
    if (!co_await is_caddy_admin_healthy(admin_)) {
        json::Value desired = desired_config();
        auto written = write_caddy_config(desired, desired_path);
        if (!written) {
            co_await log_service(fmt::format("reload_config write failed (admin not ready): {} error={}",
                                             format_proxy_config_summary(desired_path, admin_.socket_path(), routes_),
                                             written.error().display()));
            co_return Err(std::move(written.error()));
        }
        // Said once per configuration: while Caddy is down, the actor's
        // retries of one change would otherwise repeat the line each time.
        if (deferred_config_ != desired) {
            co_await log_service("reload_config: " + format_reload_decision_summary(
                                                         desired_path, admin_.socket_path(), routes_, false, false,
                                                         "skipped (admin API not ready, desired config written to disk)"));
            // Kept only after the line was logged; the next apply clears it, so going down again
            // later is logged again even for the same document.
            deferred_config_ = std::move(desired);
        }
        co_return ReloadOutcome::Deferred;
    }
    co_await report_reloading_on_registry();
    auto applied = co_await apply_desired_or_fallback();
    // Sent before the result is looked at, so the registry does not stay at reloading after a
    // failed apply. The failure itself travels in the return value.
    co_await report_reload_completed_on_registry();
    if (!applied) {
        co_await log_service(fmt::format("reload_config: {} error={}",
                                         format_reload_decision_summary(desired_path, admin_.socket_path(), routes_,
                                                                        true, true, "error (no fallback available)"),
                                         applied.error().display()));
        co_return Err(std::move(applied.error()));
    }
    co_await log_service("reload_config: " + format_reload_decision_summary(desired_path, admin_.socket_path(),
                                                                            routes_, true, true, "success"));
    co_return ReloadOutcome::Applied;
}

// Needs apply_lock_ held by the caller. Returns success when Caddy runs either the desired
// document or the last-good one, and an error only when neither could be loaded; that error is the
// first refusal, not what went wrong with the fallback.
rt::Awaitable<Result<void, ProxyError>> ProxyManager::apply_desired_or_fallback() {
    // Caddy answered: a later deferral is news again.
    deferred_config_.reset();
    const fs::path desired_path = caddy_dir_ / kDesiredConfigFile;
    auto loaded = co_await load_leaving_out_taken_localhost_ports();
    // Generated after the load, because the load settles which listeners are left out; built
    // earlier it could name ports that the live document does not have.
    json::Value desired = desired_config();
    if (loaded) {
        // config.json has to be written first, since the promotion copies that file. Neither
        // failure undoes the load: Caddy is already running the document.
        if (auto written = write_caddy_config(desired, desired_path); written) {
            if (auto promoted = promote_to_last_good(caddy_dir_); !promoted) {
                co_await log_service(fmt::format(
                    "apply_desired_or_fallback: last-good promote failed (live config is still good): {}",
                    promoted.error().display()));
            }
        } else {
            co_await log_service(fmt::format("apply_desired_or_fallback: live POST /load succeeded but writing desired "
                                             "config to disk failed (live state still good): {}",
                                             written.error().display()));
            co_await log_service(
                "apply_desired_or_fallback: skipping promote_to_last_good because the desired-config disk write "
                "failed — promoting now would copy the stale on-disk config.json and leave last_good rolling back "
                "to a config older than the currently-live one");
        }
        // Cleared before the check below, so a signal from an earlier apply is gone and one raised
        // now speaks of this apply alone.
        co_await clear_config_apply_failed_signal();
        if (!left_out_localhost_.empty()) {
            const UtcTime now = UtcTime::now();
            // The document just loaded is itself the last good one, so both times are now.
            units::DegradationSignal::ConfigApplyFailed failed{
                .attempted_at = now, .reason = left_out_reason(), .last_good_at = now};
            units::DegradationSignal signal(std::move(failed));
            co_await push_config_apply_failed_signal(std::move(signal));
        }
        co_await log_service("apply_desired_or_fallback: success " +
                             format_proxy_config_summary(desired_path, admin_.socket_path(), routes_));
        co_return Result<void, ProxyError>{};
    }

    ProxyError rejection = std::move(loaded.error());
    if (rejection.kind() == ProxyError::Kind::AdminApiError) {
        // The load already retried for ports it could leave out, so a match here is a port that
        // Caddy still names after its listener was left out. It becomes an error that carries the
        // port; any other refusal keeps its text.
        if (auto port = units::caddy_loopback_bind_conflict_port(rejection.message())) {
            for (const ProxyRoute& route : routes_) {
                if (route.localhost_tls.has_value() && route.localhost_port == *port) {
                    rejection = ProxyError::loopback_bind_conflict(*port);
                    break;
                }
            }
        }
    }
    co_await log_service(fmt::format(
        "apply_desired_or_fallback: POST /load rejected ({}); attempting fallback to last-good", rejection.display()));
    // Three ways out follow: an unreadable copy, no copy, and a copy that Caddy refuses too. Each
    // is logged, and each returns the first refusal, which is the one that concerns the routes the
    // user set.
    auto last_good = read_last_good_config(caddy_dir_);
    if (!last_good) {
        co_await log_service(fmt::format(
            "apply_desired_or_fallback: failed to read last-good snapshot ({}); surfacing original rejection",
            last_good.error().display()));
        co_return Err(std::move(rejection));
    }
    if (!last_good->has_value()) {
        co_await log_service("apply_desired_or_fallback: no last-good snapshot available; surfacing rejection");
        co_return Err(std::move(rejection));
    }
    auto fallback_loaded = co_await reload_caddy_config(admin_, **last_good);
    if (!fallback_loaded) {
        co_await log_service(fmt::format(
            "apply_desired_or_fallback: last-good fallback ALSO rejected ({}); surfacing original rejection",
            fallback_loaded.error().display()));
        co_return Err(std::move(rejection));
    }
    // Brings config.json in line with what Caddy now runs. No promotion follows, because the
    // last-good copy already has this content.
    if (auto written = write_caddy_config(**last_good, desired_path); !written) {
        co_await log_service(fmt::format(
            "apply_desired_or_fallback: live last-good push succeeded but writing last-good to desired path failed: {}",
            written.error().display()));
    }
    const UtcTime now = UtcTime::now();
    // The age of the last-good file tells when that document was taken over, as nothing on this
    // path rewrites it; if it cannot be read, the time of this attempt stands in.
    units::DegradationSignal::ConfigApplyFailed failed{
        .attempted_at = now,
        .reason = rejection.display(),
        .last_good_at = read_last_good_mtime(caddy_dir_).value_or(now),
    };
    units::DegradationSignal signal(std::move(failed));
    co_await push_config_apply_failed_signal(std::move(signal));
    co_await log_service(
        "apply_desired_or_fallback: degraded — running last-good config; ConfigApplyFailed signal emitted");
    co_return Result<void, ProxyError>{};
}

// Without a registry this does nothing, like the three reports below. A registry failure is logged
// and not returned, so it cannot turn an applied configuration into a failed one.
rt::Awaitable<void> ProxyManager::clear_config_apply_failed_signal() {
    if (!registry_) {
        co_return;
    }
    auto removed = co_await registry_->remove_signal(units::SignalKind::ConfigApplyFailed, kReverseProxyUnitId);
    if (!removed) {
        co_await log_service("clear_config_apply_failed_signal: registry remove_signal failed: " +
                             removed.error().display());
    }
}

// Used for both degraded outcomes: the last-good document running, and the desired one running
// without some localhost listeners. The reason text is what tells them apart.
rt::Awaitable<void> ProxyManager::push_config_apply_failed_signal(units::DegradationSignal signal) {
    if (!registry_) {
        co_return;
    }
    auto pushed = co_await registry_->push_signal(kReverseProxyUnitId, std::move(signal));
    if (!pushed) {
        co_await log_service("push_config_apply_failed_signal: registry push_signal failed: " +
                             pushed.error().display());
    }
}

// Paired with report_reload_completed_on_registry() around the apply. A deferred reload sends
// neither, because nothing is loaded.
rt::Awaitable<void> ProxyManager::report_reloading_on_registry() {
    if (!registry_) {
        co_return;
    }
    auto reported = co_await registry_->report_reloading(kReverseProxyUnitId);
    if (!reported) {
        co_await log_service("report_reloading_on_registry: registry RPC failed: " + reported.error().display());
    }
}

// Says only that the attempt is over, not how it went.
rt::Awaitable<void> ProxyManager::report_reload_completed_on_registry() {
    if (!registry_) {
        co_return;
    }
    auto reported = co_await registry_->report_reload_completed(kReverseProxyUnitId);
    if (!reported) {
        co_await log_service("report_reload_completed_on_registry: registry RPC failed: " +
                             reported.error().display());
    }
}

} // namespace tolvex::proxy
