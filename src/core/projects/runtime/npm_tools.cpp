/*
 * Chooses npm-published tool versions and installs them, handing a resolved shape from one call to
 * the next. resolve_version asks the registry for a shape, stores it under tool, version and
 * runtime, and returns just the version; install takes that shape back out, or resolves the exact
 * version itself when none is stored. The stored shapes are shared between calls, so the mutex
 * guards every access to them, and it is released before anything is awaited. Errors from the npm
 * layer are turned into the two error types callers see.
 */
#include "core/projects/runtime/npm_tools.hpp"

#include "core/environment/compose.hpp"
#include "core/npm/install/install.hpp"
#include "core/npm/packument.hpp"
#include "core/npm/record.hpp"
#include "core/npm/resolve.hpp"
#include "core/projects/runtime/start_support.hpp"
#include "core/runtime/progress.hpp"

#include <utility>

namespace tolvex::projects {

namespace {

// Hands the installer's own texts to the caller's reporter.
class ForwardedProgress final : public rt::ProgressReporter {
public:
    explicit ForwardedProgress(projects::ProgressReporter& to) : to_(to) {}
    rt::Awaitable<void> report(std::string message) override { co_await to_.report(std::move(message)); }

private:
    // Held by reference, so the caller's reporter must stay alive until the forwarded install has
    // finished.
    projects::ProgressReporter& to_;
};

ToolNotInstallable tool_not_installable(const npm::NotInstallable& reason) {
    return ToolNotInstallable{start_support::describe_not_installable(reason), reason.debug()};
}

// Starts from an error that carries only the display text, and fills in the exit code and output
// when npm itself ran and failed. Callers can tell the two cases apart by npm_failed.
ToolInstallError tool_install_error(const npm::InstallError& error) {
    ToolInstallError out{error.display(), false, std::nullopt, {}};
    if (const auto* npm_failed = std::get_if<npm::InstallError::NpmFailed>(&error.kind())) {
        out.npm_failed = true;
        out.npm_exit_code = npm_failed->code;
        out.npm_output = npm_failed->output;
    }
    return out;
}

} // namespace

NpmToolInstaller::NpmToolInstaller(rt::BlockingPool& pool, std::string registry_base)
    : pool_(pool), registry_base_(std::move(registry_base)) {}

rt::Awaitable<Result<std::string, ToolNotInstallable>> NpmToolInstaller::resolve_version(
    std::string tool, std::vector<std::string> candidates, node::NodeVersion node, pm::VersionWant want) {
    auto shape = co_await npm::resolve_shape_from(pool_, registry_base_, tool, std::move(candidates), std::move(want),
                                                  npm::Host::current(node));
    if (!shape) {
        co_return Err(tool_not_installable(shape.error()));
    }
    // Copied out first, because the shape is moved into the map below and the version is still
    // needed for the key and the return value.
    std::string version = shape->version();
    {
        std::lock_guard lock(mutex_);
        // Resolving the same tool, version and runtime again replaces the earlier shape, so the
        // install uses the latest answer.
        shapes_.insert_or_assign(ShapeKey{std::move(tool), version, node}, std::move(*shape));
    }
    co_return version;
}

bool NpmToolInstaller::has_install(const std::filesystem::path& dir) const {
    return npm::read_valid_record(dir).has_value();
}

rt::Awaitable<Result<void, ToolInstallError>> NpmToolInstaller::install(const node::InstalledNode& node,
                                                                        std::map<std::string, std::string> env,
                                                                        std::string tool, std::string version,
                                                                        std::filesystem::path dir,
                                                                        ProgressReporter& progress) {
    std::optional<npm::InstallShape> shape;
    {
        // The scope ends the lock before the awaits below; a std::mutex must be unlocked by the
        // thread that locked it, and a coroutine may resume on another one.
        std::lock_guard lock(mutex_);
        if (auto found = shapes_.find(ShapeKey{tool, version, node.version}); found != shapes_.end()) {
            // A shape serves one install: it is moved out and its entry erased, so a second
            // install of the same version takes the lookup below.
            shape = std::move(found->second);
            shapes_.erase(found);
        }
    }
    if (!shape) {
        auto resolved = co_await npm::resolve_shape_from(pool_, registry_base_, tool, npm::candidate_packages(tool),
                                                         npm::VersionWant::exact(version),
                                                         npm::Host::current(node.version));
        if (!resolved) {
            // npm was not started at this point, so npm_failed stays false and there is no exit
            // code or output.
            co_return Err(ToolInstallError{start_support::describe_not_installable(resolved.error()), false,
                                           std::nullopt, {}});
        }
        shape = std::move(*resolved);
    }
    ForwardedProgress forwarded(progress);
    auto installed = co_await npm::install(pool_, node, environment::ChildEnv(std::move(env)), std::move(tool),
                                           std::move(*shape), std::move(dir), forwarded);
    if (!installed) {
        co_return Err(tool_install_error(installed.error()));
    }
    co_return Result<void, ToolInstallError>{};
}

std::shared_ptr<ManagedToolInstaller> npm_tool_installer(rt::BlockingPool* pool) {
    if (pool == nullptr) {
        return std::make_shared<ManagedToolsUnavailable>();
    }
    return std::make_shared<NpmToolInstaller>(*pool, std::string(npm::kNpmRegistry));
}

} // namespace tolvex::projects
