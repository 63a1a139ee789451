/*
 * Serves a project's captured events from the event store and maps stack frames through the dev
 * server's source maps. Each handler decodes its params first, so a malformed request is refused
 * before the application lock is touched. It then copies a handle or cache out under the lock and
 * awaits the slow work on that copy after releasing it. Param errors are built without knowing the
 * request and get their id through with_request_id, while lock and store errors already carry it.
 */
#include "core/daemon/server/network_handlers.hpp"

#include "core/app/app.hpp"
#include "core/app/running_projects.hpp"
#include "core/base/json.hpp"
#include "core/capture/event.hpp"
#include "core/capture/sourcemap.hpp"
#include "core/capture/store.hpp"
#include "core/daemon/server/optional_param.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"

#include <algorithm>

namespace tolvex::daemon::handlers::network {

namespace {

constexpr std::string_view kQueryMethod = "query_network_events";
constexpr std::uint64_t kDefaultLimit = 200;
constexpr std::uint64_t kMaxLimit = 1000;

// Decodes the member `key` when present and not null into `out`; a member
// of the wrong form is the -32602 answer naming it.
template <class T>
Result<void, RpcResponse> read_filter(const json::Value& params, std::string_view key, std::optional<T>& out) {
    // The last argument is the advice given to the client in the refusal text.
    auto decoded = extract_optional_param<T>(params, kQueryMethod, key, "omit it to apply no such filter");
    if (!decoded) {
        return Err(std::move(decoded).error());
    }
    // Decoding can succeed with nothing in it, for an absent or null member; `out` then keeps its
    // empty value, meaning no filter.
    if (*decoded) {
        out = std::move(*decoded);
    }
    return {};
}

// Gathers every filter into one query. The errors it returns have no request id yet, which the
// caller must add.
Result<capture::EventQuery, RpcResponse> read_query(const json::Value& params) {
    capture::EventQuery query;
    std::optional<std::uint64_t> limit;
    // All six reads run, in the order written, before any result is looked at. When several
    // filters are malformed, the loop below reports the first in this order: bad `kinds` and bad
    // `limit` together name `kinds`.
    Result<void, RpcResponse> steps[] = {
        read_filter(params, "origins", query.origins), read_filter(params, "kinds", query.kinds),
        read_filter(params, "tab_id", query.tab_id),   read_filter(params, "search", query.search),
        read_filter(params, "before_seq", query.before_seq), read_filter(params, "limit", limit),
    };
    for (auto& step : steps) {
        if (!step) {
            return Err(std::move(step).error());
        }
    }
    // Out-of-range limits are pulled to the nearest bound instead of refused: 0 becomes 1, 5000
    // becomes 1000, and a missing limit gives 200.
    query.limit = std::clamp<std::uint64_t>(limit.value_or(kDefaultLimit), 1, kMaxLimit);
    return query;
}

// Takes the context by reference, so the caller must keep it alive until the await ends; the
// handlers here do, as it lives in their own frame.
rt::Awaitable<Result<capture::EventStoreHandle, RpcResponse>> store_of(const HandlerContext& ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return Err(std::move(guard).error());
    }
    // The guard ends with this coroutine, so the caller queries the store through its own handle
    // without the lock.
    co_return ctx.app.object->event_store();
}

// A position member: the low 32 bits of a non-negative integer; 0 for
// anything else or nothing.
std::uint32_t position_param(const json::Value& params, std::string_view key) {
    // Checked before the lookup, as params may be absent or of another JSON type.
    if (!params.is_object()) {
        return 0;
    }
    auto found = params.find(key);
    if (found == params.end()) {
        return 0;
    }
    if (found->is_number_unsigned()) {
        // Larger values wrap instead of being refused: 4294967297 becomes 1.
        return static_cast<std::uint32_t>(found->get<std::uint64_t>());
    }
    // Covers a non-negative number stored as a signed integer; a negative one falls through to 0.
    if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
        return static_cast<std::uint32_t>(found->get<std::int64_t>());
    }
    return 0;
}

// The dev-server port of a running project and the source-map cache; none
// when the project is not running.
struct FrameSource {
    // Read under the lock along with the cache, so that both describe the same moment.
    std::uint16_t port = 0;
    capture::SourceMapCache maps;
};

// Gives every failed store call the same generic code and the "capture store: " prefix.
RpcResponse store_error(std::uint64_t id, const capture::CaptureError& error) {
    return RpcResponse::error_response(id, kCodeGeneric, "capture store: " + error.display());
}

} // namespace

rt::Awaitable<RpcResponse> query_network_events(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    auto query = read_query(ctx.params);
    if (!query) {
        co_return with_request_id(std::move(query).error(), ctx.request_id);
    }
    auto store = co_await store_of(ctx);
    if (!store) {
        co_return std::move(store).error();
    }
    auto events = co_await store->query(*project, std::move(*query));
    if (!events) {
        co_return store_error(ctx.request_id, events.error());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*events));
}

rt::Awaitable<RpcResponse> get_network_event(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    auto event_id = extract_uuid(ctx.params, "id");
    if (!event_id) {
        co_return with_request_id(std::move(event_id).error(), ctx.request_id);
    }
    auto store = co_await store_of(ctx);
    if (!store) {
        co_return std::move(store).error();
    }
    // Both ids go to the store, so the event is looked up within the given project.
    auto event = co_await store->get(*project, *event_id);
    if (!event) {
        co_return store_error(ctx.request_id, event.error());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*event));
}

rt::Awaitable<RpcResponse> clear_network_events(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    auto store = co_await store_of(ctx);
    if (!store) {
        co_return std::move(store).error();
    }
    auto removed = co_await store->clear(*project);
    if (!removed) {
        co_return store_error(ctx.request_id, removed.error());
    }
    co_return RpcResponse::success(ctx.request_id, json::Value(*removed));
}

rt::Awaitable<RpcResponse> resolve_source_frame(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    auto file = extract_string(ctx.params, "file");
    if (!file) {
        co_return with_request_id(std::move(file).error(), ctx.request_id);
    }
    const std::uint32_t line = position_param(ctx.params, "line");
    const std::uint32_t column = position_param(ctx.params, "column");

    // Filled inside the block below and used after it, which keeps the lock from being held while
    // a source map is resolved.
    std::optional<FrameSource> source;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        const app::Tolvex& tolvex = *ctx.app.object;
        // The pointer leads into the application object, so it is used only while the guard lives;
        // the port is copied out.
        if (const auto* running = app::running_project(tolvex, *project)) {
            source = FrameSource{running->dev_port, tolvex.source_maps()};
        }
    }
    // A project that is not running is answered with a successful null, not an error.
    if (!source) {
        co_return RpcResponse::success(ctx.request_id, json::Value());
    }
    auto frame = co_await source->maps.resolve(source->port, std::move(*file), line, column);
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(frame));
}

} // namespace tolvex::daemon::handlers::network
