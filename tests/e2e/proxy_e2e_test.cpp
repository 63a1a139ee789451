// The reverse proxy through the built program, in a private network
// namespace (so Caddy has ports 80 and 443 to itself): the real helper on a
// socket of the test's, `up` starting Caddy, two Node.js projects served at
// https://<name>.test with the exported local root, routes following the
// projects, `trust` installing that root, a kill -9 of Caddy recovered by the
// restart policy, and `down`.

#include "core/services/registry.hpp"
#include "helper/helper_fixture.hpp"
#include "support/free_port.hpp"
#include "support/nobodys_listener.hpp"
#include "support/shell.hpp"
#include "project_fixture.hpp"
#include "support/private_network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include <regex>

namespace tolvex::e2e {
namespace {


class ProxyE2e : public ProjectsDaemonE2e {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "the helper runs as root";
        }
        if (::access("/usr/bin/caddy", X_OK) != 0) {
            GTEST_SKIP() << "caddy is not installed (scripts/install-deps installs it)";
        }
        // Caddy binds :80 and :443 in the test's own network.
        ProjectsDaemonE2e::SetUp();
        install_fixture_node();
        projects::ProjectRegistry registry;
        write_node_server(root_ / "demo", "demo", "demo page");
        demo_ = register_project(registry, root_ / "demo", "demo", "generic-node").id;
        write_node_server(root_ / "second", "second", "second page");
        second_ = register_project(registry, root_ / "second", "second", "generic-node").id;
        fs::create_directories(data_);
        ASSERT_TRUE(registry.save(data_ / "projects.json"));
        sys_ = root_ / "sys";
        fs::create_directories(sys_);
        helper_.emplace(root_ / "h.sock", sys_);
    }
    void TearDown() override {
        if (HasFailure()) {
            std::fprintf(stderr, "%s\n", daemon_ ? daemon_->err().c_str() : "");
        }
        if (network_ && network_->ok()) {
            (void)cmd({"daemon", "stop"});
            daemon_.reset();
            helper_.reset();
            ProjectsDaemonE2e::TearDown();
        }
        network_.reset();
    }

    std::map<std::string, std::string> extra_env() const {
        return {{"TOLVEX_HELPER_SOCKET", (root_ / "h.sock").string()},
                {"XDG_CONFIG_HOME", (root_ / "home/.config").string()},
                {"XDG_DATA_HOME", (root_ / "home/.local/share").string()}};
    }
    void start_daemon() {
        auto vars = env();
        for (const auto& [key, value] : extra_env()) {
            vars[key] = value;
        }
        daemon_ = std::make_unique<DaemonChild>(on_data({"daemon", "run"}), vars, root_ / "daemon.err");
        ASSERT_TRUE(eventually([&] { return serving(); }, 60s)) << daemon_->err();
        ASSERT_TRUE(answering());
    }
    Ran cmd(std::vector<std::string> args, std::map<std::string, std::string> more = {}) {
        auto vars = extra_env();
        vars.insert(more.begin(), more.end());
        return tolvex(on_data(std::move(args)), {}, vars);
    }

