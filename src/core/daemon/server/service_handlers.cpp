#include "core/daemon/server/service_handlers.hpp"

#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include <fmt/format.h>
#include "core/runtime/blocking.hpp"
#include "core/runtime/mutex.hpp"
#include "core/services/catalog.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/units/registry/handle.hpp"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace tolvex::daemon {

namespace {

constexpr std::int32_t kServiceNotFoundCode = -32050;
constexpr std::int32_t kServiceAlreadyRunningCode = -32051;
constexpr std::int32_t kServiceNotRunningCode = -32052;
constexpr std::int32_t kServiceConflictCode = -32054;

RpcResponse invalid_service_param(std::string message) {
    return RpcResponse::error_response(0, kCodeInvalidParams, std::move(message));
}

} // namespace

Result<services::ServiceSpec, RpcResponse> extract_service_spec(const json::Value& params) {
    const json::Value* name = optional_member(params, "name");
    if (name == nullptr || !name->is_string()) {
        return Err(invalid_service_param("missing param: name"));
    }
    const auto& text = name->get_ref<const std::string&>();
    std::optional<std::string> version;
    if (const json::Value* v = optional_member(params, "version"); v != nullptr && v->is_string()) {
        if (const auto& s = v->get_ref<const std::string&>(); !s.empty()) {
            version = s;
        }
    }
    if (text.find('@') != std::string::npos) {
        auto spec = services::ServiceSpec::parse(text);
        if (!spec) {
            return Err(invalid_service_param("invalid service spec: " + spec.error()));
        }
        if (version && spec->version.display() != *version) {
            return Err(invalid_service_param("conflicting version: name carries '@" + spec->version.display() +
                               "' but version param is '" + *version + "'"));
        }
        return std::move(*spec);
    }
    services::ServiceSpec spec{text, services::VersionSpec::any()};
    if (version) {
        spec.version = services::VersionSpec::classify(*version);
    }
    return spec;
}

RpcResponse service_error_response(std::uint64_t id, const services::ServiceError& error) {
    using E = services::ServiceError;
    if (const auto* ambiguous = error.as<E::AmbiguousVersion>()) {
        RpcResponse response = RpcResponse::error_response(id, kCodeInvalidParams, error.display());
        json::Value data = json::Value::object();
        data["candidates"] = ambiguous->candidates;
        data["kind"] = "AmbiguousVersion";
        data["name"] = ambiguous->name;
        response.error->data = std::move(data);
        return response;
    }
    const std::int32_t code = std::visit(
        [](const auto& v) -> std::int32_t {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, E::NotInstalled> || std::is_same_v<T, E::ServiceNotInstalled> ||
                          std::is_same_v<T, E::VersionNotFound>) {
                return kServiceNotFoundCode;
            } else if constexpr (std::is_same_v<T, E::AlreadyInstalled> || std::is_same_v<T, E::PortInUse>) {
                return kServiceConflictCode;
            } else if constexpr (std::is_same_v<T, E::AlreadyRunning>) {
                return kServiceAlreadyRunningCode;
            } else if constexpr (std::is_same_v<T, E::NotRunning>) {
                return kServiceNotRunningCode;
            } else if constexpr (std::is_same_v<T, E::InvalidPort> || std::is_same_v<T, E::MissingPortRole> ||
                                 std::is_same_v<T, E::DuplicatePort>) {
                return kCodeInvalidParams;
            } else {
                return kCodeGeneric;
            }
        },
        error.variant());
    return RpcResponse::error_response(id, code, error.display());
}

} // namespace tolvex::daemon

