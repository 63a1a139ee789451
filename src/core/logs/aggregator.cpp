#include "core/logs/aggregator.hpp"

namespace tolvex::logs {

// The receiver that comes with the channel is dropped at once: the
// aggregator keeps none, so unobserved entries are not kept for anybody.
LogAggregator::LogAggregator(std::size_t capacity) : sender_(rt::broadcast<LogEntry>(capacity).first) {}

std::size_t LogAggregator::push(LogEntry entry) const { return sender_.send(std::move(entry)); }

rt::BroadcastReceiver<LogEntry> LogAggregator::subscribe() const { return sender_.subscribe(); }

} // namespace tolvex::logs