    fs::path root_ca() const { return data_ / "caddy/root-ca.crt"; }
    // The body and HTTP version of https://<host>/ through Caddy.
    std::string https_get(const std::string& host) {
        return test::shell_output("curl -sS --max-time 5 -w ' %{http_version}' --resolve " + host + ":443:127.0.0.1 --cacert " +
                         root_ca().string() + " https://" + host + "/ 2>&1");
    }
    // The page https://<host>/ shows a browser.
    std::string html_page(const std::string& host) {
        return test::shell_output("curl -sS --max-time 5 -H 'Accept: text/html' --resolve " + host +
                                  ":443:127.0.0.1 --cacert " + root_ca().string() + " https://" + host + "/ 2>&1");
    }
    // The fallback page's status document for <host>; an empty object when
    // none came.
    // The fallback's status document for <host>; {"http_code": N} for an
    // answer that is not one, and {} when no answer came at all.
    nlohmann::json page_status(const std::string& host) {
        std::string out = test::shell_output("curl -sS --max-time 5 -w '\\n%{http_code}' --resolve " + host +
                                             ":443:127.0.0.1 --cacert " + root_ca().string() + " https://" + host +
                                             "/_tolvex/status 2>/dev/null");
        const auto newline = out.rfind('\n');
        const std::string code = newline == std::string::npos ? out : out.substr(newline + 1);
        out.resize(newline == std::string::npos ? 0 : newline);
        if (code.empty() || code == "000") {
            return nlohmann::json::object();
        }
        auto document = nlohmann::json::parse(out, nullptr, false);
        return document.is_object() ? document : nlohmann::json{{"http_code", code}};
    }
    // The status of a POST of the page's start button to <host>.
    std::string wake(const std::string& host) {
        return test::shell_output("curl -sS -o /dev/null --max-time 5 -w '%{http_code}' -X POST --resolve " + host +
                                  ":443:127.0.0.1 --cacert " + root_ca().string() + " https://" + host +
                                  "/_tolvex/wake 2>&1");
    }
    // Installs Valkey 7.0.15 as a service whose server program is `program`
    // on a free port, and links it to the demo project (which `up` starts
    // when `auto_start`); the port.
    std::uint16_t link_valkey_to_demo(const fs::path& program, bool auto_start) {
        const std::uint16_t port = test::free_port();
        const fs::path install_dir = data_ / "services" / "valkey" / "7.0.15";
        fs::create_directories(install_dir / "bin");
        fs::create_directories(data_ / "services" / "valkey" / "data" / "7.0.15");
        fs::create_symlink(program, install_dir / "bin/valkey-server");
        services::ServiceRegistry services;
        services.services.push_back(services::InstalledService::create(
            services::service_uuid("valkey", "7.0.15"), "valkey", "Valkey", "7.0.15", install_dir,
            data_ / "services" / "valkey" / "data" / "7.0.15", services::ServiceConfig{{{"main", port}}, false}));
        EXPECT_TRUE(services.save(data_ / "services" / "registry.json"));
        auto registry = projects::ProjectRegistry::load(data_ / "projects.json");
        for (auto& project : registry.projects) {
            if (project.id == demo_) {
                project.settings.auto_start = auto_start;
                project.settings.services = std::vector<services::ServiceSpec>{*services::ServiceSpec::parse("valkey")};
            }
        }
        EXPECT_TRUE(registry.save(data_ / "projects.json"));
        return port;
    }
    std::string http_status(const std::string& host) {
        return test::shell_output("curl -sS -o /dev/null --max-time 5 -w '%{http_code}' --resolve " + host +
                         ":80:127.0.0.1 http://" + host + "/ 2>&1");
    }
    // The reverse proxy's row of `status`.
    std::string proxy_row() {
        const Ran ran = cmd({"status"});
        std::istringstream lines(ran.out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("Reverse proxy") != std::string::npos) {
                return line;
            }
        }
        return "<none>\n" + ran.out + ran.err;
    }
    // The pid of this data directory's Caddy; 0 when none runs.
    int caddy_pid() {
        const std::string config = (data_ / "caddy").string();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            const std::string cmdline = slurp(entry.path() / "cmdline");
            if (cmdline.starts_with("/usr/bin/caddy") && cmdline.find(config) != std::string::npos) {
                return std::stoi(name);
            }
        }
        return 0;
    }

    fs::path sys_;
    std::optional<test::HelperProcess> helper_;
    std::unique_ptr<DaemonChild> daemon_;
    Uuid demo_;
    Uuid second_;
};