namespace tolvex::daemon::handlers::service_rpc {

namespace svc = tolvex::services;
namespace fs = std::filesystem;

namespace {

// What the unlocked handlers take out of the application object.
struct Handles {
    std::shared_ptr<svc::ServiceManager> manager;
    std::optional<units::RegistryHandle> registry;
    rt::BlockingPool* pool = nullptr;
    fs::path services_dir;
    std::string base_url;
    std::shared_ptr<svc::ServiceController> controller;
};

rt::Awaitable<Result<Handles, RpcResponse>> take_handles(const HandlerContext& ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return Err(std::move(guard).error());
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    Handles out;
    out.manager = tolvex.service_manager();
    out.registry = tolvex.registry();
    out.pool = tolvex.parts().pool;
    out.services_dir = tolvex.data_dir().services_dir();
    out.base_url = tolvex.parts().services_base_url;
    out.controller = tolvex.service_controller();
    if (!out.manager || out.pool == nullptr) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, "service manager unavailable"));
    }
    co_return out;
}

// The manager's list with every record's linking projects filled in; the
// caller holds the application lock. A service whose unit holds a failure
// (its last start failed, or the restart policy gave up) is Errored, as
// `status` shows it, not merely Stopped, and one whose unit is starting (its
// server spawned but not yet answering, or a restart under way) is Starting:
// the listing and the unit tell one story.
rt::Awaitable<std::vector<svc::RunningServiceInfo>> listed_with_users(const app::Tolvex& tolvex) {
    std::vector<svc::RunningServiceInfo> infos = tolvex.service_manager()->running_services_info();
    const auto used_by = co_await app::services_used_by_projects(tolvex);
    const auto units = co_await tolvex.registry().snapshot();
    for (auto& info : infos) {
        if (auto found = used_by.find(info.service_ref); found != used_by.end()) {
            info.used_by_projects = found->second;
        }
        if (!units || info.state != process::ProcessState::Stopped) {
            continue;
        }
        const auto unit = units->find(info.resolved_id);
        if (unit == units->end()) {
            continue;
        }
        const units::Lifecycle& lifecycle = unit->second.lifecycle;
        if (lifecycle.is<units::Lifecycle::Failed>() || lifecycle.is<units::Lifecycle::Abandoned>()) {
            info.state = process::ProcessState::Errored;
        } else if (const auto* active = lifecycle.get_if<units::Lifecycle::Active>();
                   active != nullptr &&
                   (active->phase == units::Phase::Starting || active->phase == units::Phase::Initializing)) {
            info.state = process::ProcessState::Starting;
        }
    }
    co_return infos;
}

enum class Verb { Start, Stop, Restart };

rt::Awaitable<RpcResponse> drive_unit(HandlerContext ctx, Verb verb) {
    auto spec = extract_service_spec(ctx.params);
    if (!spec) {
        co_return with_request_id(std::move(spec).error(), ctx.request_id);
    }
    auto handles = co_await take_handles(ctx);
    if (!handles) {
        co_return std::move(handles).error();
    }
    auto ref = handles->manager->resolve(*spec);
    if (!ref) {
        co_return service_error_response(ctx.request_id, ref.error());
    }
    const auto record = handles->manager->get_installed(*ref);
    if (!record) {
        co_return RpcResponse::error_response(ctx.request_id, kServiceNotFoundCode,
                                              "service not registered as unit: " + ref->display());
    }
    // A service whose last start failed starts afresh (the cause may be
    // fixed by now) instead of repeating that failure, and restarting a
    // service that does not run starts it: the registry's own verbs only
    // take units in the matching states.
    bool failed = false;
    bool active = false;
    if (auto snapshot = co_await handles->registry->snapshot()) {
        if (const units::Unit* unit = snapshot->get(record->id)) {
            failed = unit->lifecycle.is<units::Lifecycle::Failed>() || unit->lifecycle.is<units::Lifecycle::Abandoned>();
            active = unit->lifecycle.is<units::Lifecycle::Active>();
        }
    }
    units::ControllerResult outcome;
    switch (verb) {
    case Verb::Start:
        if (failed) {
            outcome = co_await handles->registry->retry_unit(record->id);
        } else {
            outcome = co_await handles->registry->start_unit(record->id);
        }
        break;
    case Verb::Stop:
        outcome = co_await handles->registry->stop_unit(record->id);
        break;
    case Verb::Restart:
        if (failed) {
            outcome = co_await handles->registry->retry_unit(record->id);
        } else if (active) {
            outcome = co_await handles->registry->restart_unit(record->id);
        } else {
            outcome = co_await handles->registry->start_unit(record->id);
        }
        break;
    }
    if (!outcome) {
        co_return unit_failure_response(ctx.request_id, outcome.error(), ctx.daemon_log_path);
    }
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<Result<svc::ServiceCatalog, RpcResponse>> fetch_catalog(const HandlerContext& ctx,
                                                                      const Handles& handles) {
    const svc::CatalogManager catalog(handles.services_dir, handles.base_url);
    auto fetched = co_await catalog.fetch(*handles.pool);
    if (!fetched) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, fetched.error().display()));
    }
    co_return std::move(*fetched);
}

