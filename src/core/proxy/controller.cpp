#include "core/proxy/controller.hpp"

#include "core/base/utf8.hpp"
#include "core/helper_bridge/bootstrap.hpp"
#include "core/persistence/atomic.hpp"
#include "core/platform/instructions.hpp"
#include "core/process/port_probe.hpp"
#include "core/proxy/admin.hpp"
#include "core/proxy/manager.hpp"
#include "core/proxy/port_holder.hpp"
#include "core/runtime/select.hpp"
#include "core/units/remediation.hpp"

#include <fmt/format.h>

namespace tolvex::proxy {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using helper_bridge::HelperBridgeError;
using units::ControllerResult;
using units::FailureKind;
using units::Remediation;
using units::UnitFailure;

namespace {

constexpr rt::Duration kSystemCaReconcileLimit = 5s;

Remediation action(units::InternalAction a) {
    std::string label = Remediation::default_label_for(a);
    return Remediation::Action{std::move(label), std::move(a), false};
}

UnitFailure port_in_use(const std::string& role, std::uint16_t port, std::optional<units::PortHolder> holder) {
    return UnitFailure(FailureKind(FailureKind::PortInUse{role, port, std::nullopt, std::move(holder)}));
}

void log_warn(const rt::Sender<logs::LogEntry>& log_tx, std::string message) {
    // Offered without waiting: a full queue drops it.
    (void)log_tx.try_send(
        logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message)));
}

rt::Awaitable<void> reconcile_system_ca(ProxyHandle proxy, std::shared_ptr<const helper_bridge::HelperBridge> bridge,
                                        fs::path root_ca_path, rt::Sender<logs::LogEntry> log_tx,
                                        const rt::Clock* clock) {
    auto snapshot = co_await proxy.snapshot();
    if (!snapshot) {
        co_return;
    }
    // Named first: g++ 12 destroys a temporary of a co_await expression
    // twice.
    AdminTransport admin(snapshot->admin_socket);
    auto pem = co_await fetch_root_ca_pem_with_retry(std::move(admin), *clock);
    if (!pem) {
        co_return;
    }
    if (auto written = persistence::atomic_write_to_target(root_ca_path, *pem); !written) {
        log_warn(log_tx, "[proxy] " + std::string(platform::instructions().system_ca_store_log_name) +
                             " CA reconcile at start failed: " +
                             ProxyError::io_error(std::move(written.error())).display());
        co_return;
    }
    if (auto reconciled = co_await bridge->reconcile_system_ca_certificate(root_ca_path); !reconciled) {
        log_warn(log_tx, "[proxy] " + std::string(platform::instructions().system_ca_store_log_name) +
                             " CA reconcile skipped: " + reconciled.error().display());
    }
}

rt::Awaitable<void> bounded_reconcile(ProxyHandle proxy, std::shared_ptr<const helper_bridge::HelperBridge> bridge,
                                      fs::path root_ca_path, rt::Sender<logs::LogEntry> log_tx, const rt::Clock* clock) {
    // Past the bound the task ends with nothing logged.
    (void)co_await rt::select(
        reconcile_system_ca(std::move(proxy), std::move(bridge), std::move(root_ca_path), std::move(log_tx), clock),
        clock->sleep_for(kSystemCaReconcileLimit));
}

} // namespace

units::UnitFailure map_proxy_error(ProxyError error) {
    using units::FailureKind;
    switch (error.kind()) {
    case ProxyError::Kind::CaddyNotFound:
        return units::UnitFailure(FailureKind(FailureKind::BinaryMissing{"caddy"}));
    case ProxyError::Kind::AdminApiError: {
        std::vector<units::Remediation> remediations;
        remediations.emplace_back(units::Remediation::Action{
            "Revert to last working config",
            units::InternalAction(units::InternalAction::RevertProxyToLastGood{}), false});
        return units::UnitFailure(FailureKind(FailureKind::ConfigInvalid{error.message()}))
            .with_remediations(std::move(remediations));
    }
    case ProxyError::Kind::LoopbackBindConflict:
        return units::UnitFailure(FailureKind(FailureKind::PortInUse{"localhost", error.port(), std::nullopt, std::nullopt}));
    case ProxyError::Kind::ProcessError: {
        FailureKind::Crashed crashed;
        crashed.exit_code = -1;
        crashed.output_tail = error.cause()->display();
        return units::UnitFailure(FailureKind(std::move(crashed)));
    }
    case ProxyError::Kind::HttpError:
        return units::UnitFailure(FailureKind(FailureKind::ConfigInvalid{"admin API: " + error.cause()->display()}));
    case ProxyError::Kind::JsonError:
        return units::UnitFailure(
            FailureKind(FailureKind::ConfigInvalid{"admin API response: " + error.cause()->display()}));
    case ProxyError::Kind::IoError:
        return units::UnitFailure(FailureKind(FailureKind::Other{"io error: " + error.cause()->display()}));
    case ProxyError::Kind::Unavailable:
        return units::UnitFailure(FailureKind(FailureKind::Other{error.message()}));
    }
    return units::UnitFailure(FailureKind(FailureKind::Other{error.display()}));
}

} // namespace tolvex::proxy

