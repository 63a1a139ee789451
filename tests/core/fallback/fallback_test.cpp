/*
 * Tests what a visitor gets when a project's dev server is not answering: the page, the status and
 * wake endpoints, and the event stream. Most server tests pass a request straight to the handler
 * and check the answer, with a fake backend holding projects and unit states in memory; one
 * repeats the exchange over a real socket. The page script runs under Node on pages rendered here.
 * The progress tests feed unit events into the pump by hand and read the resulting chunks, with a
 * fake clock for its time limit.
 */
#include "core/fallback/server.hpp"

#include "core/base/json.hpp"
#include "core/fallback/fallback.hpp"
#include "core/fallback/page.hpp"
#include "core/fallback/progress.hpp"
#include "core/fallback/resolve.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/units/failure_kind.hpp"
#include "support/fake_clock.hpp"
#include "support/free_port.hpp"
#include "support/test_deps.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"
#include "support/io_threads.hpp"
#include "support/shell.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <re2/re2.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvex::fallback {
namespace {

using server::Answer;
using server::Request;
using units::Lifecycle;

constexpr Uuid kApp = Uuid::from_literal("11111111-1111-4111-8111-111111111111");
constexpr Uuid kOther = Uuid::from_literal("22222222-2222-4222-8222-222222222222");
// 32 lowercase hex digits, the same shape that mint_token() is checked for below.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// Leaving lazy out keeps the project without a setting of its own, so the default passed to
// resolve_request() decides.
projects::Project project(Uuid id, std::string name, std::string subdomain, std::optional<bool> lazy = std::nullopt) {
    projects::Project p;
    p.id = id;
    p.name = std::move(name);
    p.subdomain = std::move(subdomain);
    p.settings.lazy_start = lazy;
    return p;
}

// A failure with captured output, whose text reaches the status answer and the failed page. Kinds
// without output are built in place where a test needs one.
units::UnitFailure crashed(std::string output) {
    units::FailureKind::Crashed kind;
    kind.exit_code = 1;
    kind.output_tail = std::move(output);
    return units::UnitFailure(units::FailureKind(std::move(kind)));
}

// Stands in for the daemon. It resolves hosts with the real resolve_request(), and a start request
// is only noted in drives. Tests change its fields between requests from their own thread while
// handlers run on another; this works without a lock because ask() waits for the answer.
class FakeBackend final : public server::Backend {
public:
    std::vector<projects::Project> projects;
    std::map<Uuid, Lifecycle> lifecycles;
    std::vector<Uuid> drives;
    std::set<Uuid> wakes;

    rt::Awaitable<std::optional<Resolved>> resolve(std::string host, std::optional<Uuid> id) override {
        co_return resolve_request("test", false, projects, host, id);
    }
    // A project without an entry gives nullopt, which the status tests see reported as pending.
    rt::Awaitable<std::optional<Lifecycle>> unit_lifecycle(Uuid id) override {
        auto it = lifecycles.find(id);
        co_return it == lifecycles.end() ? std::nullopt : std::optional<Lifecycle>(it->second);
    }
    void spawn_drive(Uuid id) override { drives.push_back(id); }
    bool waking(Uuid id) override { return wakes.contains(id); }
    // Queues one chunk and lets the sender go out of scope on return, so the reader gets that
    // chunk and then the end of the stream.
    rt::Awaitable<rt::Receiver<std::string>> stream(Uuid) override {
        auto [tx, rx] = rt::channel<std::string>(4);
        (void)tx.try_send("data: {}\n\n");
        co_return std::move(rx);
    }
};

class FallbackServer : public ::testing::Test {
protected:
    FallbackServer() {
        // The first project has no lazy setting and needs HTML escaping in its name; the second is
        // lazy, so a page load alone can start it.
        backend_->projects = {project(kApp, "My <App>", "myapp"), project(kOther, "Other", "other", true)};
    }

    // Calls the handler directly, without a socket, and blocks until it has answered. With
    // with_token false the test supplies the token header itself, or leaves it out.
    Answer ask(std::string method, std::string target, std::multimap<std::string, std::string> headers,
               bool with_token = true) {
        Request r{std::move(method), std::move(target), std::move(headers)};
        if (with_token) {
            r.headers.emplace("x-tolvex-fallback-token", kToken);
        }
        return runners_.run(server::handle(std::move(r), backend_, kToken));
    }

