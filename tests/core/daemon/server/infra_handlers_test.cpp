// The reverse-proxy, root-certificate, shim, machine-wide program and
// teardown requests, through the daemon's socket, with a recording proxy
// actor and helper bridge in place of the root-owned parts.

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/orchestration.hpp"
#include "core/dns/manager.hpp"
#include "core/environment/store.hpp"
#include "core/proxy/handle.hpp"
#include "served_app.hpp"
#include "support/fake_helper_bridge.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::daemon {
namespace {

using testing::eventually;
using testing::rpc_answer_text;
using testing::ServedApp;
namespace fs = std::filesystem;

// A proxy actor whose snapshot and answers the test sets; it records every
// command it receives.
class ScriptedProxyActor final : public proxy::ProxyActor {
public:
    // The command is noted before the answer is chosen, so a refused stop shows in commands() as
    // well. The error is copied out, so the actor goes on refusing for as long as stop_error is
    // set.
    rt::Awaitable<Result<void, proxy::ProxyError>> stop() override {
        note("stop");
        if (stop_error) {
            co_return Err(*stop_error);
        }
        co_return Result<void, proxy::ProxyError>{};
    }
    // With silent set, the caller gets the error of an actor whose task has ended; otherwise it
    // gets a copy of state as the test last left it.
    rt::Awaitable<Result<proxy::ProxySnapshot, proxy::ProxyError>> snapshot() override {
        note("snapshot");
        if (silent) {
            co_return Err(proxy::ProxyError::unavailable("proxy actor task ended"));
        }
        co_return state;
    }
    // This and the setters below drop their arguments and succeed. What a test can learn from them
    // is that the command was sent, not what it carried.
    rt::Awaitable<Result<void, proxy::ProxyError>> set_tld(std::string) override {
        note("set_tld");
        co_return Result<void, proxy::ProxyError>{};
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_https(bool) override {
        note("set_https");
        co_return Result<void, proxy::ProxyError>{};
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_routes(std::vector<proxy::ProxyRoute>) override {
        note("set_routes");
        co_return Result<void, proxy::ProxyError>{};
    }
    rt::Awaitable<Result<void, proxy::ProxyError>> set_upstream(std::string, std::uint16_t, bool) override {
        note("set_upstream");
        co_return Result<void, proxy::ProxyError>{};
    }

    // Hands out a copy made under the lock, since the daemon's threads may add commands while the
    // test goes through the list.
    std::vector<std::string> commands() const {
        const std::lock_guard lock(mutex_);
        return commands_;
    }

    // The mutex guards commands_ alone. These three are plain members, so a test sets them before
    // it sends the request that will read them.
    proxy::ProxySnapshot state;
    std::optional<proxy::ProxyError> stop_error;
    bool silent = false;

private:
    void note(std::string command) {
        const std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> commands_;
};

// Caddy's admin endpoint for the local root certificate on a Unix socket,
// listening from `delay` on, answering every request with `pem`.
class FakeAdminSocket {
public:
    // The delay is slept on the new thread, so the constructor returns at once and a test can send
    // its request while nobody is listening yet.
    FakeAdminSocket(fs::path path, std::string pem, std::chrono::milliseconds delay)
        : path_(std::move(path)), thread_([this, pem = std::move(pem), delay] { serve(pem, delay); }) {}
    // An idle serve() looks at stop_ at least every 50 ms, so the join is short. Destroyed during
    // the initial delay, the object first waits the delay out.
    ~FakeAdminSocket() {
        stop_ = true;
        thread_.join();
    }

private:
    void serve(const std::string& pem, std::chrono::milliseconds delay) {
        std::this_thread::sleep_for(delay);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // addr starts zeroed and at most one byte less than the array is copied, so the path stays
        // terminated whatever its length.
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        // The unlink above matters here: bind() fails on a path that already exists, even when the
        // socket that made the file is closed.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
            // Reported as a non-fatal failure from this thread; returning then leaves the thread
            // for the destructor to join as usual.
            ADD_FAILURE() << "fake admin socket " << path_;
            ::close(fd);
            return;
        }
        // As a JSON string the certificate has its line breaks escaped, so Content-Length below is
        // taken from the encoded body and not from pem.
        const std::string body = json::to_compact(json::Value::object({{"root_certificate", pem}}));
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            // A timeout gives 0 and an error gives -1; both go back to the loop's test of stop_,
            // which is why the wait is short.
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (peer < 0) {
                continue;
            }
            std::string request;
            char buf[1024];
            // One read may bring just part of the request, so reading goes on to the blank line
            // that ends an HTTP head. The content is not examined, and a peer that closes early is
            // still sent the answer.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(peer, buf, sizeof buf);
                if (n <= 0) {
                    break;
                }
                request.append(buf, static_cast<std::size_t>(n));
            }
            (void)test::send_all(peer, answer);
            ::close(peer);
        }
        ::close(fd);
    }