namespace tolvex::proxy {

ProxyController::ProxyController(ProxyHandle proxy, std::shared_ptr<const helper_bridge::HelperBridge> bridge,
                                 bool https_enabled, fs::path root_ca_path, rt::Sender<logs::LogEntry> log_tx,
                                 units::InfraMonitorContext runtime, std::optional<fs::path> caddy_program)
    : proxy_(std::move(proxy)),
      bridge_(std::move(bridge)),
      https_(std::make_shared<std::atomic<bool>>(https_enabled)),
      root_ca_path_(std::move(root_ca_path)),
      log_tx_(std::move(log_tx)),
      runtime_(std::move(runtime)),
      caddy_program_(std::move(caddy_program)) {}

units::Unit ProxyController::unit_for(const fs::path& units_dir) {
    units::Unit u;
    u.id = kReverseProxyUnitId;
    u.kind = units::UnitKind::InfraProxy;
    u.display_name = "Reverse proxy";
    u.scope = units::Scope::global();
    u.lifecycle = units::Lifecycle::idle();
    u.health = units::Health::nominal();
    u.data_dir = units_dir / kReverseProxyUnitId.to_string();
    return u;
}

UnitFailure ProxyController::helper_err_to_failure(HelperBridgeError error, const std::string& role,
                                                   std::uint16_t port) {
    using K = HelperBridgeError::Kind;
    switch (error.kind()) {
    case K::Unavailable:
        if (auto busy = helper_bridge::helper_busy_failure(error)) {
            return std::move(*busy);
        }
        return UnitFailure(FailureKind(FailureKind::HelperUnavailable{}))
            .with_remediations({action(units::InternalAction(units::InternalAction::ReinstallHelper{}))});
    case K::AuthorizationDenied: {
        UnitFailure f(FailureKind(FailureKind::AuthorizationDenied{}));
        f.user_message = fmt::format("Couldn't bind port {}: {}", port, error.message());
        return std::move(f).with_remediations(
            {action(units::InternalAction(units::InternalAction::OpenLoginItemsSettings{}))});
    }
    case K::PortInUse:
        return proxy_port_taken(role, port, std::nullopt, systemd_runs());
    case K::PrivilegedWriteDenied: {
        UnitFailure f(FailureKind(FailureKind::PrivilegedWriteDenied{lossy_path(error.path())}));
        f.user_message = fmt::format("Helper refused to bind {} port {}: {}", role, port, error.message());
        return f;
    }
    case K::RequestFailed:
        return UnitFailure(FailureKind::other(
            fmt::format("helper.open_listening_socket({}, {}): {}", role, port, error.message())));
    }
    return UnitFailure(FailureKind::other(error.display()));
}

rt::Awaitable<UnitFailure> ProxyController::enrich_helper_err(HelperBridgeError error, const std::string& role,
                                                              std::uint16_t port) const {
    if (error.kind() != HelperBridgeError::Kind::PortInUse) {
        co_return helper_err_to_failure(std::move(error), role, port);
    }
    co_return co_await foreign_holder_failure(role, port);
}

rt::Awaitable<UnitFailure> ProxyController::foreign_holder_failure(const std::string& role, std::uint16_t port) const {
    // The proxy's ports are fixed: the failure names who holds the port and
    // how to free it, never another port.
    auto snapshot = co_await proxy_.snapshot();
    const fs::path own_data_dir = snapshot ? snapshot->admin_socket.parent_path().parent_path() : fs::path();
    const fs::path* own = &own_data_dir;
    auto holder = co_await rt::run_blocking(*runtime_.pool, [port, own] { return find_tcp_port_holder(port, *own); });
    co_return proxy_port_taken(role, port, holder, systemd_runs());
}

rt::Awaitable<UnitFailure> ProxyController::enrich_proxy_error(ProxyError error) const {
    if (error.kind() == ProxyError::Kind::LoopbackBindConflict) {
        const std::uint16_t port = error.port();
        auto holder = co_await process::probe_port(*runtime_.pool, port);
        co_return port_in_use("localhost", port, std::move(holder));
    }
    // A Caddy that binds the web ports itself and found one taken ended with
    // that reason: the failure names the holder, as when the helper found it.
    std::optional<std::uint16_t> taken;
    if (error.kind() == ProxyError::Kind::Unavailable) {
        for (const std::uint16_t port : {kHttpPort, kHttpsPort}) {
            if (error.message().find(fmt::format("listen tcp :{}: bind: address already in use", port)) !=
                std::string::npos) {
                taken = port;
                break;
            }
        }
    }
    if (taken) {
        const std::string role = *taken == kHttpPort ? "http" : "https";
        co_return co_await foreign_holder_failure(role, *taken);
    }
    UnitFailure failure = map_proxy_error(std::move(error));
    // A Caddy that binds 80 and 443 itself (one too old to take the helper's
    // sockets) needs the permission. The system install gives it to its own
    // copy, which only members of the group can run; the shared program of
    // the package never gets it, since every user of the machine could then
    // bind every low port with it. (The root certificate lies in the proxy's
    // own directory, whose home the probe gets.)
    if (caddy_program_ && !may_bind_low_ports(*caddy_program_) &&
        co_await probe_caddy_listener_mode(*caddy_program_, root_ca_path_.parent_path()) ==
            CaddyListenerMode::SelfBind) {
        failure.remediations.push_back(Remediation(Remediation::Instruction{
            "Let Caddy bind ports 80 and 443",
            "This Caddy (" + lossy_path(*caddy_program_) +
                ") opens the web ports itself and needs the permission to bind ports below 1024. The system "
                "install gives it to its own copy of Caddy, which only members of the tolvex group can run; run "
                "it again after an upgrade of Caddy.",
            "sudo ./scripts/install-system", std::nullopt}));
    }
    co_return failure;
}

rt::Awaitable<ControllerResult> ProxyController::start(units::UnitId) const {
    auto http = co_await bridge_->open_listening_socket(helper_bridge::AddressFamily::IPv4, kHttpPort);
    if (!http) {
        const std::string role = "http";
        co_return Err(co_await enrich_helper_err(std::move(http.error()), role, kHttpPort));
    }
    std::vector<FdMapping> fds;
    fds.emplace_back(std::move(*http), 3);
    if (https_->load()) {
        auto https = co_await bridge_->open_listening_socket(helper_bridge::AddressFamily::IPv4, kHttpsPort);
        if (!https) {
            // The port-80 socket is not kept while the failure is made.
            fds.clear();
            const std::string role = "https";
            co_return Err(co_await enrich_helper_err(std::move(https.error()), role, kHttpsPort));
        }
        fds.emplace_back(std::move(*https), 4);
    }
    auto started = co_await proxy_.start(std::move(fds));
    if (!started) {
        co_return Err(co_await enrich_proxy_error(std::move(started.error())));
    }
    spawn_system_ca_reconcile();
    co_return ControllerResult{};
}

rt::Awaitable<ControllerResult> ProxyController::stop(units::UnitId) const {
    auto stopped = co_await proxy_.stop();
    if (!stopped) {
        co_return Err(map_proxy_error(std::move(stopped.error())));
    }
    co_return ControllerResult{};
}

rt::Awaitable<std::vector<UnitFailure>> ProxyController::dry_run_change(units::UnitId, units::ConfigChange change) const {
    std::vector<UnitFailure> out;
    if (const auto* set_port = change.get_if<units::ConfigChange::SetPort>()) {
        if (auto holder = co_await process::probe_port(*runtime_.pool, set_port->port)) {
            out.push_back(port_in_use(set_port->role, set_port->port, std::move(holder)));
        }
    }
    co_return out;
}

rt::Awaitable<units::PortMap> ProxyController::ports_for(units::UnitId) const {
    co_return units::PortMap{{"http", kHttpPort}, {"https", kHttpsPort}};
}

rt::Awaitable<ControllerResult> ProxyController::apply_change(units::UnitId, units::ConfigChange) const {
    co_return ControllerResult{};
}

void ProxyController::spawn_system_ca_reconcile() const {
    (void)rt::spawn(runtime_.executor, bounded_reconcile(proxy_, bridge_, root_ca_path_, log_tx_, runtime_.clock));
}

} // namespace tolvex::proxy
