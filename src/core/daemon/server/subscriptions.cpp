/*
 * Serves a client's subscription to unit events, logs, binding data or network events by turning
 * its connection into a one-way stream of JSON lines. A handler checks its parameters first, while
 * the connection can still be handed back, then opens its broadcast receiver under the application
 * lock, acknowledges, and gives the read half to a background task. From then on events pass from
 * the receiver through a per-stream function to the write half, until the client leaves, the
 * daemon shuts down, the source closes or a write fails. Logs, binding data and network events
 * share one loop, pump; unit events have their own because they also send periodic snapshots. The
 * receiver must be opened before the acknowledgement, so that what happens after the client reads
 * it is already being collected.
 */
#include "core/daemon/server/subscriptions.hpp"

#include "core/app/app.hpp"
#include "core/app/queues.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/bindings/subscriptions.hpp"
#include "core/capture/store.hpp"
#include "core/daemon/server/log_sources.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/server.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/logs/aggregator.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/mutex.hpp"
#include "core/runtime/select.hpp"
#include "core/units/registry/handle.hpp"

#include <boost/asio/this_coro.hpp>

#include <set>
#include <string>
#include <utility>

namespace tolvex::daemon {

namespace {

// Methods of the notifications built by notification_line; unit events and snapshots get their
// finished lines from unit_event_line and build_snapshot_line instead.
constexpr std::string_view kLogsEntryMethod = "logs.entry";
constexpr std::string_view kNetworkEventMethod = "network.event";
constexpr std::string_view kBindingDataEventMethod = "binding_data.event";

// {"jsonrpc":"2.0","method":method,"params":params} and a line feed; `params`
// is compact JSON already.
std::string notification_line(std::string_view method, std::string_view params) {
    // Both parts are pasted in without escaping, so the method must need none and the params must
    // be valid JSON without a raw line feed, since the line feed ends the message. For example,
    // logs.entry with the params {"a":1} gives
    // {"jsonrpc":"2.0","method":"logs.entry","params":{"a":1}} and a line feed.
    std::string line = R"({"jsonrpc":"2.0","method":")";
    line += method;
    line += R"(","params":)";
    line += params;
    line += "}\n";
    return line;
}

// Puts the write half into the outcome, which is how a refused subscription returns the connection
// to the request loop. A stream that has run returns an outcome without it.
InlineOutcome give_back(WriteHalf writer) {
    InlineOutcome out;
    out.writer = std::move(writer);
    return out;
}

// Carries a failed write out to the caller; the write half is not returned with it.
InlineOutcome end_with(IoError error) {
    InlineOutcome out;
    out.error = std::move(error);
    return out;
}

// Answers a parameter error; the connection goes on with its next request
// unless the answer cannot be written.
rt::Awaitable<InlineOutcome> refuse(WriteHalf writer, std::uint64_t id, RpcResponse response) {
    // The caller's response may come from a parameter helper that was not given the request id, so
    // the id is set here before writing.
    response.id = id;
    auto written = co_await write_response(writer, response);
    if (!written) {
        co_return end_with(std::move(written).error());
    }
    co_return give_back(std::move(writer));
}

// Not a coroutine itself: it builds the invalid-params response and passes on the other overload's
// awaitable. That is sound because the arguments are moved into by-value parameters, which the
// inner coroutine keeps.
rt::Awaitable<InlineOutcome> refuse(WriteHalf writer, std::uint64_t id, std::string message) {
    auto response = RpcResponse::error_response(id, kCodeInvalidParams, std::move(message));
    return refuse(std::move(writer), id, std::move(response));
}

// Reads the client's lines while a stream runs, until one is the stream's
// own unsubscribe request, the input ends or fails: then it says so once on
// `ended`. The stream's event loop cannot read lines itself, because a read
// that loses a race with an event would lose the bytes it had taken.
rt::Awaitable<void> watch_client(std::shared_ptr<ReadHalf> reader, std::string_view unsubscribe,
                                 rt::Sender<bool> ended) {
    std::string line;
    for (;;) {
        // read_line_bounded appends to its destination, so without this a line would be parsed
        // with the previous ones in front of it.
        line.clear();
        auto next = co_await read_line_bounded(*reader, line);
        // End of input, a line over the limit and a read error are treated alike: the stream ends.
        if (!next || *next != ReadLineOutcome::Line) {
            break;
        }
        // A line that does not parse, or that asks for another method, is dropped without an
        // answer and the reading goes on.
        auto request = parse_line<RpcRequest>(trim(line));
        if (request && request->method == unsubscribe) {
            break;
        }
    }
    (void)ended.try_send(true);
}