// A registry change that saves the document, on the blocking pool.
template <class Change>
rt::Awaitable<RpcResponse> save_change(const HandlerContext& ctx, rt::BlockingPool& pool, Change change) {
    auto done = co_await rt::run_blocking(pool, std::move(change));
    if (!done) {
        co_return service_error_response(ctx.request_id, done.error());
    }
    co_return RpcResponse::ok(ctx.request_id);
}

} // namespace

rt::Awaitable<RpcResponse> list_services(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    if (!ctx.app.object->service_manager()) {
        co_return RpcResponse::success(ctx.request_id, json::Value::array());
    }
    auto infos = co_await listed_with_users(*ctx.app.object);
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(infos));
}

rt::Awaitable<RpcResponse> service_info(HandlerContext ctx) {
    auto spec = extract_service_spec(ctx.params);
    if (!spec) {
        co_return with_request_id(std::move(spec).error(), ctx.request_id);
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const auto& manager = ctx.app.object->service_manager();
    if (!manager) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "service manager unavailable");
    }
    auto ref = manager->resolve(*spec);
    if (!ref) {
        co_return service_error_response(ctx.request_id, ref.error());
    }
    auto infos = co_await listed_with_users(*ctx.app.object);
    for (auto& info : infos) {
        if (info.name == ref->name && info.version == ref->version) {
            co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(info));
        }
    }
    co_return RpcResponse::error_response(ctx.request_id, kServiceNotFoundCode, "service not found: " + ref->display());
}

rt::Awaitable<RpcResponse> start_service(HandlerContext ctx) { co_return co_await drive_unit(ctx, Verb::Start); }
rt::Awaitable<RpcResponse> stop_service(HandlerContext ctx) { co_return co_await drive_unit(ctx, Verb::Stop); }
rt::Awaitable<RpcResponse> restart_service(HandlerContext ctx) { co_return co_await drive_unit(ctx, Verb::Restart); }

rt::Awaitable<RpcResponse> service_catalog(HandlerContext ctx) {
    auto handles = co_await take_handles(ctx);
    if (!handles) {
        co_return std::move(handles).error();
    }
    auto catalog = co_await fetch_catalog(ctx, *handles);
    if (!catalog) {
        co_return std::move(catalog).error();
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*catalog));
}

rt::Awaitable<RpcResponse> preview_install_ports(HandlerContext ctx) {
    auto name = extract_string(ctx.params, "name");
    if (!name) {
        co_return with_request_id(std::move(name).error(), ctx.request_id);
    }
    std::optional<std::string> version;
    if (const json::Value* v = optional_member(ctx.params, "version"); v != nullptr && v->is_string()) {
        if (const auto& s = v->get_ref<const std::string&>(); !s.empty()) {
            version = s;
        }
    }
    auto handles = co_await take_handles(ctx);
    if (!handles) {
        co_return std::move(handles).error();
    }
    auto catalog = co_await fetch_catalog(ctx, *handles);
    if (!catalog) {
        co_return std::move(catalog).error();
    }
    const auto entry = catalog->services.find(*name);
    if (entry == catalog->services.end()) {
        co_return RpcResponse::error_response(ctx.request_id, kServiceNotFoundCode, "unknown service: " + *name);
    }
    if (version) {
        const auto& versions = entry->second.versions;
        const bool listed = std::any_of(versions.begin(), versions.end(),
                                        [&](const svc::CatalogVersion& v) { return v.version == *version; });
        if (!listed) {
            co_return RpcResponse::error_response(ctx.request_id, kServiceNotFoundCode,
                                                  "version '" + *version + "' not in catalog for " + *name);
        }
    }
    auto proposal = co_await handles->manager->preview_install_ports(*handles->pool, entry->second.default_ports);
    if (!proposal) {
        co_return service_error_response(ctx.request_id, proposal.error());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*proposal));
}

