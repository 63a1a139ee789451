#pragma once

// The handler rows about one project's tooling and dependencies: its git
// branch and remote, the command its dev server runs with, the Node.js
// version it resolves to (or every project's), why a package is installed,
// where a dependency's release notes are, and its package manager.
//
// The tooling queries hold the application lock for their whole answer,
// git runs included (each reading is bounded by git::kGitTimeLimit). Their
// application errors are answered -32000 with the error's text, an unknown
// project included. The dependency handlers hold the lock only while they
// take what they need from the application object; the package manager's
// runs happen after it is released. An unknown project is -32050 there.

#include "core/daemon/server/handlers.hpp"
#include "core/dependencies/manager.hpp"
#include "core/dependencies/why.hpp"
#include "core/pm/invocation.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

namespace tolvex::daemon::handlers::tooling {

rt::Awaitable<RpcResponse> git_branch(HandlerContext ctx);
rt::Awaitable<RpcResponse> refresh_git_remote(HandlerContext ctx);
rt::Awaitable<RpcResponse> effective_dev_command(HandlerContext ctx);
rt::Awaitable<RpcResponse> framework_default_command(HandlerContext ctx);
rt::Awaitable<RpcResponse> resolved_node_version(HandlerContext ctx);
rt::Awaitable<RpcResponse> resolve_all_node_versions(HandlerContext ctx);

rt::Awaitable<RpcResponse> dependency_why(HandlerContext ctx);
rt::Awaitable<RpcResponse> dependency_changelog_url(HandlerContext ctx);
rt::Awaitable<RpcResponse> project_pm_info(HandlerContext ctx);

// How long the package manager may take to explain a package; past it its
// process group is killed and the request fails, so a hung manager never
// keeps the request open.
inline constexpr std::chrono::seconds kWhyTimeLimit{120};
// The manager's explanation is read up to this size (a huge tree beyond it
// fails to parse instead of growing the daemon).
inline constexpr std::size_t kWhyOutputCap = 64 * 1024 * 1024;

// What explaining one package needs, copied out of the application object.
struct WhyRequest {
    dependencies::DependencyManager manager;
    std::filesystem::path project_dir;
    pm::PmInvocation invocation;
    // The complete environment of the manager's run.
    std::map<std::string, std::string> env;
    // A name validate_package_name accepted.
    std::string package;
};

// Runs the project's manager's `why` for the package (bun has none) and
// reads the paths to it, with the version the lockfile records. Fails with
// the text to answer: the dependency error met (unsupported on bun, the
// tool not found, "update failed: {program} was not found.", an I/O error,
// the parser's error) or "{manager} why did not complete within {n}s".
rt::Awaitable<Result<dependencies::DependencyWhy, std::string>> explain_dependency(
    WhyRequest request, std::chrono::seconds limit = kWhyTimeLimit);

} // namespace tolvex::daemon::handlers::tooling