    fs::path path_;
    std::atomic<bool> stop_{false};
    // Declared last so that path_ and stop_ are constructed before the thread starts and reads
    // them. Moved up, serve() could run on members that do not exist yet.
    std::thread thread_;
};

// The member order counts. The actor and the bridge are initialised before s, whose setup callback
// puts them into the app, and s is destroyed first, while standard error is still captured.
struct InfraRig {
    test::StderrCapture err;
    std::shared_ptr<ScriptedProxyActor> actor = std::make_shared<ScriptedProxyActor>();
    std::shared_ptr<test::FakeHelperBridge> bridge = std::make_shared<test::FakeHelperBridge>();
    ServedApp s;

    // The defaults give a daemon with a proxy and no HTTPS that behaves as a debug build;
    // manages_system_cli set to true makes it act as a release build towards the machine-wide
    // program.
    explicit InfraRig(bool with_proxy = true, bool manages_system_cli = false, bool https = false)
        : s([&](app::Tolvex& app) {
              if (with_proxy) {
                  app.parts().proxy.emplace(actor);
              }
              if (https) {
                  app.settings_mut().https_enabled = true;
              }
              app.parts().helper_bridge = bridge;
              app.parts().manages_system_cli = manages_system_cli;
          }) {
        // A constructor cannot contain the fatal assertion, so a daemon that did not come up is
        // reported here and the test still goes on to its requests.
        EXPECT_TRUE(s.ready());
    }

