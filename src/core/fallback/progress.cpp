/*
 * Turns one unit's lifecycle and progress broadcasts into server-sent event texts. sse_body
 * subscribes, starts pump on the executor and hands back the reading end of a bounded channel.
 * pump drops events of other units, words each lifecycle with state_text and sends the texts until
 * the stream has a reason to end.
 */
#include "core/fallback/progress.hpp"

#include "core/fallback/fallback.hpp"
#include "core/runtime/select.hpp"

#include <cmath>

namespace tolvex::fallback::progress {

std::string_view state_text(const units::Lifecycle& lifecycle) {
    using L = units::Lifecycle;
    if (const auto* pending = lifecycle.get_if<L::Pending>()) {
        // A pending unit reads as "needs-setup" as soon as it has one remediation, and as
        // "pending" when the list is empty.
        return pending->pending.remediations.empty() ? "pending" : "needs-setup";
    }
    if (const auto* active = lifecycle.get_if<L::Active>()) {
        switch (active->phase) {
        case units::Phase::Starting: return "starting";
        case units::Phase::Initializing: return "initializing";
        case units::Phase::Ready: return "running";
        case units::Phase::Reloading: return "reloading";
        case units::Phase::Stopping: return "stopping";
        case units::Phase::Unknown: return "unknown";
        }
        return "unknown";
    }
    if (lifecycle.get_if<L::Idle>() != nullptr) {
        return "stopped";
    }
    if (lifecycle.get_if<L::Failed>() != nullptr) {
        return "failed";
    }
    if (lifecycle.get_if<L::Abandoned>() != nullptr) {
        return "abandoned";
    }
    return "unknown";
}

std::optional<int> percent(std::optional<float> fraction) {
    if (!fraction) {
        return std::nullopt;
    }
    // NaN has to go before the clamp: comparisons with it are false, so clamp would pass it on,
    // and converting NaN to int is undefined.
    double f = std::isnan(*fraction) ? 0.0 : static_cast<double>(*fraction);
    f = std::clamp(f, 0.0, 1.0);
    // A fraction of 0.125 gives 12.5 and so 13; 1.7 is clamped to 1 and gives 100.
    return static_cast<int>(std::round(f * 100.0));
}

std::string phase_event(std::string_view state) {
    // The state goes in unescaped, so it must hold no quotes or backslashes; the words of
    // state_text hold none. The blank line ends the event.
    return "data: {\"t\":\"phase\",\"s\":\"" + std::string(state) + "\"}\n\n";
}

std::string progress_event(std::string_view stage, std::optional<int> pct) {
    return "data: {\"t\":\"progress\",\"stage\":\"" + json_string_escape(stage) +
           "\",\"pct\":" + (pct ? std::to_string(*pct) : std::string("null")) + "}\n\n";
}

std::string done_event(std::string_view state) {
    return "data: {\"t\":\"done\",\"state\":\"" + std::string(state) + "\"}\n\n";
}

namespace {

// Idle does not end the stream, so a unit that stops and starts again is still followed.
bool ends_stream(const units::Lifecycle& lifecycle) {
    using L = units::Lifecycle;
    if (const auto* active = lifecycle.get_if<L::Active>()) {
        return active->phase == units::Phase::Ready;
    }
    return lifecycle.get_if<L::Failed>() != nullptr || lifecycle.get_if<L::Abandoned>() != nullptr;
}

} // namespace

rt::Awaitable<void> pump(rt::BroadcastReceiver<units::UnitEvent> unit_events,
                         rt::BroadcastReceiver<units::UnitProgressEvent> progress_events, units::UnitId id,
                         rt::Sender<std::string> out, const rt::Clock* clock, std::chrono::milliseconds lifetime) {
    // Fixed once, before the loop, so a busy unit cannot extend the stream's lifetime.
    const auto deadline = clock->monotonic_now() + lifetime;
    for (;;) {
        // The index of the result follows the argument order: 0 is the deadline, 1 a unit event, 2
        // a progress event.
        auto next = co_await rt::select(clock->sleep_until(deadline), unit_events.recv(), progress_events.recv());
        if (next.index() == 0) {
            co_return;
        }
        if (next.index() == 1) {
            auto& got = std::get<1>(next);
            if (!got) {
                if (got.error().is_closed()) {
                    co_return;
                }
                continue; // fell behind: later events still come
            }
            const auto* changed = std::get_if<units::UnitEvent::LifecycleChanged>(&got->value);
            if (changed == nullptr || changed->unit_id != id) {
                continue;
            }
            const auto state = state_text(changed->next);
            auto sent = co_await out.send(phase_event(state));
            if (!sent) {
                co_return;
            }
            if (ends_stream(changed->next)) {
                // A unit that gets ready sends two events, phase "running" and then done
                // "running". The result doesn't matter, as the stream ends either way.
                auto done = co_await out.send(done_event(state));
                (void)done;
                co_return;
            }
            continue;
        }
        auto& got = std::get<2>(next);
        if (!got) {
            if (got.error().is_closed()) {
                co_return;
            }
            continue;
        }
        if (got->unit_id != id) {
            continue;
        }
        auto sent = co_await out.send(progress_event(got->stage, percent(got->fraction)));
        if (!sent) {
            co_return;
        }
    }
}

rt::Receiver<std::string> sse_body(const rt::Executor& executor, const units::RegistryHandle& registry,
                                   units::UnitId id, const rt::Clock* clock) {
    auto [tx, rx] = rt::channel<std::string>(kQueueChunks);
    (void)rt::spawn(executor, pump(registry.subscribe(), registry.subscribe_progress(), id, std::move(tx), clock));
    // The move is needed because a structured binding is not moved implicitly on return.
    return std::move(rx);
}

} // namespace tolvex::fallback::progress
