/*
 * Runs the queue drain task against a booted application object whose sidecars are scripts in
 * memory, and checks what it asks them, what reaches the console history and what it logs. The
 * fixture runs an io_context on two threads while the test thread blocks on futures. Tests put
 * running consumers into the app under its mutex, start the drain at 20ms and poll the recorded
 * asks until enough ticks have passed. They stop the drain before judging the full list of asks.
 * The history is read while the application object lives, its log file only after shutdown_app.
 */
#include "core/daemon/server/queue_drain.hpp"

#include "core/app/boot.hpp"
#include "core/app/parts.hpp"
#include "core/app/running_projects.hpp"
#include "core/base/json.hpp"
#include "core/console_history/store.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "support/isolated_boot.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// One request a fake sidecar received.
struct SidecarAsk {
    std::uint16_t port = 0;
    std::string token;
    std::string path;
    json::Value body;
};

// Sidecars scripted by port: each answers from its list in turn (the last
// answer repeats); none is a failed request.
class ScriptedSidecars {
public:
    // Replaces the port's list but not its turn: the turn is the number of asks already recorded,
    // so a list given in the middle of a run is entered at that index, not at its start.
    void script(std::uint16_t port, std::vector<std::optional<json::Value>> answers) {
        std::lock_guard lock(mutex_);
        answers_[port] = std::move(answers);
    }
    // A copy taken under the lock, since the drain appends from the io threads while the test
    // polls.
    std::vector<SidecarAsk> asks() const {
        std::lock_guard lock(mutex_);
        return asks_;
    }
    std::vector<json::Value> bodies_for(std::uint16_t port) const {
        std::vector<json::Value> out;
        // Goes through asks() without locking here: mutex_ is not recursive, so holding it around
        // that call would deadlock.
        for (const auto& ask : asks()) {
            if (ask.port == port) {
                out.push_back(ask.body);
            }
        }
        return out;
    }
    // Answers each request to `port` from its body instead.
    void respond(std::uint16_t port, std::function<json::Value(const json::Value& body)> answer) {
        std::lock_guard lock(mutex_);
        responders_[port] = std::move(answer);
    }
    // The returned function holds a pointer to this object, which must therefore outlive the drain
    // that calls it.
    queues::SidecarPost post() {
        return [this](std::uint16_t port, std::string token, std::string path,
                      json::Value body) -> rt::Awaitable<std::optional<json::Value>> {
            // Held to the end of the coroutine. That works because nothing is awaited in between,
            // so the lock is released on the thread that took it.
            std::lock_guard lock(mutex_);
            // Counts earlier asks to this port only, so the first ask gets index 0 whatever the
            // other ports received.
            const std::size_t n = static_cast<std::size_t>(
                std::count_if(asks_.begin(), asks_.end(), [&](const SidecarAsk& a) { return a.port == port; }));
            std::optional<json::Value> answer;
            if (auto responder = responders_.find(port); responder != responders_.end()) {
                // A responder wins over a list for the same port. It runs with mutex_ held, so it
                // must not call back into this object.
                answer = responder->second(body);
            } else if (auto& list = answers_[port]; !list.empty()) {
                // With two answers, asks 0, 1, 2 and 3 get answers 0, 1, 1 and 1. An empty or
                // absent list never gets here and leaves nullopt, the failed request.
                answer = list[std::min(n, list.size() - 1)];
            }
            // Recorded last: the responder needs the body before it is moved away, and the count
            // above must not include this ask.
            asks_.push_back(SidecarAsk{port, std::move(token), std::move(path), std::move(body)});
            co_return answer;
        };
    }

private:
    mutable std::mutex mutex_;
    std::map<std::uint16_t, std::vector<std::optional<json::Value>>> answers_;
    std::map<std::uint16_t, std::function<json::Value(const json::Value&)>> responders_;
    std::vector<SidecarAsk> asks_;
};

// An application object on two threads, with the drain task running over
// scripted sidecars at a short interval.
class QueueDrainTask : public ::testing::Test {
protected:
    void SetUp() override {
        // The threads must run before boot, because wait() blocks this thread until one of them
        // finishes the task. work_ keeps run() from returning while nothing is queued.
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        app::BootOptions o = test::isolated_boot_options(tmp_ / "d", io_.get_executor(), &pool_, &clock_);
        auto booted = wait(app::boot(std::move(o)));
        ASSERT_TRUE(booted) << booted.error().display();
        app_ = std::make_shared<app::Tolvex>(std::move(*booted));
    }

    // The order matters. The drain uses the app, so it ends first; shutting the app down still
    // needs running io threads, so they are stopped and joined after it. The pool is joined last.
    void TearDown() override {
        stop_drain();
        shutdown_app();
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        pool_.join();
    }