    // Turns either outcome into one string, a result as compact JSON and an error as "[code]
    // message", so a single comparison tells success from failure and checks the content.
    std::string answer(const std::string& method, json::Value params = json::Value::object()) {
        return rpc_answer_text(s.request(method, std::move(params)));
    }
    fs::path caddy() const { return s.data_dir() / "caddy"; }
};

// The calls that act on the machine: the daemon's own log collection and
// probes leave out.
std::vector<std::string> acts(const test::FakeHelperBridge& bridge) {
    std::vector<std::string> out;
    for (auto& call : bridge.calls()) {
        // The log collection carries arguments and is matched by its beginning; the two probes
        // have none and are matched whole. Left in, they would upset the exact comparisons of
        // calls in the tests.
        if (call.rfind("fetch_helper_logs(", 0) != 0 && call != "ping()" && call != "version()") {
            out.push_back(std::move(call));
        }
    }
    return out;
}

// No port means that nothing is there to forward to, which the listing shows as the down page.
// Each call draws a new project id, so two routes do not belong to one project.
proxy::ProxyRoute route(std::string name, std::optional<std::uint16_t> port, bool tls) {
    proxy::ProxyRoute r;
    r.name = std::move(name);
    r.tld = "test";
    r.upstream_port = port;
    r.tls_upstream = tls;
    r.project_id = Uuid::new_v4();
    return r;
}

TEST(InfraHandlers, WithoutAProxy) {
    InfraRig rig(false);
    // Without a proxy the list of routes is empty rather than an error, while the requests that
    // need Caddy itself are refused.
    EXPECT_EQ(rig.answer("proxy_routes"), "[]");
    EXPECT_EQ(rig.answer("prepare_proxy_config"), "[-32000] infrastructure not available: caddy binary not found");
    // The certificate comes with the system install, and the answer says so as up does.
    EXPECT_EQ(rig.answer("export_root_ca_certificate"),
              "[-32025] Tolvex's reverse proxy isn't set up: it, with HTTPS and the certificates `tolvex trust` "
              "trusts, comes with the system install.");
    auto diagnostics = rig.s.request("proxy_diagnostics");
    ASSERT_TRUE(diagnostics) << rpc_answer_text(diagnostics);
    // The socket's path follows from the data directory, so it is reported although no proxy
    // exists to listen on it.
    EXPECT_EQ((*diagnostics)["admin_socket"], "unix:" + (rig.caddy() / "admin.sock").string());
    EXPECT_TRUE((*diagnostics)["config_applied_at"].is_null());
    EXPECT_EQ((*diagnostics)["http_bound"], false);
    // The refused preparation above must not have left a file behind.
    EXPECT_FALSE(fs::exists(rig.caddy() / "config.json"));
    EXPECT_TRUE(acts(*rig.bridge).empty());
}

TEST(InfraHandlers, RoutesDiagnosticsAndThePreparedConfiguration) {
    InfraRig rig;
    rig.actor->state.process_state = process::ProcessState::Running;
    rig.actor->state.admin_socket = rig.caddy() / "admin.sock";
    // One route for each case of the listing: no port, a port reached over TLS, and a port reached
    // without it.
    rig.actor->state.routes = {route("web", std::nullopt, true), route("api", 5173, true), route("docs", 3000, false)};

    // web was given tls_upstream true but is listed with false: without a port its upstream is the
    // down page, and the flag is dropped. api keeps the flag because it has port 5173.
    EXPECT_EQ(rig.answer("proxy_routes"),
              R"([{"hostname":"web.test","tls_upstream":false,"upstream":"down-page"},)"
              R"({"hostname":"api.test","tls_upstream":true,"upstream":"127.0.0.1:5173"},)"
              R"({"hostname":"docs.test","tls_upstream":false,"upstream":"127.0.0.1:3000"}])");

    // The directory does not exist yet, so the request has to create it as well as the file.
    ASSERT_FALSE(fs::exists(rig.caddy()));
    const fs::path config = rig.caddy() / "config.json";
    EXPECT_EQ(rig.answer("prepare_proxy_config"), R"({"config_path":")" + config.string() + R"("})");
    auto written = json::parse(test::read_text(config));
    ASSERT_TRUE(written);
    EXPECT_NE(json::to_compact(*written).find("127.0.0.1:5173"), std::string::npos);
    // Written, never sent: the actor was only asked for its snapshot.
    for (const auto& command : rig.actor->commands()) {
        EXPECT_EQ(command, "snapshot");
    }

    // The two lines are the proxy unit's, under the unit name caddy.
    const auto params = json::Value::object({{"id", kProxyUnitId.to_string()}});
    std::vector<std::string> lines;
    // Log lines may become readable some time after the answer, so the query is repeated. lines is
    // emptied on each try; otherwise one line seen twice would pass for two.
    ASSERT_TRUE(eventually([&] {
        lines.clear();
        auto logs = rig.s.request("query_unit_logs", params);
        if (!logs || !logs->is_array()) {
            return false;
        }
        for (const auto& entry : *logs) {
            if (entry["project_name"] == "caddy") {
                lines.push_back(entry["message"].get<std::string>());
            }
        }
        return lines.size() >= 2;
    }));
    const std::string summary = "config=" + config.string() + " admin=unix:" + (rig.caddy() / "admin.sock").string() +
                                " routes=3 [";
    // rfind with position 0 can match only at the very start, which makes this a prefix test. What
    // follows the opening bracket, the routes themselves, is not compared.
    EXPECT_EQ(lines[0].rfind("prepare_proxy_config requested: " + summary, 0), 0U) << lines[0];
    EXPECT_EQ(lines[1].rfind("prepare_proxy_config wrote config: " + summary, 0), 0U) << lines[1];

    auto diagnostics = rig.s.request("proxy_diagnostics");
    ASSERT_TRUE(diagnostics);
    EXPECT_EQ((*diagnostics)["http_bound"], true);
    EXPECT_TRUE((*diagnostics)["config_applied_at"].is_string());

    // A configuration path that cannot be written.
    fs::remove(config);
    // A directory with something in it can be neither opened for writing nor replaced by renaming
    // a file over it. That stops root too, which a permission bit would not.
    fs::create_directories(config / "taken");
    const std::string refused = rig.answer("prepare_proxy_config");
    EXPECT_EQ(refused.rfind("[-32000] proxy error: ", 0), 0U) << refused;

    // An actor that has ended looks like no proxy to the listing, which stays empty. The
    // preparation cannot do without the snapshot and says why it failed.
    rig.actor->silent = true;
    EXPECT_EQ(rig.answer("proxy_routes"), "[]");
    EXPECT_EQ(rig.answer("prepare_proxy_config"), "[-32000] infrastructure not available: proxy actor unavailable");
}

// The preview is the document the installed Caddy would run: bound by
// Caddy itself (":80", ":443", an admin socket without a mode suffix) for a
// Caddy that binds its own listeners, on the inherited descriptors for one
// that takes them. It replaces the file whole and, not being applied, keeps
// the time the diagnostics report as the last apply.
TEST(InfraHandlers, ThePreviewIsWhatTheInstalledCaddyRunsAndIsNotApplied) {
    struct Case {
        proxy::CaddyListenerMode mode;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    // The closing quote in the first row's admin.sock entry shows that the path ends there without
    // a mode suffix; the second row asks for that suffix. What marks one mode is listed as absent
    // in the other, so a mixed document fails both.
    const Case cases[] = {
        {proxy::CaddyListenerMode::SelfBind, {R"(":443")", R"(":80")", "admin.sock\""}, {"fd/3", "fd/4", "|0600"}},
        {proxy::CaddyListenerMode::Inherited, {"fd/3", "fd/4", "admin.sock|0600"}, {R"(":443")", R"(":80")"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode == proxy::CaddyListenerMode::SelfBind ? "self-bind" : "inherited");
        // The third argument turns HTTPS on, so that the listener on :443 can be looked for next
        // to the one on :80.
        InfraRig rig(true, false, true);
        rig.actor->state.process_state = process::ProcessState::Running;
        rig.actor->state.admin_socket = rig.caddy() / "admin.sock";
        rig.actor->state.routes = {route("api", 5173, false)};
        rig.actor->state.listener_mode = c.mode;

        // What Caddy last took, applied at a known time; a second name for
        // that file shows whether it was rewritten in place.
        const fs::path config = rig.caddy() / "config.json";
        test::write_text(config, "{\"applied\": true}");
        // UTIME_OMIT leaves the access time alone. The modification time of 1577836800 seconds
        // after the epoch is 2020-01-01T00:00:00Z, the text the diagnostics must give at the end
        // of the loop.
        const timespec applied[2] = {{0, UTIME_OMIT}, {1577836800, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, config.c_str(), applied, 0), 0);
        fs::create_hard_link(config, rig.caddy() / "applied.json");

        EXPECT_EQ(rig.answer("prepare_proxy_config"), R"({"config_path":")" + config.string() + R"("})");
        const std::string text = test::read_text(config);
        // Parsed first, because a document that was cut short could still contain the pieces
        // searched for below.
        ASSERT_TRUE(json::parse(text)) << text;
        EXPECT_NE(text.find("127.0.0.1:5173"), std::string::npos);
        for (const auto& needle : c.present) {
            EXPECT_NE(text.find(needle), std::string::npos) << needle << " in " << text;
        }
        for (const auto& needle : c.absent) {
            EXPECT_EQ(text.find(needle), std::string::npos) << needle << " in " << text;
        }
        // Both names started on one inode. Replacing config.json by a new file leaves the old text
        // under this name; truncating and rewriting it would have changed the text here too.
        EXPECT_EQ(test::read_text(rig.caddy() / "applied.json"), "{\"applied\": true}")
            << "the document was rewritten in place";

        auto diagnostics = rig.s.request("proxy_diagnostics");
        ASSERT_TRUE(diagnostics) << rpc_answer_text(diagnostics);
        // The new file would naturally carry the time of its writing, so the old time has to be
        // carried over to it for this to hold.
        EXPECT_EQ((*diagnostics)["config_applied_at"], "2020-01-01T00:00:00Z");
    }
}

TEST(InfraHandlers, TheRootCertificateIsExportedOnceTheAdminApiAnswers) {
    InfraRig rig;
    const fs::path socket = rig.caddy() / "admin.sock";
    fs::create_directories(rig.caddy());
    rig.actor->state.admin_socket = socket;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    {
        // The authority appears about two seconds after the start.
        FakeAdminSocket admin(socket, pem, std::chrono::milliseconds(2000));
        // The helper refuses to reconcile the certificate store. The export must succeed all the
        // same, with the file written and the refusal going to the log.
        rig.bridge->refuse_method("reconcile_system_ca_certificate",
                                  helper_bridge::HelperBridgeError::unavailable("no helper"));
        // The request is sent while nobody listens and has to bridge about 2000 ms. With pauses of
        // 250 ms that is eight pauses, so roughly the ninth of its twenty attempts gets through.
        EXPECT_EQ(rig.answer("export_root_ca_certificate"), "null");
        EXPECT_EQ(test::read_text(rig.caddy() / "root-ca.crt"), pem);
        EXPECT_EQ(acts(*rig.bridge),
                  std::vector<std::string>{"reconcile_system_ca_certificate(" + (rig.caddy() / "root-ca.crt").string() + ")"});
        EXPECT_TRUE(eventually([&] {
            auto logs = rig.s.request("query_all_logs");
            return logs && json::to_compact(*logs).find(
                               "[proxy] System certificate store CA reconcile skipped: helper unavailable: no helper") !=
                               std::string::npos;
        }));
        // With reconcile false the bridge is not asked, so the count below is still the one call
        // of the first export.
        EXPECT_EQ(rig.answer("export_root_ca_certificate", json::Value::object({{"reconcile", false}})), "null");
        EXPECT_EQ(acts(*rig.bridge).size(), 1U);
    }

    // Nobody answers: twenty attempts, nineteen pauses of 250 ms.
    fs::remove(socket);
    // The listener is gone and so is its file, which closing a Unix socket does not remove. Each
    // attempt then fails at connect, and nearly all the time measured is spent in the pauses.
    const auto began = std::chrono::steady_clock::now();
    const std::string failed = rig.answer("export_root_ca_certificate");
    const auto took = std::chrono::steady_clock::now() - began;
    // The last attempt's own text, without a prefix of ours.
    EXPECT_EQ(failed.rfind("[-32000] HTTP error: admin-api connect failed: ", 0), 0U) << failed;
    // At least the pauses; far less than a loop that kept on trying (a
    // machine busy with the whole suite adds to the attempts themselves).
    EXPECT_GE(took, std::chrono::milliseconds(4750));
    EXPECT_LT(took, std::chrono::milliseconds(15000));
}

TEST(InfraHandlers, TheExportedRootIsCaddysOwn) {
    const fs::path caddy_program = "/usr/bin/caddy";
    if (!fs::exists(caddy_program)) {
        GTEST_SKIP() << "Caddy is not installed";
    }
    InfraRig rig;
    const fs::path socket = rig.caddy() / "admin.sock";
    // Caddy is told to keep its storage here, so that the test can find the root certificate it
    // generated and compare it with the exported one.
    const fs::path storage = rig.caddy() / "data";
    fs::create_directories(rig.caddy());
    // The local authority only, never put into the machine's trust store.
    const json::Value config = json::Value::object(
        {{"admin", {{"listen", "unix/" + socket.string()}}},
         {"storage", {{"module", "file_system"}, {"root", storage.string()}}},
         {"apps", {{"pki", {{"certificate_authorities", {{"local", {{"install_trust", false}}}}}}}}}});
    test::write_text(rig.caddy() / "test-config.json", json::to_compact(config));
    // The child's environment holds just this and XDG_DATA_HOME, both inside the test's directory,
    // which keeps Caddy away from the real user's files.
    const std::string home = "HOME=" + rig.caddy().string();
    const std::string xdg = "XDG_DATA_HOME=" + rig.caddy().string();
    const std::string config_path = (rig.caddy() / "test-config.json").string();
    // posix_spawn wants arrays of char* that end in null, hence the casts. The pointers lead into
    // named strings, which must live until the call has returned.
    std::vector<char*> argv{const_cast<char*>(caddy_program.c_str()), const_cast<char*>("run"),
                            const_cast<char*>("--config"), const_cast<char*>(config_path.c_str()), nullptr};
    std::vector<char*> envp{const_cast<char*>(home.c_str()), const_cast<char*>(xdg.c_str()), nullptr};
    pid_t pid = 0;
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawn(&pid, caddy_program.c_str(), &quiet, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&quiet);
    // posix_spawn returns the error number itself instead of -1 with errno, so 0 is the one value
    // that means success.
    ASSERT_EQ(spawned, 0);
    rig.actor->state.admin_socket = socket;

    // Caddy may still be starting, which the export's own retries cover. The answer is kept and
    // judged later: a fatal assertion before the kill below would end the test and leave Caddy
    // running.
    const std::string exported = rig.answer("export_root_ca_certificate", json::Value::object({{"reconcile", false}}));
    const fs::path root = storage / "pki" / "authorities" / "local" / "root.crt";
    const std::string own = fs::exists(root) ? test::read_text(root) : std::string();
    ::kill(pid, SIGTERM);
    // Reaped before any check, so that no later failure leaves a process behind or lets Caddy
    // write into the directory while it is removed.
    int status = 0;
    ::waitpid(pid, &status, 0);

    EXPECT_EQ(exported, "null");
    ASSERT_FALSE(own.empty());
    EXPECT_EQ(test::read_text(rig.caddy() / "root-ca.crt"), own);
    EXPECT_TRUE(acts(*rig.bridge).empty());
}

TEST(InfraHandlers, TheProxyDirectoryIsGivenBackToTheDaemonsUser) {
    InfraRig rig;
    // Two cases with nothing to do, no directory and one the daemon's user already owns, both
    // succeed without a call to the helper.
    EXPECT_EQ(rig.answer("retry_chown_caddy_data"), "null");
    fs::create_directories(rig.caddy());
    EXPECT_EQ(rig.answer("retry_chown_caddy_data"), "null");
    EXPECT_TRUE(acts(*rig.bridge).empty());

    // Giving a directory to another user needs root. The id matters just in being different from
    // the daemon's own.
    ASSERT_EQ(::chown(rig.caddy().c_str(), 65534, 65534), 0);
    EXPECT_EQ(rig.answer("retry_chown_caddy_data"), "null");
    // The bridge records the request without changing the owner. The directory is therefore still
    // foreign at the next request, which asks again and meets the refusal.
    EXPECT_EQ(rig.bridge->chowns(), (std::vector<std::pair<fs::path, uid_t>>{{rig.caddy(), ::getuid()}}));
    rig.bridge->refuse(helper_bridge::HelperBridgeError::authorization_denied("user cancelled"));
    EXPECT_EQ(rig.answer("retry_chown_caddy_data"), "[-32000] authorization denied: user cancelled");
}

TEST(InfraHandlers, TheMachineWideProgramIsLeftToReleaseBuilds) {
    {
        InfraRig rig(false, false);
        EXPECT_EQ(rig.answer("reconcile_installed_cli"),
                  "[-32000] refusing to install the machine-wide tolvex CLI from a debug build: /Library/Application "
                  "Support/Tolvex and /usr/local/bin belong to the production install, which a dev build must not "
                  "rewrite (DEV-BUILD-COEXISTENCE.md). Use a release build, or manage the dev copy under this data "
                  "dir.");
        const std::string removed = rig.answer("remove_installed_cli");
        EXPECT_EQ(removed.rfind("[-32000] refusing to remove the machine-wide tolvex CLI from a debug build: ", 0), 0U)
            << removed;
        // Both refusals come before the helper is asked, so the debug build leaves no trace on the
        // bridge.
        EXPECT_TRUE(acts(*rig.bridge).empty());
    }
    InfraRig rig(false, true);
    EXPECT_EQ(rig.answer("reconcile_installed_cli"), "null");
    rig.bridge->refuse(helper_bridge::HelperBridgeError::unavailable("no socket"));
    EXPECT_EQ(rig.answer("remove_installed_cli"), "[-32000] helper unavailable: no socket");
    // A call is recorded even when the bridge refuses it, so the failed removal is in the list as
    // well.
    EXPECT_EQ(acts(*rig.bridge), (std::vector<std::string>{"reconcile_installed_cli()", "remove_installed_cli()"}));
}

TEST(InfraHandlers, UninstallReportsEveryStep) {
    {
        // Nothing was set up and the helper cannot be reached.
        InfraRig rig(false, false);
        // Steps may fail without failing the request: the summary gives each step a state, with a
        // reason if it was skipped and an error if it failed.
        rig.bridge->refuse(helper_bridge::HelperBridgeError::unavailable("no socket"));
        auto summary = rig.s.request("uninstall_all");
        ASSERT_TRUE(summary) << rpc_answer_text(summary);
        EXPECT_EQ(json::to_compact(*summary),
                  R"({"ca_remove":{"error":"helper unavailable: no socket","state":"failed"},)"
                  R"("dns_stop":{"reason":"DNS was not running","state":"skipped"},)"
                  R"("installed_cli_remove":{"reason":"left the machine-wide tolvex CLI in place: this is a debug )"
                  R"(build, and /Library/Application Support/Tolvex belongs to the production install. Run `tolvex )"
                  R"(uninstall` from a release build to remove it.","state":"skipped"},)"
                  R"("proxy_stop":{"reason":"the reverse proxy was not running","state":"skipped"},)"
                  R"("resolver_remove":{"error":"helper unavailable: no socket","state":"failed"}})");
        // The resolver's failure does not end the teardown, since the certificate is still tried
        // after it. The skipped program removal never gets to the bridge.
        EXPECT_EQ(acts(*rig.bridge),
                  (std::vector<std::string>{"remove_resolver(test)", "remove_trusted_ca_certificate(" +
                                                                          (rig.caddy() / "root-ca.crt").string() +
                                                                          ")"}));
    }
    InfraRig rig(true, true);
    // A proxy that refuses to stop is reported in its own step, and the steps after it must still
    // be done.
    rig.actor->stop_error = proxy::ProxyError::admin_api_error("stop refused");
    auto summary = rig.s.request("uninstall_all");
    ASSERT_TRUE(summary) << rpc_answer_text(summary);
    EXPECT_EQ((*summary)["proxy_stop"]["state"], "failed");
    EXPECT_EQ((*summary)["proxy_stop"]["error"], proxy::ProxyError::admin_api_error("stop refused").display());
    for (const char* step : {"resolver_remove", "ca_remove", "installed_cli_remove"}) {
        EXPECT_EQ((*summary)[step], json::Value::object({{"state", "done"}})) << step;
    }
    // back() fixes the order: the machine-wide program goes after the resolver and the
    // certificate.
    EXPECT_EQ(acts(*rig.bridge).back(), "remove_installed_cli()");
}

