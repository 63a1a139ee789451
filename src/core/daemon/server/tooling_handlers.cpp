/*
 * Answers JSON-RPC queries about a project's git state, dev commands, Node.js versions,
 * dependencies and package manager. A handler reads its params, takes the application lock,
 * collects what it needs from the application object and unlocks before it builds a successful
 * answer. Short lookups share one template that runs a callable under the lock. The two slower
 * jobs, asking a package manager why a dependency is installed and asking a tool for its version,
 * run after the unlock on values copied or moved out beforehand. Application errors mostly become
 * -32000 with their text, and bad params become -32602.
 */
#include "core/daemon/server/tooling_handlers.hpp"

#include "core/app/errors.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_ops.hpp"
#include "core/app/project_toolchain.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/dependencies/lockfile.hpp"
#include "core/dependencies/update/update.hpp"
#include "core/dependencies/validation.hpp"
#include "core/git/facts/git.hpp"
#include "core/pm/pm.hpp"
#include "core/pm/translate.hpp"
#include "core/process/child.hpp"
#include "core/runtime/mutex.hpp"
#include "core/toolchain/version.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace tolvex::daemon::handlers::tooling {

namespace {

namespace fs = std::filesystem;
using frameworks::PackageManager;

// The tooling queries answer every application error -32000 with its text,
// whatever code the error would carry elsewhere.
RpcResponse tooling_error(std::uint64_t id, const app::AppError& error) {
    return RpcResponse::error_response(id, kCodeGeneric, error.display());
}

// Works for a `T` that json::write can turn into a json::Value. The result is only read, so
// callers may pass one they still own.
template <class T>
RpcResponse tooling_answer(std::uint64_t id, const Result<T, app::AppError>& result) {
    if (!result) {
        return tooling_error(id, result.error());
    }
    return RpcResponse::success(id, json::write<json::Value>(*result));
}

// For handlers that must check further params before they lock; those that need only the id use
// uuid_then_lock, which does both steps.
Result<Uuid, RpcResponse> project_id_param(const HandlerContext& ctx) {
    auto id = extract_uuid(ctx.params, "id");
    if (!id) {
        // extract_uuid sees only the params, so the request id has to be put on its error answer
        // here, or the client could not match it to its call.
        return Err(with_request_id(std::move(id).error(), ctx.request_id));
    }
    return *id;
}

// A string member, else -32602 "missing '{key}' param".
Result<std::string, RpcResponse> quoted_param(const HandlerContext& ctx, const std::string& key) {
    // Params that are no object end in the same answer as an absent key, and so does a member of
    // another type: {"name": 5} gives "missing 'name' param".
    if (ctx.params.is_object()) {
        const auto found = ctx.params.find(key);
        if (found != ctx.params.end() && found->is_string()) {
            return found->get<std::string>();
        }
    }
    return Err(RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, fmt::format("missing '{}' param", key)));
}

// The error carries the validator's own text. Callers run this before taking the lock, so a bad
// name is turned away before it reaches a lockfile lookup or a package manager's argument list.
Result<void, RpcResponse> valid_package_name(const HandlerContext& ctx, const std::string& name) {
    if (auto valid = dependencies::validate_package_name(name); !valid) {
        return Err(RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, valid.error().display()));
    }
    return {};
}

// The application object's dependency manager, or the answer of an object
// that has none.
Result<dependencies::DependencyManager, RpcResponse> dependency_manager_of(const HandlerContext& ctx) {
    // Call this with the application lock held. The manager is returned as a copy, which is why
    // callers can go on using it after they unlock.
    const auto& manager = ctx.app.object->parts().dependencies;
    if (!manager) {
        return Err(RpcResponse::error_response(ctx.request_id, kCodeGeneric, "application object unavailable"));
    }
    return *manager;
}

