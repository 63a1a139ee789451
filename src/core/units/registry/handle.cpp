/*
 * Creates a registry's channels and tasks, and holds the basic request path of the handle. `wire`
 * makes the command queue, the two broadcast channels and, when persistence is wanted, the writer
 * task; the spawn functions then give the receiving end to an actor and return a handle on the
 * sending ends together with the task joins. `spawn` has the stored state loaded inside the
 * actor's task, while `spawn_with_seed` takes its state from the caller. Requests go through
 * `queue`, which reports whether the command got in; `tell` stops there and `ask_ack` also waits
 * for the reply.
 */
#include "core/units/registry/handle.hpp"

#include "core/runtime/blocking.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"
#include "core/units/registry/actor.hpp"
#include "core/units/registry/handle_channels.hpp"
#include "core/units/registry/joins.hpp"
#include "core/units/registry/persist.hpp"

#include <algorithm>
#include <chrono>

namespace tolvex::units {

namespace handle_detail {

// Sender and command are taken by value so that they live in the coroutine's frame while `send`
// waits for room. False means the command was not accepted.
rt::Awaitable<bool> queue(rt::Sender<RegistryCommand> tx, RegistryCommand command) {
    auto sent = co_await tx.send(std::move(command));
    co_return sent.has_value();
}

// The caller learns nothing of failure: a command that was not queued and a reply that never came
// both end in a plain return. The reply is awaited only after queueing succeeded.
rt::Awaitable<void> ask_ack(rt::Sender<RegistryCommand> tx, RegistryCommand command, rt::OneshotReceiver<Ack> rx) {
    const bool queued = co_await queue(std::move(tx), std::move(command));
    if (queued) {
        (void)co_await rx.recv();
    }
}

// Success means queued, not carried out; what the actor makes of the command is not reported back.
rt::Awaitable<RegistryResult<>> tell(rt::Sender<RegistryCommand> tx, RegistryCommand command) {
    const bool queued = co_await queue(std::move(tx), std::move(command));
    if (!queued) {
        co_return Err(RegistryError::unavailable());
    }
    co_return RegistryResult<>{};
}

} // namespace handle_detail

namespace {

// How often the ticker sends Tick (not at once).
constexpr auto kTickPeriod = std::chrono::seconds(10);

// Sends Tick every period until the queue closes.
rt::Awaitable<void> registry_ticker(const rt::Clock* clock, rt::Sender<RegistryCommand> tx) {
    // Sleeping comes first, so the first Tick is sent after 10 seconds. The time a send waits on a
    // full queue adds to the period: a 3 second wait puts the next Tick 13 seconds after the last
    // attempt began.
    while (true) {
        co_await clock->sleep_for(kTickPeriod);
        RegistryCommand tick = cmd::Tick{};
        auto sent = co_await tx.send(std::move(tick));
        if (!sent) {
            co_return;
        }
    }
}

// Everything a registry is made of but its actor.
struct Wiring {
    rt::Sender<RegistryCommand> tx;
    rt::Receiver<RegistryCommand> rx;
    std::shared_ptr<const RegistryHandle::Channels> channels;
    std::shared_ptr<RegistryCounters> counters;
    // `persist`, `writer` and `health` are set together by `wire`, or all stay empty when there is
    // no persistence.
    std::optional<PersistSender> persist;
    std::optional<rt::JoinHandle<void>> writer;
    std::optional<rt::WatchReceiver<PersistenceHealth>> health;
};

Wiring wire(const rt::Executor& ex, const rt::Clock& clock, const std::optional<RegistryPersistence>& persistence) {
    auto [tx, rx] = rt::channel<RegistryCommand>(kRegistryCommandCapacity);
    // The first receivers are dropped at once: subscribers come later.
    auto [events, first_event] = rt::broadcast<UnitEvent>(kUnitEventCapacity);
    auto [progress, first_progress] = rt::broadcast<UnitProgressEvent>(kUnitProgressCapacity);
    // Braced initialisers run left to right: `tx` is first copied into the Wiring and only then
    // moved into Channels. Swapping the two would leave the Wiring with a moved-from sender.
    Wiring w{tx, std::move(rx),
             std::make_shared<const RegistryHandle::Channels>(
                 RegistryHandle::Channels{std::move(tx), std::move(events), std::move(progress)}),
             std::make_shared<RegistryCounters>(), std::nullopt, std::nullopt, std::nullopt};
    // A requested capacity of 0 is raised to 1; 1024 stays 1024. `pool` is dereferenced below, so
    // it must be set although its default is null.
    if (persistence) {
        // The writer opens the ledger only for its first request, and the
        // actor sends none before it has loaded what is stored.
        auto [ptx, prx] = rt::channel<PersistRequest>(std::max<std::size_t>(persistence->capacity, 1));
        auto [health_tx, health_rx] = rt::watch(PersistenceHealth{});
        w.writer = spawn_persistence_writer(ex, *persistence->pool, clock, snapshot_path(persistence->units_dir),
                                            ledger_path(persistence->units_dir), std::move(prx), std::move(health_tx));
        w.persist = std::move(ptx);
        w.health = std::move(health_rx);
    }
    return w;
}

// `latest_failures` comes from the stored registry itself, the other fields from its snapshot. A
// field added to RegistrySeed must be carried over here too, or a registry made by `spawn` starts
// with it empty.
RegistrySeed seed_from(StoredRegistry stored) {
    RegistrySeed seed;
    seed.units = std::move(stored.snapshot.units);
    seed.restart_state = std::move(stored.snapshot.restart_state);
    seed.latest_failures = std::move(stored.latest_failures);
    seed.stack_origins = std::move(stored.snapshot.stack_origins);
    seed.derived_stack_anchors = std::move(stored.snapshot.derived_stack_anchors);
    seed.derived_names_by_entrypoint = std::move(stored.snapshot.derived_names_by_entrypoint);
    return seed;
}

// The daemon's registry task: reads what is stored on the blocking pool
// (trimming and reading the ledger may take long and fsyncs), then serves
// commands. Requests sent meanwhile wait in the queue.
rt::Awaitable<void> load_and_run(rt::Executor ex, rt::BlockingPool* pool, std::filesystem::path units_dir,
                                 rt::Receiver<RegistryCommand> rx, rt::Sender<RegistryCommand> tx,
                                 rt::BroadcastSender<UnitEvent> events, std::shared_ptr<RegistryCounters> counters,
                                 std::optional<PersistSender> persist, const rt::Clock* clock) {
    auto load = [dir = std::move(units_dir)] { return load_stored_registry(dir); };
    // While this waits nobody takes commands out: up to 256 of them queue, and further senders
    // wait for room.
    StoredRegistry stored = co_await rt::run_blocking(*pool, std::move(load));
    // `tx` is copied here because the ticker below still needs it.
    auto actor = std::make_unique<RegistryActor>(ex, seed_from(std::move(stored)), std::move(rx), tx,
                                                 std::move(events), std::move(counters), std::move(persist), *clock);
    // Started only after loading, so no Tick takes up room in the queue meanwhile. It must come
    // before `run`, which takes ownership of the actor.
    actor->set_ticker(rt::spawn(ex, registry_ticker(clock, std::move(tx))));
    co_await RegistryActor::run(std::move(actor));
}

} // namespace

std::pair<RegistryHandle, RegistryJoins> RegistryHandle::spawn(const rt::Executor& ex, rt::BlockingPool& pool,
                                                               const rt::Clock& clock,
                                                               const std::filesystem::path& units_dir) {
    return spawn_with_capacity(ex, pool, clock, units_dir, kPersistQueueCapacity);
}

std::pair<RegistryHandle, RegistryJoins> RegistryHandle::spawn_with_capacity(const rt::Executor& ex,
                                                                             rt::BlockingPool& pool,
                                                                             const rt::Clock& clock,
                                                                             const std::filesystem::path& units_dir,
                                                                             std::size_t persist_capacity) {
    Wiring w = wire(ex, clock, RegistryPersistence{&pool, units_dir, persist_capacity});
    // Returns without waiting for the load, so the handle can be used at once. The actor gets a
    // copy of the same event sender `subscribe` uses; `pool` and `clock` go in as bare pointers.
    auto actor = rt::spawn(ex, load_and_run(ex, &pool, units_dir, std::move(w.rx), w.tx, w.channels->events,
                                            w.counters, std::move(w.persist), &clock));
    // g++ 12 at -O2 takes the empty payloads of the optionals moved in here
    // for uninitialised reads (a false alarm on optionals of shared handles).
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
    RegistryJoins joins{std::move(actor), std::move(w.writer), std::move(w.health)};
#pragma GCC diagnostic pop
    // The channels are moved out last, since starting the actor task still reads `w.channels`.
    return {RegistryHandle(std::move(w.channels), std::move(w.counters)), std::move(joins)};
}

std::pair<RegistryHandle, RegistryJoins> RegistryHandle::spawn_with_seed(const rt::Executor& ex, RegistrySeed seed,
                                                                         const rt::Clock& clock,
                                                                         std::optional<RegistryPersistence> persistence,
                                                                         bool ticker) {
    // The given seed is the whole starting state: even with persistence, nothing stored in
    // `units_dir` is read back into it here.
    Wiring w = wire(ex, clock, persistence);
    auto actor = std::make_unique<RegistryActor>(ex, std::move(seed), std::move(w.rx), w.tx, w.channels->events,
                                                 w.counters, std::move(w.persist), clock);
    if (ticker) {
        actor->set_ticker(rt::spawn(ex, registry_ticker(&clock, w.tx)));
    }
    RegistryJoins joins{rt::spawn(ex, RegistryActor::run(std::move(actor))), std::move(w.writer), std::move(w.health)};
    return {RegistryHandle(std::move(w.channels), std::move(w.counters)), std::move(joins)};
}

rt::BroadcastReceiver<UnitEvent> RegistryHandle::subscribe() const {
    return channels_->events.subscribe();
}

rt::BroadcastReceiver<UnitProgressEvent> RegistryHandle::subscribe_progress() const {
    return channels_->progress.subscribe();
}

// The reference points into the Channels shared by the handle's copies, so it is valid only as
// long as one of them, or another owner, keeps those alive. The same holds for `commands`.
const rt::BroadcastSender<UnitProgressEvent>& RegistryHandle::progress() const {
    return channels_->progress;
}

const rt::Sender<RegistryCommand>& RegistryHandle::commands() const {
    return channels_->commands;
}

namespace {

// Drops the Ack and keeps only success or the error, so callers see a result without a value.
rt::Awaitable<RegistryResult<>> acknowledged(rt::Awaitable<RegistryResult<Ack>> asked) {
    auto acked = co_await std::move(asked);
    if (!acked) {
        co_return Err(std::move(acked).error());
    }
    co_return RegistryResult<>{};
}

} // namespace

rt::Awaitable<RegistryResult<>> RegistryHandle::shutdown() const {
    // `reply` travels inside the command while `rx` stays on this side to wait for the
    // acknowledgement.
    auto [reply, rx] = rt::oneshot<Ack>();
    return acknowledged(handle_detail::ask_value<Ack>(commands(), cmd::Shutdown(std::move(reply)), std::move(rx)));
}

} // namespace tolvex::units
