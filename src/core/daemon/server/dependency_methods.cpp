/*
 * Answers the requests that list a project's npm dependencies, count the outdated ones, update or
 * pin them, and install its package manager. Listings copy what they need under the application
 * lock and then work without it. The three changes validate their params first, wrap the work in a
 * DependencyChangeFn and hand it to with_update_lock_and_progress, which admits one change per
 * project at a time, streams progress and answers with the refreshed rows. The write half travels
 * with the request: it must come back from the progress relay before the final answer can be
 * written.
 */
#include "core/daemon/server/dependency_methods.hpp"

#include "core/app/dependency_updates.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_toolchain.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/daemon/server/start.hpp"
#include "core/daemon/server/writer.hpp"
#include "core/dependencies/lockfile.hpp"
#include "core/dependencies/update/update.hpp"
#include "core/dependencies/validation.hpp"
#include "core/frameworks/manifest.hpp"
#include "core/projects/runtime/managed_tools.hpp"
#include "core/projects/runtime/npm_tools.hpp"
#include "core/projects/runtime/start_support.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvex::daemon {

namespace {

namespace fs = std::filesystem;
using dependencies::DependencyError;
using dependencies::DependencyInfo;

// A change of the project's dependencies is under way.
constexpr std::int32_t kCodeUpdateInProgress = -32051;
constexpr std::string_view kUpdateInProgress = "An update is already in progress for this project";

// Answers a request that finds the application object or its mutex null. Callers test both before
// they lock, since locking goes through the mutex pointer.
RpcResponse no_app_response(std::uint64_t id) {
    return RpcResponse::error_response(id, kCodeGeneric, "application object unavailable");
}

// Shared by the listing and by the end of each change, so a client reads the same array of rows
// after an update as after a plain listing. An empty list is a success with an empty array, not an
// error.
RpcResponse rows_response(std::uint64_t id, const Result<std::vector<DependencyInfo>, DependencyError>& rows) {
    if (!rows) {
        return RpcResponse::error_response(id, kCodeGeneric, rows.error().display());
    }
    return RpcResponse::success(id, json::write<json::Value>(*rows));
}

// The member as a list of `T`: absent, no array, or an array holding any
// element of another type all read as the empty list.
template <class T>
std::vector<T> lenient_list(const json::Value& params, std::string_view key) {
    std::vector<T> out;
    if (!params.is_object()) {
        return out;
    }
    auto found = params.find(std::string(key));
    if (found == params.end() || !found->is_array()) {
        return out;
    }
    for (const auto& element : *found) {
        if constexpr (std::is_same_v<T, bool>) {
            if (!element.is_boolean()) {
                // Drops what was collected so far as well: for strings, ["a", 1] gives the empty
                // list, not ["a"]. Handlers then refuse it as they refuse an absent member, so a
                // half-readable list never leads to a partial update.
                return {};
            }
            out.push_back(element.get<bool>());
        } else {
            if (!element.is_string()) {
                return {};
            }
            out.push_back(element.get<std::string>());
        }
    }
    return out;
}

// --- the update lock ---

// Holds a project's update mark and removes it when dropped: at once when
// the application lock is free, else from a small task that waits for it.
class UpdatingGuard {
public:
    // Built only after the mark has been set, because the destructor clears it without asking who
    // set it. The executor is kept for the case where clearing has to wait in a task of its own.
    UpdatingGuard(SharedApp app, Uuid project, rt::Executor executor)
        : app_(std::move(app)), project_(project), executor_(std::move(executor)) {}
    // A copy would clear the mark when the first of the two is dropped, letting a second change in
    // while this one still runs.
    UpdatingGuard(const UpdatingGuard&) = delete;
    UpdatingGuard& operator=(const UpdatingGuard&) = delete;
    // A destructor cannot co_await, so it only tries the lock. The mark is cleared on each way out
    // of the owning coroutine, an exception or a dropped frame included.
    ~UpdatingGuard() {
        if (auto guard = app_.mutex->try_lock()) {
            app::clear_updating_dependencies(*app_.object, project_);
            return;
        }
        // In this case the mark outlives the guard for a short while, so a new change sent right
        // after the answer can still be told that an update is in progress.
        rt::spawn(executor_, clear_when_free(app_, project_));
    }

private:
    // Static and with its arguments by value, because the guard is already destroyed by the time
    // this task gets the lock. The copied SharedApp is what the task works on.
    static rt::Awaitable<void> clear_when_free(SharedApp app, Uuid project) {
        auto guard = co_await app.mutex->lock();
        app::clear_updating_dependencies(*app.object, project);
    }

