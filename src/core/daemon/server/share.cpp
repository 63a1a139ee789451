/*
 * Puts a running project behind a public tunnel URL and looks after that share until it ends. A
 * request passes through installing the tunnel program, starting the project if it is stopped,
 * spawning the tunnel and waiting for its URL; wire_up_started_share then promotes the share and
 * starts its monitor and its connectivity probe. Both background tasks carry the project and
 * session ids and reach the share's state through the application lock. That lock is held while a
 * share is spawned or stopped, but not while installing, waiting for a URL or probing. A restart
 * of the project takes the shorter path of reshare_after_restart, which neither installs nor
 * starts anything.
 */
#include "core/daemon/server/share.hpp"
#include "core/daemon/server/install_driver.hpp"

#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/share.hpp"
#include "core/artifacts/kind.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/start.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/net/net.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/select.hpp"
#include "core/tunnel/share_controller.hpp"
#include "core/units/failure_kind.hpp"
#include "core/units/registry/handle.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace tolvex::daemon {

namespace {

// The wording carries the number itself, while the wait's length comes from the default deadline
// of await_tunnel_url; change the two together.
constexpr std::string_view kUrlTimeoutText = "timed out waiting for tunnel URL (30s)";
// Answered when the URL arrived but the share was gone before it could be promoted.
constexpr std::int32_t kCodeNotRunning = -32052;

// Starting, log filtering and failure clearing all take the id from here, so they mean the same
// unit.
units::UnitId cloudflared_install_id() {
    return units::UnitId(artifacts::install_unit_id(artifacts::App{"cloudflared"}));
}

units::UnitId cloudflared_download_id() {
    return units::UnitId(artifacts::download_unit_id(artifacts::App{"cloudflared"}));
}

// The one answer shape for success, whether the share was already up, was being started by another
// request or is new.
json::Value url_result(const std::string& url) {
    json::Value result = json::Value::object();
    result["url"] = url;
    return result;
}

// Relays the installer's progress lines (entries of the tunnel program's
// Install or Download unit with a Progress context) as progress
// notifications, each written whole under the shared writer's lock.
rt::Awaitable<void> forward_install_progress(rt::BroadcastReceiver<logs::LogEntry> entries, SharedWriter writer,
                                             ProgressMethod method) {
    // Log entries name their unit in the project_id field, so the two unit ids are compared with
    // that field below.
    const Uuid install = cloudflared_install_id().uuid();
    const Uuid download = cloudflared_download_id().uuid();
    // Ends by itself only when the log channel closes; otherwise handle_start_share aborts it once
    // the installation is over.
    for (;;) {
        auto entry = co_await entries.recv();
        if (!entry) {
            if (entry.error().kind == rt::BroadcastRecvError::Kind::Closed) {
                co_return;
            }
            continue; // lagged: the lost lines are skipped
        }
        if (!entry->project_id || (*entry->project_id != install && *entry->project_id != download)) {
            continue;
        }
        if (!entry->context || !std::holds_alternative<logs::LogContext::Progress>(entry->context->value)) {
            continue;
        }
        json::Value params = json::Value::object();
        params["message"] = entry->message;
        auto guard = co_await writer->mutex.lock();
        co_await write_notif(writer->half, RpcNotification::make(method.name(), std::move(params)));
    }
}

// The lock under which a share request starts its stopped project, one per
// project while any request holds or awaits it.
std::shared_ptr<rt::Mutex> project_start_gate(Uuid project) {
    // An ordinary mutex is enough for the map because nothing is awaited while it is held; the
    // gate returned is the one that coroutines wait on.
    static std::mutex mutex;
    // Weak pointers, so the map does not keep a gate alive after the last request using it has
    // finished.
    static std::map<Uuid, std::weak_ptr<rt::Mutex>> gates;
    const std::lock_guard lock(mutex);
    // Dropping expired entries on each call keeps the map from growing with every project ever
    // shared.
    std::erase_if(gates, [](const auto& entry) { return entry.second.expired(); });
    // A project without an entry gets an empty weak pointer here, whose lock() gives null and
    // leads to a new gate. If request A still holds the gate, request B gets the same one.
    std::weak_ptr<rt::Mutex>& slot = gates[project];
    std::shared_ptr<rt::Mutex> gate = slot.lock();
    if (!gate) {
        gate = std::make_shared<rt::Mutex>();
        slot = gate;
    }
    return gate;
}

// What the wire-up and the monitors need of the application, cloned under
// the lock.
struct ShareHandles {
    // May be null; users check it before registering units or reporting states.
    std::shared_ptr<tunnel::TunnelShareController> controller;
    std::optional<rt::Sender<logs::LogEntry>> log;
    // Not owned, and dereferenced without a check by the probe loop and the reshare wait, so it
    // has to be set and outlive them.
    const rt::Clock* clock = nullptr;
    // Not owned; null means that connectivity is not probed.
    rt::BlockingPool* pool = nullptr;
    rt::Executor executor;
};

// Call with the application lock held: it reads the application's parts, and the copies are then
// used after the lock is released.
ShareHandles handles_of(const app::Tolvex& tolvex) {
    return ShareHandles{tolvex.tunnel_share_controller(), tolvex.parts().log_tx, tolvex.parts().clock,
                        tolvex.parts().pool, tolvex.parts().executor};
}

void log_daemon(const ShareHandles& handles, logs::LogLevel level, std::string message) {
    if (handles.log) {
        try_log_daemon(*handles.log, level, std::move(message));
    }
}

// Lets the share controller stop a share through the application. The application is held weakly,
// so a controller that keeps this host does not keep the application alive through it.
class AppShareHost final : public tunnel::ShareHost {
public:
    AppShareHost(std::weak_ptr<app::Tolvex> object, std::shared_ptr<rt::Mutex> mutex)
        : object_(std::move(object)), mutex_(std::move(mutex)) {}

