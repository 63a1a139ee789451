#include "core/app/logging.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/logs/pipeline.hpp"
#include "core/runtime/select.hpp"

#include <vector>

namespace tolvex::app {

namespace {

// Classifies one entry and hands what it finishes to the live log and the
// writer. `finished` is scratch space kept across calls.
rt::Awaitable<void> forward(logs::LogPipeline& pipeline, std::vector<logs::LogEntry>& finished,
                            const logs::LogAggregator& fanout, std::optional<rt::Sender<logs::WriterCommand>>& writer,
                            logs::LogEntry entry) {
    finished.clear();
    pipeline.process(std::move(entry), finished);
    for (auto& e : finished) {
        fanout.push(e);
        if (!writer) {
            continue;
        }
        logs::WriterCommand command{logs::WriterCommand::Write{std::move(e)}};
        auto sent = co_await writer->send(std::move(command));
        if (!sent) {
            eprint_line("[Tolvex] Warning: log writer task is gone; entries will be broadcast only and not "
                        "persisted to disk until daemon restart");
            writer.reset();
        }
    }
}

} // namespace

rt::Awaitable<void> run_log_pump(rt::Receiver<logs::LogEntry> ingest, std::shared_ptr<const logs::LogAggregator> fanout,
                                 std::optional<rt::Sender<logs::WriterCommand>> writer,
                                 std::optional<rt::Receiver<LogFlushRequest>> flushes) {
    logs::LogPipeline pipeline;
    std::vector<logs::LogEntry> finished;
    for (;;) {
        std::optional<logs::LogEntry> entry;
        if (auto queued = ingest.try_recv()) {
            entry = std::move(*queued);
        } else if (flushes) {
            // Flush requests are looked at only while the queue is empty, so
            // a busy pump pays nothing for them.
            auto next = co_await rt::select(ingest.recv(), flushes->recv());
            if (next.index() == 1) {
                auto request = std::get<1>(std::move(next));
                if (!request) {
                    flushes.reset();
                    continue;
                }
                // Entries queued before the request may have arrived
                // together with it.
                while (auto late = ingest.try_recv()) {
                    co_await forward(pipeline, finished, *fanout, writer, std::move(*late));
                }
                (void)request->send(true);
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
