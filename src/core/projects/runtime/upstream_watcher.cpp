/*
 * Runs one loop per watch: it takes the latest announced address, asks the host for a plan,
 * applies that to the middleware and then the route, and only afterwards waits for the next
 * change. Handling is awaited inside the loop, so announcements of one watch never overlap.
 */
#include "core/projects/runtime/upstream_watcher.hpp"

#include <fmt/format.h>

#include <utility>

namespace tolvex::projects::upstream_watcher {

namespace {

rt::Awaitable<void> apply_announcement(ProjectHost& host, Uuid project, process::DetectedUpstream announced) {
    auto plan = co_await host.handle_detected_upstream(project, announced.port, announced.https);
    if (!plan) {
        co_return;
    }
    // The removal is awaited before the port is released, so the port is not given back while the
    // middleware may still hold it.
    if (plan->remove_middleware) {
        co_await host.remove_middleware(project);
        if (plan->middleware_port) {
            co_await host.release_port(*plan->middleware_port);
        }
    } else if (plan->has_middleware) {
        co_await host.retarget_middleware(project, plan->announced_port);
    }
    auto answer = co_await host.set_proxy_upstream(plan->route_name, plan->route_port, plan->https);
    // Only an answer that carries an error is logged; the middleware changes above stay in place
    // either way.
    if (answer && !answer->has_value()) {
        host.log_daemon(logs::LogLevel::Warn,
                        fmt::format("[upstream-watcher] proxy route update failed: {}", answer->error()));
    }
}

} // namespace

rt::Awaitable<void> follow(std::shared_ptr<ProjectHost> host, Uuid project,
                           rt::WatchReceiver<std::optional<process::DetectedUpstream>> upstream) {
    for (;;) {
        // Reading marks the value as seen before it is handled, so an announcement made during the
        // handling still wakes changed() below.
        const std::optional<process::DetectedUpstream> current = upstream.borrow_and_update();
        if (current) {
            co_await apply_announcement(*host, project, *current);
        }
        auto changed = co_await upstream.changed();
        if (!changed) {
            co_return;
        }
    }
}

void spawn(const rt::Executor& executor, std::shared_ptr<ProjectHost> host, Uuid project,
           rt::WatchReceiver<std::optional<process::DetectedUpstream>> upstream) {
    auto task = follow(std::move(host), project, std::move(upstream));
    rt::spawn(executor, std::move(task));
}

} // namespace tolvex::projects::upstream_watcher
