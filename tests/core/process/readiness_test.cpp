/*
 * Starts a real child program that obeys action strings such as "listen:PORT" or "out:ready", and
 * checks how the process under test is judged ready: by a log pattern, by HTTP health checks, by
 * both, or not at all before its deadline. What the detection decides is read from the process
 * state, from watch receivers and from the collected log lines. Most process tests run in real
 * time with extra threads driving the shared io_context; those that measure pauses put a fake
 * clock under the process and first stop the threads. The later tests call the building blocks
 * directly: the pause calculation, labels, URL parsing, single attempts and the retrying wait over
 * a list of checks.
 */
#include "core/process/readiness.hpp"

#include "core/process/process.hpp"
#include "support/child_probe.hpp"
#include "support/fake_clock.hpp"
#include "support/io_threads.hpp"
#include "support/test_paths.hpp"
#include "support/free_port.hpp"
#include "support/port_region.hpp"
#include "support/tmp_dir.hpp"

#include "process_test_util.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>

namespace tolvex::process {
namespace {

using namespace std::chrono_literals;
using test::LogSink;
using test::run_until;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using test::free_port;

// An HTTP server on 127.0.0.1 in the test's own io_context that answers
// every request with `status` and counts the requests.
class StatusServer {
public:
    // The acceptor binds and listens in the initializer, so port() is valid at once and a client
    // can connect before the accept loop has run. Port 0 lets the system choose a free one. The
    // loop is given a raw pointer to this object, so the server must stay where it was built.
    StatusServer(boost::asio::io_context& io, int status, std::uint16_t port = 0)
        : acceptor_(io, {boost::asio::ip::address_v4::loopback(), port}), status_(status) {
        task_ = rt::spawn(io.get_executor(), serve(this));
    }
    // The accept loop works through a raw pointer to this object, so it is told to end before the
    // members are destroyed.
    ~StatusServer() { task_.abort(); }

    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    int requests() const { return requests_.load(); }
    // When each request arrived.
    std::vector<std::chrono::steady_clock::time_point> request_times() const {
        // The accept loop may be appending on another thread, so the vector is copied out under
        // the lock.
        std::lock_guard lock(mutex_);
        return times_;
    }

private:
    // Takes one connection at a time: the next accept starts after the previous reply is written.
    // The socket belongs to the loop body, so every turn, also one cut short by continue, closes
    // its connection, as the reply's Connection: close announces.
    static rt::Awaitable<void> serve(StatusServer* self) {
        for (;;) {
            auto socket = co_await self->acceptor_.async_accept(boost::asio::use_awaitable);
            boost::asio::streambuf buf;
            boost::system::error_code ec;
            // Reads up to the blank line that ends the request head. With redirect_error a client
            // that hangs up early sets ec; without it the exception would end the loop and later
            // requests would go unanswered.
            co_await boost::asio::async_read_until(socket, buf, "\r\n\r\n",
                                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            if (ec) {
                continue; // a bare connection (a TCP check), not a request
            }
            {
                // The inner scope frees the mutex before the write suspends the coroutine, which
                // may resume on another thread. The time is stored before the counter goes up, so
                // a reader that sees n requests also finds at least n times.
                std::lock_guard lock(self->mutex_);
                self->times_.push_back(std::chrono::steady_clock::now());
            }
            ++self->requests_;
            std::string reply = "HTTP/1.1 " + std::to_string(self->status_) +
                                " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            // A client that has gone away is ignored here: ec is not looked at, and the loop goes
            // on to the next connection.
            co_await boost::asio::async_write(socket, boost::asio::buffer(reply),
                                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        }
    }

    boost::asio::ip::tcp::acceptor acceptor_;
    int status_;
    std::atomic<int> requests_{0};
    mutable std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> times_;
    rt::JoinHandle<void> task_;
};

class ProcessReadinessWatcher : public ::testing::Test {
protected:
    // Builds the process without starting it, so a test can subscribe before anything happens.
    // `adjust` runs after the defaults are set and can override them, such as the 100 ms health
    // interval.
    ManagedProcess make(std::vector<std::string> actions, std::function<void(ProcessConfig&)> adjust = {}) {
        ProcessConfig config(ResolvedProgram(test::kTestChildPath), {});
        config.args = std::move(actions);
        config.stop_grace = 1s;
        config.health_interval = 100ms;
        if (adjust) {
            adjust(config);
        }
        return ManagedProcess(std::move(config), unit_, "web", logs_.sender(), logs::LogOrigin::Process);
    }

    // ASSERT_TRUE needs a void function and returns from this helper only: after a failed start
    // the test is marked failed, but its body carries on.
    void start(ManagedProcess& p) { ASSERT_TRUE(test::block_on(io_, p.start())); }

    bool until(const std::function<bool()>& f, std::chrono::milliseconds t = 20s) { return run_until(io_, f, t); }
    // On a stepped fake clock: runs the woken tasks, and a health check
    // begun on to its end (it is in flight while its one-second time-out is
    // pending) and the loop's next sleep.
    bool no_check_in_flight(const test::FakeClock& clock) {
        // The first poll lets a woken task begin its check, so that the time-out exists before it
        // is looked for; the second lets the loop register its next sleep, which step() then
        // reads.
        io_.poll();
        // A check is recognised by a deadline exactly one second from the present fake time. This
        // holds only while the clock stands still, and any other one-second sleep begun now would
        // look like a check too.
        const bool ended = until([&] { return !clock.has_deadline(clock.monotonic_now() + 1s); });
        io_.poll();
        return ended;
    }
    // Steps a fake clock to its next pending sleep's end, and on until no
    // check is in flight.
    bool step(test::FakeClock& clock) {
        const auto next = clock.next_deadline();
        // With no sleep pending there is nothing to step to; returning false lets the caller's
        // assertion fail instead of looping forever.
        if (!next) {
            return false;
        }
        // Advances exactly to the nearest deadline: at 100 ms with sleeps ending at 125 and 300 ms
        // it moves 25 ms, so no pause is jumped over.
        clock.advance(*next - clock.monotonic_now());
        return no_check_in_flight(clock);
    }

    // Members are destroyed in reverse order: the threads in `runners_` go first, then the log
    // sink, and the io_context they all use last. Keep `io_` at the top and `runners_` at the
    // bottom.
    boost::asio::io_context io_;
    LogSink logs_;
    units::UnitId unit_{Uuid::new_v4()};
    // The runs' tasks spread over these threads and the test's own; a test
    // that steps a fake clock stops them (its steps are ordered only on one
    // thread).
    std::optional<test::IoThreads> runners_{std::in_place, io_};
};

// ---------------------------------------------------------------- watcher

TEST_F(ProcessReadinessWatcher, WithoutPatternOrUrlTheDeadlineTimesOut) {
    auto p = make({"out:hello", "hang"}, [](ProcessConfig& c) { c.ready_timeout = 300ms; });
    auto readiness = p.subscribe_readiness();
    start(p);
    ASSERT_TRUE(until([&] { return !readiness.borrow().is_waiting(); }));
    auto r = readiness.borrow();
    EXPECT_TRUE(r.is_timed_out());
    // No URL is set, so there is no probe whose error could be carried.
    EXPECT_FALSE(r.last_error);
    EXPECT_GE(r.elapsed, rt::Duration(300ms));
    // The log line is waited for separately, since it need not have arrived when the readiness
    // value changes.
    ASSERT_TRUE(until([&] { return logs_.has("Ready detection timed out"); }));
    EXPECT_EQ(logs_.find("Ready detection timed out")->level, logs::LogLevel::Warn);
    // Nothing else decides readiness in this run.
    test::run_for(io_, 300ms);
    // A time-out is reported to subscribers and the log but leaves the state alone: the child
    // still runs and stays Starting.
    EXPECT_EQ(p.state(), ProcessState::Starting);
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, PatternMakesTheChildRunning) {
    // The pattern is a regular expression with two alternatives. "booting" matches neither; the
    // second line matches through "Ready on".
    auto p = make({"out:booting", "out:Ready on http://localhost:1", "hang"},
                  [](ProcessConfig& c) { c.ready_pattern = "(Ready|Updated and ready) on"; });
    auto readiness = p.subscribe_readiness();
    start(p);
    ASSERT_TRUE(until([&] { return p.state() == ProcessState::Running; }));
    EXPECT_TRUE(readiness.borrow().is_ready());
    // The line is looked up without waiting, so the test relies on it being logged by the time the
    // state reads Running.
    auto line = logs_.find("Dev server ready (via log pattern)");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, logs::LogLevel::Info);
    EXPECT_EQ(line->origin, logs::LogOrigin::Tolvex);
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, InvalidPatternIsIgnored) {
    // The child prints the very text of the broken pattern. If an invalid expression were matched
    // as plain text instead of dropped, the child would become Running and no time-out would come.
    auto p = make({"out:(", "hang"}, [](ProcessConfig& c) {
        c.ready_pattern = "(";
        c.ready_timeout = 200ms;
    });
    auto readiness = p.subscribe_readiness();
    start(p);
    ASSERT_TRUE(until([&] { return readiness.borrow().is_timed_out(); }));
    EXPECT_EQ(p.state(), ProcessState::Starting);
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, ClientErrorStatusIsReadyByHealthCheck) {
    const auto port = free_port();
    // No pattern is set, so the 404 alone has to make the child ready. The status comes before the
    // listen action, so that the first answer is already a 404.
    auto p = make({"http:404", "listen:" + std::to_string(port), "hang"}, [port](ProcessConfig& c) {
        c.health_url = "http://127.0.0.1:" + std::to_string(port) + "/";
    });
    start(p);
    ASSERT_TRUE(until([&] { return p.state() == ProcessState::Running; }));
    EXPECT_TRUE(logs_.has("Dev server ready (via health check)"));
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

// A server that listens a moment after its start is seen soon after, not at
// the next health interval: the checks come early and back off.
TEST_F(ProcessReadinessWatcher, AServerUpSoonAfterItsStartIsSeenLongBeforeTheInterval) {
    const auto port = free_port();
    // The numbers rule out the other ways to pass: the child listens after 1.5 s and the test
    // waits 30 s at most, while the next full interval would come at 120 s and the deadline at 300
    // s.
    auto p = make({"sleep:1500", "listen:" + std::to_string(port), "hang"}, [port](ProcessConfig& c) {
        c.health_url = "http://127.0.0.1:" + std::to_string(port) + "/";
        c.health_interval = 120s;
        c.ready_timeout = 300s;
    });
    start(p);
    ASSERT_TRUE(until([&] { return p.state() == ProcessState::Running; }, 30s));
    EXPECT_TRUE(logs_.has("Dev server ready (via health check)"));
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

// While nothing listens, the checks come every few tens of milliseconds
// through the first seconds (a refused connection costs the server nothing):
// a server that listens four and a half seconds into its start is still
// seen at once, not a second later.
TEST_F(ProcessReadinessWatcher, AServerListeningSecondsIntoItsStartIsSeenAtOnce) {
    runners_.reset();
    // Declared before the process that runs on it, so the clock is destroyed after it.
    test::FakeClock clock;
    const auto port = free_port();
    auto p = make({"hang"}, [&](ProcessConfig& c) {
                 c.health_url = "http://127.0.0.1:" + std::to_string(port) + "/";
                 // Not the attempt's own time-out, which tells a check in flight.
                 c.health_interval = 2s;
                 c.ready_timeout = 300s;
             }).with_clock(clock);
    start(p);
    const rt::MonoTime t0 = clock.monotonic_now();
    // Finishes the check begun at start before time moves, so that each later step begins with the
    // loop asleep.
    ASSERT_TRUE(no_check_in_flight(clock));
    // Each step lands on the end of a sleep, so the loop may stop slightly past 4.5 s. The exact
    // moment is read again below.
    while (clock.monotonic_now() - t0 < 4500ms) {
        ASSERT_TRUE(step(clock));
    }
    ASSERT_EQ(p.state(), ProcessState::Starting);
    // The test itself opens the port, not the child, so the moment of listening is a known point
    // on the fake clock.
    StatusServer server(io_, 200, port);
    const rt::MonoTime listening = clock.monotonic_now();
    // The two-second limit ends the loop if the server is never noticed; the expectations after it
    // then report the failure.
    while (p.state() != ProcessState::Running && clock.monotonic_now() - listening < 2s) {
        ASSERT_TRUE(step(clock));
    }
    EXPECT_EQ(p.state(), ProcessState::Running);
    // One pause between refused checks is the longest the server may go unseen, and the single
    // request shows that the first answered check was enough.
    EXPECT_LE(clock.monotonic_now() - listening, rt::Duration(25ms));
    EXPECT_EQ(server.requests(), 1);
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

// A server that answers 503 while it compiles (not ready without a pattern)
// and logs every request gets a handful of checks in its first seconds, a
// quarter further apart each time, settling at the interval; the loop's real
// pauses are read between requests on a fake clock.
TEST_F(ProcessReadinessWatcher, AServerAnsweringNotReadyIsCheckedLessOftenUpToTheInterval) {
    runners_.reset();
    test::FakeClock clock;
    // Created before the process because the health URL needs the port the system picked.
    StatusServer server(io_, 503);
    const rt::Duration interval = 800ms;
    auto p = make({"hang"}, [&](ProcessConfig& c) {
                 c.health_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
                 c.health_interval = interval;
                 c.ready_timeout = 300s;
             }).with_clock(clock);
    start(p);
    const rt::MonoTime t0 = clock.monotonic_now();
    // Fake time does not move while this waits, so the first request belongs to t0 and the first
    // pause can be measured from there.
    ASSERT_TRUE(until([&] { return server.requests() == 1; }));
    ASSERT_TRUE(no_check_in_flight(clock));
    rt::MonoTime last = t0;
    rt::Duration previous{};
    std::optional<int> in_five_seconds;
    std::optional<rt::Duration> settled;
    while (clock.monotonic_now() - t0 < 12s) {
        const int checks = server.requests();
        ASSERT_TRUE(step(clock));
        if (server.requests() == checks) {
            continue; // another task's sleep ended
        }
        // A step covers one check at most. Two requests in one step would mean a pause was missed
        // and the measurements below are wrong.
        ASSERT_EQ(server.requests(), checks + 1);
        // `checks` was read before the step, so it leaves out the request that has just arrived
        // past five seconds. If the 18th request is the first to come at 5 s or later, 17 is
        // stored.
        if (!in_five_seconds && clock.monotonic_now() - t0 >= 5s) {
            in_five_seconds = checks;
        }
        // `last` moves only when a request arrives, so a pause interrupted by other tasks' sleeps
        // is still measured whole.
        const rt::Duration pause = clock.monotonic_now() - last;
        ASSERT_GE(pause, previous) << "check " << checks;
        ASSERT_LE(pause, interval) << "check " << checks;
        // Records when the first full-length pause began, not when it ended: requests at 6.0 s and
        // 6.8 s would give 6.0 s.
        if (!settled && pause == interval) {
            settled = last - t0;
        }
        previous = pause;
        last = clock.monotonic_now();
    }
    ASSERT_TRUE(in_five_seconds);
    EXPECT_LE(*in_five_seconds, 30);
    ASSERT_TRUE(settled);
    EXPECT_LE(*settled, rt::Duration(12s));
    EXPECT_EQ(p.state(), ProcessState::Starting);
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, ServerErrorWaitsForThePatternThenConfirms) {
    const auto port = free_port();
    // The status is set before the child listens: no probe may see the
    // default 200 in between.
    auto p = make({"http:503", "listen:" + std::to_string(port), "sleep:600", "out:compiled", "hang"},
                  [port](ProcessConfig& c) {
                      c.health_url = "http://127.0.0.1:" + std::to_string(port) + "/";
                      c.ready_pattern = "compiled";
                  });
    auto ready_line = p.subscribe_ready_line();
    start(p);
    ASSERT_TRUE(until([&] { return p.state() == ProcessState::Running; }));
    EXPECT_TRUE(ready_line.borrow().has_value());
    EXPECT_TRUE(logs_.has("Dev server ready (via log pattern, confirmed over HTTP)"));
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, SilentServerAfterThePatternIsTreatedAsReady) {
    runners_.reset();
    test::FakeClock clock;
    const auto port = free_port();
    auto p = make({"http:silent", "listen:" + std::to_string(port), "out:compiled", "hang"}, [port](ProcessConfig& c) {
                 c.health_url = "http://127.0.0.1:" + std::to_string(port) + "/";
                 c.ready_pattern = "compiled";
                 c.ready_timeout = 2500ms;
             }).with_clock(clock);
    auto ready_line = p.subscribe_ready_line();
    start(p);
    // The child listens before it prints the pattern; only then does the
    // deadline come near, so every probe from here on meets the silent
    // server and ends at its own time-out.
    ASSERT_TRUE(until([&] { return ready_line.borrow().has_value(); }));
    // Moves to the ready deadline in one go. The pattern has already matched, so the deadline ends
    // in "ready, unconfirmed" and not in a time-out.
    clock.advance(io_, 2500ms);
    ASSERT_TRUE(until([&] { return p.state() == ProcessState::Running; }));
    EXPECT_TRUE(logs_.has("Dev server reported ready but never answered its health check (http request timed out) — "
                          "treating it as ready"));
    EXPECT_TRUE(logs_.has("Dev server ready (via log pattern, unconfirmed)"));
    // This receiver is created after the decision and still reads it, because a watch keeps its
    // latest value.
    EXPECT_TRUE(p.subscribe_readiness().borrow().is_ready());
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, TimedOutCarriesTheLastProbeError) {
    const auto port = free_port();
    // Long enough for a refused probe to come back on a loaded machine.
    auto p = make({"hang"}, [port](ProcessConfig& c) {
        c.health_url = "http://127.0.0.1:" + std::to_string(port) + "/";
        c.ready_timeout = 2s;
    });
    auto readiness = p.subscribe_readiness();
    start(p);
    ASSERT_TRUE(until([&] { return readiness.borrow().is_timed_out(); }));
    ASSERT_TRUE(readiness.borrow().last_error);
    EXPECT_THAT(*readiness.borrow().last_error, StartsWith("http request failed: "));
    EXPECT_THAT(*readiness.borrow().last_error, HasSubstr("Connection refused"));
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, ExitWhileStartingAbandonsDetection) {
    auto p = make({"out:almost", "exit:2"}, [](ProcessConfig& c) { c.ready_pattern = "never matches"; });
    auto readiness = p.subscribe_readiness();
    start(p);
    ASSERT_TRUE(until([&] { return logs_.has("Ready detection abandoned — process is Errored"); }));
    EXPECT_EQ(logs_.find("Ready detection abandoned — process is Errored")->level, logs::LogLevel::Debug);
    // An exit is neither ready nor timed out. A subscriber that watches readiness alone sees it
    // stay waiting and has to follow the process state as well.
    EXPECT_TRUE(readiness.borrow().is_waiting());
}

TEST_F(ProcessReadinessWatcher, PumpsEndingWithoutAMatchIsNoReadiness) {
    // The child closes both streams but keeps running: the ready signal goes
    // away unfired, which must not mark the child Running.
    auto p = make({"close:1", "close:2", "hang"}, [](ProcessConfig& c) {
        c.ready_pattern = "ready";
        c.ready_timeout = 500ms;
    });
    auto readiness = p.subscribe_readiness();
    start(p);
    // Waits for any decision and then checks which one it was, so a wrong "ready" fails at once.
    ASSERT_TRUE(until([&] { return !readiness.borrow().is_waiting(); }));
    EXPECT_TRUE(readiness.borrow().is_timed_out());
    EXPECT_EQ(p.state(), ProcessState::Starting);
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

// ---------------------------------------------------------------- port verifier

TEST_F(ProcessReadinessWatcher, PortVerifierWarnsWhenNothingListens) {
    // Nothing may take the port during the verifier's wait, not even another
    // program's connection: a port below the ephemeral range, held from
    // other tests.
    const test::PortRegion region;
    const auto port = region.free_block(1);
    // The pattern only brings the child to ready, after which the port is verified. The child
    // never opens the port, so the warning must appear and no upstream may be published.
    auto p = make({"out:ready", "hang"}, [port](ProcessConfig& c) {
        c.ready_pattern = "ready";
        c.port = port;
    });
    start(p);
    const std::string warning = "Warning: dev server ready but could not verify port (allocated " +
                                std::to_string(port) + " appears unused)";
    ASSERT_TRUE(until([&] { return logs_.has(warning); }));
    EXPECT_FALSE(p.subscribe_upstream().borrow());
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, PortVerifierFindsTheListeningChild) {
    const auto port = free_port();
    // The child listens before it prints "ready", so the port already accepts connections when
    // verification starts.
    auto p = make({"listen:" + std::to_string(port), "out:ready", "hang"}, [port](ProcessConfig& c) {
        c.ready_pattern = "ready";
        c.port = port;
    });
    auto upstream = p.subscribe_upstream();
    start(p);
    ASSERT_TRUE(until([&] { return upstream.borrow().has_value(); }));
    EXPECT_EQ(upstream.borrow(), (DetectedUpstream{port, false}));
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

TEST_F(ProcessReadinessWatcher, PortVerifierReportsABoundPortThatRefuses) {
    const auto port = free_port();
    // The child binds the port without listening. Connections are refused just as on an unused
    // port, yet the port is taken, and the warning has to tell the two apart.
    auto p = make({"bind:" + std::to_string(port), "out:ready", "hang"}, [port](ProcessConfig& c) {
        c.ready_pattern = "ready";
        c.port = port;
    });
    start(p);
    const std::string warning =
        "Warning: port " + std::to_string(port) + " is occupied but not accepting connections";
    ASSERT_TRUE(until([&] { return logs_.has(warning); }));
    ASSERT_TRUE(test::block_on(io_, p.stop()));
}

// ---------------------------------------------------------------- checks

// The dev server's health checks, walked as the loop walks them: each pause
// taken in full, each check costing `check` on top, the server answering
// "not ready" from `answers` on. While it refuses, a server up within the
// first seconds is seen within tens of milliseconds of its first answer;
// once it answers, it gets a handful of checks in the next five seconds;
// later the pace settles at the interval and stays there.
TEST(ProcessReadiness, HealthChecksComeOftenWhileRefusedThenBackOffToTheInterval) {
    struct Case {
        rt::Duration interval;
        rt::Duration check;
        rt::Duration answers;
    };
    // Lies beyond the 90 s walk, so `answered` stays false throughout such a case.
    constexpr rt::Duration never = 1h;
    // The first row never answers; the second answers from the start, or from 2 s in one case,
    // where the pace changes midway and the pause still may not shrink. The 15 ms intervals are
    // shorter than the 25 ms limit, so there the interval is the tighter bound.
    const Case cases[] = {
        {1s, 0ms, never}, {1s, 8ms, never}, {5s, 0ms, never}, {250ms, 3ms, never}, {15ms, 0ms, never},
        {1s, 0ms, 0ms},   {1s, 2ms, 0ms},   {5s, 0ms, 0ms},   {1s, 0ms, 2s},       {15ms, 0ms, 0ms},
    };
    const auto ms = [](rt::Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "interval " << ms(c.interval) << " ms, check " << ms(c.check)
                                        << " ms, answers from " << ms(c.answers) << " ms");
        rt::Duration elapsed{};
        rt::Duration previous{};
        int answered_checks = 0;
        std::optional<rt::Duration> settled;
        while (elapsed < 90s) {
            const bool answered = elapsed >= c.answers;
            // Counts the checks in the five seconds after the first answer: with `answers` at 2 s,
            // those from 2 s up to but not including 7 s.
            if (answered && elapsed < c.answers + 5s) {
                ++answered_checks;
            }
            const rt::Duration pause = health_check_pause(elapsed, previous, c.interval, answered);
            if (!answered && elapsed < 3s) {
                ASSERT_LE(pause, rt::Duration(25ms)) << "at " << ms(elapsed) << " ms";
            }
            // A zero pause would also keep this walk from ending when a check costs nothing, since
            // `elapsed` would stand still.
            ASSERT_GT(pause, rt::Duration::zero());
            ASSERT_LE(pause, c.interval);
            ASSERT_GE(pause, previous) << "at " << ms(elapsed) << " ms";
            if (!settled && pause == c.interval) {
                settled = elapsed;
            }
            // The check's cost is added to the pause, as the next pause starts when the check has
            // ended.
            elapsed += pause + c.check;
            previous = pause;
        }
        // The limit makes sense only for long intervals: at 15 ms, five seconds hold about 333
        // checks even at the settled pace.
        if (c.answers != never && c.interval >= 1s) {
            EXPECT_LE(answered_checks, 30);
        }
        ASSERT_TRUE(settled);
        EXPECT_LE(*settled, rt::Duration(30s));
        // Pauses never shrink and never exceed the interval, so a last pause equal to it shows
        // that the pace held from `settled` on.
        EXPECT_EQ(previous, c.interval);
    }
}

TEST(ProcessReadiness, CheckLabels) {
    EXPECT_EQ(Check{Check::StdoutPattern{}}.label(), "stdout-pattern");
    EXPECT_EQ(Check{Check::Tcp{5432}}.label(), "tcp(127.0.0.1:5432)");
    // The extra parentheses are needed because the preprocessor does not treat braces as grouping:
    // the comma inside them would otherwise split the macro's arguments.
    EXPECT_EQ((Check{Check::HttpGet{"http://127.0.0.1:9000/health", HttpExpectation::exactly(200)}}.label()),
              "http-get(http://127.0.0.1:9000/health == 200)");
    EXPECT_EQ((Check{Check::HttpGet{"http://x/", HttpExpectation::below_500()}}.label()), "http-get(http://x/ < 500)");
    EXPECT_EQ((Check{Check::HttpGet{"http://x/", HttpExpectation::any()}}.label()), "http-get(http://x/ any)");
    // The label names the program alone and leaves out its arguments.
    EXPECT_EQ((Check{Check::Command{"/usr/bin/pg_isready", {"-h", "x"}, {}, 0}}.label()),
              "command(/usr/bin/pg_isready)");
}

TEST(ProcessReadiness, ExpectationsAndUrls) {
    EXPECT_TRUE(HttpExpectation::below_500().passes(404));
    EXPECT_TRUE(HttpExpectation::below_500().passes(302));
    EXPECT_FALSE(HttpExpectation::below_500().passes(503));
    EXPECT_TRUE(HttpExpectation::any().passes(503));
    EXPECT_FALSE(HttpExpectation::exactly(200).passes(204));

    // The brackets of an IPv6 address are removed from `host` but kept in `host_header`. The query
    // stays in the target and the fragment is dropped.
    auto u = parse_probe_url("https://[::1]:5173/a?b=c#frag");
    ASSERT_TRUE(u);
    EXPECT_TRUE(u->https);
    EXPECT_EQ(u->host, "::1");
    EXPECT_EQ(u->port, 5173);
    EXPECT_EQ(u->target, "/a?b=c");
    EXPECT_EQ(u->host_header, "[::1]:5173");
    auto d = parse_probe_url("http://localhost");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->port, 80);
    EXPECT_EQ(d->target, "/");
    // Refused in turn: a URL without a scheme, an empty host, and a port above 65535.
    EXPECT_FALSE(parse_probe_url("localhost:80"));
    EXPECT_FALSE(parse_probe_url("http://:80/"));
    EXPECT_FALSE(parse_probe_url("http://x:99999/"));
}

class ProcessReadinessChecks : public ::testing::Test {
protected:
    // Makes a single attempt without retries. A null `rx` stands for a process that has no ready
    // pattern.
    Result<void, std::string> attempt_once(const Check& check, ReadyLineReceiver* rx = nullptr) {
        return test::block_on(io_, attempt(check, rx, *client_, clock_));
    }

    boost::asio::io_context io_;
    // Must stay above `client_`, whose initializer uses it: members are initialized in order of
    // declaration.
    const rt::Clock& clock_ = rt::real_clock();
    std::shared_ptr<HttpProbeClient> client_ = localhost_health_probe(2s, clock_);
};

TEST_F(ProcessReadinessChecks, HttpAttempts) {
    StatusServer ok(io_, 200);
    StatusServer teapot(io_, 418);
    EXPECT_TRUE(attempt_once(Check{Check::HttpGet{"http://127.0.0.1:" + std::to_string(ok.port()) + "/health",
                                                  HttpExpectation::exactly(200)}}));
    auto wrong = attempt_once(Check{Check::HttpGet{"http://127.0.0.1:" + std::to_string(teapot.port()),
                                                   HttpExpectation::exactly(200)}});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "unexpected status 418");
    // A URL that cannot be parsed comes back as an error with the same prefix as a failed request,
    // not as an exception.
    auto invalid = attempt_once(Check{Check::HttpGet{"not a url", HttpExpectation::any()}});
    ASSERT_FALSE(invalid);
    EXPECT_THAT(invalid.error(), StartsWith("http request failed: "));
}

TEST_F(ProcessReadinessChecks, TcpAttempts) {
    StatusServer server(io_, 200);
    EXPECT_TRUE(attempt_once(Check{Check::Tcp{server.port()}}));
    auto closed = attempt_once(Check{Check::Tcp{free_port()}});
    ASSERT_FALSE(closed);
    // 111 is Linux's number for a refused connection, so the exact text ties this test to that
    // platform.
    EXPECT_EQ(closed.error(), "tcp connect failed: Connection refused (os error 111)");
}

TEST_F(ProcessReadinessChecks, PatternAttempts) {
    // A pattern attempt fails in three distinct ways, checked in turn: no receiver at all, a
    // receiver without a value yet, and one whose sender is gone.
    EXPECT_EQ(attempt_once(Check{Check::StdoutPattern{}}).error(), "no process-level ready pattern was configured");
    auto [tx, rx] = rt::watch<std::optional<std::string>>(std::nullopt);
    EXPECT_EQ(attempt_once(Check{Check::StdoutPattern{}}, &rx).error(), "stdout pattern did not match in time");
    tx.send(std::string("ready"));
    EXPECT_TRUE(attempt_once(Check{Check::StdoutPattern{}}, &rx));
    auto [tx2, rx2] = rt::watch<std::optional<std::string>>(std::nullopt);
    {
        // Moving the sender into this inner scope destroys it at the brace, which closes the
        // channel before a value was sent.
        auto gone = std::move(tx2);
    }
    EXPECT_EQ(attempt_once(Check{Check::StdoutPattern{}}, &rx2).error(), "stdout pattern channel closed");
}

TEST_F(ProcessReadinessChecks, CommandAttempts) {
    auto run = [&](std::vector<std::string> actions, int expected) {
        return attempt_once(Check{Check::Command{test::kTestChildPath, std::move(actions), {{"A", "1"}}, expected}});
    };
    EXPECT_TRUE(run({"exit:0"}, 0));
    EXPECT_TRUE(run({"exit:3"}, 3));
    EXPECT_EQ(run({"exit:1"}, 0).error(), "exit status 1 (expected 0)");
    // A command ended by a signal has no exit code of its own and is reported as -1, so it cannot
    // pass for an expected 0.
    EXPECT_EQ(run({"raise:KILL"}, 0).error(), "exit status -1 (expected 0)");
    // Exactly the check's environment.
    EXPECT_TRUE(attempt_once(Check{Check::Command{"/bin/sh", {"-c", "test \"$A\" = 1 && test -z \"$HOME\""},
                                                  {{"A", "1"}}, 0}}));
    auto missing = attempt_once(Check{Check::Command{"/no/such", {}, {}, 0}});
    EXPECT_EQ(missing.error(), "spawn failed: No such file or directory (os error 2)");
}

TEST_F(ProcessReadinessChecks, HungCommandIsKilledAtItsTimeout) {
    test::TmpDir dir;
    const auto pid_file = dir / "pid";
    auto r = attempt_once(Check{Check::Command{test::kTestChildPath, {"write-pid:" + pid_file.string(), "hang"}, {}, 0}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "command timed out");
    // Stays 0 if the file is missing or unreadable, which the assertion below catches before the
    // pid is used.
    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(test::wait_until_dead(pid));

    // An attempt given up before its time-out takes its command with it.
    const auto abandoned_file = dir / "abandoned";
    // A named object lives on while the spawned attempt runs; a temporary would end with the
    // statement that spawned it.
    const Check hung{Check::Command{test::kTestChildPath, {"write-pid:" + abandoned_file.string(), "hang"}, {}, 0}};
    auto task = rt::spawn(io_.get_executor(), attempt(hung, nullptr, *client_, clock_));
    // The pid file shows that the command has started. Aborting earlier could end the attempt with
    // no child to kill.
    ASSERT_TRUE(run_until(io_, [&] { return std::filesystem::exists(abandoned_file); }));
    task.abort();
    ASSERT_TRUE(run_until(io_, [&] { return task.is_finished(); }));
    pid_t abandoned = 0;
    std::ifstream(abandoned_file) >> abandoned;
    ASSERT_GT(abandoned, 0);
    EXPECT_TRUE(test::wait_until_dead(abandoned));
}

TEST_F(ProcessReadinessChecks, WaitAllBacksOffUntilTheDeadline) {
    StatusServer server(io_, 503);
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    auto r = test::block_on(io_, wait_all({Check{Check::HttpGet{url, HttpExpectation::exactly(200)}}}, 3s,
                                          std::nullopt, client_, clock_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().label, "http-get(" + url + " == 200)");
    EXPECT_EQ(r.error().last_error, "unexpected status 503");
    EXPECT_GE(r.error().elapsed, rt::Duration(3s));
    // Attempts at 0, 0.01, 0.035, 0.085, 0.185, 0.385, 0.785, 1.585 and
    // 3.0 s: the pauses between them grow 10, 25, 50, 100, 200, 400, 800
    // ms. Slow attempts only push later ones past the deadline; the first
    // seven fit with room to spare.
    const auto times = server.request_times();
    ASSERT_GE(times.size(), 7u);
    EXPECT_LE(times.size(), 9u);
    const std::chrono::milliseconds pauses[] = {10ms, 25ms, 50ms, 100ms, 200ms, 400ms, 800ms};
    // Only lower bounds are checked, since load can stretch a gap but not shorten a pause. Nine
    // attempts have eight gaps and `pauses` has seven entries, so `i < 7` keeps the index inside
    // the array and leaves out the last gap, which the deadline cuts.
    for (std::size_t i = 0; i + 1 < times.size() && i < 7; ++i) {
        EXPECT_GE(times[i + 1] - times[i], pauses[i]) << "pause " << i;
    }
}

TEST_F(ProcessReadinessChecks, WaitAllRunsChecksInOrderAndEachAtLeastOnce) {
    StatusServer ok(io_, 200);
    const std::string url = "http://127.0.0.1:" + std::to_string(ok.port()) + "/";
    EXPECT_TRUE(test::block_on(io_, wait_all({Check{Check::Tcp{ok.port()}}, Check{Check::HttpGet{url, HttpExpectation::any()}}},
                                             1s, std::nullopt, client_, clock_)));
    // The TCP check connects without sending a request, so the one request counted is the HTTP
    // check's.
    EXPECT_EQ(ok.requests(), 1);

    // The first check still failing at the deadline is reported; the ones
    // after it are not attempted.
    StatusServer counted(io_, 200);
    const std::string counted_url = "http://127.0.0.1:" + std::to_string(counted.port()) + "/";
    // `tx` stays alive but sends nothing, so the pattern is pending until the deadline; a
    // destroyed sender would give the "channel closed" error instead.
    auto [tx, rx] = rt::watch<std::optional<std::string>>(std::nullopt);
    auto r = test::block_on(io_, wait_all({Check{Check::StdoutPattern{}},
                                           Check{Check::HttpGet{counted_url, HttpExpectation::exactly(500)}}},
                                          100ms, rx, client_, clock_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().label, "stdout-pattern");
    EXPECT_EQ(r.error().last_error, "stdout pattern did not match in time");
    EXPECT_EQ(counted.requests(), 0);
}

} // namespace
} // namespace tolvex::process