    std::shared_ptr<FakeBackend> backend_ = std::make_shared<FakeBackend>();
    // Declared before runners_, whose thread uses it: members are destroyed in reverse order, so
    // the runner goes first.
    boost::asio::io_context io_;
    test::IoThreads runners_{io_, 1};
};

TEST_F(FallbackServer, RefusesRequestsWithoutTheExactToken) {
    for (const std::string path : {"/", "/_tolvex/status", "/_tolvex/wake"}) {
        // No token at all, one of the right length with the last digit changed, and the right one
        // with a trailing space. The comparison has to be exact, with neither trimming nor prefix
        // matching.
        for (const std::string& token : {std::string(), kToken.substr(0, 31) + "0", kToken + " "}) {
            std::multimap<std::string, std::string> headers{{"host", "myapp.test"}, {"accept", "text/html"}};
            if (!token.empty()) {
                headers.emplace("x-tolvex-fallback-token", token);
            }
            const auto a = ask("GET", path, headers, false);
            EXPECT_EQ(a.status, 403u) << path << " " << token;
            EXPECT_EQ(a.header("x-tolvex-fallback"), "1");
            // The refusal has an empty body even though the request accepts HTML, and it comes
            // before any routing: the three paths answer alike.
            EXPECT_EQ(a.body, "");
        }
    }
}

TEST_F(FallbackServer, ResolvesHostsAndProjectIds) {
    const auto& projects = backend_->projects;
    struct Case {
        std::string host;
        std::optional<Uuid> id;
        std::optional<Uuid> want;
    };
    // Case, a trailing dot and the port are ignored, so MyApp.TEST.:443 is read as myapp.test. A
    // deeper name such as a.myapp.test, an empty label and another top-level domain match nothing.
    const std::vector<Case> cases = {
        {"MyApp.TEST.:443", std::nullopt, kApp},
        {"myapp.test", std::nullopt, kApp},
        {"a.myapp.test", std::nullopt, std::nullopt},
        {".test", std::nullopt, std::nullopt},
        {"myapp.dev", std::nullopt, std::nullopt},
        {"myapp.test", kOther, kOther},                                                  // a known id wins
        {"myapp.test", Uuid::from_literal("33333333-3333-4333-8333-333333333333"), kApp}, // unknown: the host
    };
    for (const auto& c : cases) {
        auto got = resolve_request("test", false, projects, c.host, c.id);
        EXPECT_EQ(got ? std::optional<Uuid>(got->id) : std::nullopt, c.want) << c.host;
    }
    // The second argument is now true, and this project has no setting of its own, so the result
    // is lazy. The host comes back in lower case.
    auto app = resolve_request("test", true, projects, "MYAPP.test", std::nullopt);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->host, "myapp.test");
    EXPECT_TRUE(app->lazy_start); // the application default
}

