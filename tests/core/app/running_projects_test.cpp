/*
 * Drives the running table through detection of the real port, sharing, stopping, a crash and the
 * late exit of an earlier run. The fixture puts recorders in place of the proxy and the capture
 * middleware, while dev servers and tunnels are real shell children that write to a file as they
 * end. Async operations are run to completion with block_on. Log lines come from a channel that
 * each read drains, so a check sees only what arrived since the read before it. The last tests
 * need no app and check tunnel arguments and the choice of HTTPS directly.
 */
#include "core/app/running_projects.hpp"

#include "app_test_util.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/process/process.hpp"
#include "core/sidecar/dev_vars.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "support/idle_proxy.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include <signal.h>

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::block_on;

// A route to `port`, or to the down page without one.
proxy::ProxyRoute route_to(std::string name, Uuid project, std::optional<std::uint16_t> port) {
    // Fields not set here keep their defaults. Callers fill in the project name and any localhost
    // fields before comparing whole routes, so an unexpected value in another field fails the
    // comparison too.
    proxy::ProxyRoute route;
    route.name = std::move(name);
    route.tld = "test";
    route.project_id = project;
    route.upstream_port = port;
    return route;
}

// A reverse proxy that records the route tables it is sent.
class RouteRecorder final : public test::IdleProxy {
public:
    // Keeps the complete table of each call, so the number of tables is the number of pushes and
    // the last one is what the proxy would now be serving.
    rt::Awaitable<Result<void, proxy::ProxyError>> set_routes(std::vector<proxy::ProxyRoute> routes) override {
        std::lock_guard lock(mutex);
        tables.push_back(std::move(routes));
        // Success is reported at once, so callers carry on as if the proxy had accepted the table.
        co_return Result<void, proxy::ProxyError>{};
    }
    std::size_t pushes() {
        std::lock_guard lock(mutex);
        return tables.size();
    }

    std::mutex mutex;
    std::vector<std::vector<proxy::ProxyRoute>> tables;
};

// A capture middleware that records what it is asked.
class MiddlewareRecorder final : public proxy::MiddlewareManager {
public:
    rt::Awaitable<Result<void, std::string>> add(Uuid, std::uint16_t, std::uint16_t, bool,
                                                 proxy::CaptureOptions) override {
        co_return Result<void, std::string>{};
    }
    // Repeated removals are kept as well, so comparing the list with a single id also shows that
    // the removal was asked for just once.
    rt::Awaitable<void> remove(Uuid project) override {
        removed.push_back(project);
        co_return;
    }
    rt::Awaitable<void> set_upstream(Uuid, std::uint16_t) override { co_return; }
    rt::Awaitable<void> set_options(Uuid, proxy::CaptureOptions) override { co_return; }
    std::vector<Uuid> removed;
};

// Fixture around one booted app whose log channel, proxy and middleware are replaced before the
// test body runs. The app is held in an optional because it is created in SetUp and not with the
// fixture.
class RunningProjectsTest : public test::BootedApp {
protected:
    void SetUp() override {
        tolvex_.emplace(boot_ok());
        // Taking over the sender lets tests read entries directly. Whatever was sent through the
        // earlier sender doesn't arrive in this channel, which holds up to 256 unread entries.
        auto [tx, rx] = rt::channel<logs::LogEntry>(256);
        parts().log_tx = std::move(tx);
        log_rx_.emplace(std::move(rx));
        parts().proxy.emplace(proxy_);
        parts().middleware = middleware_;
        // Tests hold references to the projects they add.
        tolvex_->projects_mut().projects.reserve(8);
    }
    void TearDown() override {
        // Ends what a test left running before the app itself goes down. The shell children loop
        // until they are told to stop, so they wouldn't end by themselves.
        block_on(io_, stop_all(*tolvex_));
        stop(*tolvex_);
    }

    TolvexParts& parts() { return tolvex_->parts(); }

    projects::Project& add_project(const std::string& name, std::string framework = "vite") {
        return add_project_record(*tolvex_, name, std::move(framework));
    }

