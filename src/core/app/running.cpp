#include "core/app/running.hpp"

#include <fmt/format.h>

namespace tolvex::app {

std::string_view dev_command_source_label(DevCommandSource source) noexcept {
    switch (source) {
    case DevCommandSource::Custom:
        return "custom command";
    case DevCommandSource::DevScript:
        return "package.json dev script";
    case DevCommandSource::FrameworkDefault:
        return "framework default";
    }
    return "framework default";
}

std::string_view SharePhase::word() const noexcept {
    switch (value.index()) {
    case 0:
        return "starting";
    case 1:
        return "verifying";
    case 2:
        return "reachable";
    default:
        return "unreachable";
    }
}

const std::string* SharePhase::url() const noexcept {
    return std::visit(
        [](const auto& phase) -> const std::string* {
            if constexpr (requires { phase.url; }) {
                return &phase.url;
            } else {
                return nullptr;
            }
        },
        value);
}

RunningProjectsSnapshot snapshot_of(const RunningProjects& running) {
    RunningProjectsSnapshot out;
    for (const auto& [id, record] : running) {
        out.running.insert(id);
        if (record.sidecar_token) {
            out.with_sidecar.insert(id);
        }
    }
    return out;
}

std::vector<std::string> cloudflared_tunnel_args(std::uint16_t port, bool upstream_https) {
    std::vector<std::string> args{"tunnel",
                                  "--protocol",
                                  "auto",
                                  "--url",
                                  fmt::format("{}://localhost:{}", upstream_https ? "https" : "http", port),
                                  "--http-host-header",
                                  fmt::format("localhost:{}", port)};
    if (upstream_https) {
        args.emplace_back("--no-tls-verify");
    }
    return args;
}

} // namespace tolvex::app
