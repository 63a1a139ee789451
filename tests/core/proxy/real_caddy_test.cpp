// The admin client and the configuration document against the Caddy the
// system runs (Debian's 2.6.2, which binds its listeners itself). Listeners
// go on free high loopback ports so the test needs no namespace; Caddy's
// HOME and XDG directories point into the test directory, since it autosaves
// its configuration there.

#include "core/proxy/admin.hpp"

#include "core/capture/store.hpp"
#include "core/fallback/fallback.hpp"
#include "core/fallback/server.hpp"
#include "core/process/process_test_util.hpp"
#include "core/proxy/config.hpp"
#include "core/proxy/files.hpp"
#include "core/proxy/middleware/manager.hpp"
#include "core/units/eaddrinuse.hpp"
#include "middleware/capture_support.hpp"
#include "support/child_probe.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/free_port.hpp"
#include "support/io_threads.hpp"
#include "support/plain_http_server.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

extern char** environ;

namespace tolvex::proxy {
namespace {

using namespace std::chrono_literals;
using test::block_on;
namespace fs = std::filesystem;

// Looks in /usr/bin first and then /usr/local/bin, so with an executable caddy in both the first
// one is used. An empty result makes SetUp skip the test instead of failing it.
std::optional<fs::path> find_caddy() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const fs::path candidate = fs::path(dir) / "caddy";
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Replaces every listener address `from` in the servers with `to`.
void move_listener(json::Value& document, const std::string& from, const std::string& to) {
    for (auto& server : document["apps"]["http"]["servers"].items()) {
        for (auto& address : server.value()["listen"]) {
            // The whole string has to match, so ":80" leaves an address such as ":8080" alone. The
            // loop variables are references, so the assignment changes the caller's document in
            // place.
            if (address == from) {
                address = to;
            }
        }
    }
}

// Runs the command through the shell and returns what it wrote to standard output, or an empty
// string when the pipe cannot be opened. The exit status is dropped; a caller that wants curl's
// error text in the result adds 2>&1 to the command.
std::string run_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return out;
    }
    char buffer[4096];
    std::size_t n = 0;
    // Appends by the count read and not as a C string, so output with zero bytes or longer than
    // one buffer arrives whole. The loop ends when the command closes its output.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return out;
}

// Returns the subject's common name from the first certificate in the PEM text, or an empty string
// when none can be parsed.
std::string common_name(const std::string& pem) {
    // The BIO reads straight from the string's memory without copying it, so the string must stay
    // unchanged until BIO_free.
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (cert == nullptr) {
        return {};
    }
    // Zeroed so that a certificate without a common name yields an empty string.
    char cn[256] = {};
    // The subject name belongs to the certificate, so its text is copied into the buffer before
    // X509_free.
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    X509_free(cert);
    return cn;
}

// Each test gets its own directory and its own Caddy process. A test writes a bootstrap document,
// passes it to spawn_caddy, waits with wait_healthy, and after that changes the configuration only
// through the admin socket. TearDown kills a process the test has not reaped itself.
class RealCaddy : public ::testing::Test {
protected:
    void SetUp() override {
        // spawn_caddy dereferences this without a check; that holds because the skip below keeps
        // the test body from running when it is empty.
        caddy_ = find_caddy();
        if (!caddy_) {
            GTEST_SKIP() << "caddy is not installed (scripts/install-deps installs it)";
        }
        // The tests put both the bootstrap file and the admin socket in this directory, so it has
        // to exist before Caddy starts.
        fs::create_directories(dir_ / "caddy");
        for (const char* sub : {"home", "config", "data", "cache"}) {
            fs::create_directories(dir_ / sub);
        }
    }