// The client side of one stream. Takes the connection's read half over
// (nothing is read by the request loop after a subscription); the reading
// task stops when the stream goes, however it goes.
class ClientWatch {
public:
    // The task outlives this constructor, so it owns the read half through the shared pointer; the
    // half in the call is left empty, and read_line_bounded reports Eof for it. The unsubscribe
    // name is held as a view and must outlive the task, which the string literals passed by the
    // handlers do. One slot in the channel is enough because watch_client sends once.
    ClientWatch(const rt::Executor& ex, ReadHalf& reader, std::string_view unsubscribe) {
        auto [tx, rx] = rt::channel<bool>(1);
        ended_ = std::move(rx);
        auto owned = std::make_shared<ReadHalf>(std::move(reader));
        task_ = rt::spawn(ex, watch_client(std::move(owned), unsubscribe, std::move(tx)));
    }
    // The task may be waiting in a read that no client line will end, so it is aborted rather than
    // awaited.
    ~ClientWatch() { task_.abort(); }
    ClientWatch(const ClientWatch&) = delete;
    ClientWatch& operator=(const ClientWatch&) = delete;

    // Completes when the stream must end on the client's account.
    rt::Awaitable<std::optional<bool>> ended() { return ended_.recv(); }

private:
    rt::Receiver<bool> ended_;
    rt::JoinHandle<void> task_;
};

// What a stream takes from the application object while it is locked.
template <class F>
rt::Awaitable<void> with_app_locked(const SharedApp& app, F take) {
    rt::MutexGuard guard;
    // An application object shared without a mutex is used directly. Otherwise the guard lasts
    // until this coroutine ends, and since the callback is a plain function, the lock is not held
    // across a write to a slow client.
    if (app.mutex) {
        guard = co_await app.mutex->lock();
    }
    take(*app.object);
}

// For subscribe_logs and 12 skipped events this gives "[daemon] subscribe_logs lagged 12 events;
// consumer slow".
std::string lag_warning(std::string_view method, std::uint64_t skipped) {
    return "[daemon] " + std::string(method) + " lagged " + std::to_string(skipped) + " events; consumer slow";
}

// Acknowledges the subscription, then starts watching the client. The
// acknowledgement's write error ends the connection.
rt::Awaitable<Result<std::unique_ptr<ClientWatch>, IoError>> begin_stream(InlineCall& call,
                                                                          std::string_view unsubscribe) {
    // The response goes out before any notification, and the read half is still in the call if
    // this write fails.
    auto acked = co_await write_ok_response(call.writer, call.id);
    if (!acked) {
        co_return Err(std::move(acked).error());
    }
    auto ex = co_await boost::asio::this_coro::executor;
    co_return std::make_unique<ClientWatch>(ex, call.reader, unsubscribe);
}

// Runs a stream over one broadcast until it ends (see the header): each
// value, and each lag of n values, gives the line to write, if any. The
// client then reads end of input.
template <class T, class OnValue, class OnLag>
rt::Awaitable<void> pump(InlineCall& call, ClientWatch& client, rt::BroadcastReceiver<T>& source, OnValue& on_value,
                         OnLag& on_lag) {
    for (;;) {
        // Index 0 is the source, 1 the client leaving and 2 the daemon's shutdown; the last two
        // end the stream whatever value they carry.
        auto next = co_await rt::select(source.recv(), client.ended(), call.shutdown.recv());
        if (next.index() != 0) {
            break;
        }
        auto got = std::get<0>(std::move(next));
        // A closed source ends the stream, while the other error is a lag: the receiver fell
        // behind, lost some values and can be read again.
        if (!got && got.error().is_closed()) {
            break;
        }
        // An empty line means nothing to tell the client, such as an event its filter rejects.
        // While a line is being written nothing is received, which is how a slow client comes to
        // lag.
        std::optional<std::string> line = got ? on_value(*got) : on_lag(got.error().skipped);
        if (line) {
            auto written = co_await call.writer.write_all(std::move(*line));
            if (!written) {
                break;
            }
        }
    }
    // Reached on every way out of the loop, also after a failed write; WriteHalf::shutdown ignores
    // errors, so that does no harm.
    call.writer.shutdown();
}