    // A child that writes `label` to the order file when it is asked to end.
    process::ManagedProcess child(const std::string& label) {
        process::ProcessConfig config(process::ResolvedProgram("/bin/sh"), process::EnvMap{});
        const std::string order = (root() / "order").string();
        const fs::path up = root() / (label + ".up");
        // A marker left by an earlier child with the same label would end the wait below before
        // the new trap is set.
        fs::remove(up);
        // The trap is set first and the marker file created after it. The loop sleeps in steps of
        // 0.05 s because a shell runs a trap only once its foreground command has ended; one long
        // sleep would hold the ending back.
        config.args = {"-c", "trap 'echo " + label + " >> " + order + "; exit 0' TERM; : > " + up.string() +
                                 "; while :; do sleep 0.05; done"};
        // Far longer than one step of the loop, so the trap has time to write its line and exit by
        // itself.
        config.stop_grace = 10s;
        process::ManagedProcess proc(std::move(config), units::UnitId(Uuid::new_v4()), label, *parts().log_tx,
                                     logs::LogOrigin::Process);
        auto started = block_on(io_, proc.start());
        EXPECT_TRUE(started);
        // The trap is set once the file is there.
        EXPECT_TRUE(test::wait_for_file(up));
        // The process is handed over already running; the record or share that takes it owns it
        // from here.
        return proc;
    }

    // Sets up by hand what a started project has: reserved ports, a table entry with a live child,
    // and the running mark. The reference returned points into the table, so it must not be used
    // once the entry is removed.
    RunningProject& run(const projects::Project& project, std::uint16_t dev_port,
                        std::optional<std::uint16_t> capture_port = std::nullopt) {
        // Reserving the ports first gives the later checks meaning: a port that was never reserved
        // would look released from the beginning.
        parts().port_pool->reserve(dev_port);
        if (capture_port) {
            parts().port_pool->reserve(*capture_port);
        }
        RunningProject record{std::nullopt, project.effective_subdomain(), child("dev"), project.framework_id};
        record.project_id = project.id;
        record.capture_port = capture_port;
        record.dev_port = dev_port;
        // `emplace` leaves an existing entry alone, so a second call for a project still in the
        // table would return the old record.
        auto [it, inserted] = parts().running.emplace(project.id, std::move(record));
        mark_project_running(*tolvex_, project.id);
        return it->second;
    }

    // The system's own lines about registered projects (the children's
    // lines belong to units of their own).
    std::vector<std::string> log_lines() {
        // Takes entries without waiting and uses them up, including those the filter drops. An
        // empty result therefore means that no matching line arrived since the previous call.
        std::vector<std::string> out;
        while (auto entry = log_rx_->try_recv()) {
            // The test for a project id has to come before the lookup, which dereferences it.
            // Entries about ids that aren't in the registry are dropped as well.
            if (entry->origin == logs::LogOrigin::Tolvex && entry->project_id &&
                tolvex_->projects().get(*entry->project_id) != nullptr) {
                out.push_back(entry->message);
            }
        }
        return out;
    }

    // The directory above the app's data directory. Order and marker files go here, so they stay
    // out of the app's own data.
    fs::path root() const { return data_.parent_path(); }

    std::optional<Tolvex> tolvex_;
    std::optional<rt::Receiver<logs::LogEntry>> log_rx_;
    // Must be declared before `proxy_`, which is built from it, as members are initialised in
    // order of declaration. The fixture keeps this pointer to read the recorded tables later.
    std::shared_ptr<RouteRecorder> proxy_actor_ = std::make_shared<RouteRecorder>();
    proxy::ProxyHandle proxy_{proxy_actor_};
    std::shared_ptr<MiddlewareRecorder> middleware_ = std::make_shared<MiddlewareRecorder>();
};

TEST_F(RunningProjectsTest, RouteTableCoversRunningStoppedAndLocalhostOnlyProjects) {
    auto& web = add_project("web");
    auto& docs = add_project("docs");
    docs.settings.custom_subdomain = "handbook";
    auto& admin = add_project("admin");
    // The mode and port describe the localhost address, and turning the proxy route off removes
    // the host name route. The expected entry therefore has port 4400 with TLS and host_route
    // false.
    admin.settings.address_mode = units::AddressMode::LocalhostTls;
    admin.settings.localhost_port = 4400;
    admin.settings.serve_proxy_route = false;
    const Uuid admin_id = admin.id;
    const Uuid web_id = web.id;
    const Uuid docs_id = docs.id;
    // Only this project runs. With a capture port its route must lead to 5174 and not to the dev
    // server's own 5173.
    run(web, 5173, 5174);

    const auto routes = rebuild_proxy_routes(*tolvex_);
    // Projects that don't run are part of the table too, in order of registration and without an
    // upstream port.
    ASSERT_EQ(routes.size(), 3u);
    proxy::ProxyRoute running = route_to("web", web_id, 5174);
    running.project_name = "web";
    EXPECT_EQ(routes[0], running);
    // The host label is the subdomain; the project keeps its own name.
    proxy::ProxyRoute stopped = route_to("handbook", docs_id, std::nullopt);
    stopped.project_name = "docs";
    EXPECT_EQ(routes[1], stopped);
    proxy::ProxyRoute localhost_only = route_to("admin", admin_id, std::nullopt);
    localhost_only.project_name = "admin";
    localhost_only.localhost_port = 4400;
    localhost_only.localhost_tls = true;
    localhost_only.host_route = false;
    EXPECT_EQ(routes[2], localhost_only);
}