    rt::Awaitable<Result<void, std::string>> stop_share(Uuid project) override {
        // The strong pointer keeps the application in existence until the stop has finished; null
        // means it is already being torn down.
        auto object = object_.lock();
        if (!object) {
            co_return Err(std::string("the application is shutting down"));
        }
        // The lock is taken here, so a caller must not already hold it.
        auto guard = co_await mutex_->lock();
        auto stopped = co_await app::stop_share(*object, project);
        if (!stopped) {
            co_return Err(stopped.error().display());
        }
        co_return Result<void, std::string>{};
    }

private:
    std::weak_ptr<app::Tolvex> object_;
    std::shared_ptr<rt::Mutex> mutex_;
};

// Waits for the tunnel process to leave the three live states, tells the controller the final
// state, then clears the share from the project.
rt::Awaitable<void> run_share_monitor(SharedApp app, Uuid project, Uuid session,
                                      rt::WatchReceiver<process::ProcessState> state) {
    // Marks the current state as seen, so changed() waits for a later one. A process that ended
    // before the monitor began skips the loop and goes straight to the cleanup.
    process::ProcessState seen = state.borrow_and_update();
    while (seen == process::ProcessState::Starting || seen == process::ProcessState::Running ||
           seen == process::ProcessState::Stopping) {
        if (!(co_await state.changed()).has_value()) {
            co_return; // the process handle is gone
        }
        seen = state.borrow_and_update();
    }
    std::shared_ptr<tunnel::TunnelShareController> controller;
    {
        auto guard = co_await app.mutex->lock();
        controller = app.object->tunnel_share_controller();
    }
    // Called without the application lock, since AppShareHost::stop_share takes that same lock on
    // the controller's behalf.
    if (controller) {
        co_await controller->observe_state(project, seen);
    }
    // The session goes along with the project so that this share can be told from a later one of
    // the same project.
    auto guard = co_await app.mutex->lock();
    app::clear_share_state(*app.object, project, session);
}

} // namespace

