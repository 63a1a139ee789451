#pragma once

// The daemon's unified log: every producer sends LogEntry values into one
// bounded ingest queue; one task, the log pump, classifies them
// (LogPipeline), publishes each finished entry to the live subscribers
// (LogAggregator) and hands it to the log writer.
//
// Which channel a daemon line takes:
// - While the daemon serves (from this queue's bring-up in boot until the
//   accept loop ends), every line about its own work goes on this queue
//   (try_log_infra_via, try_log_operational_via, the server's
//   try_log_daemon): that is where `tolvex logs`, live subscribers and the
//   log files find it.
// - Standard error (eprint_line, which the daemon's daemon.log receives) is
//   for what the queue cannot carry: lines of the boot stages that run
//   before it exists (recovery), lines of the teardown from the end of the
//   accept loop on (the queue is drained and closed meanwhile), and the
//   pump's own note that its writer is gone.
// Code reachable both at boot and while serving takes the channel from its
// caller.

#include "core/base/uuid.hpp"
#include "core/logs/aggregator.hpp"
#include "core/logs/types.hpp"
#include "core/logs/writer.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/oneshot.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tolvex::app {

inline constexpr std::size_t kLogIngestCapacity = 4096;

// Asks the log pump to hand every entry queued so far to the writer; the
// pump answers true once it has (its sender dropped unanswered otherwise).
using LogFlushRequest = rt::OneshotSender<bool>;

// The body of the log pump task. Runs until every ingest sender is gone and
// the queue is drained, then flushes the pipeline (what a bindings table
// still held) and ends. Each finished entry is pushed to `fanout` first and
// then sent to the writer, waiting for room. When the writer has ended, the
// pump says so once on standard error and from then on only broadcasts; a
// failed send during the final flush is silent. A request on `flushes` is
// answered once every entry queued before it was sent to the writer, so a
// shutdown can stop the pump without losing the entry it was holding.
// A command on `after_entries` (the registry's log hook: snapshots and the
// removal of a unit's logs) reaches the writer after every entry queued
// before it, so a snapshot holds the unit's last lines and a removed unit's
// last line cannot bring its log directory back.
rt::Awaitable<void> run_log_pump(rt::Receiver<logs::LogEntry> ingest, std::shared_ptr<const logs::LogAggregator> fanout,
                                 std::optional<rt::Sender<logs::WriterCommand>> writer,
                                 std::optional<rt::Receiver<LogFlushRequest>> flushes = std::nullopt,
                                 std::optional<rt::Receiver<logs::WriterCommand>> after_entries = std::nullopt);

// A line that belongs to no unit (stream Stderr, origin Tolvex), offered
// without waiting: dropped when the queue is full or closed.
void try_log_infra_via(const rt::Sender<logs::LogEntry>& log_tx, logs::LogLevel level, std::string message);

// An Info line about one unit (stream Stderr, origin Tolvex), offered
// without waiting: dropped when the queue is full or closed.
void try_log_operational_via(const rt::Sender<logs::LogEntry>& log_tx, const Uuid& unit_id, std::string unit_name,
                             std::string message);

} // namespace tolvex::app
