#include "core/app/start/dev_server.hpp"

#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/project_toolchain.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/sidecar.hpp"
#include "core/base/text.hpp"
#include "core/frameworks/dev/plan.hpp"
#include "core/logs/project_secrets.hpp"
#include "core/logs/redact.hpp"
#include "core/pm/pm.hpp"
#include "core/toolchain/resolve.hpp"
#include "core/toolchain/version.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvex::app {

namespace {

using frameworks::DevCommandChoice;

DevCommandSource source_of(DevCommandChoice::Kind kind) {
    switch (kind) {
    case DevCommandChoice::Kind::Custom:
    case DevCommandChoice::Kind::InvalidCustom:
        return DevCommandSource::Custom;
    case DevCommandChoice::Kind::DevScript:
        return DevCommandSource::DevScript;
    case DevCommandChoice::Kind::FrameworkDefault:
        return DevCommandSource::FrameworkDefault;
    }
    return DevCommandSource::FrameworkDefault;
}

// "{program} {redacted arguments}", trailing blanks removed.
std::string command_display(const process::ProcessConfig& config) {
    std::string joined;
    for (const auto& arg : config.args) {
        if (!joined.empty()) {
            joined += ' ';
        }
        joined += arg;
    }
    std::string display = fmt::format("{} {}", config.program.path().string(), logs::redact_owned(std::move(joined)));
    while (!display.empty() && (display.back() == ' ' || display.back() == '\t' || display.back() == '\n')) {
        display.pop_back();
    }
    return display;
}

constexpr std::string_view kInspectorPortOption = "--inspector-port";

// The dev server is `wrangler dev`, ours or through a `dev` script that does
// not choose its own inspector port.
bool runs_wrangler_dev(const frameworks::Framework& framework, const frameworks::DevCommandPlan& plan) {
    if (framework.id() != "cloudflare-worker") {
        return false;
    }
    switch (plan.choice.kind) {
    case DevCommandChoice::Kind::FrameworkDefault:
        return true;
    case DevCommandChoice::Kind::DevScript: {
        const frameworks::PackageJson* manifest = plan.package_json ? &*plan.package_json : nullptr;
        if (!dev_script_runs_wrangler(manifest)) {
            return false;
        }
        const auto& dev = plan.package_json->scripts->at("dev");
        return dev.find(kInspectorPortOption) == std::string::npos;
    }
    case DevCommandChoice::Kind::Custom:
    case DevCommandChoice::Kind::InvalidCustom:
        return false;
    }
    return false;
}

AppError framework_message(std::string message) {
    return AppError::framework(frameworks::FrameworkError{frameworks::FrameworkError::Other{std::move(message)}});
}

// Warns on the project's log about the package-manager declarations the
// chosen manager does not follow. Runs detached; touches only the log queue.
rt::Awaitable<void> warn_unhonored_declarations(pm::ResolvedPm resolved,
                                                std::optional<toolchain::ToolResolution> executable,
                                                std::map<std::string, std::string> env,
                                                std::filesystem::path project_dir, Uuid id, std::string name,
                                                rt::Sender<logs::LogEntry> log_tx) {
    std::vector<pm::UnhonoredDeclaration> found = pm::unhonored_static(resolved);
    if (executable && !pm::versioned_declarations(resolved).empty()) {
        const std::string package(frameworks::package_manager_name(resolved.manager));
        const toolchain::RunningVersion running =
            co_await toolchain::resolved_version(*executable, project_dir, package, env);
        found = pm::unhonored_with_running(resolved, running);
    }
    for (const auto& declaration : found) {
        try_log_operational_via(log_tx, id, name, fmt::format("[toolchain] {}", declaration.describe()));
    }
}

} // namespace