// Gives the URL, or nothing both when the deadline passes and when the sender goes away first; the
// callers here report either as a timeout.
rt::Awaitable<std::optional<std::string>> await_tunnel_url(rt::WatchReceiver<std::optional<std::string>> url_rx,
                                                           const rt::Clock& clock, rt::Duration deadline) {
    // Captures nothing and takes the receiver by value, so the coroutine does not depend on the
    // lambda object.
    auto wait = [](rt::WatchReceiver<std::optional<std::string>> rx) -> rt::Awaitable<std::optional<std::string>> {
        for (;;) {
            // Read before waiting: a URL published before this call is returned at once, and a
            // change between the read and changed() is not lost.
            std::optional<std::string> url = rx.borrow_and_update();
            if (url) {
                co_return url;
            }
            if (!(co_await rx.changed()).has_value()) {
                co_return std::nullopt;
            }
        }
    };
    auto raced = co_await rt::select(wait(std::move(url_rx)), clock.sleep_for(deadline));
    // Index 0 means the wait ended first, which can still carry an empty result if the sender went
    // away.
    if (raced.index() == 0) {
        co_return std::get<0>(std::move(raced));
    }
    co_return std::nullopt;
}

// Returns false, having registered and spawned nothing, when the share was stopped while its URL
// was awaited.
rt::Awaitable<bool> wire_up_started_share(SharedApp app, Uuid project, Uuid session, std::string url) {
    std::optional<rt::WatchReceiver<process::ProcessState>> state;
    std::string name;
    std::filesystem::path units_dir;
    ShareHandles handles;
    {
        auto guard = co_await app.mutex->lock();
        app::Tolvex& tolvex = *app.object;
        // Promotion and the state subscription share one lock hold, so the share cannot be
        // replaced between them.
        if (!app::promote_share(tolvex, project, session, url)) {
            co_return false;
        }
        if (const app::RunningProject* record = app::running_project(tolvex, project); record && record->share) {
            state = record->share->process.subscribe_state();
        }
        const projects::Project* registered = app::get_project(tolvex, project);
        name = registered != nullptr ? registered->name : "project";
        units_dir = tolvex.data_dir().units_dir();
        handles = handles_of(tolvex);
    }
    // Runs after the lock is released and before the monitor starts, so the final state is
    // reported only after the registration was attempted.
    if (handles.controller) {
        // A failed registration leaves the share up without its unit.
        auto unit = tunnel::TunnelShareController::unit_for_share(project, name, units_dir);
        (void)co_await handles.controller->register_share(project, std::move(unit));
    }
    if (state) {
        spawn_share_monitor(app, project, session, std::move(*state));
    }
    if (handles.pool != nullptr) {
        rt::spawn(handles.executor,
                  run_share_probe_loop(app, project, session, std::move(url), kShareProbePeriod,
                                       real_prober(*handles.pool)));
    }
    co_return true;
}

void spawn_share_monitor(SharedApp app, Uuid project, Uuid session, rt::WatchReceiver<process::ProcessState> state) {
    // Copied out first, because `app` is moved into the coroutine in the next statement.
    const rt::Executor ex = app.object->parts().executor;
    rt::spawn(ex, run_share_monitor(std::move(app), project, session, std::move(state)));
}

namespace {

// A plain coroutine with its arguments by value, so the frame owns the URL. The probe is a
// blocking call and therefore runs on the pool instead of the executor.
rt::Awaitable<bool> probe_on_pool(rt::BlockingPool* pool, std::string url) {
    auto probe = [url] { return net::probe_tunnel_reachable(url); };
    co_return co_await rt::run_blocking(*pool, std::move(probe));
}

} // namespace