// Reads the project id, takes the application lock and answers what
// `query` makes of the project.
template <class Query>
rt::Awaitable<RpcResponse> answer_project_query(HandlerContext ctx, Query query) {
    // `ctx` and `query` are taken by value because the coroutine frame must own them across the
    // wait for the lock.
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    // `query` runs synchronously under the lock, and its answer is serialised after the unlock, so
    // the returned value must own its data and not refer into the application object.
    auto answer = query(*ctx.app.object, locked->id);
    locked->guard.unlock();
    co_return tooling_answer(ctx.request_id, answer);
}

// The label of the install the client can offer, or none.
std::optional<std::string> offer_label(const pm::PmInstallPlan& plan) {
    // Only these two kinds of plan lead to an offer; for any other the caller leaves "offer" null.
    // A declared install also names the wanted version, a default one just the manager.
    if (const auto* declared = std::get_if<pm::PmInstallPlan::InstallDeclared>(&plan.value)) {
        return fmt::format("Install {} {}", frameworks::package_manager_name(declared->manager),
                           npm::describe(declared->want));
    }
    if (const auto* fallback = std::get_if<pm::PmInstallPlan::InstallDefault>(&plan.value)) {
        return fmt::format("Install {}", frameworks::package_manager_name(fallback->manager));
    }
    return std::nullopt;
}

// What project_pm_info describes, read under the application lock.
struct PmInfoInputs {
    // Set on both paths of project_pm_info, with or without a usable invocation.
    pm::ResolvedPm resolved;
    // With the Node.js environment, when both could be prepared.
    std::optional<pm::PmInvocation> invocation;
    // Filled together with `invocation`, and empty when that is unset.
    std::map<std::string, std::string> env;
    fs::path project_dir;
    std::optional<fs::path> home;
};

} // namespace

// --- tooling queries ---

rt::Awaitable<RpcResponse> git_branch(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    // The application lock stays held while this is awaited, so other requests that need it wait
    // until the branch is known. Having no branch information is not an error: the empty optional
    // itself is written as the result.
    const std::optional<git::BranchInfo> branch = co_await app::git_branch(*ctx.app.object, locked->id);
    locked->guard.unlock();
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(branch));
}

rt::Awaitable<RpcResponse> refresh_git_remote(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    // Also awaited under the application lock, but unlike the branch query this one can fail, and
    // then answers -32000.
    auto remote = co_await app::refresh_git_remote(*ctx.app.object, locked->id);
    locked->guard.unlock();
    co_return tooling_answer(ctx.request_id, remote);
}

rt::Awaitable<RpcResponse> effective_dev_command(HandlerContext ctx) {
    // Not a coroutine itself: it hands back the awaitable of answer_project_query, whose frame
    // takes over `ctx`. The lambda captures nothing, so nothing can dangle once this function has
    // returned.
    return answer_project_query(std::move(ctx), [](auto& tolvex, const Uuid& id) { return app::effective_dev_command(tolvex, id); });
}

rt::Awaitable<RpcResponse> framework_default_command(HandlerContext ctx) {
    return answer_project_query(std::move(ctx), [](auto& tolvex, const Uuid& id) { return app::framework_default_command(tolvex, id); });
}

rt::Awaitable<RpcResponse> resolved_node_version(HandlerContext ctx) {
    return answer_project_query(std::move(ctx), [](auto& tolvex, const Uuid& id) { return app::resolved_node_version(tolvex, id); });
}

rt::Awaitable<RpcResponse> resolve_all_node_versions(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    // Takes no project id, hence the plain lock_app. The result is a single one for the whole
    // call, so a failure replaces all rows.
    auto rows = app::resolve_all_node_versions(*ctx.app.object);
    guard->unlock();
    co_return tooling_answer(ctx.request_id, rows);
}

// --- dependencies ---