    SharedApp app_;
    Uuid project_;
    rt::Executor executor_;
};

// Writes every queued progress text in order, then hands the write half
// back once the queue is closed and empty.
rt::Awaitable<WriteHalf> relay_update_progress(WriteHalf writer, ProgressMethod method,
                                               rt::Receiver<std::string> texts) {
    // The receive yields nothing once all senders are gone and the queue is drained; a sender left
    // alive anywhere would keep this loop, and the join that waits for it, from ending. The
    // outcome of a single notification is not looked at here.
    while (auto text = co_await texts.recv()) {
        co_await send_progress_notif(writer, method, *text);
    }
    co_return std::move(writer);
}

// What step 1 of a change gathers under the lock besides the change itself.
struct AdmittedChange {
    DependencyChange change;
    // Taken from the application's parts under the lock and passed to UpdatingGuard, whose
    // clearing task may run after the request has ended.
    rt::Executor executor;
};

// --- the changes ---

rt::Awaitable<Result<void, DependencyError>> update_to_wanted(DependencyChange change, std::vector<std::string> packages) {
    // Built before the co_await: a braced temporary inside it is destroyed
    // twice by this compiler's coroutine lowering.
    pm::CanonicalAction action{pm::CanonicalAction::Update{std::move(packages)}};
    co_return co_await dependencies::run_update(change.manager, change.project_dir, change.invocation,
                                                std::move(action), change.env, change.progress);
}

// Runs up to two add commands, as one Add action carries a single dev flag for its whole list:
// production packages first, then development ones. A failed production run ends the change before
// the development packages are touched. With both lists empty it succeeds without running
// anything.
rt::Awaitable<Result<void, DependencyError>> update_to_latest(DependencyChange change,
                                                              std::vector<std::string> production,
                                                              std::vector<std::string> development) {
    // Read before the list is moved into the action below; afterwards its emptiness would say
    // nothing about whether the first run took place.
    const bool production_ran = !production.empty();
    if (production_ran) {
        pm::CanonicalAction action{pm::CanonicalAction::Add{std::move(production), false, {}}};
        auto updated = co_await dependencies::run_update(change.manager, change.project_dir, change.invocation,
                                                         std::move(action), change.env, change.progress);
        if (!updated) {
            co_return updated;
        }
    }
    if (!development.empty()) {
        pm::CanonicalAction action{pm::CanonicalAction::Add{std::move(development), true, {}}};
        auto updated = co_await dependencies::run_update(change.manager, change.project_dir, change.invocation,
                                                         std::move(action), change.env, change.progress);
        if (!updated && production_ran) {
            // The production packages stay updated: say so rather than
            // suggest that nothing changed.
            co_return Err(DependencyError::update_failed(
                fmt::format("Dev dependency update failed after production dependencies were already updated. {}",
                            updated.error().display())));
        }
        // Reached with success, or with the plain error when there was no production run and so
        // nothing to report as already changed.
        co_return updated;
    }
    co_return Result<void, DependencyError>{};
}

// What a pin needs beyond the name: the version the lock file records as installed, and which
// section of package.json the package belongs to.
struct PinTarget {
    std::string version;
    bool dev = false;
};

// Works out the pin without changing anything, so a refusal leaves the project as it was. The
// package must be listed in package.json and also have an installed version. A name under
// devDependencies that the lock file resolves to 4.1.2 gives version "4.1.2" with dev true.
rt::Awaitable<Result<PinTarget, DependencyError>> pin_preflight(const DependencyChange& change,
                                                                const std::string& name) {
    rt::BlockingPool& pool = change.manager.blocking_pool();
    // Both calls read the project directory, so they run on the blocking pool rather than on the
    // thread that drives the coroutine. The path is captured by copy, leaving the closure
    // independent of `change`.
    auto read_manifest = [dir = change.project_dir] {
        return std::pair(frameworks::parse_package_json(dir), frameworks::detect_package_manager(dir));
    };
    const auto read = co_await rt::run_blocking(pool, std::move(read_manifest));
    // A reference into `read`, which therefore has to stay a named local until the last use of the
    // manifest.
    const auto& manifest = read.first;
    const frameworks::PackageManager manager = read.second;
    if (!manifest) {
        co_return Err(DependencyError::update_failed(fmt::format("no package.json at {}", change.project_dir.string())));
    }
    PinTarget target;
    // A name listed in both sections counts as a production dependency, since this test comes
    // first.
    if (manifest->dependencies && manifest->dependencies->contains(name)) {
        target.dev = false;
    } else if (manifest->dev_dependencies && manifest->dev_dependencies->contains(name)) {
        target.dev = true;
    } else {
        co_return Err(DependencyError::update_failed(fmt::format("{} is not in package.json", name)));
    }
    auto installed = co_await dependencies::parse_lock_file_with_fallback(
        pool, change.project_dir, manager, change.invocation.bun_lockfile_reader, change.env);
    if (!installed) {
        co_return Err(std::move(installed).error());
    }
    // The package can be declared and still be absent here, for instance when it was added to
    // package.json by hand and never installed. Without an installed version there is nothing to
    // pin to.
    auto found = installed->find(name);
    if (found == installed->end()) {
        co_return Err(DependencyError::update_failed(
            fmt::format("{} has no installed version (run install before pinning)", name)));
    }
    target.version = found->second;
    co_return target;
}

// Takes the change and the name by value, so both live in this coroutine's frame while
// pin_preflight borrows them by reference across its suspensions.
rt::Awaitable<Result<void, DependencyError>> pin_installed(DependencyChange change, std::string name) {
    auto target = co_await pin_preflight(change, name);
    if (!target) {
        // Only a pre-flight failure is logged here; an error from the update run is passed on to
        // the caller as it is.
        change.manager.log(logs::LogLevel::Warn,
                           fmt::format("pin pre-flight failed for '{}': {}", name, target.error().display()));
        co_return Err(std::move(target).error());
    }
    pm::CanonicalAction action{pm::CanonicalAction::Pin{name, target->version, target->dev}};
    co_return co_await dependencies::run_update(change.manager, change.project_dir, change.invocation,
                                                std::move(action), change.env, change.progress);
}

// --- listings ---

// What a listing needs, copied under the lock.
struct ListingInputs {
    // Owned copies throughout, so the listing can read files and run tools after the application
    // lock has been released.
    fs::path project_dir;
    std::map<std::string, std::string> env;
    std::optional<fs::path> bun;
    dependencies::DependencyManager manager;
};

// The listing inputs of the project the request's `id` names, or the answer
// for a missing or malformed id and for an unknown project.
rt::Awaitable<Result<ListingInputs, RpcResponse>> listing_inputs(const SharedApp& app, std::uint64_t id,
                                                                 const json::Value& params) {
    auto project = extract_uuid(params, "id");
    if (!project) {
        // The helper that reads the id does not know the request, so the request's id is put into
        // its refusal here; without that the client could not match the answer.
        co_return Err(with_request_id(std::move(project).error(), id));
    }
    if (!app.object || !app.mutex) {
        co_return Err(no_app_response(id));
    }
    auto guard = co_await app.mutex->lock();
    const app::Tolvex& tolvex = *app.object;
    auto registered = app::registered_project(tolvex, *project);
    if (!registered) {
        co_return Err(app_error_response(id, registered.error(), fs::path()));
    }
    const fs::path dir = (*registered)->path;
    auto env = app::node_env_for_project(tolvex, *project);
    // A project without a usable Node environment is still listed, with the application's general
    // child environment instead. The changes are stricter and refuse in that case.
    environment::ChildEnv child = env ? std::move(*env) : app::child_environment(tolvex);
    co_return ListingInputs{dir, std::move(child).into_vars(), app::bun_lockfile_reader_for_project(tolvex, *project),
                            tolvex.dependency_manager()};
}

} // namespace