    // Runs a task on the io threads and blocks for its result. The promise lives on this stack
    // frame, which is fine only because get() does not return before the coroutine has set it.
    // Call it from the test thread, not from inside a task.
    template <class T>
    T wait(rt::Awaitable<T> task) {
        std::promise<T> done;
        auto body = [](rt::Awaitable<T> t, std::promise<T>* out) -> rt::Awaitable<void> {
            out->set_value(co_await std::move(t));
        };
        rt::spawn(io_.get_executor(), body(std::move(task), &done));
        return done.get_future().get();
    }
    void wait(rt::Awaitable<void> task) {
        std::promise<void> done;
        auto body = [](rt::Awaitable<void> t, std::promise<void>* out) -> rt::Awaitable<void> {
            co_await std::move(t);
            out->set_value();
        };
        rt::spawn(io_.get_executor(), body(std::move(task), &done));
        done.get_future().get();
    }

    // Runs `change` on an io thread while holding the mutex the drain was given as well, so
    // neither sees the other's half-done work. `change` must not call with_app or wait() itself.
    // Passing its address is sound because wait() blocks until the coroutine is done.
    void with_app(const std::function<void(app::Tolvex&)>& change) {
        auto body = [](std::shared_ptr<rt::Mutex> mutex, app::Tolvex* app,
                       const std::function<void(app::Tolvex&)>* change) -> rt::Awaitable<void> {
            auto guard = co_await mutex->lock();
            (*change)(*app);
        };
        wait(body(mutex_, app_.get(), &change));
    }

    // A registered Worker consuming "jobs", running with a sidecar on `port`.
    Uuid running_consumer(const std::string& name, std::uint16_t port) {
        const Uuid id = Uuid::new_v4();
        const fs::path dir = tmp_ / name;
        test::write_text(dir / "wrangler.toml", "name = \"" + name +
                                                    "\"\ncompatibility_date = \"2025-01-01\"\n"
                                                    "[[queues.consumers]]\nqueue = \"jobs\"\n");
        // Registration and the running record go in under one lock, so the drain cannot meet a
        // running project that is not registered.
        with_app([&](app::Tolvex& tolvex) {
            projects::Project project;
            project.id = id;
            project.path = dir;
            project.framework_id = "cloudflare-worker";
            project.name = name;
            project.subdomain = name;
            tolvex.projects_mut().projects.push_back(std::move(project));
            process::ProcessConfig config(process::ResolvedProgram("/bin/true"), {});
            // The port and token here are what the scripted sidecar sees: "busy" on 41001 is asked
            // with "token-busy".
            app::RunningProject record{
                .subdomain = name,
                .process = process::ManagedProcess(std::move(config), units::UnitId(id), name, tolvex.log_sender(),
                                                   logs::LogOrigin::Process),
                .framework_id = "cloudflare-worker",
                .sidecar_token = "token-" + name,
                .project_id = id,
                .dev_port = port,
            };
            tolvex.parts().running.emplace(id, std::move(record));
            app::publish_running_projects(tolvex);
        });
        return id;
    }
    // Removes only the running record; the project stays registered and its wrangler.toml stays on
    // disk, so it can come back under the same id.
    void stop_running(const Uuid& id) {
        with_app([&](app::Tolvex& tolvex) {
            tolvex.parts().running.erase(id);
            app::publish_running_projects(tolvex);
        });
    }

    // Call at most once per test: drained_ can be fulfilled, and its future taken, only once.
    void start_drain() {
        auto [tx, rx] = rt::broadcast<ShutdownMessage>(1);
        shutdown_ = std::move(tx);
        QueueDrainOptions options;
        // The interval is part of the warning text the tests compare ("the 20ms drain"), so
        // changing it means changing those strings too.
        options.interval = 20ms;
        options.post = sidecars_.post();
        // Takes everything as parameters, which the coroutine frame keeps. The lambda object is
        // gone when start_drain returns, long before the drain ends, so captures would dangle.
        auto body = [](rt::Awaitable<void> drain, std::promise<void>* out) -> rt::Awaitable<void> {
            co_await std::move(drain);
            out->set_value();
        };
        rt::spawn(io_.get_executor(),
                  body(run_queue_drain(SharedApp{app_, mutex_}, std::move(rx), std::move(options)), &drained_));
        draining_ = true;
    }
    void stop_drain() {
        if (!draining_) {
            return;
        }
        // Cleared first so that the call from TearDown does nothing when a test has already
        // stopped the drain; taking the future a second time would throw.
        draining_ = false;
        shutdown_.send(ShutdownMessage{});
        EXPECT_EQ(drained_.get_future().wait_for(30s), std::future_status::ready);
    }

