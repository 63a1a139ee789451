#pragma once

// The fallback server's progress stream: server-sent events that follow one
// unit's lifecycle and progress in the registry and end once the unit is up
// or has failed (or after ten minutes). Each event is one chunk
// "data: {json}\n\n"; the chunks go through a queue of 32, so a slow client
// holds the pump rather than letting events pile up.

#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/event.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/progress.hpp"
#include "core/units/registry/handle.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::fallback::progress {

inline constexpr std::size_t kQueueChunks = 32;
inline constexpr std::chrono::seconds kStreamLifetime{600};

// The stream's word for a lifecycle ("pending", "needs-setup", "starting",
// "initializing", "running", "reloading", "stopping", "unknown", "stopped",
// "failed", "abandoned").
std::string_view state_text(const units::Lifecycle& lifecycle);

// The percentage of a progress fraction: clamped to 0..1, times 100,
// rounded half away from zero (NaN counts as 0); none without a fraction.
std::optional<int> percent(std::optional<float> fraction);

std::string phase_event(std::string_view state);
std::string progress_event(std::string_view stage, std::optional<int> pct);
std::string done_event(std::string_view state);

// The pump: sends the events of unit `id` to `out` until a done event, the
// lifetime, a closed broadcast or a departed reader. Runs on the caller's
// executor; waits on `clock`.
rt::Awaitable<void> pump(rt::BroadcastReceiver<units::UnitEvent> unit_events,
                         rt::BroadcastReceiver<units::UnitProgressEvent> progress_events, units::UnitId id,
                         rt::Sender<std::string> out, const rt::Clock* clock,
                         std::chrono::milliseconds lifetime = kStreamLifetime);

// Subscribes to the registry's broadcasts now (earlier events are not
// seen), spawns the pump on `executor` and returns the stream's chunks.
rt::Receiver<std::string> sse_body(const rt::Executor& executor, const units::RegistryHandle& registry,
                                   units::UnitId id, const rt::Clock* clock);

} // namespace tolvex::fallback::progress