// Takes the write half over for the whole change and returns it once the final response has been
// written, whether that was a success or a refusal. An error means the half is gone and the
// connection ends. The change itself is called at most once, and not at all when admission
// refuses.
rt::Awaitable<Result<WriteHalf, IoError>> with_update_lock_and_progress(WriteHalf writer, SharedApp app,
                                                                        std::uint64_t id, Uuid project,
                                                                        ProgressMethod progress,
                                                                        DependencyChangeFn change) {
    // Captures nothing, so the coroutine does not depend on the closure object. Its reference
    // parameters stay valid because each call is awaited within the same full expression, which
    // keeps a temporary response alive.
    auto refuse = [](WriteHalf& half, const RpcResponse& response) -> rt::Awaitable<Result<WriteHalf, IoError>> {
        auto written = co_await write_response(half, response);
        if (!written) {
            co_return Err(std::move(written).error());
        }
        co_return std::move(half);
    };
    if (!app.object || !app.mutex) {
        co_return co_await refuse(writer, no_app_response(id));
    }

    // 1. Admission: the test and the mark under one holding of the lock.
    std::optional<AdmittedChange> admitted;
    {
        auto guard = co_await app.mutex->lock();
        app::Tolvex& tolvex = *app.object;
        // Test and mark must share one holding of the lock: released in between, two requests for
        // the same project could both see it free and both start a change.
        if (app::is_updating_dependencies(tolvex, project)) {
            co_return co_await refuse(writer, RpcResponse::error_response(id, kCodeUpdateInProgress, std::string(kUpdateInProgress)));
        }
        auto registered = app::registered_project(tolvex, project);
        if (!registered) {
            co_return co_await refuse(writer, app_error_response(id, registered.error(), fs::path()));
        }
        const fs::path dir = (*registered)->path;
        auto env = app::node_env_for_project(tolvex, project);
        if (!env) {
            guard.unlock();
            co_return co_await refuse(writer, RpcResponse::error_response(id, kCodeGeneric, env.error().display()));
        }
        auto invocation = app::pm_invocation_for_project(tolvex, project);
        if (!invocation) {
            guard.unlock();
            co_return co_await refuse(writer,
                                      RpcResponse::error_response(id, kCodeGeneric, invocation.error().display()));
        }
        // Set last, after every check that can refuse, so no refusal has a mark to undo. No
        // suspension lies between this line and the construction of the guard.
        app::mark_updating_dependencies(tolvex, project);
        admitted.emplace(AdmittedChange{
            DependencyChange{dir, std::move(*env).into_vars(), std::move(*invocation), tolvex.dependency_manager(), {}},
            tolvex.parts().executor});
    }

    // 2. From here on the mark goes with this request, however it ends.
    const UpdatingGuard updating(app, project, admitted->executor);

    // 3. The progress queue and the task that owns the write half meanwhile.
    auto queue = rt::unbounded_channel<std::string>();
    // The relay runs on the connection's own executor. Once it is spawned it owns the write half,
    // so until the join nothing in this function can write to the client.
    auto ex = co_await boost::asio::this_coro::executor;
    auto relay = rt::spawn(ex, relay_update_progress(std::move(writer), progress, std::move(queue.second)));
    // Copying this function copies the sender inside it. The queue closes only when each copy is
    // gone, which is why the copies are tracked down and dropped below.
    std::function<void(std::string)> report = [tx = std::move(queue.first)](std::string text) {
        (void)tx.send(std::move(text));
    };

    // 4. and 5. The change, then the refreshed rows.
    DependencyChange& work = admitted->change;
    work.progress = report;
    // The refresh needs these values after the change has been moved away, so they are copied out
    // first; `work` refers into `admitted` and must not be read after the move.
    const fs::path dir = work.project_dir;
    const std::map<std::string, std::string> env = work.env;
    const std::optional<fs::path> bun = work.invocation.bun_lockfile_reader;
    const dependencies::DependencyManager manager = work.manager;
    auto changed = co_await change(std::move(admitted->change));
    // Destroys the moved-from change, whose progress function could otherwise still hold a sender
    // and keep the queue open.
    admitted.reset();
    RpcResponse response = RpcResponse::ok(id);
    if (!changed) {
        response = RpcResponse::error_response(id, kCodeGeneric, changed.error().display());
    } else {
        // Goes through the same queue as the change's own texts, so it arrives after them and
        // before the final response. If the listing then fails, the request is answered with that
        // error although the packages have already been changed.
        report("Refreshing dependencies...");
        auto rows = co_await manager.get_dependencies(dir, bun, env);
        response = rows_response(id, rows);
    }

    // 6. Closing the queue lets the relay write what is left and end.
    report = nullptr;
    auto joined = co_await relay.join();
    if (!joined) {
        // The write half was inside the failed task and cannot be recovered, so no response can be
        // sent; the error ends the connection.
        co_return Err(IoError::other(fmt::format("dependency progress writer task failed: {}", joined.error().display())));
    }
    WriteHalf half = std::move(*joined);

    // 7. The answer; 8. the guard frees the project after it.
    auto written = co_await write_response(half, response);
    if (!written) {
        co_return Err(std::move(written).error());
    }
    co_return std::move(half);
}