rt::Awaitable<RpcResponse> resolve_service_spec(HandlerContext ctx) {
    auto spec = extract_service_spec(ctx.params);
    if (!spec) {
        co_return with_request_id(std::move(spec).error(), ctx.request_id);
    }
    auto handles = co_await take_handles(ctx);
    if (!handles) {
        co_return std::move(handles).error();
    }
    auto ref = handles->manager->resolve(*spec);
    if (!ref) {
        co_return service_error_response(ctx.request_id, ref.error());
    }
    co_return RpcResponse::success(ctx.request_id, json::Value(ref->display()));
}

rt::Awaitable<RpcResponse> service_disk_usage(HandlerContext ctx) {
    auto spec = extract_service_spec(ctx.params);
    if (!spec) {
        co_return with_request_id(std::move(spec).error(), ctx.request_id);
    }
    std::optional<std::pair<fs::path, fs::path>> paths;
    rt::BlockingPool* pool = nullptr;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        const auto& manager = ctx.app.object->service_manager();
        pool = ctx.app.object->parts().pool;
        if (!manager || pool == nullptr) {
            co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "service manager unavailable");
        }
        auto found = manager->service_disk_paths(*spec);
        if (!found) {
            co_return service_error_response(ctx.request_id, found.error());
        }
        paths = std::move(*found);
    }
    // A large tree is walked off the asynchronous runtime.
    using Walk = std::variant<svc::ServiceDiskUsage, IoError, std::string>;
    auto job = [install = paths->first, data = paths->second]() -> Walk {
        try {
            auto usage = svc::compute_service_disk_usage(install, data);
            if (!usage) {
                return Walk(std::in_place_index<1>, std::move(usage).error());
            }
            return Walk(std::in_place_index<0>, *usage);
        } catch (const std::exception& e) {
            return Walk(std::in_place_index<2>, std::string(e.what()));
        }
    };
    const Walk walked = co_await rt::run_blocking(*pool, std::move(job));
    if (const auto* failed = std::get_if<2>(&walked)) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "disk usage task join failed: " + *failed);
    }
    if (const auto* failed = std::get_if<1>(&walked)) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric,
                                              "disk usage walk failed: " + failed->display());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(std::get<0>(walked)));
}

rt::Awaitable<RpcResponse> set_default_version(HandlerContext ctx) {
    auto name = extract_string(ctx.params, "name");
    if (!name) {
        co_return with_request_id(std::move(name).error(), ctx.request_id);
    }
    auto version = extract_string(ctx.params, "version");
    if (!version) {
        co_return with_request_id(std::move(version).error(), ctx.request_id);
    }
    if (version->empty()) {
        co_return RpcResponse::error_response(
            ctx.request_id, kCodeInvalidParams,
            "set_default_version: version must be non-empty; use unset_default_version to clear");
    }
    auto handles = co_await take_handles(ctx);
    if (!handles) {
        co_return std::move(handles).error();
    }
    auto change = [manager = handles->manager, name = *name, version = *version] {
        return manager->set_default_version(name, version);
    };
    co_return co_await save_change(ctx, *handles->pool, std::move(change));
}

