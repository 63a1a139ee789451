#include "core/app/logging.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/logs/pipeline.hpp"
#include "core/runtime/select.hpp"

#include <vector>

namespace tolvex::app {

namespace {

// Hands one command to the writer, waiting for room. The first failure says
// once that the writer is gone; from then on nothing is sent.
rt::Awaitable<void> to_writer(std::optional<rt::Sender<logs::WriterCommand>>& writer, logs::WriterCommand command) {
    if (!writer) {
        co_return;
    }
    auto sent = co_await writer->send(std::move(command));
    if (!sent) {
        eprint_line("[Tolvex] Warning: log writer task is gone; entries will be broadcast only and not "
                    "persisted to disk until daemon restart");
        writer.reset();
    }
}

// Classifies one entry and hands what it finishes to the live log and the
// writer. `finished` is scratch space kept across calls.
rt::Awaitable<void> forward(logs::LogPipeline& pipeline, std::vector<logs::LogEntry>& finished,
                            const logs::LogAggregator& fanout, std::optional<rt::Sender<logs::WriterCommand>>& writer,
                            logs::LogEntry entry) {
    finished.clear();
    pipeline.process(std::move(entry), finished);
    for (auto& e : finished) {
        fanout.push(e);
        if (writer) {
            // Named first: g++ 12 destroys a temporary made inside a
            // co_await expression twice.
            logs::WriterCommand command{logs::WriterCommand::Write{std::move(e)}};
            co_await to_writer(writer, std::move(command));
        }
    }
}

// Forwards every entry queued right now.
rt::Awaitable<void> forward_queued(logs::LogPipeline& pipeline, std::vector<logs::LogEntry>& finished,
                                   const logs::LogAggregator& fanout,
                                   std::optional<rt::Sender<logs::WriterCommand>>& writer,
                                   rt::Receiver<logs::LogEntry>& ingest) {
    while (auto queued = ingest.try_recv()) {
        co_await forward(pipeline, finished, fanout, writer, std::move(*queued));
    }
}

} // namespace

rt::Awaitable<void> run_log_pump(rt::Receiver<logs::LogEntry> ingest, std::shared_ptr<const logs::LogAggregator> fanout,
                                 std::optional<rt::Sender<logs::WriterCommand>> writer,
                                 std::optional<rt::Receiver<LogFlushRequest>> flushes,
                                 std::optional<rt::Receiver<logs::WriterCommand>> after_entries) {
    logs::LogPipeline pipeline;
    std::vector<logs::LogEntry> finished;
    // A side queue that was not given, or whose senders are all gone, is
    // replaced by one that never yields (its sender lives here), so that one
    // wait covers every queue.
    const bool has_side_queues = flushes || after_entries;
    auto [idle_flush_tx, idle_flush_rx] = rt::channel<LogFlushRequest>(1);
    auto [idle_command_tx, idle_command_rx] = rt::channel<logs::WriterCommand>(1);
    rt::Receiver<LogFlushRequest> flush_rx = flushes ? std::move(*flushes) : std::move(idle_flush_rx);
    rt::Receiver<logs::WriterCommand> command_rx =
        after_entries ? std::move(*after_entries) : std::move(idle_command_rx);
    for (;;) {
        // A command is looked at before every entry: it must not wait for a
        // quiet moment, and entries queued before it go first.
        if (auto command = command_rx.try_recv()) {
            co_await forward_queued(pipeline, finished, *fanout, writer, ingest);
            co_await to_writer(writer, std::move(*command));
            continue;
        }
        std::optional<logs::LogEntry> entry;
        if (auto queued = ingest.try_recv()) {
            entry = std::move(*queued);
        } else if (has_side_queues) {
            // Flush requests are looked at only while the queue is empty, so
            // a busy pump pays nothing for them.
            auto next = co_await rt::select(ingest.recv(), flush_rx.recv(), command_rx.recv());
            if (next.index() == 1) {
                auto request = std::get<1>(std::move(next));
                if (!request) {
                    flush_rx = std::move(idle_flush_rx);
                    continue;
                }
                // Entries and commands queued before the request may have
                // arrived together with it.
                co_await forward_queued(pipeline, finished, *fanout, writer, ingest);
                while (auto command = command_rx.try_recv()) {
                    co_await to_writer(writer, std::move(*command));
                }
                (void)request->send(true);
                continue;
            }
            if (next.index() == 2) {
                auto command = std::get<2>(std::move(next));
                if (!command) {
                    command_rx = std::move(idle_command_rx);
                    continue;
                }
                co_await forward_queued(pipeline, finished, *fanout, writer, ingest);
                co_await to_writer(writer, std::move(*command));
                continue;
            }
            entry = std::get<0>(std::move(next));
        } else {
            entry = co_await ingest.recv();
        }
        if (!entry) {
            break;
        }
        co_await forward(pipeline, finished, *fanout, writer, std::move(*entry));
    }
    for (auto& e : pipeline.flush()) {
        fanout->push(e);
        if (writer) {
            logs::WriterCommand command{logs::WriterCommand::Write{std::move(e)}};
            (void)co_await writer->send(std::move(command));
        }
    }
    // Commands still queued come after every entry, without a warning.
    while (auto command = command_rx.try_recv()) {
        if (writer) {
            (void)co_await writer->send(std::move(*command));
        }
    }
}

void try_log_infra_via(const rt::Sender<logs::LogEntry>& log_tx, logs::LogLevel level, std::string message) {
    auto entry = logs::LogEntry::infra(level, logs::LogStream::Stderr, logs::LogOrigin::Tolvex, std::move(message));
    entry.repeat_count = 0;
    (void)log_tx.try_send(std::move(entry));
}

void try_log_operational_via(const rt::Sender<logs::LogEntry>& log_tx, const Uuid& unit_id, std::string unit_name,
                             std::string message) {
    auto entry = logs::LogEntry::make(logs::LogLevel::Info, unit_id, std::move(unit_name), logs::LogStream::Stderr,
                                      logs::LogOrigin::Tolvex, std::move(message));
    entry.repeat_count = 0;
    (void)log_tx.try_send(std::move(entry));
}

} // namespace tolvex::app