TEST_F(ProxyE2e, ProjectsAreServedOverHttpsAndTheProxySurvivesKillNine) {
    start_daemon();
    const Ran up = cmd({"up"});
    EXPECT_EQ(up.status, 0) << up.out << up.err << daemon_->err();
    ASSERT_TRUE(std::regex_search(up.out, std::regex("started.* Reverse proxy"))) << up.out << up.err;
    const int first = caddy_pid();
    ASSERT_GT(first, 0);
    // The root is exported after the start.
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ca()); }, 10s));

    const Ran started = cmd({"start", "demo"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    EXPECT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 20s)) << https_get("demo.test");
    EXPECT_EQ(http_status("demo.test"), "308");

    // A second project is one more route on the same Caddy.
    ASSERT_EQ(cmd({"start", "second"}).status, 0);
    EXPECT_TRUE(eventually([&] { return https_get("second.test") == "second page 2"; }, 20s))
        << https_get("second.test");
    EXPECT_EQ(caddy_pid(), first) << "routes change without a restart";

    // A stopped project's host is answered by the fallback page, which
    // offers to start it.
    ASSERT_EQ(cmd({"stop", "second", "--yes"}).status, 0);
    EXPECT_TRUE(eventually([&] { return html_page("second.test").find("Start dev server") != std::string::npos; }, 10s))
        << html_page("second.test");
    EXPECT_EQ(https_get("demo.test"), "demo page 2");

    // `trust` exports the running proxy's root and installs it (a stand-in
    // sudo installs into a bundle OpenSSL reads as the system's store).
    const fs::path bundle = root_ / "bundle.pem";
    std::ofstream(bundle) << "";
    std::ofstream(root_ / "bin" / "sudo") << "#!/bin/sh\necho \"$*\" >> " << (root_ / "sudo.log").string()
                                           << "\nif [ \"$1\" = install ]; then cat \"$5\" >> " << bundle.string()
                                           << "; fi\n";
    fs::permissions(root_ / "bin" / "sudo", fs::perms::owner_all);
    const Ran trusted = cmd({"--json", "trust"}, {{"SSL_CERT_FILE", bundle.string()}, {"SSL_CERT_DIR", root_.string()}});
    EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    EXPECT_NE(trusted.out.find("\"trusted\":true"), std::string::npos) << trusted.out;
    EXPECT_NE(slurp(root_ / "sudo.log").find("/usr/local/share/ca-certificates/tolvex/tolvex-local-ca-"),
              std::string::npos);

    // kill -9: the unit fails as Crashed, then the restart policy brings
    // Caddy back with every route.
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    EXPECT_TRUE(eventually([&] { return proxy_row().find("Crashed") != std::string::npos; }, 10s)) << proxy_row();
    EXPECT_TRUE(eventually(
        [&] {
            const int again = caddy_pid();
            return again > 0 && again != first && proxy_row().find("running") != std::string::npos;
        },
        30s))
        << proxy_row();
    EXPECT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 20s)) << https_get("demo.test");

    const Ran down = cmd({"down"});
    EXPECT_EQ(down.status, 0) << down.out << down.err;
    EXPECT_TRUE(eventually([&] { return caddy_pid() == 0; }, 10s));
}