TEST_F(RunningProjectsTest, DetectedUpstreamVerifiesMovesOrTurnsCaptureOff) {
    auto& web = add_project("web");
    const Uuid id = web.id;
    run(web, 5173);
    auto same = handle_detected_upstream(*tolvex_, id, 5173, false);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->route_port, 5173);
    // Reading the lines here also empties the channel, so the next check sees only the message
    // about the move.
    EXPECT_EQ(log_lines(), std::vector<std::string>{"Runtime detection: upstream verified on port 5173 (http)"});

    auto moved = handle_detected_upstream(*tolvex_, id, 5180, false);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->route_port, 5180);
    // The reservation follows the dev server: 5180 is taken and 5173 given back, so the pool
    // agrees with the port in use.
    EXPECT_TRUE(parts().port_pool->is_reserved(5180));
    EXPECT_FALSE(parts().port_pool->is_reserved(5173));
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"Runtime detection: dev server on port 5180 (expected 5173), proxy updated"});

    auto& api = add_project("api");
    const Uuid api_id = api.id;
    // This run has a capture port, the case in which finding HTTPS changes the routing.
    run(api, 5190, 5191);
    auto tls = handle_detected_upstream(*tolvex_, api_id, 5190, true);
    ASSERT_TRUE(tls);
    // The dev server stayed on 5190. What changes is the path to it: the route leaves capture port
    // 5191 and goes to 5190 directly, now over TLS.
    EXPECT_EQ(*tls, (UpstreamChange{"api", std::nullopt, 5191, 5190, true}));
    EXPECT_FALSE(running_project(*tolvex_, api_id)->capture_port);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{
                               "[capture] dev server speaks HTTPS; reverting to direct routing (capture needs a "
                               "plain-HTTP upstream) and remembering the protocol",
                               "Runtime detection: upstream verified on port 5190 (https)"}));
    // Loaded afresh from disk, which shows that the protocol was saved and not just set in memory.
    const auto saved = projects::ProjectRegistry::load(tolvex_->data_dir().projects_path());
    ASSERT_NE(saved.get(api_id), nullptr);
    EXPECT_EQ(saved.get(api_id)->settings.upstream_https, true);
    // Index 1, because api was registered after web.
    EXPECT_EQ(rebuild_proxy_routes(*tolvex_)[1].tls_upstream, true);

    // An id with no run has no upstream to change, so the result is empty.
    EXPECT_FALSE(handle_detected_upstream(*tolvex_, Uuid::new_v4(), 5173, false));
}

TEST_F(RunningProjectsTest, StopEndsTheTunnelFirstAndUndoesTheStart) {
    auto& web = add_project("web");
    web.settings.selected_environment = "staging";
    const Uuid id = web.id;
    // The token is really written to disk, so that its removal can be seen later. The call returns
    // the file it chose, and the record must name that same file.
    const auto token_file = sidecar::dev_vars::upsert_token(web.path, std::string("staging"), "secret-token");
    ASSERT_TRUE(token_file);
    RunningProject& record = run(web, 5173, 5174);
    record.sidecar_token = "secret-token";
    record.sidecar_token_file = *token_file;
    // The share owns a second live child with its own label, which lets the order file tell the
    // two endings apart.
    record.share.emplace(ShareSession{Uuid::new_v4(), SharePhase{}, child("tunnel")});
    // Only the difference counts, so pushes made before this point don't matter.
    const auto pushes_before = proxy_actor_->pushes();

    auto stopped = block_on(io_, stop_project(*tolvex_, id));
    ASSERT_TRUE(stopped) << stopped.error().display();
    // Each child writes its label as it ends, so the lines give the order of ending: the tunnel
    // goes before the dev server it leads to.
    EXPECT_EQ(test::read_text(root() / "order"), "tunnel\ndev\n");
    EXPECT_FALSE(parts().port_pool->is_reserved(5173));
    EXPECT_FALSE(parts().port_pool->is_reserved(5174));
    EXPECT_EQ(middleware_->removed, std::vector<Uuid>{id});
    EXPECT_FALSE(fs::exists(token_file->path));
    // Ending the tunnel, the capture and the dev server costs a single push. It comes after the
    // run has been taken out, as the table sent has no upstream port.
    EXPECT_EQ(proxy_actor_->pushes(), pushes_before + 1);
    EXPECT_FALSE(proxy_actor_->tables.back()[0].upstream_port.has_value());
    EXPECT_TRUE(parts().running_watch.borrow().running.empty());
    EXPECT_TRUE(tolvex_->projects().get(id)->settings.last_ran_at.has_value());

    // Not running: the error, and nothing pushed or released.
    parts().port_pool->reserve(5173);
    // The port was reserved again by hand and stands for one that now belongs to something else. A
    // stop that fails must leave it reserved.
    auto again = block_on(io_, stop_project(*tolvex_, id));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "project not running: " + id.to_string());
    // A missing code becomes 0 here, which fails the comparison instead of reading an empty
    // optional.
    EXPECT_EQ(again.error().rpc_error_code().value_or(0), -32052);
    EXPECT_EQ(proxy_actor_->pushes(), pushes_before + 1);
    EXPECT_TRUE(parts().port_pool->is_reserved(5173));
}