rt::Awaitable<Result<std::uint64_t, AppError>> start_project_with_preresolved(
    Tolvex& tolvex, Uuid id, const projects::start_support::ResolvedRuntime& runtime, bool host) {
    if (tolvex.parts().closing) {
        co_return Err(AppError::other(kDaemonClosing));
    }
    const projects::Project* registered = get_project(tolvex, id);
    if (registered == nullptr) {
        co_return Err(AppError::project_not_found(id));
    }
    const projects::Project project = *registered;
    if (running_project(tolvex, id) != nullptr) {
        co_return Err(AppError::project_already_running(id));
    }
    const frameworks::Framework* framework = nullptr;
    for (const auto& candidate : tolvex.parts().frameworks->frameworks()) {
        if (candidate->id() == project.framework_id) {
            framework = candidate.get();
            break;
        }
    }
    if (framework == nullptr) {
        co_return Err(AppError::unsupported_framework(project.framework_id));
    }

    // The project's local variables and [vars] values are masked in
    // everything its run leaves: logs, failure copies and reports.
    if (tolvex.parts().pool != nullptr) {
        auto remember = [path = project.path] {
            logs::remember_project_secrets(path);
            return true;
        };
        (void)co_await rt::run_blocking(*tolvex.parts().pool, std::move(remember));
    } else {
        logs::remember_project_secrets(project.path);
    }

    const std::uint16_t default_port = framework->default_port();
    const bool upstream_https = detect_upstream_https(project);
    // Capture needs a plain-HTTP upstream and a middleware to run it.
    const bool capture_wanted = !upstream_https && tolvex.parts().middleware != nullptr;
    const auto mode = project.settings.address_mode;
    std::optional<std::uint16_t> pinned;
    if ((mode == units::AddressMode::Localhost || mode == units::AddressMode::LocalhostTls) &&
        project.settings.localhost_port) {
        pinned = project.settings.localhost_port;
    }

    process::PortPool& pool = tolvex.port_pool();
    auto reserved = pool.reserve_start_ports(pinned, default_port, capture_wanted, host);
    if (!reserved) {
        co_return Err(AppError::process(std::move(reserved).error()));
    }
    process::StartPorts ports = *reserved;
    const std::uint16_t dev_port = ports.dev_port;
    const auto log = [&](std::string message) { try_log_operational(tolvex, id, project.name, std::move(message)); };
    std::optional<std::uint16_t> inspector_port;
    const auto fail = [&](AppError error) {
        pool.release_start_ports(ports);
        if (inspector_port) {
            pool.release(*inspector_port);
        }
        return error;
    };

    log(fmt::format("Allocated port {} (framework default: {})", dev_port, default_port));

    const frameworks::DevCommandPlan& plan = runtime.plan;
    // Wrangler's debugger listens on one fixed port unless told otherwise,
    // so a second Worker started beside the first could not start.
    if (runs_wrangler_dev(*framework, plan)) {
        auto allocated = pool.allocate_with({});
        if (!allocated) {
            co_return Err(fail(AppError::process(std::move(allocated).error())));
        }
        inspector_port = *allocated;
    }
    const PackageScripts* scripts = plan.package_json && plan.package_json->scripts ? &*plan.package_json->scripts
                                                                                     : nullptr;
    std::optional<SidecarInjection> injection = prepare_sidecar_injection(project, upstream_https, plan, scripts);

    const environment::EnvironmentSnapshot environment = tolvex.environment()->resolved();
    toolchain::ToolContext tools(project.path, *environment, runtime.node, tolvex.data_dir().root());
    if (runtime.pm_preference) {
        tools = std::move(tools).preferring(*runtime.pm_preference);
    }

    const frameworks::PackageJson* manifest = plan.package_json ? &*plan.package_json : nullptr;
    const DevCommandSource source = source_of(plan.choice.kind);
    Result<process::ProcessConfig, frameworks::FrameworkError> built = Err(frameworks::FrameworkError{
        frameworks::FrameworkError::Other{std::string(frameworks::kInvalidCustomMessage)}});
    switch (plan.choice.kind) {
    case DevCommandChoice::Kind::InvalidCustom:
        co_return Err(fail(framework_message(std::string(frameworks::kInvalidCustomMessage))));
    case DevCommandChoice::Kind::DevScript: {
        std::vector<std::string> extra = framework->port_args(dev_port);
        for (auto& arg : resolve_host_args(project.settings, *framework, manifest, host)) {
            extra.push_back(std::move(arg));
        }
        if (inspector_port) {
            extra.emplace_back(kInspectorPortOption);
            extra.push_back(std::to_string(*inspector_port));
        }
        if (injection) {
            extra.push_back(injection->shim_path);
        }
        built = frameworks::build_script_config(tools, plan.pm.manager, dev_port, frameworks::kScriptReadyPattern,
                                                plan.choice, extra, upstream_https, host);
        break;
    }
    case DevCommandChoice::Kind::Custom:
        built = frameworks::build_script_config(tools, plan.pm.manager, dev_port, frameworks::kScriptReadyPattern,
                                                plan.choice, {}, upstream_https, host);
        break;
    case DevCommandChoice::Kind::FrameworkDefault: {
        std::optional<std::filesystem::path> tool_path;
        if (runtime.wrangler_dir) {
            tool_path = std::filesystem::path(*runtime.wrangler_dir);
        }
        built = framework->build_dev_command(tools, plan.pm.manager, dev_port, project.settings, manifest, tool_path,
                                             host);
        if (built && inspector_port) {
            built->args.emplace_back(kInspectorPortOption);
            built->args.push_back(std::to_string(*inspector_port));
        }
        if (built && injection) {
            built->args = inject_wrangler_shim(std::move(built->args), injection->shim_path);
        }
        break;
    }
    }

    // The package-manager declarations are checked beside the start, also
    // when it fails from here on.
    {
        const std::string manager_name(frameworks::package_manager_name(plan.pm.manager));
        auto executable = tools.resolve(manager_name);
        std::optional<toolchain::ToolResolution> resolution;
        if (executable) {
            resolution = std::move(*executable);
        }
        auto env = tools.child_env(resolution);
        if (const auto& log_tx = tolvex.parts().log_tx) {
            auto check = warn_unhonored_declarations(plan.pm, std::move(resolution), std::move(env), project.path, id,
                                                     project.name, *log_tx);
            rt::spawn(tolvex.parts().executor, std::move(check));
        }
    }

    if (!built) {
        co_return Err(fail(AppError::framework(std::move(built).error())));
    }
    process::ProcessConfig config = std::move(*built);

    const std::string route_name = prepare_allowed_hosts(tolvex, project, config);
    log(fmt::format("Proxy assumptions: hostname={}.{} upstream={}://127.0.0.1:{}", route_name,
                    tolvex.settings().tld, upstream_https ? "https" : "http", dev_port));
    const std::string display = command_display(config);
    log(fmt::format("Command: {} (source: {})", display, dev_command_source_label(source)));

    process::ManagedProcess proc =
        process::ManagedProcess(std::move(config), units::UnitId(id), project.name,
                                *tolvex.parts().log_tx, logs::LogOrigin::Process)
            .with_ledger(tolvex.process_ledger())
            .with_drains(tolvex.run_drains());
    proc.set_framework(logs::parse_framework(project.framework_id));
    auto started = co_await proc.start();
    if (!started) {
        co_return Err(fail(AppError::process(std::move(started).error())));
    }

    std::optional<std::uint16_t> capture_port = ports.middleware_port;
    if (capture_port) {
        const proxy::CaptureOptions options{project.settings.capture_response_bodies.value_or(false),
                                            project.settings.capture_ws_frames.value_or(false),
                                            project.settings.reveal_redacted.value_or(false)};
        const auto middleware = tolvex.parts().middleware;
        auto added = co_await middleware->add(id, *capture_port, dev_port, host, options);
        if (added) {
            log(fmt::format("Capture: middleware on :{} → dev server :{}", *capture_port, dev_port));
        } else {
            log(fmt::format("[capture] middleware bind on :{} failed ({}); serving without capture", *capture_port,
                            added.error()));
            pool.release(*capture_port);
            capture_port.reset();
        }
    }

    RunningProject record{
        .share = std::nullopt,
        .subdomain = route_name,
        .process = std::move(proc),
        .framework_id = project.framework_id,
        .tool_version = runtime.wrangler_version,
        .sidecar_token = injection ? std::optional<std::string>(injection->token) : std::nullopt,
        .sidecar_token_file = injection ? std::optional(injection->token_file) : std::nullopt,
        .dev_command = display,
        .dev_command_source = source,
        .package_manager = plan.pm.manager,
        .project_id = id,
        .run = ++tolvex.parts().last_run,
        .capture_port = capture_port,
        .localhost_port = ports.front_port,
        .inspector_port = inspector_port,
        .node_version = runtime.node.version,
        .dev_port = dev_port,
        .port_differs_from_default = (capture_port ? *capture_port : dev_port) != default_port,
        .upstream_detected = false,
        .upstream_https = upstream_https,
        .network_host = host,
    };
    const std::uint64_t run = record.run;
    tolvex.parts().running.emplace(id, std::move(record));
    mark_project_running(tolvex, id);
    co_return run;
}

} // namespace tolvex::app
