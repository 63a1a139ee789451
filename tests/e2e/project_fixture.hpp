#pragma once

// A real daemon with projects registered in projects.json before it boots:
// the fixture Node.js counted as installed, requests on their own
// connections (progress lines read past), the projects' logs and units as
// the daemon shows them, and every dev server the daemon ran ended with the
// test.

#include "e2e_fixture.hpp"

#include "core/base/uuid.hpp"
#include "core/process/process_ledger.hpp"
#include "core/projects/registry.hpp"
#include "support/connect_proxy.hpp"
#include "support/stand_ins.hpp"
#include "support/test_deps.hpp"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvex::e2e {

// A request's final answer and the progress messages streamed before it.
struct StreamedAnswer {
    std::vector<std::string> progress;
    nlohmann::json response;
};

class ProjectsDaemonE2e : public DaemonE2e {
protected:
    void TearDown() override {
        // The daemon's orderly stop ends the dev servers; whatever a failed
        // test left, the base ends by its recorded group.
        (void)tolvex(on_data({"daemon", "stop"}));
        DaemonE2e::TearDown();
    }

    // The fixture Node.js counts as an installed runtime.
    void install_fixture_node() const {
        fs::create_directories(data_ / "runtimes" / "node");
        fs::create_directory_symlink(test::test_dep("node/runtime"), data_ / "runtimes" / "node" / "v22.23.5");
    }

    // The cached Vite app in `dir`: its manifest and page copied, its
    // installed packages linked.
    static void copy_vite_app(const fs::path& dir) {
        const auto cache = test::test_dep("projects/vite7");
        fs::create_directories(dir);
        fs::copy_file(cache / "package.json", dir / "package.json");
        fs::copy_file(cache / "index.html", dir / "index.html");
        fs::create_directory_symlink(cache / "node_modules", dir / "node_modules");
    }

    // A daemon that cannot reach the npm registry: every https address goes
    // to a proxy that is not there, so its warm-ups fail quietly instead of
    // downloading the package managers the projects declare.
    std::unique_ptr<DaemonChild> run_offline_daemon() {
        auto vars = env();
        vars["https_proxy"] = kNoProxyThere;
        vars["HTTPS_PROXY"] = kNoProxyThere;
        return std::make_unique<DaemonChild>(on_data({"daemon", "run"}), vars, root_ / "daemon.err");
    }
    static constexpr const char* kNoProxyThere = "http://127.0.0.1:1";

    // A daemon whose npm runs use `registry` and whose own registry
    // document fetches go through `proxy` to the stand-in under the public
    // registry's name, trusting the test CA at `ca_file`.
    std::unique_ptr<DaemonChild> run_registry_daemon(const test::RegistryStandIn& registry,
                                                     const test::ConnectProxy& proxy, const fs::path& ca_file) {
        auto vars = test::registry_client_env(registry, ca_file, root_ / "home");
        for (const auto& [key, value] : env()) {
            vars.emplace(key, value);
        }
        // npm reaches the stand-in directly on loopback.
        vars["SSL_CERT_FILE"] = ca_file.string();
        vars["https_proxy"] = proxy.url();
        vars["HTTPS_PROXY"] = proxy.url();
        return std::make_unique<DaemonChild>(on_data({"daemon", "run"}), vars, root_ / "daemon.err");
    }

    // Adds a project for `dir` to `registry` (its subdomain is its name);
    // the caller may change the record before the registry is saved.
    static projects::Project& register_project(projects::ProjectRegistry& registry, const fs::path& dir,
                                               const std::string& name, const std::string& framework) {
        projects::Project project;
        project.id = Uuid::new_v4();
        project.path = dir;
        project.name = name;
        project.framework_id = framework;
        project.subdomain = name;
        registry.projects.push_back(std::move(project));
        return registry.projects.back();
    }

    // Writes a plain Node.js server on $PORT answering `body` into `dir`,
    // run by its "dev" script.
    static void write_node_server(const fs::path& dir, const std::string& name, const std::string& body) {
        fs::create_directories(dir);
        std::ofstream(dir / "package.json") << R"({"name": ")" << name << R"(", "scripts": {"dev": "node server.js"}})";
        std::ofstream(dir / "server.js")
            << "const port = Number(process.env.PORT);\n"
               "require('http').createServer((q, s) => s.end('"
            << body
            << "')).listen(port, '127.0.0.1', () =>\n"
               "  console.log(`listening on http://127.0.0.1:${port}`));\n";
    }

    static nlohmann::json call(const std::string& method, nlohmann::json params, int request_id = 11) {
        return {{"jsonrpc", "2.0"},
                {"method", method},
                {"params", std::move(params)},
                {"id", request_id},
                {"protocol_version", 39}};
    }

    // A request about one project ({"id": …}).
    static nlohmann::json call_on(const std::string& method, const Uuid& id, int request_id = 11) {
        return call(method, {{"id", id.to_string()}}, request_id);
    }