    void TearDown() override {
        // The guard matters beyond tidiness: kill with -1 signals every process the user may
        // signal. The field is -1 before a spawn and again after a test has reaped Caddy itself.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

    // Starts Caddy in the background and returns at once, before the admin socket answers. The
    // assertion inside only leaves this function, so a failed spawn shows up in the caller as
    // wait_healthy running out of time.
    void spawn_caddy(const fs::path& config) {
        // This is the child's complete environment; nothing is inherited from the test process.
        // The strings must outlive envp, which only points into them.
        const std::vector<std::string> env_text{
            "HOME=" + (dir_ / "home").string(),
            "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
            "XDG_DATA_HOME=" + (dir_ / "data").string(),
            "XDG_CACHE_HOME=" + (dir_ / "cache").string(),
            "PATH=/usr/bin:/bin",
        };
        std::vector<char*> envp;
        for (const std::string& e : env_text) {
            envp.push_back(const_cast<char*>(e.c_str()));
        }
        // posix_spawn finds the end of the environment, as of argv, by a null pointer.
        envp.push_back(nullptr);
        // Named locals keep the text alive that argv points to; a temporary string would be gone
        // before the spawn.
        const std::string program = caddy_->string();
        const std::string config_text = config.string();
        std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>("run"),
                                const_cast<char*>("--config"), const_cast<char*>(config_text.c_str()), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string log = (dir_ / "caddy.log").string();
        // Both output streams go to one log through two separate opens. O_APPEND makes each write
        // land at the current end, so neither stream overwrites the other. The tests print this
        // log when Caddy does not become healthy.
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // posix_spawn returns the error number itself, with 0 for success, and does no PATH
        // search, which is why the full path is passed.
        ASSERT_EQ(::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
    }

    // Asks the admin endpoint every 50 ms for up to 15 seconds. A failed probe is expected at
    // first, since the socket appears only once Caddy is up.
    bool wait_healthy(const AdminTransport& admin) {
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (block_on(io_, is_caddy_admin_healthy(admin))) {
                return true;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Runs the admin client's calls, and only while block_on is waiting for one. Servers that must
    // answer while the test thread sits in curl need a context with threads of its own.
    boost::asio::io_context io_;
    test::TmpDir dir_;
    std::optional<fs::path> caddy_;
    pid_t pid_ = -1;
};

TEST_F(RealCaddy, BootstrapThenFullDocumentServesARouteWithTheLocalRoot) {
    const std::uint16_t http_port = test::free_port();
    const std::uint16_t https_port = test::free_port();
    const AdminTransport admin(dir_ / "caddy/admin.sock");
    // Every document, the bootstrap as well as the full one, has to pass through here. A reload
    // with an unmoved document would ask Caddy to bind the real ports 80 and 443.
    const auto place = [&](json::Value document) {
        document = adapt_for_listener_mode(std::move(document), CaddyListenerMode::SelfBind);
        move_listener(document, ":80", fmt::format("127.0.0.1:{}", http_port));
        move_listener(document, ":443", fmt::format("127.0.0.1:{}", https_port));
        return document;
    };

    const fs::path bootstrap = dir_ / "caddy/bootstrap.json";
    ASSERT_TRUE(write_caddy_config(place(generate_bootstrap_caddy_config(admin, true)), bootstrap));
    spawn_caddy(bootstrap);
    ASSERT_TRUE(wait_healthy(admin)) << test::read_text(dir_ / "caddy.log");

    test::PlainHttpServer upstream;
    upstream.route("/", {200, "hello from the dev server"});
    ProxyRoute route;
    route.name = "a";
    route.tld = "test";
    route.upstream_port = upstream.port();
    const json::Value full =
        place(generate_caddy_config({route}, admin.socket_path(), true, dir_ / "caddy/data", std::nullopt));
    // The full document replaces the bootstrap in the running process through the admin socket;
    // Caddy is not restarted.
    auto loaded = block_on(io_, reload_caddy_config(admin, full));
    ASSERT_TRUE(loaded) << loaded.error().display();

    auto pem = block_on(io_, fetch_root_ca_pem_with_retry(admin));
    ASSERT_TRUE(pem) << pem.error().display();
    EXPECT_EQ(common_name(*pem), "Tolvex Local CA");
    const fs::path root = dir_ / "root-ca.crt";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before curl reads it.
    std::ofstream(root) << *pem;

    std::string body;
    // The --resolve option maps a.test to loopback without DNS while the TLS name and Host stay
    // a.test. Only the fetched root is given as CA, so success shows that the served certificate
    // chains to it. The -w option appends a space and the HTTP version. The doubled braces come
    // out of fmt as single ones for curl.
    const std::string https_request =
        fmt::format("curl -sS --http2 --max-time 5 -w ' %{{http_version}}' --resolve a.test:{0}:127.0.0.1 --cacert {1} "
                    "https://a.test:{0}/ 2>&1",
                    https_port, root.string());
    // An accepted load does not mean that the certificate for a.test is ready, so the request is
    // repeated for up to 30 seconds. The last output, curl's error text included, is kept for the
    // comparison below.
    for (const auto served_by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < served_by;) {
        body = run_output(https_request);
        if (body.starts_with("hello")) {
            break;
        }
        std::this_thread::sleep_for(250ms);
    }
    // The body is followed by " 2" from the -w option, so this one comparison checks both the
    // proxied content and that HTTP/2 was negotiated.
    EXPECT_EQ(body, "hello from the dev server 2");
    // Without -L curl does not follow the redirect but prints its target, so nothing has to listen
    // on the port it names. The path and the query must survive: /x?y=1 comes back unchanged.
    EXPECT_EQ(run_output(fmt::format("curl -sS -o /dev/null -w '%{{http_code}} %{{redirect_url}}' "
                                     "--resolve a.test:{0}:127.0.0.1 http://a.test:{0}/x?y=1",
                                     http_port)),
              "308 https://a.test/x?y=1")
        << "the redirect names the host without its port, as on port 80";
}

TEST_F(RealCaddy, RejectedLoadNamesTheHeldLoopbackPortAndKeepsTheOldConfiguration) {
    const std::uint16_t http_port = test::free_port();
    const AdminTransport admin(dir_ / "caddy/admin.sock");
    const auto place = [&](json::Value document) {
        document = adapt_for_listener_mode(std::move(document), CaddyListenerMode::SelfBind);
        move_listener(document, ":80", fmt::format("127.0.0.1:{}", http_port));
        return document;
    };
    const fs::path bootstrap = dir_ / "caddy/bootstrap.json";
    ASSERT_TRUE(write_caddy_config(place(generate_bootstrap_caddy_config(admin, false)), bootstrap));
    spawn_caddy(bootstrap);
    ASSERT_TRUE(wait_healthy(admin)) << test::read_text(dir_ / "caddy.log");

    // Someone else holds the project's localhost port.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which lets the kernel choose a free one at bind; getsockname then tells
    // which.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len);
    // The socket address holds the port in network byte order, while the route and the comparison
    // below use host order.
    const std::uint16_t held_port = ntohs(addr.sin_port);

    ProxyRoute route;
    route.name = "a";
    route.tld = "test";
    // Nothing has to listen here: the load is refused over the localhost listener before a request
    // could be proxied.
    route.upstream_port = 3000;
    // Makes Caddy open a listener on the very port held above, which is what the load has to fail
    // on.
    route.localhost_port = held_port;
    route.localhost_tls = false;
    // The holding socket is closed only after the reload has returned; closed earlier, the port
    // would be free and the load could succeed.
    auto rejected = block_on(
        io_, reload_caddy_config(admin, place(generate_caddy_config({route}, admin.socket_path(), false,
                                                                    dir_ / "caddy/data", std::nullopt))));
    ::close(held);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().kind(), ProxyError::Kind::AdminApiError);
    EXPECT_TRUE(rejected.error().message().starts_with("reload failed (400 Bad Request): "))
        << rejected.error().message();
    // The port is recovered from the text of the error alone, so the message must carry Caddy's
    // own bind error and not just the status.
    EXPECT_EQ(units::caddy_loopback_bind_conflict_port(rejected.error().message()), held_port)
        << rejected.error().message();
    // The bootstrap configuration stays live.
    EXPECT_TRUE(block_on(io_, is_caddy_admin_healthy(admin)));
}

} // namespace
} // namespace tolvex::proxy

namespace tolvex::proxy {
namespace {

// Fixed ids tie a route to what the backend resolves and to the listener added under the same id.
// The second one serves both the running project and the woken one.
constexpr Uuid kDownProject = Uuid::from_literal("d0d0d0d0-0000-4000-8000-000000000001");
constexpr Uuid kUpProject = Uuid::from_literal("d0d0d0d0-0000-4000-8000-000000000002");

// Only "down.test" is a project, and it has no unit yet.
class DownBackend final : public fallback::server::Backend {
public:
    rt::Awaitable<std::optional<fallback::Resolved>> resolve(std::string host, std::optional<Uuid> id) override {
        (void)id;
        // A prefix match, so a Host that carries the port, such as "down.test:40123", still
        // resolves.
        if (host.rfind("down.test", 0) != 0) {
            co_return std::nullopt;
        }
        co_return fallback::Resolved{"Down", "down.test", kDownProject, false};
    }
    rt::Awaitable<std::optional<units::Lifecycle>> unit_lifecycle(Uuid) override { co_return std::nullopt; }
    void spawn_drive(Uuid) override {}
    bool waking(Uuid) override { return false; }
    rt::Awaitable<rt::Receiver<std::string>> stream(Uuid) override {
        auto [tx, rx] = rt::channel<std::string>(1);
        // A structured binding is not moved implicitly on return, hence the std::move. The sender
        // ends with this scope and nothing was sent, so the stream is empty.
        co_return std::move(rx);
    }
};

// The whole road of a request through the reverse proxy: a down project's
// host reaches the fallback server with its token and gets the page; a
// running project's host reaches its capture listener and gets the dev
// server's page with the agent in it.
TEST_F(RealCaddy, DownHostsGetTheFallbackPageAndRunningOnesTheAgent) {
    const std::uint16_t http_port = test::free_port();
    const AdminTransport admin(dir_ / "caddy/admin.sock");
    const auto place = [&](json::Value document) {
        document = adapt_for_listener_mode(std::move(document), CaddyListenerMode::SelfBind);
        move_listener(document, ":80", fmt::format("127.0.0.1:{}", http_port));
        return document;
    };
    const fs::path bootstrap = dir_ / "caddy/bootstrap.json";
    ASSERT_TRUE(write_caddy_config(place(generate_bootstrap_caddy_config(admin, false)), bootstrap));
    spawn_caddy(bootstrap);
    ASSERT_TRUE(wait_healthy(admin)) << test::read_text(dir_ / "caddy.log");

    // The fallback server and the capture listener run here on the threads started below, because
    // run_output blocks the test thread while they have to answer curl.
    boost::asio::io_context serve_io;
    auto store = capture::EventStoreHandle::spawn(dir_ / "capture", capture::kDaemonRowCap, capture::kDaemonByteCap);
    ASSERT_TRUE(store.has_value());
    auto manager = std::make_shared<middleware::CaptureMiddlewareManager>(serve_io.get_executor(), *store);
    // Declared after the context and the manager, so it is destroyed before them and no thread is
    // left running on either.
    test::IoThreads runners(serve_io, 2);

    // The fallback server on a port of the system's choosing.
    const auto [fd, fallback_port] = test::listen_on_loopback(16);
    ASSERT_GE(fd, 0);
    // The same token and port go to the server and into Caddy's document; the server accepts
    // Caddy's requests because both sides hold this one token.
    const FallbackTarget target{fallback::mint_token(), fallback_port};
    auto [stop_tx, stop_rx] = rt::channel<int>(1);
    // The receiver is a parameter and not a capture, so it lives in the coroutine's own frame and
    // does not depend on the lambda object. Receiving a value ends the wait and with it the
    // server.
    auto until_stopped = [](rt::Receiver<int> rx) -> rt::Awaitable<void> { (void)co_await rx.recv(); };
    auto fallback_task = rt::spawn(serve_io.get_executor(),
                                   fallback::server::serve(fd, std::make_shared<DownBackend>(), target.token,
                                                           until_stopped(std::move(stop_rx))));

    test::capture_support::NodeDevServer dev;
    const std::uint16_t capture_port = test::free_port();
    auto added = runners.run(manager->add(kUpProject, capture_port, dev.port(), false, {}));
    ASSERT_TRUE(added.has_value()) << added.error();

    ProxyRoute down;
    down.name = "down";
    down.tld = "test";
    down.project_id = kDownProject;
    ProxyRoute up;
    up.name = "up";
    up.tld = "test";
    up.project_id = kUpProject;
    // The route leads to the capture listener, which forwards to the dev server; a route straight
    // to the dev server would bring a page without the agent.
    up.upstream_port = capture_port;
    const json::Value full =
        place(generate_caddy_config({down, up}, admin.socket_path(), false, dir_ / "caddy/data", target));
    auto loaded = block_on(io_, reload_caddy_config(admin, full));
    ASSERT_TRUE(loaded) << loaded.error().display();

    // Sends the headers of a browser opening a page, since the fallback page and the agent are
    // meant for navigations. With -i the head is part of the output, so a test for position 0
    // checks the status line.
    const auto get = [&](const std::string& host) {
        return run_output(fmt::format("curl -sS -i --max-time 10 -H 'Accept: text/html' -H 'Sec-Fetch-Dest: document' "
                                      "--resolve {0}:{1}:127.0.0.1 http://{0}:{1}/ 2>&1",
                                      host, http_port));
    };
    const std::string down_page = get("down.test");
    EXPECT_EQ(down_page.rfind("HTTP/1.1 503", 0), 0u) << down_page;
    EXPECT_NE(down_page.find("X-Tolvex-Fallback: 1"), std::string::npos) << down_page;
    EXPECT_NE(down_page.find("data-mode=\"down\""), std::string::npos) << down_page;

    const std::string up_page = get("up.test");
    EXPECT_EQ(up_page.rfind("HTTP/1.1 200", 0), 0u) << up_page;
    // The script has to follow the opening tag directly, with the tag's upper case and attribute
    // kept, and carry the token the manager holds for this project.
    EXPECT_NE(up_page.find("<HEAD lang=en><script src=\"/__tolvex/agent.js?t=" + manager->config_of(kUpProject)->token),
              std::string::npos)
        << up_page;

    // Without the proxy's token, the fallback server answers nobody.
    EXPECT_EQ(run_output(fmt::format("curl -s -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}/", target.port)),
              "403");

    // Teardown goes from the listener to Caddy to the fallback server, and the store is shut down
    // last, once no connection through the manager is left.
    runners.run(manager->remove(kUpProject));
    // Caddy keeps its connections to the listener open; they end with it.
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The process is already reaped and its number may be reused, so TearDown must not signal it.
    pid_ = -1;
    (void)stop_tx.try_send(1);
    (void)runners.run(fallback_task.join());
    EXPECT_TRUE(test::eventually([&] { return manager->open_connections() == 0; }));
    runners.run(store->shutdown());
}

// The project being woken: its unit is starting, its progress stream says
// so once and ends.
class StartingBackend final : public fallback::server::Backend {
public:
    rt::Awaitable<std::optional<fallback::Resolved>> resolve(std::string host, std::optional<Uuid> id) override {
        (void)host;
        // Resolves by project id alone and ignores the host. A request without an id compares
        // unequal too and finds no project.
        if (id != kUpProject) {
            co_return std::nullopt;
        }
        co_return fallback::Resolved{"Woken", "woken.test", kUpProject, true};
    }
    rt::Awaitable<std::optional<units::Lifecycle>> unit_lifecycle(Uuid) override {
        co_return units::Lifecycle(units::Lifecycle::Active{});
    }
    // Counted on the serving threads and read from the test thread, hence the atomic. The test
    // expects it to stay 0.
    void spawn_drive(Uuid) override { drives.fetch_add(1); }
    bool waking(Uuid) override { return false; }
    rt::Awaitable<rt::Receiver<std::string>> stream(Uuid) override {
        // Room for one event is enough: it is buffered before the receiver is handed out, and the
        // sender's end on return closes the stream after it.
        auto [tx, rx] = rt::channel<std::string>(1);
        (void)tx.try_send("data: {\"t\":\"phase\",\"s\":\"starting\"}\n\n");
        co_return std::move(rx);
    }
    std::atomic<int> drives{0};
};

// A stopped project woken from its fallback page: its route already leads to
// the capture listener while the dev server is still starting. Until the dev
// server listens, the project is not serving and the fallback server answers
// through the listener: every navigation (a reload, a second tab) gets the
// page showing the start, the page's status poll its JSON, its progress
// stream its events, and its other requests the bare 503 it keeps waiting
// on. The dev server's first answer ends that, and a dev server that goes
// away afterwards is a plain 502.
TEST_F(RealCaddy, AWokenProjectAnswersAsTheFallbackUntilItsDevServerListens) {
    const std::uint16_t http_port = test::free_port();
    const AdminTransport admin(dir_ / "caddy/admin.sock");
    const auto place = [&](json::Value document) {
        document = adapt_for_listener_mode(std::move(document), CaddyListenerMode::SelfBind);
        move_listener(document, ":80", fmt::format("127.0.0.1:{}", http_port));
        return document;
    };
    const fs::path bootstrap = dir_ / "caddy/bootstrap.json";
    ASSERT_TRUE(write_caddy_config(place(generate_bootstrap_caddy_config(admin, false)), bootstrap));
    spawn_caddy(bootstrap);
    ASSERT_TRUE(wait_healthy(admin)) << test::read_text(dir_ / "caddy.log");

    boost::asio::io_context serve_io;
    auto store = capture::EventStoreHandle::spawn(dir_ / "capture", capture::kDaemonRowCap, capture::kDaemonByteCap);
    ASSERT_TRUE(store.has_value());
    auto manager = std::make_shared<middleware::CaptureMiddlewareManager>(serve_io.get_executor(), *store);
    test::IoThreads runners(serve_io, 2);

    // The fallback server, as the daemon runs it, known to the listeners.
    const auto [fd, fallback_port] = test::listen_on_loopback(16);
    ASSERT_GE(fd, 0);
    const FallbackTarget target{fallback::mint_token(), fallback_port};
    // Kept in a variable, unlike in the test above, because the test reads its counter later.
    auto backend = std::make_shared<StartingBackend>();
    auto [stop_tx, stop_rx] = rt::channel<int>(1);
    auto until_stopped = [](rt::Receiver<int> rx) -> rt::Awaitable<void> { (void)co_await rx.recv(); };
    auto fallback_task = rt::spawn(
        serve_io.get_executor(), fallback::server::serve(fd, backend, target.token, until_stopped(std::move(stop_rx))));
    // Set before the listener is added, so that its first request already has a fallback to go to.
    manager->set_fallback(target);

    // The dev server is spawned but listens only when told to (SIGUSR1).
    const std::uint16_t dev_port = test::free_port();
    // The child installs its signal trap before it writes this file, so the file's existence means
    // SIGUSR1 will be caught. Sent earlier, the signal's default action would kill the child.
    const fs::path armed = dir_ / "dev.pid";
    // Kills and reaps the child on every way out of the test, including an assertion that returns
    // early. A pid of -1 means there is nothing left to end.
    struct DevServer {
        pid_t pid = -1;
        ~DevServer() {
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                (void)test::wait_end(pid);
            }
        }
    } dev{test::spawn_session({test::kTestChildPath, "trap:USR1", "write-pid:" + armed.string(), "await-trap",
                               fmt::format("listen:{}", dev_port), "hang"})};
    const std::uint16_t capture_port = test::free_port();
    auto added = runners.run(manager->add(kUpProject, capture_port, dev_port, false, {}));
    ASSERT_TRUE(added.has_value()) << added.error();