rt::Awaitable<Result<dependencies::DependencyWhy, std::string>> explain_dependency(WhyRequest request,
                                                                                   std::chrono::seconds limit) {
    // Runs without the application lock and touches only what `request` owns. Failures come back
    // as plain text, which dependency_why wraps in a -32000 answer.
    const PackageManager manager = request.invocation.resolved.manager;
    const std::string dir = request.project_dir.string();
    // Has to come before the translation and the run: no process is started for Bun, and the
    // parser choice further down relies on Bun having left here.
    if (manager == PackageManager::Bun) {
        request.manager.log(logs::LogLevel::Info, fmt::format("why short-circuit for '{}' in {} (bun has no JSON `why`)",
                                                              request.package, dir));
        co_return Err(dependencies::DependencyError::unsupported("bun", "why").display());
    }
    auto tool = dependencies::spawnable(request.invocation);
    if (!tool) {
        co_return Err(tool.error().display());
    }
    // The action is neutral; pm::translate turns it into the arguments of this manager, and argv
    // combines them with the resolved tool into the program and its argument list.
    const pm::CanonicalAction why{pm::CanonicalAction::Why{request.package}};
    auto [program, args] = tool->argv(pm::translate(why, manager));

    process::ChildCommand command;
    command.program = program.string();
    command.args = std::move(args);
    // The environment is moved, so request.env must not be read after this. The project directory
    // is copied, because the error check and the lockfile lookup below still need it.
    command.env = std::move(request.env);
    command.cwd = request.project_dir;
    // Bounds both the duration and the amount of output. Running out of time shows up below as an
    // IoError of kind TimedOut.
    process::RunLimits limits;
    limits.time_limit = limit;
    limits.max_output_bytes = kWhyOutputCap;
    auto run = co_await process::run_to_completion(std::move(command), limits);
    if (!run) {
        const IoError& error = run.error();
        // Reported as a timeout of the command, not as a general I/O error: npm with a limit of 30
        // seconds builds it from "npm why" and 30.
        if (error.kind() == IoError::Kind::TimedOut) {
            // The run's whole process group has been killed.
            co_return Err(app::AppError::timeout(fmt::format("{} why", frameworks::package_manager_name(manager)),
                                                 static_cast<std::uint64_t>(limit.count()))
                              .display());
        }
        // ENOENT also comes from a project directory that is gone; only a
        // missing program is reported as one.
        std::error_code ec;
        if (error.raw_os_error() == ENOENT && fs::is_directory(request.project_dir, ec)) {
            co_return Err(dependencies::DependencyError::update_failed(program.string() + " was not found.").display());
        }
        // The is_directory overload with `ec` does not throw; a directory that cannot be examined
        // counts as none and ends here with the plain I/O text.
        co_return Err(dependencies::DependencyError::io(error).display());
    }
    // A child may print any bytes, while the parsers and the JSON answer need text, so invalid
    // UTF-8 is replaced first.
    const std::string output = into_lossy_utf8(std::move(run->stdout_text));

    // A lockfile that is missing or does not read only leaves the version out.
    std::optional<std::string> installed;
    // The version comes from the lockfile, not from the output of the command. A package the
    // lockfile does not list also leaves `installed` empty.
    if (auto versions = dependencies::parse_lock_file(request.project_dir, manager); versions) {
        if (auto found = versions->find(request.package); found != versions->end()) {
            installed = found->second;
        }
    }

    // The empty list only gives `paths` a value to start from; one of the branches always
    // overwrites it. The last branch means npm, as Bun has already returned, so a manager added to
    // the enumeration would be parsed as npm unless it gets a branch of its own.
    Result<std::vector<dependencies::DepPath>, dependencies::DependencyError> paths = std::vector<dependencies::DepPath>{};
    if (manager == PackageManager::Yarn) {
        paths = dependencies::parse_yarn_why(output);
    } else if (manager == PackageManager::Pnpm) {
        paths = dependencies::parse_pnpm_why(output, request.package);
    } else {
        paths = dependencies::parse_npm_why(output, request.package);
    }
    if (!paths) {
        const std::string text = paths.error().display();
        // The same text goes to the log and to the client, so a report can be matched with its log
        // entry.
        request.manager.log(logs::LogLevel::Warn,
                            fmt::format("why parse failed for '{}' in {}: {}", request.package, dir, text));
        co_return Err(text);
    }
    co_return dependencies::DependencyWhy{std::move(request.package), std::move(installed), std::move(*paths)};
}