// ---------------------------------------------------------------------------
// Unit events

// Writes a snapshot of the registry and makes it the announced units.
// False when the registry gave none (nothing written).
rt::Awaitable<Result<bool, IoError>> send_unit_snapshot(WriteHalf& writer, const units::RegistryHandle& registry,
                                                        AnnouncedUnits& announced) {
    // The three results must be kept apart: true for a snapshot sent, false for no snapshot, which
    // leaves the stream usable, and an error for a failed write, after which the callers end the
    // stream.
    auto snapshot = co_await registry.snapshot();
    if (!snapshot) {
        co_return false;
    }
    std::vector<units::Unit> all;
    all.reserve(snapshot->size());
    for (const auto& [id, unit] : *snapshot) {
        all.push_back(unit);
    }
    auto built = build_snapshot_line(all);
    auto written = co_await writer.write_all(std::move(built.line));
    if (!written) {
        co_return Err(std::move(written).error());
    }
    // Replaced only after the write succeeded, so that the set used to project later events
    // matches what was sent to the client.
    announced = std::move(built.announced);
    co_return true;
}

} // namespace

rt::Awaitable<InlineOutcome> handle_unit_event_stream(InlineCall call, std::chrono::milliseconds snapshot_interval) {
    rt::BroadcastReceiver<units::UnitEvent> events;
    DaemonLogSender log;
    std::optional<units::RegistryHandle> registry;
    auto take = [&](const app::Tolvex& tolvex) {
        // Subscribed before the first snapshot is taken: a change that falls between the two waits
        // in the receiver instead of being missed.
        events = tolvex.registry().subscribe();
        log = tolvex.log_sender();
        registry.emplace(tolvex.registry());
    };
    co_await with_app_locked(call.app, take);
    auto client = co_await begin_stream(call, "unsubscribe_unit_events");
    if (!client) {
        co_return end_with(std::move(client).error());
    }

    AnnouncedUnits announced;
    auto first = co_await send_unit_snapshot(call.writer, *registry, announced);
    if (!first) {
        call.writer.shutdown();
        co_return InlineOutcome{};
    }
    // Without a snapshot the stream still goes on, with nothing announced, and a later tick tries
    // again.
    if (!*first) {
        try_log_daemon(log, logs::LogLevel::Warn,
                       "[daemon] initial unit snapshot unavailable (registry actor gone — shutting down); "
                       "client seeds on reconnect");
    }
    // The first tick is consumed before the loop, so the loop's periodic snapshots begin with the
    // second.
    rt::Interval interval(rt::real_clock(), snapshot_interval);
    (void)co_await interval.tick();

    for (;;) {
        auto next = co_await rt::select(events.recv(), interval.tick(), (*client)->ended(), call.shutdown.recv());
        // Index 0 is a unit event and 1 a tick; 2 and 3, the client leaving and the shutdown, end
        // the stream.
        if (next.index() != 0 && next.index() != 1) {
            break;
        }
        bool snapshot_now = next.index() == 1;
        if (next.index() == 0) {
            auto event = std::get<0>(std::move(next));
            if (!event) {
                if (event.error().is_closed()) {
                    break;
                }
                // Lost events cannot be recovered one by one, so a full snapshot replaces them.
                // After a lag of 40, the counter rises by 40, one warning is logged and one
                // snapshot follows in the same pass.
                const std::uint64_t skipped = event.error().skipped;
                LAGGED_DROPS_UNIT_EVENTS_TOTAL.fetch_add(skipped);
                try_log_daemon(log, logs::LogLevel::Warn, lag_warning("subscribe_unit_events", skipped));
                snapshot_now = true;
            } else if (auto wire = project_to_wire(*event, announced)) {
                // Reached only when project_to_wire yields something to send; other events pass
                // without a line.
                auto written = co_await call.writer.write_all(unit_event_line(*wire));
                if (!written) {
                    break;
                }
            }
        }
        if (snapshot_now) {
            auto sent = co_await send_unit_snapshot(call.writer, *registry, announced);
            // Tests for a write error only; a registry that gave no snapshot leaves the loop
            // running.
            if (!sent) {
                break;
            }
        }
    }
    call.writer.shutdown();
    co_return InlineOutcome{};
}