// Another user's server on the port one project pins in the localhost
// address mode: `up` serves every other project and starts its auto-start
// project, the reverse proxy names the pinned project, its port and the
// command that moves it, and `project set` refuses a port another user
// holds. Node.js versions are read at the door: what a start could not read
// is refused with the forms it takes.
TEST_F(ProxyE2e, AnotherUsersServerOnAPinnedPortLeavesEveryOtherAddressServed) {
    const std::uint16_t pinned = test::free_port();
    std::uint16_t taken = test::free_port();
    while (taken == pinned) {
        taken = test::free_port();
    }
    auto registry = projects::ProjectRegistry::load(data_ / "projects.json");
    for (auto& project : registry.projects) {
        if (project.id == demo_) {
            project.settings.auto_start = true;
        } else if (project.id == second_) {
            project.settings.address_mode = units::AddressMode::Localhost;
            project.settings.localhost_port = pinned;
        }
    }
    ASSERT_TRUE(registry.save(data_ / "projects.json"));
    const test::NobodysListener on_pinned(pinned);
    const test::NobodysListener on_taken(taken);
    ASSERT_EQ(on_pinned.port(), pinned);
    ASSERT_EQ(on_taken.port(), taken);

    start_daemon();
    const Ran moved = cmd({"project", "set", "second", "localhost-port", std::to_string(taken)});
    EXPECT_NE(moved.status, 0) << moved.out;
    EXPECT_NE(moved.err.find(fmt::format("localhost port {} is ", taken)), std::string::npos) << moved.err;
    EXPECT_EQ(projects::ProjectRegistry::load(data_ / "projects.json").get(second_)->settings.localhost_port, pinned);

    const std::string forms = "is not a Node.js version: use lts (or lts/*), a major version (22), a major and minor "
                              "version (22.1) or an exact version (22.1.3), each with or without a leading v (v22)";
    const Ran project_version = cmd({"project", "set", "demo", "node-version", "banana"});
    EXPECT_NE(project_version.status, 0) << project_version.out;
    EXPECT_NE(project_version.err.find("\"banana\" " + forms), std::string::npos) << project_version.err;
    const Ran default_version = cmd({"settings", "set", "default-node-version", "lts/jod"});
    EXPECT_NE(default_version.status, 0) << default_version.out;
    EXPECT_NE(default_version.err.find("\"lts/jod\" " + forms), std::string::npos) << default_version.err;
    EXPECT_EQ(cmd({"project", "set", "demo", "node-version", "lts"}).status, 0);
    EXPECT_EQ(cmd({"settings", "set", "default-node-version", "lts"}).status, 0);

    const Ran up = cmd({"up"});
    EXPECT_EQ(up.status, 0) << up.out << up.err << daemon_->err();
    EXPECT_TRUE(std::regex_search(up.out, std::regex("started.* Reverse proxy"))) << up.out << up.err;
    EXPECT_NE(up.out.find("demo → https://demo.test"), std::string::npos) << up.out;
    // The one who ran `up` learns why localhost:N is not served, and how to
    // mend it, from `up` itself.
    EXPECT_TRUE(std::regex_search(
        up.out, std::regex(fmt::format("degraded.* Reverse proxy .*--.* localhost port {0} of project second is "
                                       "already in use by another program, so http://localhost:{0} is not served "
                                       "\\(every other address is\\)\\. Give second another port: tolvex project "
                                       "set second localhost-port <other>\n",
                                       pinned))))
        << up.out;
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ca()); }, 10s));
    EXPECT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 30s)) << https_get("demo.test");
    EXPECT_NE(proxy_row().find("degraded"), std::string::npos) << proxy_row();
    const Ran detail = cmd({"status", "Reverse proxy"});
    EXPECT_NE(detail.out.find(fmt::format(
                  "degraded: localhost port {0} of project second is already in use by another program, so "
                  "http://localhost:{0} is not served (every other address is). Give second another port: tolvex "
                  "project set second localhost-port <other>",
                  pinned)),
              std::string::npos)
        << detail.out << detail.err;
}