TEST_F(FallbackServer, StatusReportsTheUnitsState) {
    // The plain host matches no project, so the answers below can come only from the original-host
    // header.
    const std::multimap<std::string, std::string> app{{"x-tolvex-original-host", "myapp.test"}, {"host", "x"}};
    // An unknown host gives a 404, and its JSON has no output key, unlike the answers for a known
    // project.
    auto unknown = ask("GET", "/_tolvex/status", {{"host", "nothing.test"}});
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, R"({"state":"unknown","failure":null})");
    EXPECT_EQ(unknown.header("content-type"), "application/json");

    EXPECT_EQ(ask("GET", "/_tolvex/status", app).body, R"({"state":"pending","failure":null,"output":null})");
    backend_->lifecycles[kApp] = Lifecycle::active(units::Phase::Ready, UtcTime::now(), 0);
    // The query string does not affect routing. A running unit is still answered with 503, so
    // clients have to read the state from the body and not from the status code.
    auto ready = ask("GET", "/_tolvex/status?x=1", app);
    EXPECT_EQ(ready.status, 503u);
    EXPECT_EQ(ready.body, R"({"state":"running","failure":null,"output":null})");

    // Four lines of output, of which the answer keeps the last three: "one" is dropped, and so is
    // the final newline.
    const auto failure = crashed("one\ntwo \"quoted\"\nthree\nfour\n");
    backend_->lifecycles[kApp] = Lifecycle::Failed{failure};
    EXPECT_EQ(ask("GET", "/_tolvex/status", app).body,
              R"({"state":"failed","failure":")" + json_string_escape(failure.display()) +
                  R"(","output":"two \"quoted\"\nthree\nfour"})");
    // This kind of failure carries no output, so the field is null and not an empty string.
    // Abandoned is reported as failed here.
    const auto no_output = units::UnitFailure(units::FailureKind(units::FailureKind::Other{"gone"}));
    backend_->lifecycles[kApp] = Lifecycle::Abandoned{no_output, 3};
    EXPECT_EQ(ask("GET", "/_tolvex/status", app).body,
              R"({"state":"failed","failure":")" + json_string_escape(no_output.display()) + R"(","output":null})");
    // A pending unit with a remediation is waiting for the user, and is reported as needs-setup
    // instead of pending.
    backend_->lifecycles[kApp] = Lifecycle::pending(units::UnitPending{}.with_remediations({units::Remediation{}}));
    EXPECT_EQ(ask("GET", "/_tolvex/status", app).body, R"({"state":"needs-setup","failure":null,"output":null})");
}

// While a wake is under way the project reads as pending, whatever its
// unit showed before (stopped, or failed last time), and its page follows
// the start without starting it again; once the unit is active its own
// state shows.
TEST_F(FallbackServer, AWakeUnderWayReadsAsPendingUntilTheUnitIsActive) {
    const std::multimap<std::string, std::string> status{{"host", "other.test"}};
    const std::multimap<std::string, std::string> html{{"host", "other.test"}, {"accept", "text/html"}};
    // The wake stays set for the whole loop. The three rows without an active unit therefore read
    // as pending, and the failed row also hides its failure and output.
    backend_->wakes.insert(kOther);
    const std::vector<std::pair<std::optional<Lifecycle>, std::string>> cases{
        {std::nullopt, "pending"},
        {Lifecycle::idle(), "pending"},
        {Lifecycle::Failed{crashed("old\n")}, "pending"},
        {Lifecycle::active(units::Phase::Starting, UtcTime::now(), 0), "starting"},
        {Lifecycle::active(units::Phase::Ready, UtcTime::now(), 0), "running"},
    };
    for (const auto& [lifecycle, state] : cases) {
        SCOPED_TRACE(state);
        // Clears the previous row, so that nullopt really means no entry.
        backend_->lifecycles.erase(kOther);
        if (lifecycle) {
            backend_->lifecycles.insert_or_assign(kOther, *lifecycle);
        }
        EXPECT_EQ(ask("GET", "/_tolvex/status", status).body,
                  R"({"state":")" + state + R"(","failure":null,"output":null})");
        // The page is in starting mode for each row, the running one included, while the status
        // text differs.
        EXPECT_NE(ask("GET", "/", html).body.find("data-mode=\"starting\""), std::string::npos);
    }
    // This project is lazy, so a page load in the idle row would start it if the wake were not
    // taken into account.
    EXPECT_TRUE(backend_->drives.empty()) << "the lazy project was started again";

    // The wake over, what it left shows.
    backend_->wakes.clear();
    backend_->lifecycles.insert_or_assign(kOther, Lifecycle::Failed{crashed("new\n")});
    EXPECT_NE(ask("GET", "/_tolvex/status", status).body.find(R"("state":"failed")"), std::string::npos);
}