// Installs the project's package manager and reports progress on the connection while it does. The
// lock is held only to gather the inputs; the installation, which can take long, runs without it.
rt::Awaitable<InlineOutcome> handle_install_package_manager(InlineCall call) {
    auto id = extract_uuid(call.params, "id");
    if (!id) {
        co_return co_await answer_inline(std::move(call.writer), with_request_id(std::move(id).error(), call.id));
    }
    if (!call.app.object || !call.app.mutex) {
        co_return co_await answer_inline(std::move(call.writer), no_app_response(call.id));
    }
    std::optional<app::PackageManagerPrefetch> prefetch;
    rt::BlockingPool* pool = nullptr;
    {
        auto guard = co_await call.app.mutex->lock();
        prefetch = app::package_manager_prefetch(*call.app.object, *id);
        pool = call.app.object->parts().pool;
    }
    // Covers two cases with one message: nothing could be gathered for this id, or it was gathered
    // but carries no Node environment to install into.
    if (!prefetch || !prefetch->environment) {
        co_return co_await answer_inline(
            std::move(call.writer),
            RpcResponse::error_response(
                call.id, kCodeGeneric,
                fmt::format("no project {} with a Node installed \u2014 start it once, or install a Node version first",
                            id->to_string())));
    }
    // Progress is written through call.writer, so the half stays in the call until the supply has
    // finished and is moved out only for the final answer.
    SocketStartProgress progress(call.writer, call.progress);
    // The same installer the project start supplies its tools with.
    const auto installer = projects::npm_tool_installer(pool);
    const projects::start_support::PmSupplyInputs inputs{
        prefetch->project, prefetch->node, *prefetch->environment, prefetch->settings,
        prefetch->logs,    prefetch->data_dir, prefetch->home};
    const auto outcome = co_await projects::start_support::supply_package_manager(inputs, progress, *installer, true);

    json::Value result = json::Value::object();
    RpcResponse response = RpcResponse::ok(call.id);
    if (const auto* installed = std::get_if<projects::start_support::PmSupplyOutcome::Installed>(&outcome.value)) {
        result["installed"] = true;
        result["tool"] = std::string(frameworks::package_manager_name(installed->manager));
        result["version"] = installed->version;
        response = RpcResponse::success(call.id, std::move(result));
    } else if (const auto* failed = std::get_if<projects::start_support::PmSupplyOutcome::Failed>(&outcome.value)) {
        response = RpcResponse::error_response(call.id, kCodeGeneric, failed->message);
    } else {
        // Neither installed nor failed: the supply ended without installing anything, which the
        // client sees as a success with "installed" false and no tool or version.
        result["installed"] = false;
        response = RpcResponse::success(call.id, std::move(result));
    }
    co_return co_await answer_inline(std::move(call.writer), response);
}

