/*
 * Fetches recorded queue deliveries from many Workers at once and turns each answer into console
 * events. drain_targets starts a few worker tasks that share one DrainWork; each claims the next
 * target, posts the request built by drain_request_body, and passes the answer through
 * parse_drained. Results travel back over a channel, whose closing tells drain_targets that all
 * workers have ended.
 */
#include "core/queues/drain.hpp"

#include "core/base/json.hpp"
#include "core/runtime/channel.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>

namespace tolvex::queues {

using console_history::ConsoleEvent;
using console_history::ConsoleEventKind;
using console_history::ConsoleOutcome;

std::optional<Drained> parse_drained(const json::Value& answer) {
    if (!answer.is_object()) {
        return std::nullopt;
    }
    auto seq = answer.find("seq");
    // "seq" is the only required member, and a fraction such as 3.0 is refused as well.
    if (seq == answer.end() || !(seq->is_number_integer() || seq->is_number_unsigned())) {
        return std::nullopt;
    }
    // An unsigned number can pass the type test and still be too large, such as
    // 9223372036854775808; it is turned down here.
    auto seq_value = json::read_integer<std::int64_t>(*seq);
    if (!seq_value) {
        return std::nullopt;
    }
    Drained out;
    out.seq = *seq_value;
    if (auto boot = answer.find("boot"); boot != answer.end() && boot->is_string()) {
        out.boot = boot->get_ref<const json::Value::string_t&>();
    }
    if (auto dropped = answer.find("dropped"); dropped != answer.end()) {
        if (auto n = json::read_integer<std::uint64_t>(*dropped)) {
            out.dropped = *n;
        }
    }
    if (auto events = answer.find("events"); events != answer.end() && events->is_array()) {
        for (const auto& element : *events) {
            std::string queue;
            ConsoleOutcome outcome = ConsoleOutcome::Unknown;
            // An element that is not an object still becomes an event, with an empty queue and
            // Unknown outcome. {"queue": "jobs", "threw": true} gives a Failed event for "jobs".
            if (element.is_object()) {
                if (auto q = element.find("queue"); q != element.end() && q->is_string()) {
                    queue = q->get_ref<const json::Value::string_t&>();
                }
                if (auto threw = element.find("threw"); threw != element.end() && threw->is_boolean()) {
                    outcome = threw->get<bool>() ? ConsoleOutcome::Failed : ConsoleOutcome::Ok;
                }
            }
            auto event = ConsoleEvent::make(ConsoleEventKind::QueueDelivery, std::move(queue), element);
            event.outcome = outcome;
            out.events.push_back(std::move(event));
        }
    }
    return out;
}

json::Value drain_request_body(const DrainTarget& target) {
    json::Value body = json::Value::object();
    body["since"] = target.since;
    if (target.boot) {
        body["boot"] = *target.boot;
    }
    return body;
}

namespace {

// Shared by all workers through a shared_ptr. After the workers start, only `next` changes, so it
// alone needs to be atomic.
struct DrainWork {
    SidecarPost post;
    std::vector<DrainTarget> targets;
    std::atomic<std::size_t> next{0};
};

using DrainResult = std::optional<std::pair<Uuid, Drained>>;

// Both references point into the DrainWork that the calling worker keeps alive, so they stay valid
// while the request is suspended. A failed request and an unreadable answer both end as an empty
// result.
rt::Awaitable<DrainResult> drain_one(const SidecarPost& post, const DrainTarget& target) {
    auto answer = co_await post(target.port, target.token, std::string(kQueueEventsPath),
                                drain_request_body(target));
    if (!answer) {
        co_return std::nullopt;
    }
    auto drained = parse_drained(*answer);
    if (!drained) {
        co_return std::nullopt;
    }
    co_return std::make_pair(target.project_id, std::move(*drained));
}

// Takes targets one after another until none is left; each finished drain
// goes to `results` at once, so the caller sees completion order.
rt::Awaitable<void> drain_worker(std::shared_ptr<DrainWork> work, rt::UnboundedSender<DrainResult> results) {
    for (;;) {
        // Each index is handed out once. With 10 targets and 8 workers, the first claims are 0 to
        // 7, then 8 and 9; later claims are past the end and stop their worker.
        const std::size_t index = work->next.fetch_add(1);
        if (index >= work->targets.size()) {
            co_return;
        }
        auto result = co_await drain_one(work->post, work->targets[index]);
        if (result) {
            (void)results.send(std::move(result));
        }
    }
}

// Aborts the workers when the drain itself is abandoned.
struct AbortWorkers {
    std::vector<rt::JoinHandle<void>> handles;
    ~AbortWorkers() {
        for (auto& h : handles) {
            h.abort();
        }
    }
};

} // namespace

rt::Awaitable<std::vector<std::pair<Uuid, Drained>>> drain_targets(SidecarPost post,
                                                                   std::vector<DrainTarget> targets) {
    std::vector<std::pair<Uuid, Drained>> out;
    if (targets.empty()) {
        co_return out;
    }
    // Must be counted before `targets` is moved into the shared work. Three targets start three
    // workers, twenty start eight.
    const std::size_t workers = std::min(kMaxConcurrentDrains, targets.size());
    auto work = std::make_shared<DrainWork>();
    work->post = std::move(post);
    work->targets = std::move(targets);
    auto [results_tx, results_rx] = rt::unbounded_channel<DrainResult>();
    auto executor = co_await boost::asio::this_coro::executor;
    // Declared after the channel, so it is destroyed first and the workers are aborted before the
    // receiver goes away.
    AbortWorkers running;
    for (std::size_t i = 0; i < workers; ++i) {
        running.handles.push_back(rt::spawn(executor, drain_worker(work, results_tx)));
    }
    // The channel closes once every worker (each holding a sender) is done.
    { auto released = std::move(results_tx); }
    // Ends only when the channel closes. A sender still held by this coroutine would keep it
    // waiting forever.
    for (;;) {
        auto item = co_await results_rx.recv();
        if (!item) {
            break;
        }
        if (*item) {
            out.push_back(std::move(**item));
        }
    }
    co_return out;
}

} // namespace tolvex::queues
