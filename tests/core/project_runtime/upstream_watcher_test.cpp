// The upstream watcher re-points the capture middleware and the route when
// a dev server announces where it really listens.

#include "core/projects/runtime/upstream_watcher.hpp"
#include "support/io_threads.hpp"

#include "runtime_host.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::projects {
namespace {

// Answers every announcement with a scripted plan and records what the
// watcher did with it.
class UpstreamRecordingHost final : public test::RuntimeTestHost {
public:
    // The proxy answer has three forms: empty when no proxy runs, a success, or an error text. It
    // is returned for every route update of the case.
    UpstreamRecordingHost(process::LogSender log_tx, UpstreamPlan plan,
                          std::optional<Result<void, std::string>> proxy_answer)
        : RuntimeTestHost(std::move(log_tx)), plan_(std::move(plan)), proxy_answer_(std::move(proxy_answer)) {}

    rt::Awaitable<std::optional<UpstreamPlan>> handle_detected_upstream(Uuid, std::uint16_t port, bool https) override {
        calls.push_back(fmt_call("plan", port, https));
        UpstreamPlan plan = plan_;
        // The port from the announcement replaces the one in the scripted plan. The plans in the
        // table can therefore leave it at 0, and the later "retarget 5174" shows that the
        // announced port was passed through.
        plan.announced_port = port;
        co_return plan;
    }
    rt::Awaitable<void> remove_middleware(Uuid) override {
        calls.emplace_back("remove middleware");
        co_return;
    }
    rt::Awaitable<void> retarget_middleware(Uuid, std::uint16_t port) override {
        calls.push_back("retarget " + std::to_string(port));
        co_return;
    }
    rt::Awaitable<void> release_port(std::uint16_t port) override {
        calls.push_back("release " + std::to_string(port));
        co_return;
    }
    rt::Awaitable<std::optional<Result<void, std::string>>> set_proxy_upstream(std::string route, std::uint16_t port,
                                                                                 bool https) override {
        calls.push_back(fmt_call("route " + route, port, https));
        co_return proxy_answer_;
    }
    void log_daemon(logs::LogLevel level, std::string message) override {
        // The level is folded into the text, so comparing the strings also checks that a message
        // was logged as a warning.
        warnings.push_back((level == logs::LogLevel::Warn ? "warn " : "other ") + message);
    }

    // All calls go into one list, so a comparison checks the order between different methods and
    // not just that each was called.
    std::vector<std::string> calls;
    std::vector<std::string> warnings;

private:
    // Builds one line of the call list: "route shop", 4101 and false give "route shop 4101 http".
    static std::string fmt_call(const std::string& what, std::uint16_t port, bool https) {
        return what + " " + std::to_string(port) + (https ? " https" : " http");
    }
    UpstreamPlan plan_;
    std::optional<Result<void, std::string>> proxy_answer_;
};

TEST(ProjectUpstreamWatcher, FollowsAnnouncementsThroughMiddlewareAndRoute) {
    struct Case {
        const char* what;
        UpstreamPlan plan;
        process::DetectedUpstream announced;
        std::optional<Result<void, std::string>> proxy;
        std::vector<std::string> calls;
        std::vector<std::string> warnings;
    };
    // With capture on and plain http, the route stays on the capture port 4101 and the middleware
    // behind it moves to 5174. With https the middleware is removed, then port 4101 is released,
    // and the route goes straight to 5174. Without capture only the route changes. An absent proxy
    // is silent, while a proxy that answers with an error leaves one warning.
    const Case cases[] = {
        {"capture on, http on a new port",
         UpstreamPlan{"shop", true, 0, false, 4101, 4101, false}, {5174, false}, Result<void, std::string>{},
         {"plan 5174 http", "retarget 5174", "route shop 4101 http"}, {}},
        {"capture on, https",
         UpstreamPlan{"shop", true, 0, true, 4101, 5174, true}, {5174, true}, Result<void, std::string>{},
         {"plan 5174 https", "remove middleware", "release 4101", "route shop 5174 https"}, {}},
        {"no proxy running", UpstreamPlan{"shop", false, 0, false, std::nullopt, 5173, false}, {5173, false}, std::nullopt,
         {"plan 5173 http", "route shop 5173 http"}, {}},
        {"proxy ended", UpstreamPlan{"shop", false, 0, false, std::nullopt, 5173, false}, {5173, false},
         Result<void, std::string>(Err(std::string("proxy actor unavailable: proxy actor task ended"))),
         {"plan 5173 http", "route shop 5173 http"},
         {"warn [upstream-watcher] proxy route update failed: proxy actor unavailable: proxy actor task ended"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [log_tx, log_rx] = rt::channel<logs::LogEntry>(16);
        // Each case gets a fresh host, so calls and warnings of an earlier case cannot leak into
        // the comparison.
        auto host = std::make_shared<UpstreamRecordingHost>(log_tx, c.plan, c.proxy);
        // The watch is created with the announcement already in it, so the watcher has a value to
        // handle although nothing is ever sent.
        auto [tx, rx] = rt::watch(std::optional<process::DetectedUpstream>(c.announced));
        boost::asio::io_context io;
        {
            ::tolvex::test::IoThreads runners(io, 1);
            // The watch's sender goes before the wait: the watcher handles the
            // value already published, then sees the watch closed and ends.
            { auto gone = std::move(tx); }
            // This returns only when the watcher ends by itself. If it did not stop on a closed
            // watch, the test would hang here and not fail.
            runners.run(upstream_watcher::follow(host, Uuid::new_v4(), std::move(rx)));
        }
        // The host is shared with the watcher and is read only after the watcher has finished, so
        // the lists need no lock.
        EXPECT_EQ(host->calls, c.calls);
        EXPECT_EQ(host->warnings, c.warnings);
    }
}

} // namespace
} // namespace tolvex::projects
