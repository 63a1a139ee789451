#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/process/port_pool.hpp"
#include "core/process/process.hpp"
#include "core/process/readiness.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/select.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/services/runtime/ports.hpp"
#include "core/services/providers/provider.hpp"
#include "core/services/restart_required.hpp"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <system_error>

namespace tolvex::services {

namespace fs = std::filesystem;

namespace {

// The failure of a server that ended before its checks passed: how it
// ended and what it printed last.
ServiceError exited_before_ready(const process::ManagedProcess& proc, rt::Duration waited) {
    const auto exit = proc.exit_info();
    ServiceError::ExitedBeforeReady out;
    if (exit) {
        out.exit_code = exit->code;
        out.signal = exit->signal;
    }
    out.output_tail = proc.output_tail();
    out.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(exit ? exit->uptime : waited);
    return ServiceError(std::move(out));
}

// Returns once the flag is true or its sender is gone.
rt::Awaitable<void> until_true(rt::WatchReceiver<bool> flag) {
    while (!flag.borrow_and_update()) {
        auto changed = co_await flag.changed();
        if (!changed) {
            co_return;
        }
    }
}

// Returns once the process has ended (stopped or errored). A watch that
// closes tells nothing about the process, so then it never returns and the
// readiness checks decide.
rt::Awaitable<void> until_ended(rt::WatchReceiver<process::ProcessState> state) {
    for (;;) {
        const auto now = state.borrow_and_update();
        if (now == process::ProcessState::Stopped || now == process::ProcessState::Errored) {
            co_return;
        }
        auto changed = co_await state.changed();
        if (!changed) {
            for (;;) {
                co_await rt::sleep_for(std::chrono::hours(24));
            }
        }
    }
}

// The probes give up after 1 s each; this bounds a request that the
// probe's own limit somehow does not.
constexpr rt::Duration kProbeRequestTimeout = std::chrono::seconds(300);

// Clears the reference from the table of starts in progress on every exit
// of a start that did not hand it over to the running table, and tells
// whoever waits for the starts to end.
class StartingMark {
public:
    using Starts = std::map<ServiceRef, std::shared_ptr<process::ManagedProcess>>;
    StartingMark(std::mutex& mu, Starts& starting, rt::WatchSender<std::size_t>& count, ServiceRef ref)
        : mu_(mu), starting_(starting), count_(count), ref_(std::move(ref)) {}
    StartingMark(const StartingMark&) = delete;
    StartingMark& operator=(const StartingMark&) = delete;
    ~StartingMark() {
        if (armed_) {
            std::lock_guard lock(mu_);
            release_locked();
        }
    }
    // Called with the running mutex held, by the insertion that ends the start.
    void release_locked() {
        starting_.erase(ref_);
        count_.send(starting_.size());
        armed_ = false;
    }

private:
    std::mutex& mu_;
    Starts& starting_;
    rt::WatchSender<std::size_t>& count_;
    ServiceRef ref_;
    bool armed_ = true;
};

// How long the daemon's stop waits for the starts in flight to end once
// their servers are stopped; one still under way then leaves its group in
// the process ledger for the next daemon to reap.
constexpr rt::Duration kStartsEndWithin = std::chrono::seconds(10);

// Process-wide, one value per temporary name (extractions, downloads), so
// that concurrent work on one version never shares a staging file or
// directory.
std::atomic<std::uint64_t> temp_counter{0};

ServiceError shutting_down() {
    return ServiceError::io(IoError::other("the daemon is shutting down and starts no services"));
}

} // namespace

std::uint64_t next_temp_name_value() {
    return temp_counter.fetch_add(1);
}

ServiceManager::ServiceManager(fs::path services_dir, ServiceRegistry registry, process::LogSender log_tx,
                               EnvironmentSource environment, settings::ServiceCredentials credentials)
    : services_dir_(std::move(services_dir)),
      log_tx_(std::move(log_tx)),
      environment_(std::move(environment)),
      providers_([credentials = std::move(credentials)](std::string_view name) {
          return std::shared_ptr<const providers::ServiceProvider>(providers::get_provider(name, credentials));
      }),
      http_(process::localhost_health_probe(kProbeRequestTimeout, rt::real_clock())),
      registry_(std::move(registry)),
      starts_count_(rt::watch<std::size_t>(0).first) {}

ServiceManager::~ServiceManager() = default;

Result<std::shared_ptr<ServiceManager>, ServiceError> ServiceManager::create(fs::path services_dir,
                                                                            process::LogSender log_tx,
                                                                            EnvironmentSource environment,
                                                                            settings::ServiceCredentials credentials) {
    std::error_code ec;
    fs::create_directories(services_dir, ec);
    if (ec) {
        return Err(ServiceError::io(IoError::from_errno(ec.value())));
    }
    auto registry = ServiceRegistry::load(services_dir / "registry.json");
    if (!registry) {
        return Err(ServiceError(ServiceError::Registry{AnyError(std::move(registry).error())}));
    }
    return std::make_shared<ServiceManager>(std::move(services_dir), std::move(*registry), std::move(log_tx),
                                            std::move(environment), std::move(credentials));
}

std::vector<InstalledService> ServiceManager::installed() const {
    std::lock_guard lock(registry_mu_);
    return registry_.services;
}

std::vector<RunningServiceInfo> ServiceManager::running_services_info() const {
    std::vector<InstalledService> records;
    std::map<std::string, std::string> defaults;
    {
        std::lock_guard lock(registry_mu_);
        records = registry_.services;
        for (const auto& record : records) {
            if (auto chosen = registry_.default_version(record.name)) {
                defaults.emplace(record.name, *chosen);
            }
        }
    }
    std::vector<RunningServiceInfo> out;
    out.reserve(records.size());
    for (const auto& record : records) {
        RunningServiceInfo info;
        {
            std::lock_guard lock(running_mu_);
            if (auto it = running_.find(record.service_ref()); it != running_.end()) {
                info.state = it->second->state();
            }
        }
        const auto provider = providers_(record.name);
        const ServiceConfig& effective = record.running_config ? *record.running_config : record.config;
        if (provider) {
            info.connection_string = provider->connection_string(record, effective.ports);
            info.env_vars = provider->env_vars(record, effective.ports);
            info.web_ui_url = provider->web_ui_url(record, effective.ports);
            info.version_display = provider->version_display(record.version);
        } else {
            info.version_display = record.version;
        }
        const auto chosen = defaults.find(record.name);
        info.is_default = chosen != defaults.end() && chosen->second == record.version;
        for (const auto& [field, diff] : record.pending_restart) {
            info.pending_restart.push_back(diff);
        }
        std::stable_sort(info.pending_restart.begin(), info.pending_restart.end(),
                         [](const auto& a, const auto& b) { return a.field < b.field; });
        info.resolved_id = record.id;
        info.name = record.name;
        info.display_name = record.display_name;
        info.version = record.version;
        info.service_ref = record.service_ref().display();
        info.ports = record.config.ports;
        info.auto_start = record.config.auto_start;
        if (record.running_config) {
            info.running_ports = record.running_config->ports;
        }
        info.data_dir = record.data_dir.string();
        info.install_dir = record.install_dir.string();
        out.push_back(std::move(info));
    }
    return out;
}

rt::Awaitable<Result<std::map<std::string, std::uint16_t>, ServiceError>>
ServiceManager::preview_install_ports(rt::BlockingPool& pool, std::map<std::string, std::uint16_t> wanted) const {
    auto records = installed();
    auto job = [records = std::move(records), wanted = std::move(wanted)]() {
        try {
            return allocate_against_registry(records, wanted);
        } catch (const std::exception& e) {
            return Result<ServicePortMap, ServiceError>(Err(
                ServiceError::io(IoError::other(std::string("port allocation task panicked: ") + e.what()))));
        }
    };
    auto allocated = co_await rt::run_blocking(pool, std::move(job));
    co_return allocated;
}

std::shared_ptr<process::ManagedProcess>
ServiceManager::tracked_locked(const ServiceRef& ref, const std::weak_ptr<process::ManagedProcess>* run) const {
    auto it = running_.find(ref);
    if (it == running_.end()) {
        return nullptr;
    }
    if (run != nullptr && run->lock() != it->second) {
        return nullptr;
    }
    return it->second;
}

std::pair<std::optional<process::CapturedExit>, std::string>
ServiceManager::exit_info_and_output(const ServiceRef& ref, const std::weak_ptr<process::ManagedProcess>& run) const {
    std::lock_guard lock(running_mu_);
    const auto process = tracked_locked(ref, &run);
    if (!process) {
        return {std::nullopt, std::string()};
    }
    return {process->exit_info(), process->output_tail()};
}

std::optional<rt::WatchReceiver<bool>>
ServiceManager::capture_settled(const ServiceRef& ref, const std::weak_ptr<process::ManagedProcess>& run) const {
    std::lock_guard lock(running_mu_);
    const auto process = tracked_locked(ref, &run);
    if (!process) {
        return std::nullopt;
    }
    return process->subscribe_settled();
}

std::map<std::string, std::uint16_t> ServiceManager::ports_for_unit(const units::UnitId& id) const {
    std::lock_guard lock(registry_mu_);
    if (const auto* record = registry_.find_by_unit_id(id)) {
        return record->config.ports;
    }
    return {};
}

bool ServiceManager::is_running(const ServiceRef& ref) const {
    std::lock_guard lock(running_mu_);
    return running_.contains(ref);
}

std::optional<InstalledService> ServiceManager::get_installed(const ServiceRef& ref) const {
    std::lock_guard lock(registry_mu_);
    for (const auto& record : registry_.services) {
        if (record.name == ref.name && record.version == ref.version) {
            return record;
        }
    }
    return std::nullopt;
}

Result<ServiceRef, ServiceError> ServiceManager::resolve(const ServiceSpec& spec) const {
    std::lock_guard lock(registry_mu_);
    return resolve_locked(spec);
}

Result<ServiceRef, ServiceError> ServiceManager::resolve_locked(const ServiceSpec& spec) const {
    return resolve_in(registry_, spec);
}

Result<ServiceRef, ServiceError> resolve_in(const ServiceRegistry& registry, const ServiceSpec& spec) {
    std::vector<std::string> matches;
    bool any_candidate = false;
    for (const auto& record : registry.services) {
        if (record.name != spec.name) {
            continue;
        }
        any_candidate = true;
        if (spec.version.matches(record.version)) {
            matches.push_back(record.version);
        }
    }
    if (!any_candidate) {
        return Err(ServiceError(ServiceError::ServiceNotInstalled{spec.name}));
    }
    if (matches.empty()) {
        return Err(ServiceError(ServiceError::VersionNotFound{spec.name, spec.version.text()}));
    }
    if (matches.size() == 1) {
        return ServiceRef{spec.name, matches.front()};
    }
    sort_versions_desc(matches);
    if (!spec.version.is_any()) {
        return ServiceRef{spec.name, matches.front()};
    }
    if (auto chosen = registry.default_version(spec.name)) {
        return ServiceRef{spec.name, *chosen};
    }
    return Err(ServiceError(ServiceError::AmbiguousVersion{spec.name, std::move(matches)}));
}

Result<void, ServiceError> ServiceManager::update_config(const ServiceSpec& spec, ServiceConfig config) {
    return change_registry([&](ServiceRegistry& registry) -> Result<void, ServiceError> {
        auto ref = resolve_in(registry, spec);
        if (!ref) {
            return Err(std::move(ref).error());
        }
        const auto provider = providers_(ref->name);
        if (!provider) {
            return Err(ServiceError(ServiceError::NoProvider{ref->name}));
        }
        TRY(validate_config_ports(config.ports, *provider));
        const bool running = is_running(*ref);
        InstalledService* record = registry.get_by_ref_mut(*ref);
        if (record == nullptr) {
            return Err(ServiceError(ServiceError::NotInstalled{*ref}));
        }
        // A port another installed service is configured for would only
        // fail that service's start, or this one's, later. Ports the record
        // keeps are not judged again.
        for (const auto& [role, port] : config.ports) {
            if (auto kept = record->config.ports.find(role);
                kept != record->config.ports.end() && kept->second == port) {
                continue;
            }
            for (const auto& other : registry.services) {
                if (other.service_ref() == *ref) {
                    continue;
                }
                for (const auto& [other_role, other_port] : other.config.ports) {
                    if (other_port == port) {
                        return Err(ServiceError(ServiceError::PortInUse{role, port, other.service_ref()}));
                    }
                }
            }
        }
        write_config_and_recompute_pending(*record, config, running);
        return {};
    });
}

rt::Awaitable<Result<ServiceRef, std::string>> ServiceManager::resolve_installed(ServiceSpec spec) const {
    auto resolved = resolve(spec);
    if (!resolved) {
        co_return Err(resolved.error().display());
    }
    co_return std::move(*resolved);
}

std::optional<ServiceRef> ServiceManager::find_running_owner_of_port(std::uint16_t port) const {
    std::vector<ServiceRef> refs;
    {
        std::lock_guard lock(running_mu_);
        for (const auto& [ref, process] : running_) {
            refs.push_back(ref);
        }
    }
    std::lock_guard lock(registry_mu_);
    for (const auto& ref : refs) {
        for (const auto& record : registry_.services) {
            if (record.name != ref.name || record.version != ref.version) {
                continue;
            }
            for (const auto& [role, configured] : record.config.ports) {
                if (configured == port) {
                    return ref;
                }
            }
            break;
        }
    }
    return std::nullopt;
}

rt::Awaitable<Result<ServiceManager::StartedService, ServiceError>> ServiceManager::start_ref(ServiceRef ref) {
    using StartResult = Result<StartedService, ServiceError>;
    {
        std::lock_guard lock(running_mu_);
        if (closed_) {
            co_return StartResult(Err(shutting_down()));
        }
        if (running_.contains(ref) || starting_.contains(ref)) {
            co_return StartResult(Err(ServiceError(ServiceError::AlreadyRunning{ref})));
        }
        // Its record and files are on their way out.
        if (removing_.contains(ref)) {
            co_return StartResult(Err(ServiceError(ServiceError::NotInstalled{ref})));
        }
        starting_.emplace(ref, nullptr);
        starts_count_.send(starting_.size());
    }
    StartingMark mark(running_mu_, starting_, starts_count_, ref);

    auto record = get_installed(ref);
    if (!record) {
        co_return StartResult(Err(ServiceError(ServiceError::NotInstalled{ref})));
    }
    auto provider = providers_(record->name);
    if (!provider) {
        co_return StartResult(Err(ServiceError(ServiceError::NoProvider{record->name})));
    }

    // std::map iterates by role name in byte order.
    for (const auto& [role, port] : record->config.ports) {
        if (!process::is_port_free_on(port, false)) {
            co_return StartResult(
                Err(ServiceError(ServiceError::PortInUse{role, port, find_running_owner_of_port(port)})));
        }
    }

    std::error_code ec;
    fs::create_directories(record->data_dir, ec);
    if (ec) {
        co_return StartResult(Err(ServiceError::io(IoError::from_errno(ec.value()))));
    }

    process::ProcessConfig config =
        provider->build_process_config(*record, record->config.ports, service_environment());
    const process::EnvMap check_env = config.env;
    auto proc = std::make_shared<process::ManagedProcess>(
        process::ManagedProcess(std::move(config), record->id, record->display_name, log_tx_,
                                logs::LogOrigin::Service)
            .with_ledger(ledger_)
            .with_drains(drains_));
    auto spawned = co_await proc->start();
    if (!spawned) {
        co_return StartResult(Err(ServiceError(ServiceError::Process{AnyError(std::move(spawned).error())})));
    }
    // From here on the daemon's stop can reach the server; one that began
    // while it was being spawned found nothing to stop, so it is stopped here.
    if (!track_start(ref, proc)) {
        (void)co_await proc->stop();
        co_return StartResult(Err(shutting_down()));
    }

    const auto provider_checks = provider->readiness_checks(*record, record->config.ports);
    if (!provider_checks.empty()) {
        std::optional<ServiceError> failure;
        std::vector<process::Check> checks;
        for (const auto& check : provider_checks) {
            if (std::holds_alternative<providers::ReadinessCheck::StdoutPattern>(check.check)) {
                checks.push_back(process::Check{process::Check::StdoutPattern{}});
            } else if (const auto* tcp = std::get_if<providers::ReadinessCheck::TcpRole>(&check.check)) {
                const auto port = record->config.port(tcp->role);
                if (!port) {
                    failure = ServiceError(ServiceError::MissingPortRole{tcp->role});
                    break;
                }
                checks.push_back(process::Check{process::Check::Tcp{*port}});
            } else if (const auto* http = std::get_if<providers::ReadinessCheck::Http>(&check.check)) {
                checks.push_back(
                    process::Check{process::Check::HttpGet{http->url, process::HttpExpectation::exactly(http->status)}});
            } else if (const auto* cmd = std::get_if<providers::ReadinessCheck::Command>(&check.check)) {
                checks.push_back(
                    process::Check{process::Check::Command{cmd->program, cmd->args, check_env, cmd->expected_exit_code}});
            }
        }
        if (!failure) {
            // The checks race the server's own end: a server that exits at
            // once has failed now, with its own last words, not when the
            // checks give up.
            const auto began = rt::real_clock().monotonic_now();
            auto settled = proc->subscribe_settled();
            auto raced = co_await rt::select(
                process::wait_all(std::move(checks), provider->readiness_timeout(), proc->subscribe_ready_line(),
                                  http_, rt::real_clock()),
                until_ended(proc->subscribe_state()));
            if (raced.index() == 1) {
                // Its last lines are taken in shortly after the exit.
                auto drained = co_await rt::select(until_true(std::move(settled)), rt::sleep_for(std::chrono::seconds(1)));
                (void)drained;
                failure = exited_before_ready(*proc, rt::real_clock().monotonic_now() - began);
            } else {
                const auto& waited = std::get<0>(raced);
                if (!waited) {
                    failure = ServiceError(ServiceError::ReadinessFailed{
                        waited.error().label, waited.error().last_error,
                        std::chrono::duration_cast<std::chrono::nanoseconds>(waited.error().elapsed)});
                }
            }
        }
        if (is_closed()) {
            // The daemon's stop ended the server the checks waited for.
            (void)co_await proc->stop();
            co_return StartResult(Err(shutting_down()));
        }
        if (failure) {
            (void)co_await proc->stop();
            co_return StartResult(Err(std::move(*failure)));
        }
    }

    StartedService started{proc->subscribe_state(), proc};
    bool closed = false;
    {
        std::lock_guard lock(running_mu_);
        closed = closed_;
        if (!closed) {
            running_[ref] = std::move(proc);
            mark.release_locked();
        }
    }
    if (closed) {
        // The daemon stopped every service while this one was starting: it
        // must not outlive the daemon untracked.
        (void)co_await proc->stop();
        co_return StartResult(Err(shutting_down()));
    }
    {
        std::lock_guard lock(registry_mu_);
        if (auto* current = registry_.get_by_ref_mut(ref)) {
            current->running_config = record->config;
            current->pending_restart = restart_required_fields(record->config, current->config);
        }
    }
    co_return StartResult(std::move(started));
}

namespace {

// The error of a stop that ended the server with SIGKILL: the server is
// gone, but it did not shut down cleanly, and its next start may have to
// recover its data.
ServiceError forced_stop(const ServiceRef& ref, const process::ManagedProcess& proc, int stop_signal) {
    const auto grace = std::chrono::duration_cast<std::chrono::seconds>(proc.config().stop_grace);
    return ServiceError(ServiceError::Process{AnyError::message(
        fmt::format("{} did not shut down within {} s of {} and was killed (SIGKILL); its next start may have to "
                    "recover its data",
                    ref.display(), grace.count(), process::signal_name_for(stop_signal)))});
}

// Whether the run ended by SIGKILL: the stop's last resort, never a clean
// shutdown.
bool killed(const process::ManagedProcess& proc) {
    const auto exit = proc.exit_info();
    return exit && exit->signal == process::signal_name_for(SIGKILL);
}

} // namespace

rt::Awaitable<Result<void, ServiceError>> ServiceManager::stop_ref(ServiceRef ref) {
    auto stopped = co_await stop_tracked(ref, std::nullopt);
    if (!stopped) {
        co_return Result<void, ServiceError>(Err(std::move(stopped).error()));
    }
    if (*stopped) {
        const auto provider = providers_(ref.name);
        co_return Result<void, ServiceError>(
            Err(forced_stop(ref, **stopped, provider ? provider->stop_signal() : SIGTERM)));
    }
    co_return Result<void, ServiceError>{};
}

rt::Awaitable<Result<void, ServiceError>> ServiceManager::stop_run(ServiceRef ref,
                                                                  std::weak_ptr<process::ManagedProcess> run) {
    auto stopped = co_await stop_tracked(std::move(ref), std::move(run));
    if (!stopped) {
        co_return Result<void, ServiceError>(Err(std::move(stopped).error()));
    }
    co_return Result<void, ServiceError>{};
}

rt::Awaitable<Result<std::shared_ptr<process::ManagedProcess>, ServiceError>>
ServiceManager::stop_tracked(ServiceRef ref, std::optional<std::weak_ptr<process::ManagedProcess>> run) {
    using Out = Result<std::shared_ptr<process::ManagedProcess>, ServiceError>;
    std::shared_ptr<process::ManagedProcess> proc;
    {
        std::lock_guard lock(running_mu_);
        proc = tracked_locked(ref, run ? &*run : nullptr);
        if (!proc) {
            co_return Out(Err(ServiceError(ServiceError::NotRunning{ref})));
        }
        running_.erase(ref);
        stopping_.insert_or_assign(ref, proc);
    }
    auto stopped = co_await stop_process(ref, *proc);
    {
        std::lock_guard lock(running_mu_);
        if (auto found = stopping_.find(ref); found != stopping_.end() && found->second == proc) {
            stopping_.erase(found);
        }
    }
    if (!stopped && stopped.error().kind() != process::ProcessError::Kind::NotRunning) {
        // A live server that nobody tracks could never be stopped again, so
        // it is tracked again. (A start of the same reference cannot have
        // taken the slot meanwhile: the server still holds its ports.)
        std::lock_guard lock(running_mu_);
        running_.try_emplace(ref, std::move(proc));
        co_return Out(Err(ServiceError(ServiceError::Process{AnyError(std::move(stopped).error())})));
    }
    clear_run_fields(ref);
    // Stopped: the process when the stop had to kill it, else nothing.
    co_return Out(killed(*proc) ? std::move(proc) : nullptr);
}

rt::Awaitable<Result<void, process::ProcessError>> ServiceManager::stop_process(const ServiceRef& ref,
                                                                               process::ManagedProcess& proc) const {
    // The provider's own shutdown request goes first; the process's stop
    // then sends SIGTERM and, after the grace, SIGKILL.
    const auto provider = providers_(ref.name);
    const int request = provider ? provider->stop_signal() : SIGTERM;
    const auto state = proc.state();
    if (request != SIGTERM && (state == process::ProcessState::Starting || state == process::ProcessState::Running)) {
        if (const auto pid = proc.pid()) {
            (void)::kill(-static_cast<pid_t>(*pid), request);
        }
    }
    auto stopped = co_await proc.stop();
    co_return stopped;
}

void ServiceManager::clear_run_fields(const ServiceRef& ref) {
    std::lock_guard lock(registry_mu_);
    if (auto* record = registry_.get_by_ref_mut(ref)) {
        record->running_config.reset();
        record->pending_restart.clear();
    }
}

bool ServiceManager::track_start(const ServiceRef& ref, const std::shared_ptr<process::ManagedProcess>& proc) {
    std::lock_guard lock(running_mu_);
    if (closed_) {
        return false;
    }
    starting_[ref] = proc;
    return true;
}

bool ServiceManager::is_closed() const {
    std::lock_guard lock(running_mu_);
    return closed_;
}

namespace {

// Returns once the process's stop has ended it, bounded by its grace and
// the kill that follows (the stop's own bound) with a margin; a stop that
// has not ended it by then is finished here with a kill of its group.
rt::Awaitable<void> until_stopped(const process::ManagedProcess& proc) {
    auto state = proc.subscribe_state();
    const auto waiting = [](rt::WatchReceiver<process::ProcessState> watched) -> rt::Awaitable<void> {
        while (watched.borrow_and_update() == process::ProcessState::Stopping) {
            if (!co_await watched.changed()) {
                co_return;
            }
        }
    };
    const auto ended = co_await rt::select(waiting(std::move(state)),
                                           rt::sleep_for(proc.config().stop_grace + std::chrono::seconds(2)));
    if (ended.index() == 1 && proc.state() == process::ProcessState::Stopping) {
        if (const auto pid = proc.pid()) {
            (void)::kill(-static_cast<pid_t>(*pid), SIGKILL);
        }
    }
}

// Returns once the count is zero or its sender is gone.
rt::Awaitable<void> until_zero(rt::WatchReceiver<std::size_t> count) {
    while (count.borrow_and_update() != 0) {
        auto changed = co_await count.changed();
        if (!changed) {
            co_return;
        }
    }
}

} // namespace

rt::Awaitable<void> ServiceManager::stop_all() {
    std::map<ServiceRef, std::shared_ptr<process::ManagedProcess>> taken;
    std::vector<std::pair<ServiceRef, std::shared_ptr<process::ManagedProcess>>> under_way;
    std::vector<std::shared_ptr<process::ManagedProcess>> ending;
    rt::WatchReceiver<std::size_t> starts;
    {
        std::lock_guard lock(running_mu_);
        closed_ = true;
        taken.swap(running_);
        for (const auto& [ref, proc] : stopping_) {
            ending.push_back(proc);
        }
        for (const auto& [ref, proc] : starting_) {
            if (proc) {
                under_way.emplace_back(ref, proc);
            }
        }
        starts = starts_count_.subscribe();
    }
    // A server whose start is under way is stopped like a running one: its
    // start sees it end and gives up.
    for (auto& [ref, proc] : under_way) {
        (void)co_await stop_process(ref, *proc);
    }
    for (auto& [ref, proc] : taken) {
        (void)co_await stop_process(ref, *proc);
        clear_run_fields(ref);
    }
    // A stop asked for before the daemon's own is the server's end already:
    // its grace and its kill are waited for, so that nothing it was ending
    // outlives the daemon.
    for (const auto& proc : ending) {
        co_await until_stopped(*proc);
    }
    // A start still spawning its server stops it on finding the manager
    // closed; each has left before the daemon goes on.
    (void)co_await rt::select(until_zero(std::move(starts)), rt::sleep_for(kStartsEndWithin));
}

rt::Awaitable<Result<void, ServiceError>> ServiceManager::stop(ServiceSpec spec) {
    auto ref = resolve(spec);
    if (!ref) {
        co_return Result<void, ServiceError>(Err(std::move(ref).error()));
    }
    auto stopped = co_await stop_ref(std::move(*ref));
    co_return stopped;
}

namespace {

// The file work of an extraction, on the blocking pool.
Result<void, ServiceError> place_extracted(const fs::path& archive, const fs::path& staging,
                                           const fs::path& install_dir, const fs::path& aside,
                                           const std::string& binary_relative) {
    artifact_controllers::PartialDownloadGuard archive_guard(archive);
    std::error_code ec;
    fs::remove_all(staging, ec);
    fs::create_directories(staging, ec);
    if (ec) {
        return Err(ServiceError::io(IoError::from_errno(ec.value())));
    }
    artifact_controllers::StagingDirGuard staging_guard(staging);
    if (auto unpacked = artifact_controllers::extract_tar_gz_blocking(archive, staging,
                                                                      artifact_controllers::ExtractLimits::service());
        !unpacked) {
        return Err(ServiceError::from_extract(unpacked.error()));
    }
    // Checked before anything is replaced: an archive without the program
    // must not cost a working installation. Only a regular file counts: the
    // program is made executable and run, and a link the archive made could
    // point anywhere.
    if (!fs::is_regular_file(fs::symlink_status(staging / binary_relative, ec))) {
        return Err(ServiceError(ServiceError::BinaryNotFound{(install_dir / binary_relative).string()}));
    }
    fs::remove_all(aside, ec);
    bool set_aside = false;
    if (fs::exists(fs::symlink_status(install_dir, ec))) {
        fs::rename(install_dir, aside, ec);
        if (ec) {
            return Err(ServiceError::io(IoError::from_errno(ec.value())));
        }
        set_aside = true;
    }
    fs::rename(staging, install_dir, ec);
    if (ec) {
        const int err = ec.value();
        if (set_aside) {
            std::error_code restore;
            fs::rename(aside, install_dir, restore);
        }
        return Err(ServiceError::io(IoError::from_errno(err)));
    }
    staging_guard.disarm();
    if (set_aside) {
        fs::remove_all(aside, ec);
    }
    return {};
}

} // namespace

rt::Awaitable<Result<fs::path, ServiceError>>
install_service_from_staging(rt::BlockingPool& pool, fs::path services_dir, std::string name, std::string version,
                             std::shared_ptr<const providers::ServiceProvider> provider, fs::path archive,
                             std::optional<StageReporter> progress) {
    using Out = Result<fs::path, ServiceError>;
    const std::uint64_t counter = next_temp_name_value();
    const std::string suffix = std::to_string(::getpid()) + "-" + std::to_string(counter);
    const fs::path install_dir = services_dir / name / version;
    const fs::path staging = services_dir / name / (".extracting-" + version + "-" + suffix);
    const fs::path aside = services_dir / name / (".old-" + version + "-" + suffix);
    const std::string binary_relative(provider->binary_relative_path());
    if (progress) {
        (*progress)(3);
    }
    auto job = [archive, staging, install_dir, aside, binary_relative]() {
        try {
            return place_extracted(archive, staging, install_dir, aside, binary_relative);
        } catch (const std::exception&) {
            return Result<void, ServiceError>(
                Err(ServiceError::io(IoError::other("service extraction worker panicked"))));
        }
    };
    auto placed = co_await rt::run_blocking(pool, std::move(job));
    if (!placed) {
        co_return Out(Err(std::move(placed).error()));
    }
    const fs::path program = install_dir / binary_relative;
    std::error_code ec;
    const auto status = fs::status(program, ec);
    if (ec) {
        co_return Out(Err(ServiceError::io(IoError::from_errno(ec.value()))));
    }
    fs::permissions(program, status.permissions() | fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) {
        co_return Out(Err(ServiceError::io(IoError::from_errno(ec.value()))));
    }
    if (progress) {
        (*progress)(4);
    }
    co_return Out(install_dir);
}

} // namespace tolvex::services