// The returned prober keeps only a pointer, so the pool must outlive every loop that uses it.
ShareProber real_prober(rt::BlockingPool& pool) {
    rt::BlockingPool* where = &pool;
    // Not a coroutine itself: the frame must not refer to this lambda.
    return [where](std::string url) { return probe_on_pool(where, std::move(url)); };
}

// Probes at once and then again after each pause, until the application no longer accepts results
// for this session.
rt::Awaitable<void> run_share_probe_loop(SharedApp app, Uuid project, Uuid session, std::string url,
                                         rt::Duration period, ShareProber prober) {
    ShareHandles handles;
    {
        auto guard = co_await app.mutex->lock();
        handles = handles_of(*app.object);
    }
    // Empty differs from both true and false, so the first result is always logged. Results true,
    // true, false, false, true give three lines: for the first, third and fifth.
    std::optional<bool> last_logged;
    for (;;) {
        const bool reachable = co_await prober(url);
        {
            // Taken after the probe, so a slow network does not hold up the application. A refused
            // result ends the loop, which is how it learns that the share is gone.
            auto guard = co_await app.mutex->lock();
            if (!app::set_share_connectivity(*app.object, project, session, reachable)) {
                co_return;
            }
        }
        if (last_logged != reachable) {
            if (reachable) {
                log_daemon(handles, logs::LogLevel::Info,
                           fmt::format("[tunnel-share] {} connectivity: reachable", url));
            } else {
                log_daemon(handles, logs::LogLevel::Warn,
                           fmt::format("[tunnel-share] {} connectivity: unreachable (the network may be blocking "
                                       "the tunnel)",
                                       url));
            }
            last_logged = reachable;
        }
        // The pause follows the probe, so two probes start one period plus the probe's own
        // duration apart.
        co_await handles.clock->sleep_for(period);
    }
}