    ProxyRoute woken;
    woken.name = "woken";
    woken.tld = "test";
    woken.project_id = kUpProject;
    woken.upstream_port = capture_port;
    auto loaded = block_on(io_, reload_caddy_config(admin, place(generate_caddy_config({woken}, admin.socket_path(),
                                                                                       false, dir_ / "caddy/data",
                                                                                       target))));
    ASSERT_TRUE(loaded) << loaded.error().display();

    // What a browser gets: the whole answer, head and body.
    const auto fetch = [&](const std::string& path, const std::string& options) {
        return run_output(fmt::format("curl -sS -i --max-time 10 {2} --resolve woken.test:{0}:127.0.0.1 "
                                      "http://woken.test:{0}{1} 2>&1",
                                      http_port, path, options));
    };
    const std::string navigate = "-H 'Accept: text/html' -H 'Sec-Fetch-Dest: document'";
    // Status line and the fallback header's value ("-" without one).
    const auto ask = [&](const std::string& path, bool navigation) {
        // Only the status and one header are printed, and the body is discarded. Of the two
        // headers that mark a navigation, a plain request sends neither.
        const std::string out = run_output(fmt::format(
            "curl -sS -o /dev/null --max-time 10 {2} -w '%{{http_code}} %header{{x-tolvex-fallback}}' "
            "--resolve woken.test:{0}:127.0.0.1 http://woken.test:{0}{1} 2>&1",
            http_port, path, navigation ? navigate : ""));
        // Without the fallback header the output ends in the separating space, so "200 " becomes
        // "200 -"; with it the output is, for example, "503 1" and stays as it is.
        return out.ends_with(' ') ? out + "-" : out;
    };
    const auto body_of = [](const std::string& answer) {
        // The first blank line ends the head, and the 4 skips its CR LF CR LF. An answer without
        // one, such as a curl error, counts as having an empty body.
        const auto split = answer.find("\r\n\r\n");
        return split == std::string::npos ? std::string() : answer.substr(split + 4);
    };

