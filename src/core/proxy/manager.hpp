#pragma once

// The one object that runs Caddy and keeps its configuration: it starts
// Caddy with the bootstrap document and then pushes the desired one through
// the admin API, applies route changes, and falls back to the last document
// Caddy accepted when it refuses a new one, marking the reverse-proxy unit
// degraded. Owned by the proxy actor and called from its task only.

#include "core/base/fd.hpp"
#include "core/environment/store.hpp"
#include "core/logs/types.hpp"
#include "core/process/process.hpp"
#include "core/proxy/admin.hpp"
#include "core/proxy/config.hpp"
#include "core/proxy/error.hpp"
#include "core/proxy/handle.hpp"
#include "core/proxy/route.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/id.hpp"
#include "core/units/registry/handle.hpp"

#include <filesystem>

#include <sys/types.h>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::proxy {

enum class ReloadOutcome : std::uint8_t {
    // The admin API answered and the apply succeeded (perhaps by falling
    // back to the last-good document).
    Applied,
    // The admin API did not answer; the desired document is only on disk.
    Deferred,
};

class ProxyManager {
public:
    // `registry` may be absent (no reports are sent then); a null `env_store`
    // gives Caddy an empty environment (tests and benchmarks).
    ProxyManager(std::filesystem::path caddy_dir, std::filesystem::path caddy_program, std::string tld,
                 bool https_enabled, rt::Sender<logs::LogEntry> log_tx, std::optional<units::RegistryHandle> registry,
                 std::shared_ptr<environment::EnvironmentStore> env_store);
    ~ProxyManager();
    ProxyManager(ProxyManager&&) noexcept;
    ProxyManager(const ProxyManager&) = delete;
    ProxyManager& operator=(const ProxyManager&) = delete;

    // Starts Caddy with the bootstrap document on `fds`, waits for its admin
    // API and applies the desired document. In SelfBind mode the sockets are
    // closed just before the spawn (Caddy binds the ports itself) and the
    // admin socket is made 0600 once it answers. On failure the new child is
    // stopped, a process held before stays, bootstrap.json stays on disk.
    rt::Awaitable<Result<void, ProxyError>> start_with_inherited_fds(std::vector<FdMapping> fds);

    // Applies the desired document when the admin API answers (Applied), or
    // only writes it to config.json when it does not (Deferred).
    rt::Awaitable<Result<ReloadOutcome, ProxyError>> reload_config();

    // Loads the desired document; on a rejection loads the last-good one and
    // raises ConfigApplyFailed, or returns the rejection when there is none
    // or it is refused too. The caller holds apply_lock().
    rt::Awaitable<Result<void, ProxyError>> apply_desired_or_fallback();

    rt::Awaitable<void> clear_config_apply_failed_signal();
    rt::Awaitable<void> push_config_apply_failed_signal(units::DegradationSignal signal);
    rt::Awaitable<void> report_reloading_on_registry();
    rt::Awaitable<void> report_reload_completed_on_registry();
    // One Info line of the Caddy service; waits for room in the log queue.
    rt::Awaitable<void> log_service(std::string message);

    // The desired document for the current routes and settings, as Caddy
    // runs it in the current listener mode, without the localhost listeners
    // left out.
    json::Value desired_config() const;
    // The routes whose own localhost listener the last apply left out: their
    // port was taken by someone else, and Caddy refused the document with
    // it. Every other address is served; each apply tries them again.
    const std::vector<ProxyRoute>& left_out_localhost() const { return left_out_localhost_; }