rt::Awaitable<InlineOutcome> handle_unit_event_stream(InlineCall call) {
    return handle_unit_event_stream(std::move(call), kUnitSnapshotInterval);
}

// ---------------------------------------------------------------------------
// Logs

rt::Awaitable<InlineOutcome> handle_log_stream(InlineCall call) {
    // A malformed unit_id is refused here, before anything is subscribed and while the connection
    // can still go on. An absent one gives an empty optional, which means no filter.
    auto unit = extract_optional_uuid(call.params, "subscribe_logs", "unit_id", "omit it to follow every unit");
    if (!unit) {
        co_return co_await refuse(std::move(call.writer), call.id, std::move(unit).error());
    }
    rt::BroadcastReceiver<logs::LogEntry> entries;
    DaemonLogSender log;
    std::optional<units::RegistryHandle> registry;
    auto take = [&](const app::Tolvex& tolvex) {
        entries = tolvex.log_fanout()->subscribe();
        log = tolvex.log_sender();
        registry.emplace(tolvex.registry());
    };
    co_await with_app_locked(call.app, take);

    // Entries of these units only; every entry when none.
    std::optional<std::set<Uuid>> sources;
    if (*unit) {
        auto ids = co_await log_sources(*registry, units::UnitId(**unit));
        // The set is created even if log_sources returns no ids: an empty set lets no entry
        // through, whereas no set lets all through. It is filled once, so the filter stays the
        // same for the life of the stream.
        sources.emplace();
        for (const auto& id : ids) {
            sources->insert(id.uuid());
        }
    }
    auto client = co_await begin_stream(call, "unsubscribe_logs");
    if (!client) {
        co_return end_with(std::move(client).error());
    }
    auto on_entry = [&sources](const logs::LogEntry& entry) -> std::optional<std::string> {
        // With a filter, an entry that carries no project id is dropped too, as it cannot be
        // matched to a source.
        if (sources && (!entry.project_id || !sources->contains(*entry.project_id))) {
            return std::nullopt;
        }
        return notification_line(kLogsEntryMethod, entry.to_json_line());
    };
    auto on_lag = [&sources, &log](std::uint64_t skipped) -> std::optional<std::string> {
        // The receiver carries entries of all units, so for a filtered stream the count can
        // include entries it would not have been sent.
        LAGGED_DROPS_LOGS_TOTAL.fetch_add(skipped);
        auto warning = logs::LogEntry::infra(logs::LogLevel::Warn, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                                             lag_warning("subscribe_logs", skipped));
        std::optional<std::string> line;
        if (sources) {
            // A filtered client would never see the warning otherwise: it
            // belongs to no unit.
            line = notification_line(kLogsEntryMethod, warning.to_json_line());
        }
        (void)log.try_send(std::move(warning));
        return line;
    };
    co_await pump(call, **client, entries, on_entry, on_lag);
    co_return InlineOutcome{};
}

// ---------------------------------------------------------------------------
// Binding data