    // Reloads, second tabs and the page's own calls, while nothing listens.
    for (int load = 0; load < 3; ++load) {
        // Repeated because an answer from the fallback must not itself count as the dev server's
        // first answer; the second and third load have to look like the first.
        const std::string page = fetch("/", navigate);
        EXPECT_EQ(page.rfind("HTTP/1.1 503", 0), 0u) << page;
        EXPECT_NE(page.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << page;
        EXPECT_NE(page.find("data-mode=\"starting\""), std::string::npos) << "load " << load << ":\n" << page;
        EXPECT_NE(body_of(page).find("EventSource(\"/_tolvex/stream\")"), std::string::npos) << page;
        EXPECT_EQ(page.find("/__tolvex/agent.js"), std::string::npos) << "Tolvex's own page gets no agent";

        const std::string status = fetch("/_tolvex/status", "");
        EXPECT_EQ(status.rfind("HTTP/1.1 503", 0), 0u) << status;
        EXPECT_NE(status.find("X-Tolvex-Fallback: 1"), std::string::npos) << status;
        EXPECT_EQ(body_of(status), R"({"state":"starting","failure":null,"output":null})") << status;

        // The page's route probe and its other requests keep waiting.
        EXPECT_EQ(ask("/app.js", false), "503 1");
        // A HEAD request for the page's own path without navigation headers: it must get the bare
        // 503 with the marker.
        EXPECT_EQ(run_output(fmt::format("curl -sS -I -o /dev/null --max-time 10 -w '%{{http_code}} "
                                         "%header{{x-tolvex-fallback}}' --resolve woken.test:{0}:127.0.0.1 "
                                         "http://woken.test:{0}/ 2>&1",
                                         http_port)),
                  "503 1");
    }
    // curl returns here because the backend ends the stream after one event. A stream left open
    // would run into the 10 second limit, and the error text would break the exact comparison of
    // the body.
    const std::string stream = fetch("/_tolvex/stream", "-H 'Accept: text/event-stream'");
    EXPECT_EQ(stream.rfind("HTTP/1.1 200", 0), 0u) << stream;
    EXPECT_NE(stream.find("Content-Type: text/event-stream"), std::string::npos) << stream;
    EXPECT_EQ(body_of(stream), "data: {\"t\":\"phase\",\"s\":\"starting\"}\n\n") << stream;
    EXPECT_EQ(backend->drives.load(), 0) << "a project already starting is not driven again";

    ASSERT_TRUE(test::eventually([&] { return fs::exists(armed); }));
    ASSERT_EQ(::kill(dev.pid, SIGUSR1), 0);
    std::vector<std::string> seen;
    // Every answer is recorded until the first one without the fallback marker. The status path is
    // the fallback's own only while the project is not serving; afterwards the dev server answers
    // it like any other path.
    ASSERT_TRUE(test::eventually([&] {
        seen.push_back(ask("/_tolvex/status", false));
        return seen.back() == "200 -";
    })) << seen.back();
    // Leaves out the last entry, the 200 that ended the wait. With seen holding "503 1", "503 1",
    // "200 -", the first two are checked, so no 502 or other status may slip in between.
    for (std::size_t i = 0; i + 1 < seen.size(); ++i) {
        EXPECT_EQ(seen[i], "503 1") << "while the dev server was coming up";
    }
    // From its first answer on, the app answers for itself.
    const std::string app = fetch("/", navigate);
    EXPECT_EQ(app.rfind("HTTP/1.1 200", 0), 0u) << app;
    EXPECT_EQ(body_of(app), "status=200\n") << app;

    // The dev server answered once; its later failure is its own.
    ::kill(dev.pid, SIGKILL);
    // Takes the pid out of the guard, so its destructor does not signal a process that is reaped
    // on the next line.
    const pid_t ended = std::exchange(dev.pid, -1);
    // The wait makes sure the process is gone and its port closed before the next request.
    ASSERT_TRUE(test::wait_end(ended).has_value());
    // Even a navigation gets the plain 502 without the marker, since the first answer ended the
    // fallback for this project.
    EXPECT_EQ(ask("/", true), "502 -");

    runners.run(manager->remove(kUpProject));
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // As in the test above, the process is reaped and TearDown has nothing left to kill.
    pid_ = -1;
    (void)stop_tx.try_send(1);
    (void)runners.run(fallback_task.join());
    EXPECT_TRUE(test::eventually([&] { return manager->open_connections() == 0; }));
    runners.run(store->shutdown());
}

} // namespace
} // namespace tolvex::proxy