rt::Awaitable<RpcResponse> dependency_why(HandlerContext ctx) {
    // All params are checked before the lock is requested, so a bad request is answered without
    // waiting for it.
    auto id = project_id_param(ctx);
    if (!id) {
        co_return std::move(id).error();
    }
    auto name = quoted_param(ctx, "name");
    if (!name) {
        co_return std::move(name).error();
    }
    if (auto valid = valid_package_name(ctx, *name); !valid) {
        co_return std::move(valid).error();
    }

    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    auto project = app::registered_project(tolvex, *id);
    if (!project) {
        // An unregistered project goes through app_error_response and not tooling_error, so its
        // answer is not forced to -32000 like the two failures below.
        co_return app_error_response(ctx.request_id, project.error(), ctx.daemon_log_path);
    }
    auto env = app::node_env_for_project(tolvex, *id);
    if (!env) {
        co_return tooling_error(ctx.request_id, env.error());
    }
    auto invocation = app::pm_invocation_for_project(tolvex, *id);
    if (!invocation) {
        co_return tooling_error(ctx.request_id, invocation.error());
    }
    auto manager = dependency_manager_of(ctx);
    if (!manager) {
        co_return std::move(manager).error();
    }
    // Gathers everything the run needs into one owning value. It must be built before the unlock,
    // since the project's path is read from the application object's own record.
    WhyRequest request{std::move(*manager), (*project)->path, std::move(*invocation), std::move(*env).into_vars(),
                       std::move(*name)};
    // The child process may run up to its time limit; unlocking first lets other requests use the
    // application object meanwhile.
    guard->unlock();

    auto why = co_await explain_dependency(std::move(request));
    if (!why) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, std::move(why).error());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*why));
}

rt::Awaitable<RpcResponse> dependency_changelog_url(HandlerContext ctx) {
    auto id = project_id_param(ctx);
    if (!id) {
        co_return std::move(id).error();
    }
    auto name = quoted_param(ctx, "name");
    if (!name) {
        co_return std::move(name).error();
    }
    auto target = quoted_param(ctx, "target_version");
    if (!target) {
        co_return std::move(target).error();
    }
    if (auto valid = valid_package_name(ctx, *name); !valid) {
        co_return std::move(valid).error();
    }

    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    auto project = app::registered_project(*ctx.app.object, *id);
    if (!project) {
        co_return app_error_response(ctx.request_id, project.error(), ctx.daemon_log_path);
    }
    // Copied, so that the path outlives the lock; `project` is not used after the unlock.
    const fs::path project_dir = (*project)->path;
    // Fetched under the lock but checked after it, which works because the result holds either its
    // own copy of the manager or a finished error answer.
    auto manager = dependency_manager_of(ctx);
    guard->unlock();
    if (!manager) {
        co_return std::move(manager).error();
    }

    auto url = manager->dependency_changelog_url(project_dir, *name, *target);
    if (!url) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, url.error().display());
    }
    co_return RpcResponse::success(ctx.request_id, json::Value(std::move(*url)));
}

