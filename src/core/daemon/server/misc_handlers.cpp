/*
 * Answers ping, server_info and shutdown from constants, the process id and the request id alone,
 * without the application lock. check_update takes that lock just long enough to copy the manifest
 * source and the pool pointer, then fetches without it. Its errors split into two paths,
 * verification and everything else, and both end as a unit failure response.
 */
#include "core/daemon/server/misc_handlers.hpp"

#include "core/app/parts.hpp"
#include "core/artifacts/providers/tolvex_app.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/response.hpp"
#include "core/release/failure_mapping.hpp"
#include "core/release/release.hpp"
#include "core/runtime/mutex.hpp"

#include <unistd.h>

namespace tolvex::daemon::handlers::misc {

rt::Awaitable<RpcResponse> ping(HandlerContext ctx) {
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> server_info(HandlerContext ctx) {
    // Filled by position, so the order must follow the fields of ServerInfo.
    const ServerInfo info{PROTOCOL_VERSION, TOLVEX_VERSION, static_cast<std::uint32_t>(::getpid())};
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(info));
}

rt::Awaitable<RpcResponse> shutdown(HandlerContext ctx) {
    co_return RpcResponse::ok(ctx.request_id);
}

rt::Awaitable<RpcResponse> check_update(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const auto& parts = ctx.app.object->parts();
    // Copied by value, because the parts belong to the application object and are not to be read
    // after the unlock below.
    release::ManifestSource source = parts.release_manifest;
    rt::BlockingPool* pool = parts.pool;
    // Released before the fetch, which waits on the network and would otherwise hold up every
    // request needing the lock.
    guard->unlock();
    if (pool == nullptr) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "application object unavailable");
    }

    auto manifest = co_await release::fetch_manifest(*pool, source);
    if (!manifest && manifest.error().kind() == release::ReleaseError::Kind::Verify) {
        // A manifest that arrived but is not vouched for (forged, expired,
        // malformed) is a signature failure: network advice would mislead.
        const auto failure = artifacts::providers::tolvex_app::map_release_error(manifest.error());
        co_return unit_failure_response(ctx.request_id, failure, ctx.daemon_log_path);
    }
    if (!manifest) {
        // Stays empty when the failure was not an HTTP error status, such as a failed connection;
        // a 404 answer puts 404 here.
        std::optional<std::uint16_t> status;
        const auto& http = manifest.error().http_error();
        if (http && http->kind() == net::HttpError::Kind::Status) {
            status = static_cast<std::uint16_t>(http->status());
        }
        const auto failure = release::failure_mapping::map_http_response_to_failure(source.url, status, std::nullopt);
        co_return unit_failure_response(ctx.request_id, failure, ctx.daemon_log_path);
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*manifest));
}

} // namespace tolvex::daemon::handlers::misc