TEST_F(FallbackServer, PagesWakesAndOtherMethods) {
    const std::multimap<std::string, std::string> html{{"host", "myapp.test"}, {"accept", "text/html,*/*"}};
    auto no_html = ask("GET", "/", {{"host", "myapp.test"}, {"accept", "*/*"}});
    EXPECT_EQ(no_html.status, 503u);
    EXPECT_EQ(no_html.body, "");
    auto page = ask("GET", "/deep/link", html);
    EXPECT_EQ(page.status, 503u);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find("data-mode=\"down\""), std::string::npos);
    // The project name is escaped in the title. The three bytes are a UTF-8 dash.
    EXPECT_NE(page.body.find("<title>My &lt;App&gt; \xE2\x80\x94 dev server</title>"), std::string::npos);
    // This project is not lazy, so viewing its page must not start it.
    EXPECT_TRUE(backend_->drives.empty());

    // A lazy-start project that is idle starts on the first page load.
    backend_->lifecycles[kOther] = Lifecycle(Lifecycle::Idle{});
    auto lazy = ask("GET", "/", {{"host", "other.test"}, {"accept", "text/html"}});
    EXPECT_NE(lazy.body.find("data-mode=\"starting\""), std::string::npos);
    EXPECT_EQ(backend_->drives, std::vector<Uuid>{kOther});

    backend_->lifecycles[kApp] = Lifecycle::Failed{crashed("<b>boom</b>\n")};
    auto failed = ask("GET", "/", html);
    EXPECT_NE(failed.body.find("data-mode=\"failed\""), std::string::npos);
    // The output is carried in an attribute, so quotes, angle brackets and the slash have to be
    // escaped; the final newline is dropped.
    EXPECT_NE(failed.body.find("data-failure-output=\"&lt;b&gt;boom&lt;&#47;b&gt;\""), std::string::npos);

    auto missing = ask("GET", "/", {{"host", "a&#47;b"}, {"accept", "text/html"}});
    EXPECT_EQ(missing.status, 404u);

    // The Accept header decides the form of the answer. A script gets 202 and stays where it is,
    // while a browser form gets 303, so that it loads / with GET and a reload does not repeat the
    // wake.
    auto scripted = ask("POST", "/_tolvex/wake", {{"host", "myapp.test"}});
    EXPECT_EQ(scripted.status, 202u);
    auto form = ask("POST", "/_tolvex/wake", html);
    EXPECT_EQ(form.status, 303u);
    EXPECT_EQ(form.header("location"), "/");
    EXPECT_EQ(form.header("x-tolvex-fallback"), "1");
    // One from the lazy page load and one from each of the two wakes; the wakes count although the
    // unit is in a failed state.
    EXPECT_EQ(backend_->drives.size(), 3u);
    EXPECT_EQ(ask("POST", "/_tolvex/wake", {{"host", "none.test"}}).status, 404u);

    // Other methods on an ordinary path get the 503 too, with the header that marks the answer as
    // coming from the fallback.
    for (const std::string method : {"HEAD", "PUT", "DELETE"}) {
        auto a = ask(method, "/", html);
        EXPECT_EQ(a.status, 503u) << method;
        EXPECT_EQ(a.header("x-tolvex-fallback"), "1");
    }
    auto stream = ask("GET", "/_tolvex/stream", {{"host", "myapp.test"}});
    EXPECT_EQ(stream.status, 200u);
    EXPECT_EQ(stream.header("content-type"), "text/event-stream");
    EXPECT_EQ(stream.header("cache-control"), "no-cache");
    // An open stream is handed over in its own member, not in the body; the server writes its
    // chunks as they arrive.
    EXPECT_TRUE(stream.stream.has_value());
}