    const std::filesystem::path& caddy_dir() const { return caddy_dir_; }
    const AdminTransport& admin() const { return admin_; }
    const std::vector<ProxyRoute>& routes() const { return routes_; }
    std::vector<ProxyRoute>& routes() { return routes_; }
    void set_routes(std::vector<ProxyRoute> routes) { routes_ = std::move(routes); }
    const std::string& tld() const { return tld_; }
    void set_tld(std::string tld) { tld_ = std::move(tld); }
    // Where Caddy's ended runs finish storing their output.
    void set_run_drains(std::shared_ptr<process::RunDrains> drains) { drains_ = std::move(drains); }
    bool https_enabled() const { return https_enabled_; }
    void set_https_enabled(bool enabled) { https_enabled_ = enabled; }
    const std::optional<FallbackTarget>& fallback() const { return fallback_; }
    void set_fallback(FallbackTarget target) { fallback_ = std::move(target); }
    // The mode of the last start (SelfBind before the first one).
    CaddyListenerMode listener_mode() const { return listener_mode_; }
    // Fixes the mode instead of asking `caddy version` at each start (tests).
    void set_listener_mode(CaddyListenerMode mode) {
        listener_mode_ = mode;
        fixed_listener_mode_ = mode;
    }
    const std::shared_ptr<rt::Mutex>& apply_lock() const { return apply_lock_; }
    const rt::Sender<logs::LogEntry>& log_sender() const { return log_tx_; }
    const std::optional<units::RegistryHandle>& registry() const { return registry_; }
    process::ManagedProcess* process() { return process_.get(); }
    void forget_process() { process_.reset(); }

private:
    // Loads the desired document; a refusal for a project's localhost port
    // that someone else holds leaves that listener out and loads the rest.
    rt::Awaitable<Result<void, ProxyError>> load_leaving_out_taken_localhost_ports();
    // The sentence for the projects whose localhost listener is left out
    // (empty: none).
    std::string left_out_reason() const;

    // Fails a start whose Caddy ended (`when`, for the log) with Caddy's own
    // reason, once its last lines are in; the child is stopped.
    rt::Awaitable<Result<void, ProxyError>> fail_with_exit_reason(process::ManagedProcess& child, std::string_view when);

    std::filesystem::path caddy_dir_;
    std::filesystem::path caddy_program_;
    AdminTransport admin_;
    std::string tld_;
    std::vector<ProxyRoute> routes_;
    std::vector<ProxyRoute> left_out_localhost_;
    std::shared_ptr<environment::EnvironmentStore> env_store_;
    std::optional<FallbackTarget> fallback_;
    std::unique_ptr<process::ManagedProcess> process_;
    std::shared_ptr<process::RunDrains> drains_;
    std::shared_ptr<rt::Mutex> apply_lock_;
    rt::Sender<logs::LogEntry> log_tx_;
    std::optional<units::RegistryHandle> registry_;
    // The configuration whose deferral (Caddy not answering) was last
    // logged; cleared once Caddy answers.
    std::optional<json::Value> deferred_config_;
    bool https_enabled_ = false;
    CaddyListenerMode listener_mode_ = CaddyListenerMode::SelfBind;
    std::optional<CaddyListenerMode> fixed_listener_mode_;
};

// Whether a Caddy at `program` that binds its own listeners may take ports
// 80 and 443: run by root (`euid` 0), with the cap_net_bind_service
// capability in the program's file capabilities (permitted and effective),
// or on a system whose unprivileged ports start at 80 or lower.
// Why a Caddy that ended at start did so, from its last standard-error lines:
// its closing "Error: ..." line (without the word), else its last line.
std::string caddy_exit_reason(std::string_view stderr_tail);

bool may_bind_low_ports(const std::filesystem::path& program, uid_t euid, int unprivileged_port_start);
// The same for this process and system.
bool may_bind_low_ports(const std::filesystem::path& program);

// The listener mode of the Caddy at `program`, from `caddy version`;
// SelfBind when it cannot be run or its answer cannot be read, since only a
// Caddy known to take inherited sockets may be given them. It runs with the
// home below `caddy_dir` that every Caddy of the proxy gets.
rt::Awaitable<CaddyListenerMode> probe_caddy_listener_mode(std::filesystem::path program,
                                                           std::filesystem::path caddy_dir);

} // namespace tolvex::proxy