// A proxy that runs keeps its root exportable when the helper stops
// answering: `trust` installs it, and names no helper step.
TEST_F(ProxyE2e, TrustExportsTheRunningProxysRootWhileTheHelperIsDown) {
    start_daemon();
    const Ran up = cmd({"up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err << daemon_->err();
    const int caddy = caddy_pid();
    ASSERT_GT(caddy, 0);
    helper_.reset();

    const fs::path bundle = root_ / "bundle.pem";
    std::ofstream(bundle) << "";
    std::ofstream(root_ / "bin" / "sudo") << "#!/bin/sh\necho \"$*\" >> " << (root_ / "sudo.log").string()
                                           << "\nif [ \"$1\" = install ]; then cat \"$5\" >> " << bundle.string()
                                           << "; fi\n";
    fs::permissions(root_ / "bin" / "sudo", fs::perms::owner_all);
    fs::remove(root_ca());
    const Ran trusted = cmd({"--json", "trust"}, {{"SSL_CERT_FILE", bundle.string()}, {"SSL_CERT_DIR", root_.string()}});
    EXPECT_EQ(trusted.status, 0) << trusted.out << trusted.err;
    EXPECT_NE(trusted.out.find("\"trusted\":true"), std::string::npos) << trusted.out << trusted.err;
    EXPECT_EQ(trusted.err.find("System helper"), std::string::npos) << trusted.err;
    EXPECT_TRUE(fs::exists(root_ca()));
    EXPECT_EQ(caddy_pid(), caddy);
}

// Installed but not brought up, the proxy serves nothing: a project started
// without `up` is shown at the address that answers now (its capture port),
// and `start` says what serves its .test address. After `up` that is the
// address shown.
TEST_F(ProxyE2e, AProjectStartedWithoutUpIsShownAtTheAddressThatAnswers) {
    start_daemon();
    const Ran started = cmd({"start", "demo"});
    ASSERT_EQ(started.status, 0) << started.out << started.err;
    const std::regex url_line(R"(  url: (http://localhost:\d+)\n)");
    const Ran status = cmd({"status", "demo"});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(status.out, m, url_line)) << status.out;
    const std::string address = m[1];
    // The words, whatever colour the output has.
    const auto plain = [](const std::string& text) { return std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), ""); };
    EXPECT_EQ(plain(started.out), "ok Started demo\n   " + address +
                                      " — run `tolvex up` for its .test address (the proxy is not running)\n");
    EXPECT_EQ(test::shell_output("curl -sS --max-time 5 " + address + "/ 2>&1"), "demo page");
    EXPECT_NE(cmd({"project", "info", "demo"}).out.find("  URL:                     " + address + "\n"),
              std::string::npos);
    const auto listed = nlohmann::json::parse(cmd({"--json", "status"}).out, nullptr, false);
    bool seen = false;
    for (const auto& row : listed.is_array() ? listed : nlohmann::json::array()) {
        if (row.value("name", "") == "demo") {
            seen = true;
            EXPECT_EQ(row["url"], address) << row.dump();
        }
    }
    EXPECT_TRUE(seen) << listed.dump();

    // Brought up, the proxy serves the name, and that is the address.
    const Ran up = cmd({"up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ca()); }, 10s));
    EXPECT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 20s)) << https_get("demo.test");
    EXPECT_NE(cmd({"status", "demo"}).out.find("  url: https://demo.test\n"), std::string::npos);
    const Ran second = cmd({"start", "second"});
    EXPECT_EQ(plain(second.out), "ok Started second\n") << second.out;
}

// `up`'s auto-start and the fallback page's start bring a project's linked
// service (redis-server as Valkey) up before the project, also after a
// daemon restart.
TEST_F(ProxyE2e, UpAndTheFallbackPageStartTheLinkedServiceFirst) {
    const std::uint16_t port = link_valkey_to_demo("/usr/bin/redis-server", true);
    const auto listening = [port] {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        return ok;
    };

    for (const char* round : {"first", "second"}) {
        SCOPED_TRACE(round);
        start_daemon();
        ASSERT_FALSE(listening());
        const Ran up = cmd({"up"});
        EXPECT_EQ(up.status, 0) << up.out << up.err << daemon_->err();
        EXPECT_TRUE(listening()) << up.out;
        ASSERT_TRUE(eventually([&] { return fs::exists(root_ca()); }, 10s));
        EXPECT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 30s))
            << https_get("demo.test");
        // A second `up` leaves the running project alone and says so.
        const Ran again = cmd({"up"});
        EXPECT_EQ(again.status, 0) << again.out << again.err;
        EXPECT_EQ(again.out.find("No projects configured for auto-start."), std::string::npos) << again.out;
        EXPECT_NE(again.out.find("already running demo → https://demo.test\n"), std::string::npos) << again.out;
        // So does the infrastructure: nothing was started this time.
        for (const char* label : {"System helper", "DNS resolver", "Reverse proxy"}) {
            EXPECT_NE(again.out.find(std::string("already running ") + label + "\n"), std::string::npos)
                << again.out;
        }
        EXPECT_EQ(again.out.find("started"), std::string::npos) << again.out;

        // Both down; the page's start brings the service up, then the project.
        ASSERT_EQ(cmd({"stop", "demo", "--yes"}).status, 0);
        ASSERT_EQ(cmd({"service", "stop", "valkey"}).status, 0);
        ASSERT_FALSE(listening());
        EXPECT_TRUE(eventually([&] { return wake("demo.test") == "202"; }, 10s)) << wake("demo.test");
        EXPECT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 30s))
            << https_get("demo.test");
        EXPECT_TRUE(listening());

        const Ran stopped = cmd({"daemon", "stop"});
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_TRUE(daemon_->wait_exit().has_value());
        EXPECT_FALSE(listening());
    }
}

