#include "core/daemon/server/shared.hpp"

#include "core/runtime/channel.hpp"

namespace tolvex::daemon {

void try_log_daemon(const DaemonLogSender& log, logs::LogLevel level, std::string message) {
    auto entry = logs::LogEntry::infra(level, logs::LogStream::Stderr, logs::LogOrigin::Tolvex,
                                       std::move(message));
    // A full or closed queue drops the line: the daemon never waits on its
    // own logging.
    (void)log.try_send(std::move(entry));
}

} // namespace tolvex::daemon