rt::Awaitable<InlineOutcome> handle_project_dependencies(InlineCall call) {
    auto inputs = co_await listing_inputs(call.app, call.id, call.params);
    if (!inputs) {
        co_return co_await answer_inline(std::move(call.writer), inputs.error());
    }
    auto rows = co_await inputs->manager.get_dependencies(inputs->project_dir, inputs->bun, inputs->env);
    co_return co_await answer_inline(std::move(call.writer), rows_response(call.id, rows));
}

// Gives one number for a project, computed from the same rows as the full listing, so the count
// and the list agree on what is outdated.
rt::Awaitable<InlineOutcome> handle_project_outdated_count(InlineCall call) {
    auto inputs = co_await listing_inputs(call.app, call.id, call.params);
    if (!inputs) {
        co_return co_await answer_inline(std::move(call.writer), inputs.error());
    }
    std::error_code ec;
    const fs::file_status manifest = fs::status(inputs->project_dir / "package.json", ec);
    // Null tells the client that there is no package.json to count from, which differs from 0,
    // where a manifest exists and nothing is outdated. A status error is treated the same way as a
    // missing file.
    if (ec || !fs::exists(manifest)) {
        co_return co_await answer_inline(std::move(call.writer),
                                                  RpcResponse::success(call.id, json::Value(nullptr)));
    }
    auto rows = co_await inputs->manager.get_dependencies(inputs->project_dir, inputs->bun, inputs->env);
    if (!rows) {
        co_return co_await answer_inline(std::move(call.writer), rows_response(call.id, rows));
    }
    std::uint64_t outdated = 0;
    for (const DependencyInfo& row : *rows) {
        // Rows flagged true, false, true add up to 2.
        outdated += row.is_outdated ? 1 : 0;
    }
    co_return co_await answer_inline(std::move(call.writer), RpcResponse::success(call.id, json::Value(outdated)));
}