// Every registered project's host name is served from the daemon's first
// boot on, and again after the daemon restarts (as after every reboot): a
// project that never ran, and one that ran and was stopped, answer with the
// fallback page over https.
TEST_F(ProxyE2e, EveryProjectsHostIsServedFromTheFirstBootAndAfterARestart) {
    for (const char* round : {"first boot", "after a restart"}) {
        SCOPED_TRACE(round);
        start_daemon();
        const Ran up = cmd({"up"});
        ASSERT_EQ(up.status, 0) << up.out << up.err << daemon_->err();
        ASSERT_TRUE(eventually([&] { return fs::exists(root_ca()); }, 10s));
        for (const std::string host : {"demo.test", "second.test"}) {
            EXPECT_TRUE(eventually([&] { return html_page(host).find("Start dev server") != std::string::npos; }, 20s))
                << host << ": " << html_page(host);
        }
        if (std::string_view(round) == "first boot") {
            // (Its page may have started it already: a project starts lazily
            // on a visit by default.)
            (void)cmd({"start", "demo"});
            EXPECT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 20s))
                << https_get("demo.test");
            ASSERT_EQ(cmd({"stop", "demo", "--yes"}).status, 0);
        }
        const Ran stopped = cmd({"daemon", "stop"});
        EXPECT_EQ(stopped.status, 0) << stopped.err;
        EXPECT_TRUE(daemon_->wait_exit().has_value());
    }
}