rt::Awaitable<RpcResponse> project_pm_info(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    auto project = app::registered_project(tolvex, locked->id);
    if (!project) {
        co_return app_error_response(ctx.request_id, project.error(), ctx.daemon_log_path);
    }
    // Everything read from the application object goes into `in`, so that the version run and the
    // wording of the answer can follow after the unlock.
    PmInfoInputs in;
    in.project_dir = (*project)->path;
    in.home = app::login_home(tolvex);
    auto invocation = app::pm_invocation_for_project(tolvex, locked->id);
    auto env = app::node_env_for_project(tolvex, locked->id);
    // Both are needed to run the tool. If either fails, its error is dropped in favour of the
    // fallback below, and only a failure of that fallback reaches the client.
    if (invocation && env) {
        // This copy must precede the move on the next statement, which empties the invocation it
        // is taken from.
        in.resolved = invocation->resolved;
        in.invocation = std::move(*invocation);
        in.env = std::move(*env).into_vars();
    } else {
        // Without a runtime the manager is still named, with what its
        // declarations say on their own and no offer.
        auto resolved = app::resolved_pm_for_project(tolvex, locked->id);
        if (!resolved) {
            co_return tooling_error(ctx.request_id, resolved.error());
        }
        in.resolved = std::move(*resolved);
    }
    locked->guard.unlock();

    const PackageManager manager = in.resolved.manager;
    // Points into in.invocation, so `in` must be neither moved nor reset while `tool` is in use.
    // It is null without an invocation and also when the invocation has no resolution.
    const toolchain::ToolResolution* tool = in.invocation ? in.invocation->resolution() : nullptr;
    std::vector<pm::UnhonoredDeclaration> unhonored;
    std::optional<toolchain::RunningVersion> running;
    // The tool is asked for its version only if some declaration names one to compare with.
    // Otherwise `running` stays empty, which also affects the install plan and the yarn dialect
    // below.
    if (tool != nullptr && !pm::versioned_declarations(in.resolved).empty()) {
        running = co_await toolchain::resolved_version(*tool, in.project_dir,
                                                       std::string(frameworks::package_manager_name(manager)), in.env);
        unhonored = pm::unhonored_with_running(in.resolved, *running);
    } else {
        unhonored = pm::unhonored_static(in.resolved);
    }

    json::Value offer = nullptr;
    if (in.invocation) {
        // A null `tool` tells the plan that no tool was resolved. Without an invocation no plan is
        // made and "offer" stays null.
        const pm::PmInstallPlan plan = pm::install_plan(in.resolved, tool == nullptr, running);
        if (auto label = offer_label(plan)) {
            offer = json::Value::object();
            offer["label"] = std::move(*label);
            offer["unit_id"] = locked->id.to_string();
        }
    }

    // A yarn that told its version decides its own dialect.
    std::optional<pm::PmTarget> target;
    if (manager == PackageManager::Yarn && running && running->kind == toolchain::RunningVersion::Kind::Version) {
        // is_berry gives no value for a text it cannot judge; `target` then stays unset and the
        // declarations decide. Yarn 1 is classic, Yarn 2 and later is Berry.
        if (const auto berry = toolchain::is_berry(running->text)) {
            target = *berry ? pm::PmTarget::YarnBerry : pm::PmTarget::YarnClassic;
        }
    }
    // Reached by every manager other than yarn, and by a yarn whose version was not asked for or
    // not understood.
    if (!target) {
        target = pm::pm_target_declared(in.resolved, in.project_dir, in.home);
    }
    // The command is only worded for the client here, never run.
    const pm::PmCommand update = pm::command_for(pm::CanonicalAction{pm::CanonicalAction::UpdateAll{}}, *target);

    // Starts as an array, so that a project with nothing unhonored answers [] and not null.
    json::Value sentences = json::Value::array();
    for (const auto& declaration : unhonored) {
        sentences.push_back(declaration.describe());
    }
    // All six members are present in every successful answer; only "offer" may be null.
    json::Value answer = json::Value::object();
    answer["offer"] = std::move(offer);
    answer["pm_name"] = std::string(frameworks::package_manager_name(manager));
    answer["safe_update_command"] = update.display();
    answer["safe_update_note"] = update.updates_package_json ? "updates the range in package.json"
                                                             : "no package.json change";
    answer["source_label"] = in.resolved.source.describe();
    answer["unhonored"] = std::move(sentences);
    co_return RpcResponse::success(ctx.request_id, std::move(answer));
}

} // namespace tolvex::daemon::handlers::tooling