rt::Awaitable<InlineOutcome> handle_update_dependencies_to_wanted(InlineCall call) {
    auto id = extract_uuid(call.params, "id");
    if (!id) {
        co_return co_await answer_inline(std::move(call.writer), with_request_id(std::move(id).error(), call.id));
    }
    std::vector<std::string> packages = lenient_list<std::string>(call.params, "packages");
    // Also reached when "packages" is no array or holds an element that is not a string, as such a
    // list reads as empty.
    if (packages.empty()) {
        co_return co_await answer_inline(
            std::move(call.writer), RpcResponse::error_response(call.id, kCodeInvalidParams, "no packages specified"));
    }
    if (auto valid = dependencies::validate_package_names(packages); !valid) {
        co_return co_await answer_inline(
            std::move(call.writer), RpcResponse::error_response(call.id, kCodeInvalidParams, valid.error().display()));
    }
    // The lambda is no coroutine itself: it copies the names into the parameters of
    // update_to_wanted, so the running update does not depend on the closure's lifetime.
    DependencyChangeFn change = [names = std::move(packages)](DependencyChange work) {
        return update_to_wanted(std::move(work), names);
    };
    co_return inline_outcome(co_await with_update_lock_and_progress(
        std::move(call.writer), call.app, call.id, *id, call.progress, std::move(change)));
}