// A DNS manager whose child is always running.
class RunningDnsManager final : public dns::DnsManager {
public:
    // Nothing is started through this manager, so the directory need not exist and the environment
    // store may be null. The one thing it changes is the process state it reports.
    explicit RunningDnsManager(rt::Sender<logs::LogEntry> log_tx)
        : dns::DnsManager(dns::DnsConfig{}, "/nonexistent", "/usr/sbin/dnsmasq", nullptr, std::move(log_tx)) {}
    std::optional<process::ProcessState> process_state() const override { return process::ProcessState::Running; }
};

TEST(InfraHandlers, TheStateNeverWaitsForABusyDnsManager) {
    auto shared = std::make_shared<dns::SharedDnsManager>();
    InfraRig rig;
    rig.s.with_app([&](app::Tolvex& app) {
        shared->manager = std::make_unique<RunningDnsManager>(*app.parts().log_tx);
        app.parts().dns = shared;
    });
    rig.actor->state.process_state = process::ProcessState::Running;
    EXPECT_EQ(rig.answer("infrastructure_state"),
              R"({"dns":"Running","dns_available":true,"proxy":"Running","proxy_available":true})");

    // Answered while the manager stays locked: an answer that waited for it
    // would come only once the lock is given up below.
    auto held = shared->mutex.try_lock();
    ASSERT_TRUE(held);
    // Sent from a thread of its own: a handler that waited for the lock would block the request,
    // and this thread has to stay free to release it.
    auto answer = std::async(std::launch::async, [&] { return rig.answer("infrastructure_state"); });
    const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    // Released before get(), so that even a handler that did wait can finish and the test fails
    // with its message instead of hanging.
    held.reset();
    EXPECT_TRUE(answered) << "the state waited for the busy DNS manager";
    // With the lock taken the child's state cannot be read, so dns falls back to Stopped although
    // the manager would say Running. dns_available stays true, since the manager is there.
    EXPECT_EQ(answer.get(), R"({"dns":"Stopped","dns_available":true,"proxy":"Running","proxy_available":true})");
}