    // Ends the application object (draining its log writer).
    void shutdown_app() {
        // app_ is null when boot failed in SetUp or the test has already called this; TearDown
        // runs in both cases. history_of dereferences app_, so it must come before this call.
        if (app_) {
            wait(app::shutdown(*app_));
            app_.reset();
        }
    }
    // The daemon's own log lines, as written (after shutdown_app).
    std::vector<std::string> daemon_lines() const {
        std::vector<std::string> out;
        std::ifstream in(tmp_ / "d" / "logs" / Uuid::nil().to_string() / "current.jsonl");
        for (std::string line; std::getline(in, line);) {
            // Lines that do not parse as log entries are skipped, so a count over the result
            // covers whole entries only.
            if (auto entry = logs::LogEntry::from_json_line(line)) {
                out.push_back(entry->message);
            }
        }
        return out;
    }

    // A failed query gives an empty list and also fails the test, so an expected empty history
    // cannot pass by accident.
    std::vector<console_history::ConsoleEvent> history_of(const Uuid& id) {
        auto events = wait(app_->console_history().query(id, console_history::ConsoleQuery{}));
        EXPECT_TRUE(events);
        return events ? *events : std::vector<console_history::ConsoleEvent>{};
    }

    // Members are destroyed in reverse order: app_ goes before pool_ and clock_, whose addresses
    // the boot options received, and the directory goes last.
    test::TmpDir tmp_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    rt::BlockingPool pool_{2};
    rt::RealClock clock_;
    std::vector<std::thread> threads_;
    std::shared_ptr<app::Tolvex> app_;
    std::shared_ptr<rt::Mutex> mutex_ = std::make_shared<rt::Mutex>();
    ScriptedSidecars sidecars_;
    ShutdownSender shutdown_;
    std::promise<void> drained_;
    bool draining_ = false;
};

json::Value drain_answer(const std::string& text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : json::Value();
}

TEST_F(QueueDrainTask, StoresRedactedDeliveriesAndMovesEachCursor) {
    // Joined at run time into a 40-character token: a prefix of 4 and 36 times Q.
    const std::string secret = std::string("gh") + "p_" + std::string(36, 'Q');
    const Uuid busy = running_consumer("busy", 41001);
    const Uuid broken = running_consumer("broken", 41002);
    const std::string first = R"({"seq":2,"boot":"b1","dropped":3,"events":[{"queue":"jobs","threw":false,"body":")" +
                              secret + R"("}]})";
    sidecars_.script(41001, {drain_answer(first), drain_answer(R"({"seq":2,"boot":"b1","dropped":0,"events":[]})")});
    // Fails every time: keeps asking from the start.
    sidecars_.script(41002, {std::nullopt});
    start_drain();

    // Three asks are needed: the second shows the cursor moved by the first answer, the third that
    // an answer without events leaves it in place.
    ASSERT_TRUE(test::eventually([&] { return sidecars_.bodies_for(41001).size() >= 3; }));
    ASSERT_TRUE(test::eventually([&] { return sidecars_.bodies_for(41002).size() >= 3; }));
    stop_drain();

    const auto busy_asks = sidecars_.bodies_for(41001);
    // The first ask carries no boot. After the answer with seq 2 and boot "b1", both values come
    // back as since 2 and boot "b1".
    EXPECT_EQ(busy_asks[0], drain_answer(R"({"since":0})"));
    EXPECT_EQ(busy_asks[1], drain_answer(R"({"since":2,"boot":"b1"})"));
    EXPECT_EQ(busy_asks[2], drain_answer(R"({"since":2,"boot":"b1"})"));
    for (const auto& body : sidecars_.bodies_for(41002)) {
        EXPECT_EQ(body, drain_answer(R"({"since":0})"));
    }
    for (const auto& ask : sidecars_.asks()) {
        EXPECT_EQ(ask.path, "queue-events");
        EXPECT_EQ(ask.token, ask.port == 41001 ? "token-busy" : "token-broken");
    }

    const auto stored = history_of(busy);
    // One event, although the sidecar was asked at least three times: the answers after the first
    // carry none.
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].subject, "jobs");
    const std::string dumped = json::to_compact(stored[0].payload);
    EXPECT_EQ(dumped.find(secret), std::string::npos) << dumped;
    EXPECT_NE(dumped.find("***REDACTED***"), std::string::npos) << dumped;
    EXPECT_TRUE(history_of(broken).empty());

    // One gap warning: the second answer evicted nothing.
    shutdown_app();
    const auto lines = daemon_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[queues] 3 deliveries were evicted before Tolvex recorded them (the consumer is firing "
                         "faster than the 20ms drain)"),
              1);
}