rt::Awaitable<InlineOutcome> handle_update_dependencies_to_latest(InlineCall call) {
    auto id = extract_uuid(call.params, "id");
    if (!id) {
        co_return co_await answer_inline(std::move(call.writer), with_request_id(std::move(id).error(), call.id));
    }
    const std::vector<std::string> packages = lenient_list<std::string>(call.params, "packages");
    const std::vector<bool> dev = lenient_list<bool>(call.params, "dev");
    if (packages.empty()) {
        co_return co_await answer_inline(
            std::move(call.writer), RpcResponse::error_response(call.id, kCodeInvalidParams, "no packages specified"));
    }
    // The two lists are matched by position, so a missing "dev" is refused rather than taken as
    // all false: two packages without it give "length mismatch: 2 vs 0". This check also keeps
    // dev[i] within range below.
    if (packages.size() != dev.size()) {
        co_return co_await answer_inline(
            std::move(call.writer),
            RpcResponse::error_response(call.id, kCodeInvalidParams,
                                        fmt::format("packages and dev flags length mismatch: {} vs {}",
                                                    packages.size(), dev.size())));
    }
    // Checks the names as the client sent them, before the "@latest" suffix is added.
    if (auto valid = dependencies::validate_package_names(packages); !valid) {
        co_return co_await answer_inline(
            std::move(call.writer), RpcResponse::error_response(call.id, kCodeInvalidParams, valid.error().display()));
    }
    std::vector<std::string> production;
    std::vector<std::string> development;
    // With packages ["a", "b", "c"] and dev [false, true, false], production becomes ["a@latest",
    // "c@latest"] and development ["b@latest"]; the order within each list is kept.
    for (std::size_t i = 0; i < packages.size(); ++i) {
        (dev[i] ? development : production).push_back(packages[i] + "@latest");
    }
    DependencyChangeFn change = [prod = std::move(production), devs = std::move(development)](DependencyChange work) {
        return update_to_latest(std::move(work), prod, devs);
    };
    co_return inline_outcome(co_await with_update_lock_and_progress(
        std::move(call.writer), call.app, call.id, *id, call.progress, std::move(change)));
}

// Pins one package to the version it has installed. The client sends only the name; version and
// section are looked up once the change has been admitted, so no other change tracked by the
// update mark can alter them in between.
rt::Awaitable<InlineOutcome> handle_pin_dependency(InlineCall call) {
    auto id = extract_uuid(call.params, "id");
    if (!id) {
        co_return co_await answer_inline(std::move(call.writer), with_request_id(std::move(id).error(), call.id));
    }
    std::optional<std::string> name;
    if (call.params.is_object()) {
        auto found = call.params.find("name");
        // A name of another type, such as a number, is answered as missing. An empty string passes
        // this point and is left to the name validation.
        if (found != call.params.end() && found->is_string()) {
            name = found->get<std::string>();
        }
    }
    if (!name) {
        co_return co_await answer_inline(
            std::move(call.writer), RpcResponse::error_response(call.id, kCodeInvalidParams, "missing 'name' param"));
    }
    if (auto valid = dependencies::validate_package_name(*name); !valid) {
        co_return co_await answer_inline(
            std::move(call.writer), RpcResponse::error_response(call.id, kCodeInvalidParams, valid.error().display()));
    }
    DependencyChangeFn change = [package = std::move(*name)](DependencyChange work) {
        return pin_installed(std::move(work), package);
    };
    co_return inline_outcome(co_await with_update_lock_and_progress(
        std::move(call.writer), call.app, call.id, *id, call.progress, std::move(change)));
}

} // namespace tolvex::daemon