TEST_F(RunningProjectsTest, DeathCleansUpAndForgetsTheShareOnce) {
    auto& web = add_project("web");
    const Uuid id = web.id;
    RunningProject& record = run(web, 5173);
    record.share.emplace(ShareSession{Uuid::new_v4(), SharePhase{}, child("tunnel")});
    // The share is known in two places, the running record and the tunnel controller. Registering
    // it here lets the checks below see that a death clears the controller in both directions,
    // from unit to project and from project to share.
    auto share_unit = block_on(io_, parts().tunnel_share->register_share(
                                        id, tunnel::TunnelShareController::unit_for_share(id, "web", root() / "units")));
    ASSERT_TRUE(share_unit);

    block_on(io_, handle_process_death(*tolvex_, id));
    EXPECT_EQ(log_lines(),
              std::vector<std::string>{"Process crashed — cleaned up route web.test and released port 5173"});
    EXPECT_FALSE(parts().tunnel_share->project_of(*share_unit));
    EXPECT_FALSE(parts().tunnel_share->share_of(id));
    EXPECT_FALSE(parts().port_pool->is_reserved(5173));
    // There is no "dev" line: a death asks only the tunnel's child to end, because the dev process
    // already counts as gone.
    EXPECT_EQ(test::read_text(root() / "order"), "tunnel\n");

    // A second death (the entry already gone) writes nothing.
    block_on(io_, handle_process_death(*tolvex_, id));
    EXPECT_TRUE(log_lines().empty());
}

// The end of a run touches the running table only while the table holds
// that run: an earlier run's exit, or its timed-out readiness, leaves the
// project's later run running with its ports; its own end cleans up.
TEST_F(RunningProjectsTest, TheEndOfARunLeavesALaterRunOfTheProjectAlone) {
    auto& web = add_project("web");
    const Uuid id = web.id;
    // The table holds run 2, so the calls that name run 1 below come from a run that has been
    // replaced.
    run(web, 5173).run = 2;

    const ExitedRun stale = block_on(io_, run_exited(*tolvex_, id, 1));
    EXPECT_EQ(stale.name, std::optional<std::string>("web"));
    // The name is given even for a stale exit, but the facts, the removed record and the command
    // stay empty, so a caller can't mistake run 2 for the run that ended.
    EXPECT_FALSE(stale.facts || stale.removed || stale.dev_command);
    EXPECT_FALSE(block_on(io_, stop_run(*tolvex_, id, 1)));
    ASSERT_NE(running_project(*tolvex_, id), nullptr);
    const auto pid = running_project(*tolvex_, id)->process.pid();
    ASSERT_TRUE(pid);
    // Signal 0 delivers nothing and only checks that the process exists; a result of 0 means run
    // 2's child is still there.
    EXPECT_EQ(::kill(static_cast<pid_t>(*pid), 0), 0);
    EXPECT_TRUE(parts().port_pool->is_reserved(5173));
    EXPECT_TRUE(log_lines().empty());

    running_project_mut(*tolvex_, id)->dev_command = "vite --port 5173";
    const ExitedRun own = block_on(io_, run_exited(*tolvex_, id, 2));
    // With the matching number the entry leaves the table and is handed over in `removed`, so its
    // details can still be read afterwards.
    ASSERT_TRUE(own.removed && own.facts);
    EXPECT_EQ(own.removed->run, 2u);
    EXPECT_EQ(own.dev_command, std::optional<std::string>("vite --port 5173"));
    EXPECT_EQ(running_project(*tolvex_, id), nullptr);
    EXPECT_FALSE(parts().port_pool->is_reserved(5173));
}