// Deliveries the history cannot store stay behind the cursor: later ticks
// ask for them again until they are stored, and their gap is reported once.
TEST_F(QueueDrainTask, DeliveriesTheHistoryRefusedAreAskedForAgain) {
    const Uuid id = running_consumer("refused", 41005);
    // Answers by the cursor asked for, not by turn: every ask from 0 offers the same delivery and
    // the same 2 dropped, however often it is repeated.
    sidecars_.respond(41005, [](const json::Value& body) {
        return drain_answer(body.value("since", 0) == 0
                                ? R"({"seq":1,"boot":"b","dropped":2,"events":[{"queue":"jobs","threw":false}]})"
                                : R"({"seq":1,"boot":"b","dropped":0,"events":[]})");
    });
    // A directory where the project's history database belongs: it cannot open.
    const fs::path blocker = tmp_ / "d" / "logs" / id.to_string() / "console.db";
    fs::create_directories(blocker);
    start_drain();
    ASSERT_TRUE(test::eventually([&] { return sidecars_.bodies_for(41005).size() >= 3; }));
    // Removes the directory only while it is empty. From then on the database can be opened, and a
    // later tick can store the delivery.
    fs::remove(blocker);
    const json::Value moved = drain_answer(R"({"since":1,"boot":"b"})");
    ASSERT_TRUE(test::eventually([&] {
        const auto asks = sidecars_.bodies_for(41005);
        return std::count(asks.begin(), asks.end(), moved) >= 2;
    }));
    stop_drain();

    const auto asks = sidecars_.bodies_for(41005);
    const auto first_moved = std::find(asks.begin(), asks.end(), moved);
    // The three asks awaited above were sent while the blocker was still there, so the first moved
    // cursor is at index 3 or later.
    EXPECT_GE(first_moved - asks.begin(), 3);
    EXPECT_TRUE(std::all_of(asks.begin(), first_moved,
                            [](const json::Value& body) { return body == drain_answer(R"({"since":0})"); }));
    // Once moved, the cursor does not fall back to 0.
    EXPECT_TRUE(std::all_of(first_moved, asks.end(), [&](const json::Value& body) { return body == moved; }));
    const auto stored = history_of(id);
    // Offered on every ask from 0, yet stored once.
    ASSERT_EQ(stored.size(), 1U);
    EXPECT_EQ(stored[0].subject, "jobs");

    shutdown_app();
    const auto lines = daemon_lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "[queues] 2 deliveries were evicted before Tolvex recorded them (the consumer is firing "
                         "faster than the 20ms drain)"),
              1);
}

TEST_F(QueueDrainTask, AProjectThatStopsConsumingStartsOverWhenItReturns) {
    const Uuid id = running_consumer("back", 41003);
    // Its asks serve as a tick counter while the other project is away.
    running_consumer("witness", 41004);
    sidecars_.script(41003, {drain_answer(R"({"seq":5,"boot":"x"})")});
    sidecars_.script(41004, {drain_answer(R"({"seq":0})")});
    start_drain();
    ASSERT_TRUE(test::eventually([&] { return sidecars_.bodies_for(41003).size() >= 2; }));
    EXPECT_EQ(sidecars_.bodies_for(41003)[1], drain_answer(R"({"since":5,"boot":"x"})"));
    stop_running(id);
    // Two more asks of the witness: at least one whole tick without the project.
    const auto witnessed = sidecars_.bodies_for(41004).size();
    // The first of the two may belong to a tick already under way at the stop; the second comes
    // from a later one, which began with the project gone. The count taken next therefore no
    // longer grows until the project returns.
    ASSERT_TRUE(test::eventually([&] { return sidecars_.bodies_for(41004).size() >= witnessed + 2; }));
    const auto before = sidecars_.bodies_for(41003).size();

    with_app([&](app::Tolvex& tolvex) {
        process::ProcessConfig config(process::ResolvedProgram("/bin/true"), {});
        app::RunningProject record{
            .subdomain = "back",
            .process = process::ManagedProcess(std::move(config), units::UnitId(id), "back", tolvex.log_sender(),
                                               logs::LogOrigin::Process),
            .framework_id = "cloudflare-worker",
            .sidecar_token = "token-back",
            .project_id = id,
            .dev_port = 41003,
        };
        tolvex.parts().running.emplace(id, std::move(record));
        app::publish_running_projects(tolvex);
    });
    ASSERT_TRUE(test::eventually([&] { return sidecars_.bodies_for(41003).size() >= before + 2; }));
    stop_drain();
    const auto asks = sidecars_.bodies_for(41003);
    // With 2 asks before the stop, index 2 is the first after the return: from 0 and without a
    // boot, so the old cursor of 5 was forgotten. The same answer then moves it to 5 again.
    EXPECT_EQ(asks[before], drain_answer(R"({"since":0})"));
    EXPECT_EQ(asks[before + 1], drain_answer(R"({"since":5,"boot":"x"})"));
}

} // namespace
} // namespace tolvex::daemon
