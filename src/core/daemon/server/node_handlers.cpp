/*
 * Lists, measures and removes Node.js runtimes, and fetches release and end-of-life data about
 * them. Except for the plain installed list, the reading handlers copy the manager and pool out
 * under the application lock through take, then run the manager's blocking call on the pool
 * without the lock. Their results become a response through answer, or node_error on failure.
 * Removal goes in two stages: the runtime is set aside under the lock, and what was set aside is
 * deleted afterwards.
 */
#include "core/daemon/server/node_handlers.hpp"

#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/node/manager.hpp"
#include "core/node/resolve.hpp"
#include "core/node/version.hpp"
#include "core/runtime/blocking.hpp"

#include <fmt/format.h>

namespace tolvex::daemon::handlers::nodes {

namespace {

using node::NodeManager;

// What a handler takes from the application object: a clone of the runtime
// manager (sharing its caches), the blocking pool and the log queue.
struct Taken {
    NodeManager manager;
    rt::BlockingPool* pool = nullptr;
    std::optional<rt::Sender<logs::LogEntry>> log;
};

// Borrows the context, which must outlive the await; the lock is released when this coroutine
// ends, so everything in Taken has to be usable without it.
rt::Awaitable<Result<Taken, RpcResponse>> take(const HandlerContext& ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return Err(std::move(guard).error());
    }
    const auto& parts = ctx.app.object->parts();
    // Both are needed by every caller, so one check here lets them dereference the pool without
    // testing it again. The log queue may be missing and is tested where it is used.
    if (!parts.node || parts.pool == nullptr) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, "application object unavailable"));
    }
    co_return Taken{*parts.node, parts.pool, parts.log_tx};
}

// Reads an exact version for the handlers that work on one release. Its errors carry the request
// id already, so callers return them unchanged.
Result<node::NodeVersion, RpcResponse> version_param(const HandlerContext& ctx) {
    auto text = extract_string(ctx.params, "version");
    if (!text) {
        return Err(with_request_id(std::move(text).error(), ctx.request_id));
    }
    // Text that is present but does not parse is the client's mistake, hence the invalid-params
    // code and not the generic one.
    auto version = node::NodeVersion::from_str(*text);
    if (!version) {
        return Err(RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, version.error().display()));
    }
    return *version;
}

RpcResponse node_error(std::uint64_t id, const node::NodeError& error) {
    return RpcResponse::error_response(id, kCodeGeneric, error.display());
}

// Turns a manager result into a response: the value is serialised to JSON, and an error goes
// through node_error.
template <class T>
RpcResponse answer(std::uint64_t id, const Result<T, node::NodeError>& result) {
    if (!result) {
        return node_error(id, result.error());
    }
    return RpcResponse::success(id, json::write<json::Value>(*result));
}

// Shared body of the two release listings, which differ only in the manager call chosen by
// `lts_only`.
rt::Awaitable<RpcResponse> releases(HandlerContext ctx, bool lts_only) {
    auto taken = co_await take(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    // The closure owns its copy of the manager, so the work on the pool thread does not depend on
    // the application object.
    auto fetch = [manager = taken->manager, lts_only] {
        return lts_only ? manager.list_available_lts() : manager.list_available();
    };
    auto listed = co_await rt::run_blocking(*taken->pool, std::move(fetch));
    co_return answer(ctx.request_id, listed);
}

} // namespace

// Lists under the lock directly, without the pool, and fetches no missing metadata.
rt::Awaitable<RpcResponse> list_installed_nodes(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    co_return answer(ctx.request_id, ctx.app.object->node_manager().list_installed());
}