TEST_F(RunningProjectsTest, ShareChangesNameTheirSession) {
    auto& web = add_project("web");
    const Uuid id = web.id;
    EXPECT_FALSE(is_sharing(*tolvex_, id));
    RunningProject& record = run(web, 5173);
    const Uuid session = Uuid::new_v4();
    record.share.emplace(ShareSession{session, SharePhase{}, child("tunnel")});
    // Stands for a share that has already ended. Messages carrying its id must not change the
    // current one.
    const Uuid earlier = Uuid::new_v4();

    EXPECT_TRUE(is_sharing(*tolvex_, id));
    // Connectivity has no effect before the share is promoted: without a public address it stays
    // at "starting".
    EXPECT_FALSE(set_share_connectivity(*tolvex_, id, session, true));
    EXPECT_EQ(record.share->phase.word(), "starting");
    EXPECT_TRUE(promote_share(*tolvex_, id, session, "https://a.example"));
    // The first address stands. A second promotion is refused even for the right session, so the
    // URL remains that of a.example.
    EXPECT_FALSE(promote_share(*tolvex_, id, session, "https://b.example"));
    EXPECT_EQ(*record.share->phase.url(), "https://a.example");
    EXPECT_FALSE(set_share_connectivity(*tolvex_, id, earlier, false));
    // Losing the connection changes the word but keeps the URL, so the address can still be shown
    // while the share is unreachable.
    EXPECT_TRUE(set_share_connectivity(*tolvex_, id, session, false));
    EXPECT_EQ(record.share->phase.word(), "unreachable");
    EXPECT_EQ(*record.share->phase.url(), "https://a.example");
    // An old session's id clears nothing, so a tunnel that reports its end late doesn't take down
    // the one that followed it.
    clear_share_state(*tolvex_, id, earlier);
    EXPECT_TRUE(is_sharing(*tolvex_, id));
    clear_share_state(*tolvex_, id, session);
    EXPECT_FALSE(is_sharing(*tolvex_, id));
}

TEST(CloudflaredTunnelArgs, PlainAndHttpsDevServers) {
    // The host header makes requests reach the dev server under its local name and port instead of
    // the tunnel's public name.
    EXPECT_EQ(cloudflared_tunnel_args(8788, false),
              (std::vector<std::string>{"tunnel", "--protocol", "auto", "--url", "http://localhost:8788",
                                        "--http-host-header", "localhost:8788"}));
    // HTTPS changes two things: the scheme in the URL and the added flag that skips certificate
    // checks, as local dev servers commonly use self-signed certificates. The host header has no
    // scheme and stays the same.
    EXPECT_EQ(cloudflared_tunnel_args(8788, true),
              (std::vector<std::string>{"tunnel", "--protocol", "auto", "--url", "https://localhost:8788",
                                        "--http-host-header", "localhost:8788", "--no-tls-verify"}));
}

TEST(DetectUpstreamHttps, SettingThenWorkerConfiguration) {
    test::TmpDir tmp;
    // The optionals keep apart "not set" from false, and "no file" from a file with content.
    struct Case {
        std::string framework;
        std::optional<bool> setting;
        std::optional<std::string> config;
        bool https;
    };
    const std::string base = "name = \"w\"\ncompatibility_date = \"2024-01-01\"\n";
    // A setting wins in both directions: false beats a file that asks for https, and true needs no
    // file. Without one, only a Worker's local_protocol counts, also when written "HTTPS". A vite
    // project's file has no say, and a missing or broken file means plain HTTP.
    const std::vector<Case> cases = {
        {"cloudflare-worker", std::nullopt, base + "[dev]\nlocal_protocol = \"HTTPS\"\n", true},
        {"cloudflare-worker", std::nullopt, base, false},
        {"cloudflare-worker", std::nullopt, "not toml [", false},
        {"cloudflare-worker", std::nullopt, std::nullopt, false},
        {"cloudflare-worker", false, base + "[dev]\nlocal_protocol = \"https\"\n", false},
        {"vite", std::nullopt, base + "[dev]\nlocal_protocol = \"https\"\n", false},
        {"vite", true, std::nullopt, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        projects::Project project;
        // A directory per case keeps one case's wrangler.toml from reaching the next, which
        // matters for the cases that have no file.
        project.path = tmp.path() / std::to_string(n++);
        std::filesystem::create_directories(project.path);
        project.framework_id = c.framework;
        project.settings.upstream_https = c.setting;
        if (c.config) {
            test::write_text(project.path / "wrangler.toml", *c.config);
        }
        // `n` has already been advanced, so a failure in the first case prints 1, not 0.
        EXPECT_EQ(detect_upstream_https(project), c.https) << n;
    }
}

} // namespace
} // namespace tolvex::app
