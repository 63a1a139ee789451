#include "core/daemon/server/node_install.hpp"

#include "core/app/install_target.hpp"
#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/install_driver.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/node/manager.hpp"
#include "core/runtime/mutex.hpp"

#include <fmt/format.h>

namespace tolvex::daemon {

namespace {

// The answer once the target is resolved.
rt::Awaitable<RpcResponse> install(const InlineCall& call, const SharedWriter& writer,
                                   const app::ResolvedInstallTarget& target) {
    std::optional<units::RegistryHandle> registry;
    {
        auto guard = co_await call.app.mutex->lock();
        registry.emplace(call.app.object->registry());
    }
    units::ControllerResult installed =
        co_await drive_install_unit(target.install_unit, target.download_unit, *registry, writer, call.progress);
    if (!installed) {
        co_return unit_failure_response(call.id, installed.error(), call.daemon_log_path);
    }
    const auto* runtime = std::get_if<artifacts::Runtime>(&target.kind);
    if (runtime == nullptr) {
        co_return RpcResponse::error_response(
            call.id, kCodeGeneric,
            fmt::format("install_node resolved non-Runtime kind: {}", artifacts::diagnostic_form(target.kind)));
    }
    auto version = node::NodeVersion::from_str(runtime->version);
    if (!version) {
        co_return RpcResponse::error_response(call.id, kCodeGeneric, version.error().display());
    }
    std::optional<node::InstalledNode> found;
    {
        auto guard = co_await call.app.mutex->lock();
        found = call.app.object->node_manager().get_installed(*version);
    }
    if (!found) {
        co_return RpcResponse::error_response(
            call.id, kCodeGeneric,
            fmt::format("node install reported success but version {} is not on disk", version->to_string()));
    }
    co_return RpcResponse::success(call.id, json::write<json::Value>(*found));
}

} // namespace

rt::Awaitable<InlineOutcome> handle_install_node(InlineCall call) {
    SharedWriter writer = make_shared_writer(std::move(call.writer));
    auto version = extract_string(call.params, "version");
    if (!version) {
        co_return co_await answer_inline(std::move(writer), with_request_id(std::move(version).error(), call.id));
    }
    if (!call.app.object || !call.app.mutex) {
        co_return co_await answer_inline(std::move(writer), RpcResponse::error_response(call.id, kCodeGeneric,
                                                                                 "application object unavailable"));
    }
    app::LockedApp locked{call.app.object, call.app.mutex};
    artifacts::InstallParams params = artifacts::NodeInstallParams{*version};
    auto target = co_await app::resolve_install_target(std::move(locked), std::move(params));
    if (!target) {
        const app::InstallTargetError& refused = target.error();
        co_return co_await answer_inline(std::move(writer),
                                  RpcResponse::error_response(call.id, refused.code, refused.message));
    }
    RpcResponse response = co_await install(call, writer, *target);
    co_return co_await answer_inline(std::move(writer), std::move(response));
}

} // namespace tolvex::daemon