// The same answers over a real connection: a refused request, then a
// status and a stream on one keep-alive connection.
TEST_F(FallbackServer, ServesOverHttp) {
    namespace http = boost::beast::http;
    const auto [fd, port] = test::listen_on_loopback(8);
    ASSERT_GE(fd, 0);
    auto [stop_tx, stop_rx] = rt::channel<int>(1);
    // Completes when something is received, and serve() takes that as its signal to stop. The
    // receiver is a parameter, so it lives in the coroutine's own frame after the lambda call
    // returns.
    auto until_stopped = [](rt::Receiver<int> rx) -> rt::Awaitable<void> { (void)co_await rx.recv(); };
    auto served = rt::spawn(io_.get_executor(), server::serve(fd, backend_, kToken, until_stopped(std::move(stop_rx))));

    // The client blocks on its own context from this thread, while the server runs on io_ in the
    // runner's thread, so neither holds up the other.
    boost::asio::io_context client_io;
    boost::asio::ip::tcp::socket socket(client_io);
    socket.connect({boost::asio::ip::address_v4::loopback(), port});
    // Shared by the exchanges because a read may take in bytes beyond the current response; a new
    // buffer for each call could lose them.
    boost::beast::flat_buffer buffer;
    const auto exchange = [&](const std::string& target, bool with_token) {
        // 11 stands for HTTP/1.1, where the connection stays open unless one side says otherwise.
        http::request<http::empty_body> request(http::verb::get, target, 11);
        request.set(http::field::host, "myapp.test");
        if (with_token) {
            request.set("x-tolvex-fallback-token", kToken);
        }
        http::write(socket, request);
        http::response<http::string_body> response;
        http::read(socket, buffer, response);
        return response;
    };
    // The refusal must leave the connection usable: the next two requests go over the same socket.
    const auto refused = exchange("/_tolvex/status", false);
    EXPECT_EQ(refused.result_int(), 403u);
    EXPECT_EQ(refused["x-tolvex-fallback"], "1");
    const auto status = exchange("/_tolvex/status", true);
    EXPECT_EQ(status.result_int(), 503u);
    EXPECT_EQ(status.body(), R"({"state":"pending","failure":null,"output":null})");
    const auto stream = exchange("/_tolvex/stream", true);
    EXPECT_EQ(stream.result_int(), 200u);
    EXPECT_EQ(stream["content-type"], "text/event-stream");
    EXPECT_EQ(stream.body(), "data: {}\n\n"); // the stream's chunks, then its end
    (void)stop_tx.try_send(1);
    (void)runners_.run(served.join());
}

// The page's script, run by `node --test` in a vm context with a fake
// clock, over pages rendered here.
TEST(FallbackPage, ScriptFollowsTheProjectLikeAUserWouldSee) {
    test::TmpDir tmp;
    const Resolved app{"My <App>", "myapp.test", kApp, false};
    // The unnamed stream is closed at the end of the statement, so the page is fully written
    // before Node reads it.
    std::ofstream(tmp / "down.html") << page::render_app(app, page::Mode::Down, "", "");
    std::ofstream(tmp / "failed.html") << page::render_app(app, page::Mode::Failed, "It crashed", "<b>boom</b>");
    const auto tests = std::filesystem::path(test::kFixturesDir) / "fallback/page.test.mjs";
    // The script finds the pages through the environment variable. Single quotes keep spaces in
    // the paths intact, and stderr is merged in so that a failure message shows Node's whole
    // report.
    const std::string command = "TOLVEX_FALLBACK_PAGES='" + tmp.path().string() + "' '" +
                                test::fixture_node().string() + "' --test '" + tests.string() + "' 2>&1";
    const auto [status, output] = test::run_shell(command);
    EXPECT_EQ(status, 0) << output;
    // Tied to the number of tests in page.test.mjs: adding or removing one there means changing
    // this figure. It also catches a run that exits with 0 without having run them.
    EXPECT_NE(output.find("# pass 5"), std::string::npos) << output;
}