// The writer changes hands several times on the way: shared with the progress relay, taken back,
// lent to the project start and returned. Each answer must use whichever variable holds it at that
// point.
rt::Awaitable<InlineOutcome> handle_start_share(InlineCall call) {
    auto id = extract_uuid(call.params, "id");
    if (!id) {
        co_return co_await answer_inline(std::move(call.writer), with_request_id(std::move(id).error(), call.id));
    }
    const Uuid project = *id;
    SharedApp app = call.app;
    if (!app.object || !app.mutex) {
        co_return co_await answer_inline(std::move(call.writer),
                                  RpcResponse::error_response(call.id, kCodeGeneric, "application object unavailable"));
    }

    bool known = false;
    bool running = false;
    std::optional<std::string> existing_url;
    std::optional<units::RegistryHandle> registry;
    rt::BroadcastReceiver<logs::LogEntry> entries;
    const rt::Clock* clock = nullptr;
    {
        auto guard = co_await app.mutex->lock();
        app::Tolvex& tolvex = *app.object;
        known = app::get_project(tolvex, project) != nullptr;
        const app::RunningProject* record = app::running_project(tolvex, project);
        running = record != nullptr;
        // A share that exists without a URL yet leaves existing_url empty; start_share_spawn sorts
        // that case out later.
        if (record != nullptr && record->share) {
            if (const std::string* url = record->share->phase.url()) {
                existing_url = *url;
            }
        }
        registry.emplace(tolvex.registry());
        // Subscribed before anything is installed, so no installer line is missed.
        entries = app::subscribe_logs(tolvex);
        clock = tolvex.parts().clock;
    }
    if (!known) {
        co_return co_await answer_inline(std::move(call.writer),
                                  app_error_response(call.id, app::AppError::project_not_found(project), {}));
    }
    // An established share is answered before any progress is sent or the tunnel program is looked
    // at.
    if (existing_url) {
        co_return co_await answer_inline(std::move(call.writer), RpcResponse::success(call.id, url_result(*existing_url)));
    }

    // Needs no lock, as nothing else uses the writer until the next line shares it.
    co_await send_progress_notif(call.writer, call.progress, "Preparing cloudflared...");
    SharedWriter shared = make_shared_writer(std::move(call.writer));
    auto forwarder =
        rt::spawn(app.object->parts().executor, forward_install_progress(std::move(entries), shared, call.progress));
    // Boot registered the tunnel program's unit pair: starting its Install
    // unit runs the Download first, which fetches the program or finds it in
    // place.
    units::ControllerResult installed = co_await registry->start_unit(cloudflared_install_id());
    // While the log channel is open the relay does not end by itself. The join matters as much as
    // the abort: the relay's copy of the writer must be gone before the use count is checked.
    forwarder.abort();
    (void)co_await forwarder.join();
    if (!installed) {
        // A download that failed (offline, say) is told as itself, not as
        // "cloudflared is down, so cloudflared can't start".
        std::optional<units::UnitFailure> own = co_await download_failure(*registry, installed.error(),
                                                                          cloudflared_download_id());
        // The download's own failure is preferred; the Install unit's is told when there is none.
        const units::UnitFailure failure = own ? *own : installed.error();
        // The answer tells the failure; the program's two units, which the
        // user never asked for, rest as boot leaves an absent program's
        // instead of standing failed in every listing. The dependent first,
        // so that the Download unit's recovery restarts nothing.
        (void)co_await registry->clear_failure(cloudflared_install_id());
        (void)co_await registry->clear_failure(cloudflared_download_id());
        co_return co_await answer_inline(
            std::move(shared),
            RpcResponse::error_response(call.id, failure.kind.rpc_code(), "cloudflared setup failed: " + failure.user_message));
    }
    // The connection may be moved out only by its sole owner; otherwise the outcome carries an
    // error and no writer.
    if (shared.use_count() != 1) {
        co_return InlineOutcome{std::nullopt, IoError::other("writer still shared after progress drain")};
    }
    WriteHalf writer = std::move(shared->half);
    shared.reset();

    if (!running) {
        // Two shares of a stopped project: the second waits for the first
        // one's start and shares the project it started.
        const std::shared_ptr<rt::Mutex> gate = project_start_gate(project);
        // Held until the end of this block, through the whole project start. The pointer is
        // declared before the guard and so outlives it.
        const rt::MutexGuard starting = co_await gate->lock();
        {
            // Looked up again because the first answer may be stale. Requests A and B both saw the
            // project stopped; A starts it, and B, let through afterwards, finds it running and
            // skips the start.
            auto guard = co_await app.mutex->lock();
            running = app::running_project(*app.object, project) != nullptr;
        }
        if (!running) {
            co_await send_progress_notif(writer, call.progress, "Starting project...");
            json::Value params = json::Value::object();
            params["id"] = project.to_string();
            params["host"] = false;
            auto [started, back] = co_await do_start_project(std::move(writer), app, call.id, params, call.progress);
            // do_start_project consumes the writer and hands it back, so it has to be restored
            // before the error answer or any later message.
            writer = std::move(back);
            if (started.error) {
                co_return co_await answer_inline(std::move(writer), started);
            }
        }
    }
    co_await send_progress_notif(writer, call.progress, "Creating tunnel...");

    // The initial error only gives the variable a value outside the lock block; it is overwritten
    // before it is read.
    Result<app::ShareSpawnResult, app::AppError> spawned = Err(app::AppError::project_not_running(project));
    {
        auto guard = co_await app.mutex->lock();
        // Spawning under the application lock keeps two requests from examining and changing the
        // project's share at the same time.
        spawned = co_await app::start_share_spawn(*app.object, project);
    }
    if (!spawned) {
        co_return co_await answer_inline(std::move(writer), app_error_response(call.id, spawned.error(), {}));
    }
    if (auto* existing = std::get_if<app::ShareSpawnResult::Existing>(&spawned->value)) {
        co_return co_await answer_inline(std::move(writer), RpcResponse::success(call.id, url_result(existing->url)));
    }
    // Another request is starting this tunnel. This one only waits for the URL and, on a timeout,
    // leaves the share alone, since stopping it is up to the request that spawned it.
    if (auto* pending = std::get_if<app::ShareSpawnResult::Pending>(&spawned->value)) {
        auto url = co_await await_tunnel_url(std::move(pending->url_rx), *clock);
        if (!url) {
            co_return co_await answer_inline(std::move(writer),
                                      RpcResponse::error_response(call.id, kCodeGeneric, std::string(kUrlTimeoutText)));
        }
        co_return co_await answer_inline(std::move(writer), RpcResponse::success(call.id, url_result(*url)));
    }
    auto& fresh = std::get<app::ShareSpawnResult::Spawned>(spawned->value);
    auto url = co_await await_tunnel_url(std::move(fresh.url_rx), *clock);
    // This request spawned the tunnel, so it also stops it on a timeout. A failure to stop is
    // ignored and the client gets the timeout.
    if (!url) {
        {
            auto guard = co_await app.mutex->lock();
            (void)co_await app::stop_share(*app.object, project);
        }
        co_return co_await answer_inline(std::move(writer),
                                  RpcResponse::error_response(call.id, kCodeGeneric, std::string(kUrlTimeoutText)));
    }
    // The URL is passed as a copy because the answer below still needs it.
    if (!(co_await wire_up_started_share(app, project, fresh.share_id, *url))) {
        co_return co_await answer_inline(std::move(writer),
                                  RpcResponse::error_response(call.id, kCodeNotRunning,
                                                              "tunnel share was stopped before it finished starting"));
    }
    co_return co_await answer_inline(std::move(writer), RpcResponse::success(call.id, url_result(*url)));
}