TEST(InfraHandlers, ShimsFollowTheLoginShellAndTheUsersHome) {
    // Home and shell are replaced before the rig is built, because the daemon runs in this process
    // and sees the same variables. Installing shims edits a shell profile, which must not be the
    // one of the user running the suite.
    test::TmpDir home;
    test::ScopedEnv home_env("HOME", home.path().string());
    test::ScopedEnv shell_env("SHELL", "/bin/zsh");
    InfraRig rig(false);
    auto status = rig.s.request("system_shim_status");
    ASSERT_TRUE(status) << rpc_answer_text(status);
    EXPECT_EQ((*status)["shims_installed"], false);
    // The shims themselves live under the daemon's data directory, not in the user's home.
    EXPECT_EQ((*status)["shim_dir"].get<std::string>().rfind(rig.s.data_dir().string(), 0), 0U) << *status;

    auto installed = rig.s.request("install_system_shims");
    ASSERT_TRUE(installed) << rpc_answer_text(installed);
    EXPECT_EQ((*installed)["shims_installed"], true);
    EXPECT_EQ(rig.answer("remove_system_shims"), "null");
    // Asked again after the removal, because the "null" answer says that the request succeeded,
    // not what it left behind.
    auto after = rig.s.request("system_shim_status");
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["shims_installed"], false);
}

} // namespace
} // namespace tolvex::daemon
