#include "core/app/logging.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/logs/pipeline.hpp"

#include <vector>

namespace tolvex::app {

rt::Awaitable<void> run_log_pump(rt::Receiver<logs::LogEntry> ingest, std::shared_ptr<const logs::LogAggregator> fanout,
                                 std::optional<rt::Sender<logs::WriterCommand>> writer) {
    logs::LogPipeline pipeline;
    std::vector<logs::LogEntry> finished;
    while (auto entry = co_await ingest.recv()) {
        finished.clear();
        pipeline.process(std::move(*entry), finished);
        for (auto& e : finished) {
            fanout->push(e);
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