TEST(FallbackText, EscapesTokensAndPages) {
    // The slash and the single quote are escaped as well, so the text fits both element content
    // and quoted attributes.
    EXPECT_EQ(page::html_escape("<script>'\"/&"), "&lt;script&gt;&#39;&quot;&#47;&amp;");
    EXPECT_NE(page::render_not_found("a/b").find("<code>a&#47;b</code> isn't a project Tolvex manages."),
              std::string::npos);
    // The pages' events and answers escape what every JSON text escapes: a
    // character a terminal or a script's line reader acts on never goes raw.
    const struct {
        std::string_view text;
        std::string_view escaped;
    } escapes[] = {
        {"\"a\"\n\t\r\\ \x01 é", R"(\"a\"\n\t\r\\ \u0001 é)"},
        {"del\x7f", R"(del\u007f)"},
        {"c1\xc2\x9b[2J", R"(c1\u009b[2J)"},
        {"bidi\xe2\x80\xae", R"(bidi\u202e)"},
        {"line\xe2\x80\xa8para\xe2\x80\xa9", R"(line\u2028para\u2029)"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"plain text, 日本語", "plain text, 日本語"},
    };
    for (const auto& row : escapes) {
        EXPECT_EQ(json_string_escape(row.text), row.escaped) << row.text;
        // Matching the table is not enough: put between quotes, the result must also parse as a
        // JSON string.
        EXPECT_TRUE(json::parse("\"" + json_string_escape(row.text) + "\"").has_value()) << row.text;
    }
    const auto a = mint_token();
    const auto b = mint_token();
    EXPECT_NE(a, b);
    EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{32}"));
    EXPECT_TRUE(RE2::FullMatch(b, "[0-9a-f]{32}"));

    // The name appears in several places on the page, so the test looks for the raw tag anywhere
    // in the document as well as for the escaped attribute.
    Resolved evil{"<script>alert('x')</script>", "evil.test", kApp, false};
    const auto doc = page::render_app(evil, page::Mode::Down, "", "");
    EXPECT_EQ(doc.find("<script>alert"), std::string::npos);
    EXPECT_NE(doc.find("data-name=\"&lt;script&gt;alert(&#39;x&#39;)&lt;&#47;script&gt;\""), std::string::npos);
    // No desktop application here to link into.
    EXPECT_EQ(doc.find("tolvex://open"), std::string::npos);
}

TEST(FallbackProgress, FollowsTheUnitUntilItIsReady) {
    boost::asio::io_context io;
    test::FakeClock clock;
    auto [events_tx, events_rx] = rt::broadcast<units::UnitEvent>(16);
    auto [progress_tx, progress_rx] = rt::broadcast<units::UnitProgressEvent>(16);
    // Nothing is received until the pump has finished, so the queue has to hold all the chunks
    // expected below.
    auto [out_tx, out_rx] = rt::channel<std::string>(progress::kQueueChunks);
    const units::UnitId id(kApp);
    auto task = rt::spawn(io.get_executor(),
                          progress::pump(std::move(events_rx), std::move(progress_rx), id, std::move(out_tx), &clock));
    // Lets the pump run to its first wait. No other thread runs this context, so it moves on only
    // inside poll().
    io.poll();
    // Polls after each event. Lifecycle and progress events travel on separate channels, and
    // handling them one at a time is what fixes the order of the chunks.
    const auto change = [&](units::UnitId unit, Lifecycle next) {
        units::UnitEvent e;
        e.value = units::UnitEvent::LifecycleChanged{unit, Lifecycle{}, std::move(next)};
        events_tx.send(std::move(e));
        io.poll();
    };
    const auto progress_of = [&](std::string stage, std::optional<float> fraction) {
        progress_tx.send(units::UnitProgressEvent{id, std::move(stage), fraction});
        io.poll();
    };
    // If events were not filtered by unit, this Ready would end the stream before the real unit
    // had started.
    change(units::UnitId(kOther), Lifecycle::active(units::Phase::Ready, UtcTime::now(), 0)); // another unit
    change(id, Lifecycle::active(units::Phase::Starting, UtcTime::now(), 0));
    // The fraction becomes a whole percentage: 0.125 is 12.5 and rounds to 13, 1.7 is held at 100,
    // and -1 at 0. A missing fraction is sent as null, not as 0.
    progress_of("download", 0.125f);
    progress_of("ex\"tract\n", 1.7f);
    progress_of("init", -1.0f);
    progress_of("catalog_fetch", std::nullopt);
    // Idle is reported as stopped but does not end the stream, since the unit may still start;
    // only the Ready that follows does.
    change(id, Lifecycle(Lifecycle::Idle{}));
    change(id, Lifecycle::active(units::Phase::Ready, UtcTime::now(), 0));
    EXPECT_TRUE(task.is_finished());
    std::vector<std::string> got;
    // Drains the queue without waiting. The pump has finished, so an empty queue means there is
    // nothing more to come.
    for (;;) {
        auto chunk = out_rx.try_recv();
        if (!chunk) {
            break;
        }
        got.push_back(std::move(*chunk));
    }
    const std::vector<std::string> want = {
        "data: {\"t\":\"phase\",\"s\":\"starting\"}\n\n",
        "data: {\"t\":\"progress\",\"stage\":\"download\",\"pct\":13}\n\n",
        "data: {\"t\":\"progress\",\"stage\":\"ex\\\"tract\\n\",\"pct\":100}\n\n",
        "data: {\"t\":\"progress\",\"stage\":\"init\",\"pct\":0}\n\n",
        "data: {\"t\":\"progress\",\"stage\":\"catalog_fetch\",\"pct\":null}\n\n",
        "data: {\"t\":\"phase\",\"s\":\"stopped\"}\n\n",
        "data: {\"t\":\"phase\",\"s\":\"running\"}\n\n",
        "data: {\"t\":\"done\",\"state\":\"running\"}\n\n",
    };
    EXPECT_EQ(got, want);
}

