#pragma once

// The subscriptions: methods that turn a client connection into a one-way
// stream of notifications until it ends.
//
//   method                    params                 notification
//   subscribe_logs            unit_id (optional)     "logs.entry"    one LogEntry
//   subscribe_unit_events     none                   "units.event"   one WireUnitEvent
//   subscribe_binding_data    project_id, query      "binding_data.event" one WireBindingDataEvent
//   subscribe_network_events  project_id             "network.event" one BrowserNetworkEvent
//
// A stream answers its request with {"jsonrpc":"2.0","id":N,"result":null}
// before its first notification, then writes one line per event. It ends,
// and the connection with it, when the client sends the unsubscribe request
// of its own stream (`unsubscribe_logs`, `unsubscribe_unit_events`,
// `unsubscribe_binding_data`, `unsubscribe_network_events`; no answer), at end of input, on a read error
// or an over-long line, on the daemon's shutdown, when its source closes, and
// when a write fails. Every other line the client sends is ignored.
//
// Bad params are answered with -32602 and the connection goes on with its
// next request.
//
// A slow client never holds up a producer: the broadcasts drop what it has
// not taken, and the stream reports the loss as a warning on the daemon's
// log ("[daemon] subscribe_… lagged {n} events; consumer slow"), counted in
// LAGGED_DROPS_*_TOTAL (shared.hpp) for logs and unit events. A unit-event
// client then gets a fresh snapshot at once; a filtered log client gets the
// warning itself as a "logs.entry"; a binding-data client gets a resync event.
//
// The application object is locked only while subscribing.

#include "core/daemon/server/connection.hpp"

#include <chrono>

namespace tolvex::daemon {

// How often a unit-event stream sends a full snapshot when nothing else
// makes it.
inline constexpr std::chrono::milliseconds kUnitSnapshotInterval{5000};

// subscribe_logs: every entry of the live log, or, with `unit_id`, those of
// the unit's log sources (log_sources.hpp) only.
rt::Awaitable<InlineOutcome> handle_log_stream(InlineCall call);

// subscribe_unit_events: a Snapshot line at once and every
// `snapshot_interval`, and the registry's events of the units announced so
// far (by a snapshot or a Registered event).
rt::Awaitable<InlineOutcome> handle_unit_event_stream(InlineCall call, std::chrono::milliseconds snapshot_interval);
rt::Awaitable<InlineOutcome> handle_unit_event_stream(InlineCall call);

// subscribe_binding_data: the events of the feed of one project and query,
// joined or started through the application's subscription manager (with
// the application object locked for the whole subscription step). The
// stream ends with the feed.
rt::Awaitable<InlineOutcome> handle_binding_data_stream(InlineCall call);

// subscribe_network_events: the captured events of one project as the
// capture store stores them.
rt::Awaitable<InlineOutcome> handle_network_event_stream(InlineCall call);

} // namespace tolvex::daemon
