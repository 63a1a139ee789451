#pragma once

// The record of one project whose dev server the daemon runs, its public
// share, and the watched set of running projects. The application object
// keeps the records in a map by project id (TolvexParts::running): a project
// runs exactly while the map holds its record, and every change of the map
// publishes a new RunningProjectsSnapshot.

#include "core/base/uuid.hpp"
#include "core/frameworks/package_manager.hpp"
#include "core/node/version.hpp"
#include "core/process/process.hpp"
#include "core/sidecar/dev_vars.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::app {

// Where a shared project's public URL stands.
struct SharePhase {
    // cloudflared runs; its public URL is not known yet.
    struct Starting {
        friend bool operator==(const Starting&, const Starting&) = default;
    };
    // The URL is known; no connectivity probe has answered yet.
    struct Verifying {
        std::string url;
        friend bool operator==(const Verifying&, const Verifying&) = default;
    };
    // The last probe got an answer below status 500.
    struct Reachable {
        std::string url;
        friend bool operator==(const Reachable&, const Reachable&) = default;
    };
    // The last probe failed or got status 500 or above.
    struct Unreachable {
        std::string url;
        friend bool operator==(const Unreachable&, const Unreachable&) = default;
    };
    std::variant<Starting, Verifying, Reachable, Unreachable> value;

    // "starting", "verifying", "reachable", "unreachable".
    std::string_view word() const noexcept;
    // The public URL; none while Starting.
    const std::string* url() const noexcept;

    friend bool operator==(const SharePhase&, const SharePhase&) = default;
};

// One public share of a running project: its session id (every later change
// names it, so a task of an earlier share never touches a later one), its
// phase and the cloudflared process, which the session owns.
struct ShareSession {
    Uuid session_id;
    SharePhase phase;
    process::ManagedProcess process;
};

// Where a dev command came from.
enum class DevCommandSource : std::uint8_t { Custom, DevScript, FrameworkDefault };

// "custom command", "package.json dev script", "framework default".
std::string_view dev_command_source_label(DevCommandSource source) noexcept;

struct RunningProject {
    std::optional<ShareSession> share{};
    // The host label of the project's route: its custom subdomain or its
    // subdomain at start.
    std::string subdomain{};
    process::ManagedProcess process;
    std::string framework_id{};
    // The dev tool's version supplied at start (for display).
    std::optional<std::string> tool_version{};
    // Set when the Worker sidecar was injected.
    std::optional<std::string> sidecar_token{};
    // The file that holds the token for this run.
    std::optional<sidecar::dev_vars::TokenFile> sidecar_token_file{};
    // Program and (redacted) arguments.
    std::optional<std::string> dev_command{};
    DevCommandSource dev_command_source = DevCommandSource::DevScript;
    // The package manager the start chose for the project.
    frameworks::PackageManager package_manager = frameworks::PackageManager::Npm;
    Uuid project_id{};
    // Which start of the project this record is: numbered from 1 in the
    // order the application object started them. Whoever watches a dev
    // server names it by project id and this number, so that what it does
    // after its server ended never lands on a later run of the project.
    std::uint64_t run = 0;
    // The capture middleware's port, while capture is active.
    std::optional<std::uint16_t> capture_port{};
    // The pinned localhost port the project is also served on.
    std::optional<std::uint16_t> localhost_port{};
    // The port of a Worker's debugger (wrangler's --inspector-port).
    std::optional<std::uint16_t> inspector_port{};
    node::NodeVersion node_version{};
    std::uint16_t dev_port = 0;
    bool port_differs_from_default = false;
    // The dev server's own address has been seen in its output.
    bool upstream_detected = false;
    bool upstream_https = false;
    // Started reachable from the local network.
    bool network_host = false;

    // The port that serves the project: the capture port while capture is
    // active, else the dev port.
    std::uint16_t serving_port() const noexcept { return capture_port ? *capture_port : dev_port; }
    // The route's upstream speaks TLS only without capture.
    bool route_tls() const noexcept { return !capture_port && upstream_https; }
};

using RunningProjects = std::map<Uuid, RunningProject>;

// The value of the running-projects watch; every publication replaces it
// whole.
struct RunningProjectsSnapshot {
    std::set<Uuid> running;
    // Those whose record has a sidecar token.
    std::set<Uuid> with_sidecar;

    friend bool operator==(const RunningProjectsSnapshot&, const RunningProjectsSnapshot&) = default;
};

RunningProjectsSnapshot snapshot_of(const RunningProjects& running);

// The arguments cloudflared is started with for a share of the dev server
// on `port`: seven for plain HTTP, eight (with "--no-tls-verify") for HTTPS.
std::vector<std::string> cloudflared_tunnel_args(std::uint16_t port, bool upstream_https);

} // namespace tolvex::app