// A start from the fallback page reads as under way, never as stopped, from
// the wake on until it ends: with a linked service that takes longer than
// the page's eight seconds of settling it ends running, and with one that
// cannot start it ends with the page's failed view and the service's own
// reason.
TEST_F(ProxyE2e, TheFallbackPageFollowsAWakeThroughItsLinkedServices) {
    // The service works, unless a flag file says to be slow or to fail.
    const fs::path program = root_ / "valkey-server.sh";
    std::ofstream(program) << "#!/bin/sh\n"
                              "[ -e " << (root_ / "fail").string() << " ] && { echo 'Fatal error, can not open config "
                              "file' >&2; exit 1; }\n"
                              "[ -e " << (root_ / "slow").string() << " ] && sleep 10\n"
                              "exec /usr/bin/redis-server \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    link_valkey_to_demo(program, false);
    start_daemon();
    const Ran up = cmd({"up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err << daemon_->err();
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ca()); }, 10s));

    for (const auto& [flag, ends] : {std::pair{"slow", "running"}, std::pair{"fail", "failed"}}) {
        SCOPED_TRACE(flag);
        // Ran once and stopped, with its service.
        (void)cmd({"start", "demo"});
        ASSERT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 30s)) << https_get("demo.test");
        ASSERT_EQ(cmd({"stop", "demo", "--yes"}).status, 0);
        ASSERT_EQ(cmd({"service", "stop", "valkey"}).status, 0);
        ASSERT_TRUE(eventually([&] { return page_status("demo.test").value("state", "") == "stopped"; }, 20s))
            << page_status("demo.test").dump();
        std::ofstream(root_ / flag) << "";

        ASSERT_EQ(wake("demo.test"), "202");
        const auto woken = std::chrono::steady_clock::now();
        std::vector<std::string> states;
        nlohmann::json last;
        (void)eventually(
            [&] {
                last = page_status("demo.test");
                // Once it runs, the project answers for itself. A poll that
                // got no answer at all (a machine too busy for curl's time
                // limit) is tried again, as the page does; any other answer
                // than the fallback's counts.
                const std::string state =
                    last.contains("state")                    ? last["state"].get<std::string>()
                    : https_get("demo.test") == "demo page 2" ? "running"
                    : last.contains("http_code")              ? "<answer " + last["http_code"].get<std::string>() + ">"
                                                              : "";
                if (state.empty()) {
                    return false;
                }
                if (states.empty() || states.back() != state) {
                    states.push_back(state);
                }
                return state == "running" || state == "failed";
            },
            60s);
        std::string seen;
        for (const std::string& state : states) {
            seen += state + " ";
        }
        EXPECT_EQ(states.back(), ends) << seen << last.dump();
        for (const std::string& state : states) {
            EXPECT_TRUE(state == "pending" || state == "starting" || state == "initializing" || state == ends)
                << seen;
        }
        if (std::string_view(ends) == "failed") {
            const std::string failure = last.value("failure", "");
            EXPECT_TRUE(failure.starts_with("linked service valkey@7.0.15 could not start: ")) << last.dump();
            // At once, with the service's own words: its checks would have
            // waited 15 s and said only that its port never opened.
            EXPECT_LT(std::chrono::steady_clock::now() - woken, 10s) << seen;
            const std::string said = "Fatal error, can not open config file";
            const std::string output =
                last.contains("output") && last["output"].is_string() ? last["output"].get<std::string>() : "";
            EXPECT_NE(output.find(said), std::string::npos) << last.dump();
            const std::string page = html_page("demo.test");
            EXPECT_NE(page.find("data-mode=\"failed\""), std::string::npos) << page;
            EXPECT_NE(page.find(said), std::string::npos) << page;
            const Ran status = cmd({"status", "demo"});
            EXPECT_NE(status.out.find(said), std::string::npos) << status.out << status.err;
        } else {
            EXPECT_TRUE(eventually([&] { return https_get("demo.test") == "demo page 2"; }, 20s))
                << https_get("demo.test");
        }
        fs::remove(root_ / flag);
    }
}

// A stop asked for while the fallback page's start waits for the project's
// linked service ends that start: the stop answers ok, and once the service
// is up the page reads stopped and the project stays stopped.
TEST_F(ProxyE2e, AStopDuringThePagesStartLeavesTheProjectStopped) {
    const fs::path gate = root_ / "valkey-may-start";
    const fs::path program = root_ / "valkey-server.sh";
    std::ofstream(program) << "#!/bin/sh\nwhile [ ! -e '" << gate.string()
                           << "' ]; do sleep 0.05; done\nexec /usr/bin/redis-server \"$@\"\n";
    fs::permissions(program, fs::perms::owner_all);
    link_valkey_to_demo(program, false);
    start_daemon();
    const Ran up = cmd({"up"});
    ASSERT_EQ(up.status, 0) << up.out << up.err << daemon_->err();
    ASSERT_TRUE(eventually([&] { return fs::exists(root_ca()); }, 10s));

    ASSERT_TRUE(eventually([&] { return wake("demo.test") == "202"; }, 10s)) << wake("demo.test");
    ASSERT_TRUE(eventually([&] { return unit_lifecycle(demo_).contains("Pending"); }, 30s))
        << unit_lifecycle(demo_).dump();
    const Ran stopped = cmd({"stop", "demo", "--yes"});
    EXPECT_EQ(stopped.status, 0) << stopped.out << stopped.err;
    std::ofstream(gate) << "";
    EXPECT_TRUE(eventually([&] { return page_status("demo.test").value("state", "") == "stopped"; }, 30s))
        << page_status("demo.test").dump();
    EXPECT_EQ(unit_lifecycle(demo_), "Idle");
    EXPECT_FALSE(observe(demo_, "demo").process_alive);
    EXPECT_EQ(page_status("demo.test").value("state", ""), "stopped");
}

} // namespace
} // namespace tolvex::e2e