// Lists the installed runtimes and fills in missing metadata from the release index. The listing,
// the index fetch and the backfill run as one job on the pool.
rt::Awaitable<RpcResponse> list_installed_nodes_with_backfill(HandlerContext ctx) {
    auto taken = co_await take(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    auto backfill = [manager = taken->manager, log = taken->log]() -> Result<std::vector<node::InstalledNode>, node::NodeError> {
        auto installed = manager.list_installed();
        if (!installed) {
            return Err(std::move(installed).error());
        }
        // A runtime is complete when its LTS state is resolved and both npm version and release
        // date are known. With nothing installed this is true, so no index is fetched.
        const bool complete = std::all_of(installed->begin(), installed->end(), [](const node::InstalledNode& n) {
            return n.lts_resolved && n.npm_version && n.release_date;
        });
        if (complete) {
            return installed;
        }
        // One incomplete runtime is enough to fetch the index, which then serves the whole list.
        auto releases = manager.list_available();
        if (!releases) {
            // The fetch is best effort: when it fails, offline for example, the client still gets
            // the installed list with its gaps, and a warning is logged if there is a log queue.
            if (log) {
                app::try_log_infra_via(*log, logs::LogLevel::Warn,
                                       "[node] metadata backfill skipped: release index fetch failed: " +
                                           releases.error().display());
            }
            return installed;
        }
        return manager.apply_metadata_backfill(std::move(*installed), *releases);
    };
    auto listed = co_await rt::run_blocking(*taken->pool, std::move(backfill));
    co_return answer(ctx.request_id, listed);
}

// Not a coroutine itself: the context is moved into the one that releases starts, so nothing here
// needs to stay alive.
rt::Awaitable<RpcResponse> list_available_nodes(HandlerContext ctx) {
    return releases(std::move(ctx), false);
}

rt::Awaitable<RpcResponse> list_available_lts_nodes(HandlerContext ctx) {
    return releases(std::move(ctx), true);
}

rt::Awaitable<RpcResponse> fetch_node_eol_dates(HandlerContext ctx) {
    auto taken = co_await take(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    auto fetch = [manager = taken->manager] { return manager.fetch_eol_dates(); };
    auto dates = co_await rt::run_blocking(*taken->pool, std::move(fetch));
    co_return answer(ctx.request_id, dates);
}

rt::Awaitable<RpcResponse> node_release_installed_size(HandlerContext ctx) {
    // Parsed before take, so a malformed version is refused without waiting for the lock.
    auto version = version_param(ctx);
    if (!version) {
        co_return std::move(version).error();
    }
    auto taken = co_await take(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    auto estimate = [manager = taken->manager, v = *version] { return manager.release_installed_size(v); };
    auto size = co_await rt::run_blocking(*taken->pool, std::move(estimate));
    co_return answer(ctx.request_id, size);
}

// Measures one runtime by walking its files, hence on the pool.
rt::Awaitable<RpcResponse> node_disk_usage(HandlerContext ctx) {
    auto version = version_param(ctx);
    if (!version) {
        co_return std::move(version).error();
    }
    auto taken = co_await take(ctx);
    if (!taken) {
        co_return std::move(taken).error();
    }
    auto walk = [manager = taken->manager, v = *version] { return manager.disk_usage(v); };
    auto bytes = co_await rt::run_blocking(*taken->pool, std::move(walk));
    // Handled here instead of through answer, to put "node disk walk failed: " before the error
    // text.
    if (!bytes) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric,
                                              "node disk walk failed: " + bytes.error().display());
    }
    co_return RpcResponse::success(ctx.request_id, json::Value(*bytes));
}

// Resolves the text to one version, sets that runtime aside under the lock, then deletes it
// without the lock. The answer is the version actually removed, which the client may not know when
// it sent a range.
rt::Awaitable<RpcResponse> remove_node(HandlerContext ctx) {
    // The version is read as `node install` reads it: a major version, or
    // any other range, names the newest installed runtime it matches.
    auto text = extract_string(ctx.params, "version");
    if (!text) {
        co_return with_request_id(std::move(text).error(), ctx.request_id);
    }
    auto spec = node::VersionSpec::parse(*text);
    if (!spec) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, spec.error().display());
    }
    // A removal names its runtime by number: "lts" would pick whichever is
    // newest.
    if (spec->kind() == node::VersionSpec::Kind::LtsLatest) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                              fmt::format("name the version to remove by its number, not \"{}\"", *text));
    }
    std::optional<node::NodeVersion> version;
    // An exact version goes straight to set_aside without the installed list being read; any other
    // spec needs the list. With 20.1.0 and 20.11.1 installed, "20" removes 20.11.1.
    if (spec->kind() == node::VersionSpec::Kind::Exact) {
        version = spec->numbers();
    } else {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        auto listed = ctx.app.object->node_manager().list_installed();
        if (!listed) {
            co_return node_error(ctx.request_id, listed.error());
        }
        version = node::resolve_spec_installed(*spec, *listed);
        // A range that matches nothing installed is well formed, so it gets the generic code, not
        // the invalid-params one.
        if (!version) {
            co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric,
                                                  fmt::format("no installed Node.js version matches \"{}\"", *text));
        }
    }
    // Under the lock the runtime only leaves its place, which is at once;
    // the walk that deletes it runs on the blocking pool without the lock,
    // so that a large runtime holds up no other request.
    std::filesystem::path aside;
    rt::BlockingPool* pool = nullptr;
    {
        // A separate acquisition: a guard taken for the listing ended with its block. The version
        // is not resolved again, and an error from set_aside becomes the answer.
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        auto moved = ctx.app.object->node_manager().set_aside(*version);
        if (!moved) {
            co_return node_error(ctx.request_id, moved.error());
        }
        aside = std::move(*moved);
        // Copied while locked, as the deletion below runs after the guard is gone.
        pool = ctx.app.object->parts().pool;
    }
    // Captures its own copy of the path, so the job on the pool refers to nothing in this frame.
    auto remove = [aside] { return node::NodeManager::delete_set_aside(aside); };
    // The call inside decltype is not evaluated; it only names the result type, and the deletion
    // runs once, in one of the branches below.
    decltype(remove()) removed;
    if (pool != nullptr) {
        removed = co_await rt::run_blocking(*pool, std::move(remove));
    } else {
        // Without a pool the deletion runs in place and blocks this coroutine's thread until it is
        // done.
        removed = remove();
    }
    // By now the runtime has already left its place, so an error here concerns deleting what was
    // set aside.
    if (!removed) {
        co_return node_error(ctx.request_id, removed.error());
    }
    co_return RpcResponse::success(ctx.request_id, json::Value(version->to_string()));
}

} // namespace tolvex::daemon::handlers::nodes
