// The README's first path on a machine without the system install, through
// the built program as a user types it: register a project, mark it for
// auto-start, `up`, `status`, `doctor`, `down`. Nothing of the network front
// (helper, DNS, proxy) is there, and nothing may fail for that: the project
// answers on its own port.

#include "project_fixture.hpp"

#include "support/loopback_get.hpp"

#include <fstream>
#include <optional>

namespace tolvex::e2e {
namespace {

class FirstPathE2e : public ProjectsDaemonE2e {};

// The port of "  url: http://localhost:{port}" in `status <project>`'s text.
std::optional<std::uint16_t> localhost_port(const std::string& status) {
    const std::string prefix = "  url: http://localhost:";
    const auto at = status.find(prefix);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const auto end = status.find('\n', at);
    const std::string digits = status.substr(at + prefix.size(), end - at - prefix.size());
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(std::stoul(digits));
}

TEST_F(FirstPathE2e, AddUpStatusDoctorAndDownWithoutTheSystemInstall) {
    ASSERT_TRUE(without_system_install());
    // A Node.js runtime the user installed (`tolvex node install lts`).
    install_fixture_node();
    const fs::path app = root_ / "web";
    write_node_server(app, "web", "first path answers");

    const Ran added = tolvex(on_data({"project", "add", "."}), app);
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    const Ran set = tolvex(on_data({"project", "set", "web", "auto-start", "true"}));
    ASSERT_EQ(set.status, 0) << set.out << set.err;

    // `up`: the three parts of the system install are named as not installed,
    // with the install's command, and the project starts.
    const Ran up = tolvex(on_data({"up"}));
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    for (const char* part : {"System helper", "DNS resolver", "Reverse proxy"}) {
        EXPECT_NE(up.out.find(std::string("not installed ") + part), std::string::npos) << up.out;
    }
    EXPECT_NE(up.out.find("sudo ./scripts/install-system"), std::string::npos) << up.out;
    EXPECT_NE(up.out.find("started web → http://localhost:"), std::string::npos) << up.out;
    EXPECT_EQ(up.out.find("failed"), std::string::npos) << up.out;
    EXPECT_EQ(up.err.find("Error"), std::string::npos) << up.err;
    // No proxy, so no certificates to trust: no hint to run `trust` (the
    // proxy's line says that it comes with the system install).
    EXPECT_EQ(up.out.find("Run `tolvex trust`"), std::string::npos) << up.out;

    // `status web` gives the address that serves it: its own port, no name
    // under the TLD that nothing answers.
    const Ran status = tolvex(on_data({"status", "web"}));
    ASSERT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_EQ(status.out.find(".test"), std::string::npos) << status.out;
    const auto port = localhost_port(status.out);
    ASSERT_TRUE(port) << status.out;
    EXPECT_NE(test::loopback_get(*port).find("first path answers"), std::string::npos);

    // `doctor`: the parts of the system install are warnings that name it.
    const Ran doctor = tolvex(on_data({"doctor"}));
    EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
    EXPECT_EQ(doctor.out.find("FAIL"), std::string::npos) << doctor.out;
    EXPECT_EQ(doctor.out.find("tolvex infra start"), std::string::npos) << doctor.out;
    const Ran checks = tolvex(on_data({"--json", "doctor"}));
    const auto parsed = nlohmann::json::parse(checks.out, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << checks.out;
    for (const auto& check : parsed["checks"]) {
        const std::string name = check["name"];
        if (name == "system_helper" || name == "dns_resolver" || name == "dnsmasq" || name == "caddy") {
            EXPECT_EQ(check["status"], "warn") << check.dump();
            EXPECT_NE(check["message"].get<std::string>().find("sudo ./scripts/install-system"), std::string::npos)
                << check.dump();
        }
    }

    // `trust` says what `up` says: HTTPS and its certificates come with the
    // system install, and the one command that makes it.
    const Ran trust = tolvex(on_data({"trust"}));
    EXPECT_EQ(trust.status, 1);
    EXPECT_NE(trust.err.find("not installed Reverse proxy"), std::string::npos) << trust.err;
    EXPECT_NE(trust.err.find("with HTTPS and the certificates `tolvex trust` trusts, comes with the system install"),
              std::string::npos)
        << trust.err;
    EXPECT_NE(trust.err.find("sudo ./scripts/install-system"), std::string::npos) << trust.err;
    EXPECT_EQ(trust.err.find("caddy binary not found"), std::string::npos) << trust.err;
    EXPECT_EQ(trust.err.find("tolvex up"), std::string::npos) << trust.err;

    // `down` names the project it stopped.
    const Ran down = tolvex(on_data({"down"}));
    EXPECT_EQ(down.status, 0) << down.out << down.err;
    EXPECT_NE(down.out.find("stopped web\n"), std::string::npos) << down.out;
    EXPECT_EQ(test::loopback_get(*port).find("first path answers"), std::string::npos);
}

// A cloned Vite project whose dependencies were never installed: `start`,
// `status` and `up` each say to install them, as the project's page does,
// whether the launch finds no vite itself or its dev script's shell exits
// with 127 (at once, not after the restarts a crash gets).
TEST_F(FirstPathE2e, AClonedProjectWithoutItsDependenciesIsToldToInstallThem) {
    ASSERT_TRUE(without_system_install());
    install_fixture_node();
    struct Case {
        const char* name;
        const char* scripts;
    };
    const Case cases[] = {
        {"bare", ""},
        {"scripted", R"("scripts": {"dev": "vite"}, )"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path app = root_ / c.name;
        fs::create_directories(app);
        std::ofstream(app / "package.json")
            << R"({"name": ")" << c.name << R"(", )" << c.scripts << R"("devDependencies": {"vite": "^7.0.0"}})";
        std::ofstream(app / "index.html") << "<!doctype html><title>site</title>\n";
        const Ran added = tolvex(on_data({"project", "add", "."}), app);
        ASSERT_EQ(added.status, 0) << added.out << added.err;

        const auto says_install = [](const std::string& text) {
            return text.find("Install this project's dependencies") != std::string::npos &&
                   text.find("npm install") != std::string::npos;
        };
        const Ran started = tolvex(on_data({"start", c.name}));
        EXPECT_NE(started.status, 0);
        EXPECT_TRUE(says_install(started.err)) << started.out << started.err;
        EXPECT_EQ(started.err.find("framework error"), std::string::npos) << started.err;
        EXPECT_EQ(started.err.find("attempts"), std::string::npos) << started.err;
        EXPECT_EQ(started.err.find("Retry"), std::string::npos) << started.err;

        const Ran status = tolvex(on_data({"status", c.name}));
        EXPECT_NE(status.out.find("failed"), std::string::npos) << status.out;
        EXPECT_TRUE(says_install(status.out)) << status.out;

        ASSERT_EQ(tolvex(on_data({"project", "set", c.name, "auto-start", "true"})).status, 0);
        const Ran up = tolvex(on_data({"up"}));
        EXPECT_NE(up.out.find(std::string("failed ") + c.name), std::string::npos) << up.out;
        EXPECT_TRUE(says_install(up.out)) << up.out << up.err;
        ASSERT_EQ(tolvex(on_data({"project", "set", c.name, "auto-start", "false"})).status, 0);
    }
}

// The address every command shows for a running project, without the
// system install, is the capture listener's: a request to it answers with
// the project and shows among the project's captured requests.
TEST_F(FirstPathE2e, EveryCommandShowsTheAddressWhoseRequestsAreCaptured) {
    ASSERT_TRUE(without_system_install());
    install_fixture_node();
    const fs::path app = root_ / "web";
    write_node_server(app, "web", "captured answer");
    ASSERT_EQ(tolvex(on_data({"project", "add", "."}), app).status, 0);
    ASSERT_EQ(tolvex(on_data({"project", "set", "web", "auto-start", "true"})).status, 0);

    const Ran up = tolvex(on_data({"up"}));
    ASSERT_EQ(up.status, 0) << up.out << up.err;
    const Ran status = tolvex(on_data({"status", "web"}));
    const auto port = localhost_port(status.out);
    ASSERT_TRUE(port) << status.out;
    const std::string url = "http://localhost:" + std::to_string(*port);
    EXPECT_NE(up.out.find("started web → " + url + "\n"), std::string::npos) << up.out;

    const auto json_of = [&](const std::vector<std::string>& args) {
        const Ran ran = tolvex(on_data(args));
        EXPECT_EQ(ran.status, 0) << ran.err;
        return nlohmann::json::parse(ran.out, nullptr, false);
    };
    auto listed = json_of({"--json", "status"});
    ASSERT_TRUE(listed.is_array()) << listed;
    for (auto& entry : listed) {
        EXPECT_EQ(entry["url"], entry["name"] == "web" ? nlohmann::json(url) : nlohmann::json()) << entry;
    }
    EXPECT_EQ(json_of({"--json", "status", "web"})["url"], url);
    EXPECT_EQ(json_of({"--json", "project", "info", "web"})["url"], url);
    EXPECT_EQ(json_of({"--json", "project", "open", "web"})["url"], url);
    auto projects = json_of({"--json", "project", "list"});
    ASSERT_EQ(projects.size(), 1u) << projects;
    EXPECT_EQ(projects[0]["url"], url);
    const Ran list = tolvex(on_data({"project", "list"}));
    EXPECT_NE(list.out.find(url + "\n"), std::string::npos) << list.out;

    EXPECT_NE(test::loopback_get(*port, "/through-the-shown-address").find("captured answer"), std::string::npos);
    nlohmann::json events;
    EXPECT_TRUE(eventually(
        [&] {
            events = rpc(socket(), call("query_network_events",
                                        {{"project_id", projects[0]["id"].get<std::string>()}, {"limit", 10}}));
            return events.dump().find("/through-the-shown-address") != std::string::npos;
        },
        30s))
        << events.dump();
    EXPECT_EQ(tolvex(on_data({"down"})).status, 0);
}

} // namespace
} // namespace tolvex::e2e