rt::Awaitable<RpcResponse> unset_default_version(HandlerContext ctx) {
    auto name = extract_string(ctx.params, "name");
    if (!name) {
        co_return with_request_id(std::move(name).error(), ctx.request_id);
    }
    auto handles = co_await take_handles(ctx);
    if (!handles) {
        co_return std::move(handles).error();
    }
    auto change = [manager = handles->manager, name = *name] { return manager->unset_default_version(name); };
    co_return co_await save_change(ctx, *handles->pool, std::move(change));
}

rt::Awaitable<RpcResponse> update_service_config(HandlerContext ctx) {
    auto spec = extract_service_spec(ctx.params);
    if (!spec) {
        co_return with_request_id(std::move(spec).error(), ctx.request_id);
    }
    const json::Value* given = optional_member(ctx.params, "config");
    // The config replaces the service's whole config: a member the reader
    // skipped would leave its setting at the default (a misspelt auto_start
    // turns auto-start off) and answer the change as made.
    if (given != nullptr && given->is_object()) {
        for (auto it = given->begin(); it != given->end(); ++it) {
            if (it.key() != "ports" && it.key() != "auto_start") {
                co_return RpcResponse::error_response(
                    ctx.request_id, kCodeInvalidParams,
                    fmt::format("invalid config: unknown field `{}`, expected one of `ports`, `auto_start`", it.key()));
            }
        }
    }
    auto config = json::read<svc::ServiceConfig>(given != nullptr ? *given : json::Value());
    if (!config) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              "invalid config: " + config.error().display());
    }
    auto handles = co_await take_handles(ctx);
    if (!handles) {
        co_return std::move(handles).error();
    }
    // A port this daemon listens on itself can never be the service's: the
    // service would fail at every start. Ports the service has now are its
    // own to keep.
    if (handles->controller) {
        std::optional<svc::InstalledService> record;
        if (auto ref = handles->manager->resolve(*spec)) {
            record = handles->manager->get_installed(*ref);
        }
        for (const auto& [role, port] : config->ports) {
            const bool kept = record && std::any_of(record->config.ports.begin(), record->config.ports.end(),
                                                    [&](const auto& entry) { return entry.second == port; });
            if (kept) {
                continue;
            }
            if (auto ours = co_await handles->controller->held_by_tolvex(port)) {
                co_return RpcResponse::error_response(
                    ctx.request_id, kCodeInvalidParams,
                    fmt::format("{} port {} is in use by {}; choose another port", role, port, *ours));
            }
        }
    }
    auto change = [manager = handles->manager, spec = *spec, config = std::move(*config)]() mutable {
        return manager->update_config(spec, std::move(config));
    };
    co_return co_await save_change(ctx, *handles->pool, std::move(change));
}

rt::Awaitable<RpcResponse> uninstall_service(HandlerContext ctx) {
    auto spec = extract_service_spec(ctx.params);
    if (!spec) {
        co_return with_request_id(std::move(spec).error(), ctx.request_id);
    }
    const json::Value* flag = optional_member(ctx.params, "delete_data");
    const bool delete_data = flag != nullptr && flag->is_boolean() && flag->get<bool>();
    auto handles = co_await take_handles(ctx);
    if (!handles) {
        co_return std::move(handles).error();
    }
    std::optional<units::UnitId> unit;
    if (auto ref = handles->manager->resolve(*spec)) {
        if (auto record = handles->manager->get_installed(*ref)) {
            unit = record->id;
        }
    }
    auto ref = handles->manager->resolve(*spec);
    if (!ref) {
        co_return service_error_response(ctx.request_id, ref.error());
    }
    auto removed = co_await handles->manager->uninstall_ref(*handles->pool, *ref, delete_data);
    if (!removed) {
        co_return service_error_response(ctx.request_id, removed.error());
    }
    if (unit) {
        (void)co_await handles->registry->delete_unit(*unit);
    }
    co_return RpcResponse::ok(ctx.request_id);
}

} // namespace tolvex::daemon::handlers::service_rpc