rt::Awaitable<InlineOutcome> handle_binding_data_stream(InlineCall call) {
    // The raw query is checked before the typed read, so that a refused query is answered with its
    // own reason rather than a general parsing message.
    if (call.params.is_object()) {
        if (auto query = call.params.find("query"); query != call.params.end()) {
            if (auto refused = bindings::query_refusal(*query)) {
                co_return co_await refuse(std::move(call.writer), call.id, "subscribe_binding_data: " + *refused);
            }
        }
    }
    auto params = json::read<bindings::SubscribeBindingDataParams>(call.params);
    if (!params) {
        co_return co_await refuse(std::move(call.writer), call.id,
                                  "invalid subscribe_binding_data params: " + params.error().display());
    }
    bindings::FeedSubscription subscription;
    DaemonLogSender log;
    // Dependencies, key and subscription are made in one callback, under one hold of the lock. The
    // result holds both the events to replay and the receiver for those to come.
    auto take = [&](const app::Tolvex& tolvex) {
        auto deps = app::binding_subscription_deps(tolvex, params->project_id);
        bindings::SubscriptionKey key{params->project_id, params->query};
        subscription = tolvex.binding_subscriptions()->subscribe(std::move(key), std::move(deps));
        log = tolvex.log_sender();
    };
    co_await with_app_locked(call.app, take);
    auto client = co_await begin_stream(call, "unsubscribe_binding_data");
    if (!client) {
        co_return end_with(std::move(client).error());
    }
    auto on_event = [](const bindings::WireBindingDataEvent& event) -> std::optional<std::string> {
        return notification_line(kBindingDataEventMethod, json::to_compact(json::write<json::OrderedValue>(event)));
    };
    // A joiner first gets what the feed sent before it came.
    for (const auto& event : subscription.replay) {
        // on_event returns a line for any event, so it is dereferenced unchecked. The replay is
        // written before pump reads the receiver, which keeps older events ahead of newer ones; an
        // unsubscribe arriving meanwhile waits in the client watch's channel until pump looks.
        auto written = co_await call.writer.write_all(*on_event(event));
        if (!written) {
            call.writer.shutdown();
            co_return InlineOutcome{};
        }
    }
    // Taken by reference, so the subscription stays whole in this frame while pump reads from it.
    auto& events = subscription.events;
    // The client gets a resync in place of what it lost.
    auto on_lag = [&log](std::uint64_t skipped) -> std::optional<std::string> {
        try_log_daemon(log, logs::LogLevel::Warn, lag_warning("subscribe_binding_data", skipped));
        const auto resync = bindings::WireBindingDataEvent::of(bindings::WireBindingDataEvent::Type::Resync);
        return notification_line(kBindingDataEventMethod, json::to_compact(json::write<json::OrderedValue>(resync)));
    };
    co_await pump(call, **client, events, on_event, on_lag);
    co_return InlineOutcome{};
}

// ---------------------------------------------------------------------------
// Network events

rt::Awaitable<InlineOutcome> handle_network_event_stream(InlineCall call) {
    std::optional<Uuid> project;
    if (call.params.is_object()) {
        auto found = call.params.find("project_id");
        // The type is tested first because get_ref throws on a value that is not a string. Params
        // that are no object, a missing id, a number such as 7 and text that is no UUID all leave
        // the project empty and get the same refusal below.
        if (found != call.params.end() && found->is_string()) {
            if (auto parsed = Uuid::parse(found->get_ref<const std::string&>())) {
                project = *parsed;
            }
        }
    }
    if (!project) {
        co_return co_await refuse(std::move(call.writer), call.id,
                                  std::string("invalid subscribe_network_events params: missing/invalid project_id"));
    }
    rt::BroadcastReceiver<capture::BrowserNetworkEvent> events;
    DaemonLogSender log;
    auto take = [&](const app::Tolvex& tolvex) {
        events = tolvex.event_store().subscribe();
        log = tolvex.log_sender();
    };
    co_await with_app_locked(call.app, take);
    auto client = co_await begin_stream(call, "unsubscribe_network_events");
    if (!client) {
        co_return end_with(std::move(client).error());
    }
    auto on_event = [&project](const capture::BrowserNetworkEvent& event) -> std::optional<std::string> {
        // The store's broadcast is not split by project, so the selection happens here; the lag
        // count below can therefore include other projects' events.
        if (event.project_id != *project) {
            return std::nullopt;
        }
        return notification_line(kNetworkEventMethod, json::to_compact(json::write<json::Value>(event)));
    };
    // No count and no resynchronisation: the client just misses events.
    auto on_lag = [&log](std::uint64_t skipped) -> std::optional<std::string> {
        try_log_daemon(log, logs::LogLevel::Warn, lag_warning("subscribe_network_events", skipped));
        return std::nullopt;
    };
    co_await pump(call, **client, events, on_event, on_lag);
    co_return InlineOutcome{};
}

} // namespace tolvex::daemon