// Gives the URL of a newly made share, an empty value when there was nothing to do, or the reason
// for a failure. It sends nothing to a client, so spawn failures and timeouts go to the daemon
// log.
rt::Awaitable<Result<std::optional<std::string>, std::string>> reshare_after_restart(SharedApp app, Uuid project) {
    Result<app::ShareSpawnResult, app::AppError> spawned = Err(app::AppError::project_not_running(project));
    ShareHandles handles;
    {
        auto guard = co_await app.mutex->lock();
        // Copied before the spawn, so that a failed spawn can still be logged after the lock is
        // released.
        handles = handles_of(*app.object);
        spawned = co_await app::start_share_spawn(*app.object, project);
    }
    if (!spawned) {
        std::string reason = spawned.error().display();
        log_daemon(handles, logs::LogLevel::Warn, "[daemon] Failed to restart share after project restart: " + reason);
        co_return Err(std::move(reason));
    }
    auto* fresh = std::get_if<app::ShareSpawnResult::Spawned>(&spawned->value);
    if (fresh == nullptr) {
        co_return std::optional<std::string>{}; // already shared, or another request is starting it
    }
    auto url = co_await await_tunnel_url(std::move(fresh->url_rx), *handles.clock);
    if (!url) {
        {
            auto guard = co_await app.mutex->lock();
            (void)co_await app::stop_share(*app.object, project);
        }
        log_daemon(handles, logs::LogLevel::Warn, "[daemon] Failed to restart share: tunnel URL timeout");
        co_return Err(std::string(kUrlTimeoutText));
    }
    if (!(co_await wire_up_started_share(std::move(app), project, fresh->share_id, *url))) {
        co_return Err(std::string("tunnel share was stopped before it finished starting"));
    }
    co_return std::optional<std::string>(std::move(*url));
}

// Needs a non-null application object; without a share controller it does nothing.
void bind_share_host(const SharedApp& app) {
    if (const auto& controller = app.object->tunnel_share_controller()) {
        controller->finalize(std::make_shared<AppShareHost>(app.object, app.mutex));
    }
}

} // namespace tolvex::daemon