// Both ways of giving up end the stream with a phase chunk and a done chunk. The two words stay
// distinct here, while the status endpoint reports both as failed.
TEST(FallbackProgress, EndsWithTheFailureOfAUnitThatFails) {
    for (const bool abandoned : {false, true}) {
        boost::asio::io_context io;
        test::FakeClock clock;
        auto [events_tx, events_rx] = rt::broadcast<units::UnitEvent>(16);
        auto [progress_tx, progress_rx] = rt::broadcast<units::UnitProgressEvent>(16);
        auto [out_tx, out_rx] = rt::channel<std::string>(progress::kQueueChunks);
        const units::UnitId id(kApp);
        auto task = rt::spawn(io.get_executor(), progress::pump(std::move(events_rx), std::move(progress_rx), id,
                                                                std::move(out_tx), &clock));
        io.poll();
        // Taken by value because the elements of an initializer list are const; the copy can then
        // be moved into the event.
        for (Lifecycle next : {Lifecycle::active(units::Phase::Starting, UtcTime::now(), 0),
                               abandoned ? Lifecycle(Lifecycle::Abandoned{crashed("x"), 3})
                                         : Lifecycle(Lifecycle::Failed{crashed("x")})}) {
            units::UnitEvent e;
            e.value = units::UnitEvent::LifecycleChanged{id, Lifecycle{}, std::move(next)};
            events_tx.send(std::move(e));
            io.poll();
        }
        EXPECT_TRUE(task.is_finished());
        const std::string word = abandoned ? "abandoned" : "failed";
        std::vector<std::string> got;
        while (auto chunk = out_rx.try_recv()) {
            got.push_back(std::move(*chunk));
        }
        EXPECT_EQ(got, (std::vector<std::string>{"data: {\"t\":\"phase\",\"s\":\"starting\"}\n\n",
                                                 "data: {\"t\":\"phase\",\"s\":\"" + word + "\"}\n\n",
                                                 "data: {\"t\":\"done\",\"state\":\"" + word + "\"}\n\n"}));
    }
}

TEST(FallbackProgress, EndsAfterTenMinutesWithoutAFinalEvent) {
    boost::asio::io_context io;
    test::FakeClock clock;
    // Both senders stay in scope to the end of the test, so the pump cannot finish because its
    // channels closed; only the time limit is left.
    auto [events_tx, events_rx] = rt::broadcast<units::UnitEvent>(16);
    auto [progress_tx, progress_rx] = rt::broadcast<units::UnitProgressEvent>(16);
    auto [out_tx, out_rx] = rt::channel<std::string>(progress::kQueueChunks);
    auto task = rt::spawn(io.get_executor(), progress::pump(std::move(events_rx), std::move(progress_rx),
                                                            units::UnitId(kApp), std::move(out_tx), &clock));
    // Starts the pump before the clock moves, so its ten minutes are counted from the fake clock's
    // starting time.
    io.poll();
    // 599 seconds are one short of the limit and the pump still waits; the 600th ends it.
    clock.advance(io, std::chrono::seconds(599));
    EXPECT_FALSE(task.is_finished());
    clock.advance(io, std::chrono::seconds(1));
    io.poll();
    EXPECT_TRUE(task.is_finished());
    // Running out of time sends nothing, not even a done chunk: the reader simply sees the stream
    // end.
    EXPECT_FALSE(out_rx.try_recv().has_value());
}

} // namespace
} // namespace tolvex::fallback