    // Sends `request` on its own connection and reads up to its final
    // answer (null when the daemon closed first).
    StreamedAnswer ask_streamed(const nlohmann::json& request) {
        Conn conn(socket());
        EXPECT_TRUE(conn.connected());
        conn.send(request.dump() + "\n");
        return read_streamed(conn);
    }
    static StreamedAnswer read_streamed(Conn& conn) {
        StreamedAnswer out;
        for (;;) {
            const std::string line = conn.line();
            if (line == "<end>") {
                return out;
            }
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.contains("id")) {
                out.response = std::move(value);
                return out;
            }
            out.progress.push_back(value["params"].value("message", ""));
        }
    }

    // The messages of a unit's log so far (the nil id: the lines that
    // belong to no unit).
    std::vector<std::string> log_messages(const Uuid& unit) const {
        std::vector<std::string> out;
        std::ifstream in(data_ / "logs" / unit.to_string() / "current.jsonl");
        for (std::string line; std::getline(in, line);) {
            auto value = nlohmann::json::parse(line, nullptr, false);
            if (value.is_object() && value.contains("message")) {
                out.push_back(value["message"].get<std::string>());
            }
        }
        return out;
    }
    bool log_has(const Uuid& unit, const std::string& wanted) const {
        const auto lines = log_messages(unit);
        return std::find(lines.begin(), lines.end(), wanted) != lines.end();
    }

    // The unit's lifecycle as list_units shows it; null when not listed.
    nlohmann::json unit_lifecycle(const Uuid& id) {
        auto listed = rpc(socket(), request("list_units"));
        for (const auto& row : listed.value("result", nlohmann::json::array())) {
            if (row["unit"]["id"] == id.to_string()) {
                return row["unit"]["lifecycle"];
            }
        }
        return {};
    }
    bool unit_ready(const Uuid& id) {
        const auto lifecycle = unit_lifecycle(id);
        return lifecycle.is_object() && lifecycle.contains("Active") && lifecycle["Active"]["phase"] == "Ready";
    }

    bool run_active(const Uuid& id) {
        const auto lifecycle = unit_lifecycle(id);
        return lifecycle.is_object() && lifecycle.contains("Active");
    }

    // What the daemon says of a project's run, and what is really there.
    struct Observed {
        bool unit_active = false;
        bool listed = false;
        // The dev server's process group, as the daemon recorded it, exists.
        bool process_alive = false;
        // Its port, when listed.
        std::uint16_t port = 0;

        bool consistent() const { return unit_active == listed && listed == process_alive; }
        std::string describe() const {
            return "unit " + std::string(unit_active ? "active" : "not active") + ", " +
                   (listed ? "listed running" : "not listed") + ", process " +
                   (process_alive ? "alive" : "absent");
        }
    };
    Observed observe(const Uuid& id, const std::string& name) {
        Observed out;
        out.unit_active = run_active(id);
        for (const auto& row : rpc(socket(), call("running_projects", nullptr)).value("result", nlohmann::json::array())) {
            if (row.value("project_id", "") == id.to_string()) {
                out.listed = true;
                out.port = row["port"].is_number() ? row["port"].get<std::uint16_t>() : 0;
            }
        }
        const auto groups = recorded_groups();
        if (auto found = groups.find(name); found != groups.end()) {
            out.process_alive = group_alive(found->second);
        }
        return out;
    }
    static bool group_alive(pid_t group) {
        if (::kill(-group, 0) != 0) {
            return false;
        }
        // A leader the daemon has not reaped yet is not a running server.
        // Reaped meanwhile, its stat reads as empty (slurp never throws).
        const std::string text = slurp("/proc/" + std::to_string(group) + "/stat");
        const auto close = text.rfind(')');
        return close == std::string::npos || text.size() < close + 3 || text[close + 2] != 'Z';
    }
    // Waits until each project's unit, its listing and its process agree,
    // then looks at all of them again after one quiet moment they share
    // (the end of an earlier run is reported up to a few hundred
    // milliseconds after it).
    std::vector<Observed> settled_all(const std::vector<std::pair<Uuid, std::string>>& projects) {
        for (const auto& [id, name] : projects) {
            (void)eventually([&] { return observe(id, name).consistent(); }, 30s);
        }
        std::this_thread::sleep_for(1500ms);
        std::vector<Observed> seen;
        for (const auto& [id, name] : projects) {
            seen.push_back(observe(id, name));
        }
        return seen;
    }
    Observed settled(const Uuid& id, const std::string& name) { return settled_all({{id, name}}).front(); }

    // The process groups of the children the daemon runs, by label.
    std::map<std::string, pid_t> recorded_groups() const {
        std::map<std::string, pid_t> out;
        for (const auto& entry : ledger()) {
            out[entry.value("label", "")] = static_cast<pid_t>(entry["pid"].get<std::int64_t>());
        }
        return out;
    }
    std::vector<pid_t> recorded_group_ids() const {
        std::vector<pid_t> out;
        for (const auto& entry : ledger()) {
            out.push_back(static_cast<pid_t>(entry["pid"].get<std::int64_t>()));
        }
        return out;
    }

private:
    nlohmann::json ledger() const {
        if (!fs::exists(data_ / "running-pgids.json")) {
            return nlohmann::json::array();
        }
        auto ledger = nlohmann::json::parse(slurp(data_ / "running-pgids.json"), nullptr, false);
        return ledger.is_array() ? ledger : nlohmann::json::array();
    }
};

} // namespace tolvex::e2e
