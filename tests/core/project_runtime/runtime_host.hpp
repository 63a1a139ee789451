/*
 * Implements ProjectHost in memory, so that starting, stopping and exit handling can be driven
 * against real child processes. A test registers a spec with add_project; launch turns it into a
 * ManagedProcess and enters it in the running table under a fresh run number. A run leaves that
 * table through stop_project or run_exited, and both move its process to a keep list instead of
 * destroying it. Calls made for one particular run, stop_run and run_exited, compare its number
 * with the table's entry before acting. Routing, middleware and subdomain operations are stubs
 * with fixed answers.
 */
#pragma once

// A small application object for the project runtime's tests: registered
// projects run a real program under ManagedProcess, the running table lives
// behind one asynchronous mutex, and what the clean-up and log operations
// did is recorded for the tests to look at.

#include "core/app/errors.hpp"
#include "core/logs/types.hpp"
#include "core/process/process.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/runtime/host.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/mutex.hpp"
#include "core/services/registry.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::projects::test {

// How a registered test project runs.
struct TestProjectSpec {
    std::string name;
    std::filesystem::path dir;
    std::filesystem::path program;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string ready_pattern;
    std::chrono::seconds ready_timeout{90};
    DevCommandSource source = DevCommandSource::DevScript;
    // The port the dev server is given (also $PORT).
    std::uint16_t port = 0;
    // When set, builds the whole configuration instead (a framework's own
    // dev command); the fields above then only name the project.
    std::function<process::ProcessConfig()> config;
    // The linked services and the installed ones they resolve against.
    std::vector<services::ServiceSpec> services;
    services::ServiceRegistry installed_services;
};

class RuntimeTestHost : public ProjectHost {
public:
    explicit RuntimeTestHost(process::LogSender log_tx) : log_tx_(std::move(log_tx)) {}

    // Registering an id again replaces the spec for later launches; a run already in the table
    // keeps the name, port and command it was started with.
    void add_project(Uuid id, TestProjectSpec spec) {
        std::lock_guard lock(state_mutex_);
        projects_[id] = std::move(spec);
    }
    // The pid of the project's running dev server.
    std::optional<std::uint32_t> pid_of(Uuid id) {
        std::lock_guard lock(state_mutex_);
        auto it = running_.find(id);
        return it == running_.end() ? std::nullopt : it->second.process->pid();
    }
    // Counts launches that got past the running and registration checks, including those whose
    // process then failed to start. Refused launches are not counted.
    std::size_t launches() {
        std::lock_guard lock(state_mutex_);
        return launches_;
    }
    std::vector<std::string> operational_lines() {
        std::lock_guard lock(state_mutex_);
        return operational_;
    }

    // What a start asked of the host, in order: "prepare", "launch" and each
    // project-log line as "{level}: {message}".
    std::vector<std::string> steps() {
        std::lock_guard lock(state_mutex_);
        return steps_;
    }

    rt::Awaitable<std::optional<LinkedServices>> linked_services(Uuid project) override {
        std::lock_guard lock(state_mutex_);
        auto it = projects_.find(project);
        // An unknown project, one that is already running and one without linked services all give
        // the same answer, nullopt.
        if (it == projects_.end() || running_.count(project) != 0 || it->second.services.empty()) {
            co_return std::nullopt;
        }
        co_return LinkedServices{it->second.services, it->second.installed_services};
    }

    rt::Awaitable<Result<void, app::AppError>> prepare_start(Uuid project) override {
        std::lock_guard lock(state_mutex_);
        // Recorded ahead of the checks, so a refused start still leaves "prepare" in the steps;
        // launch records its own step only after its checks pass.
        steps_.push_back("prepare");
        if (running_.count(project) != 0) {
            co_return Err(app::AppError::project_already_running(project));
        }
        if (projects_.count(project) == 0) {
            co_return Err(app::AppError::project_not_found(project));
        }
        co_return Result<void, app::AppError>{};
    }

    rt::Awaitable<Result<std::uint64_t, app::AppError>> launch(Uuid project) override {
        // Held until the coroutine ends, across the process start. Of two concurrent launches of
        // one project the second waits here, then finds the first one's entry and is refused.
        auto guard = co_await app_lock_.lock();
        TestProjectSpec spec;
        {
            // The block closes before the co_await below: a std::mutex must be unlocked by the
            // thread that locked it, and a coroutine may resume on another thread.
            std::lock_guard lock(state_mutex_);
            if (running_.count(project) != 0) {
                co_return Err(app::AppError::project_already_running(project));
            }
            auto it = projects_.find(project);
            if (it == projects_.end()) {
                co_return Err(app::AppError::project_not_found(project));
            }
            // Copied, because add_project may replace the entry once the mutex is released, and
            // because a custom configuration overwrites fields of it below.
            spec = it->second;
            ++launches_;
            steps_.push_back("launch");
        }
        process::ProcessConfig config = spec.config ? spec.config() : script_config(spec);
        // Lets the recorded command line show what really runs. This must happen before config is
        // moved into the process. The port, name and command source still come from the spec.
        if (spec.config) {
            spec.program = config.program.path();
            spec.args = config.args;
        }
        auto proc = std::make_unique<process::ManagedProcess>(
            process::ManagedProcess(std::move(config), units::UnitId(project), spec.name, log_tx_,
                                    logs::LogOrigin::Process)
                .with_drains(drains_));
        auto started = co_await proc->start();
        if (!started) {
            // The running table has not been touched yet, so a failed start has nothing to undo
            // there.
            co_return Err(app::AppError::process(std::move(started).error()));
        }
        // Joined with plain spaces and no quoting: program /bin/sh with arguments "-c" and "exit
        // 3" becomes "/bin/sh -c exit 3". The result is a description, not something to split
        // again.
        std::string line = spec.program.string();
        for (const auto& a : spec.args) {
            line += " " + a;
        }
        std::lock_guard lock(state_mutex_);
        // One counter serves all projects and begins at 1: launching A, then B, then A again gives
        // 1, 2 and 3. A restarted project therefore never repeats a number.
        const std::uint64_t run = ++last_run_;
        running_.emplace(project, Running{std::move(proc), spec.port, DevCommand{line, spec.source}, spec.name, run});
        co_return run;
    }

    rt::Awaitable<bool> recapture_changed_path() override { co_return false; }
    rt::Awaitable<void> push_routes(Uuid) override { co_return; }
    rt::Awaitable<void> log_to_project(Uuid, logs::LogLevel level, std::string message) override {
        std::lock_guard lock(state_mutex_);
        // The message is copied here and moved on the next line, so the two must stay in this
        // order. Only the step carries the level.
        steps_.push_back(std::string(logs::variant_name(level)) + ": " + message);
        operational_.push_back(std::move(message));
        co_return;
    }

    rt::Awaitable<std::optional<RunningWatches>> running_project(Uuid project) override {
        std::lock_guard lock(state_mutex_);
        auto it = running_.find(project);
        if (it == running_.end()) {
            co_return std::nullopt;
        }
        co_return RunningWatches{RunId{project, it->second.run}, it->second.process->watches(),
                                 it->second.process->subscribe_upstream(), log_tx_};
    }

    rt::Awaitable<Result<void, app::AppError>> stop_project(Uuid project) override {
        auto guard = co_await app_lock_.lock();
        std::unique_ptr<process::ManagedProcess> proc;
        {
            std::lock_guard lock(state_mutex_);
            auto it = running_.find(project);
            if (it == running_.end()) {
                co_return Err(app::AppError::project_not_running(project));
            }
            // The entry goes before the stop is awaited, so lookups already see the project as not
            // running while its process winds down. A new launch still waits for app_lock_.
            proc = std::move(it->second.process);
            running_.erase(it);
        }
        auto stopped = co_await proc->stop();
        (void)stopped;
        std::lock_guard lock(state_mutex_);
        keep_.push_back(std::move(proc));
        co_return Result<void, app::AppError>{};
    }

    rt::Awaitable<std::optional<ExitReport>> stop_run(RunId run) override {
        std::optional<ExitReport> report;
        {
            std::lock_guard lock(state_mutex_);
            auto it = running_.find(run.project);
            // If the project was restarted as run 2, a late request to stop run 1 ends here and
            // leaves run 2 alone.
            if (it == running_.end() || it->second.run != run.number) {
                co_return std::nullopt;
            }
            // Taken before the stop, because stop_project moves the process out of the table.
            report = report_of(*it->second.process);
        }
        // state_mutex_ must be free by now: stop_project locks it itself, and a std::mutex cannot
        // be locked twice by one thread.
        auto stopped = co_await stop_project(run.project);
        (void)stopped;
        co_return report;
    }

    rt::Awaitable<RunEnd> run_exited(RunId run) override {
        std::lock_guard lock(state_mutex_);
        RunEnd end;
        // The name is filled in even when the run has already left the table; in that case the
        // report, command and removal stay unset.
        if (auto it = projects_.find(run.project); it != projects_.end()) {
            end.name = it->second.name;
        }
        auto it = running_.find(run.project);
        if (it == running_.end() || it->second.run != run.number) {
            co_return end;
        }
        end.report = report_of(*it->second.process);
        end.dev_command = it->second.command;
        end.removed = CleanedUpRun{"sub", it->second.name, it->second.port};
        // Kept alive: the run's watches may still be read by its monitors.
        keep_.push_back(std::move(it->second.process));
        // Erasing invalidates the iterator, so everything taken from the entry is read above.
        running_.erase(it);
        co_return end;
    }

    void try_log_operational(Uuid, std::string_view, std::string message) override {
        std::lock_guard lock(state_mutex_);
        operational_.push_back(std::move(message));
    }
    std::string tld() const override { return "test"; }

    rt::Awaitable<std::optional<UpstreamPlan>> handle_detected_upstream(Uuid, std::uint16_t, bool) override {
        co_return std::nullopt;
    }
    rt::Awaitable<void> remove_middleware(Uuid) override { co_return; }
    rt::Awaitable<void> retarget_middleware(Uuid, std::uint16_t) override { co_return; }
    rt::Awaitable<void> release_port(std::uint16_t) override { co_return; }
    rt::Awaitable<std::optional<Result<void, std::string>>> set_proxy_upstream(std::string, std::uint16_t,
                                                                                 bool) override {
        co_return std::nullopt;
    }
    void log_daemon(logs::LogLevel, std::string) override {}
    rt::Awaitable<bool> is_localhost_front_port(std::uint16_t) override { co_return false; }
    rt::Awaitable<std::vector<Project>> registered_projects() override { co_return std::vector<Project>{}; }
    rt::Awaitable<SubdomainOutcome> set_custom_subdomain(Uuid, std::optional<std::string>, SubdomainCheck) override {
        co_return SubdomainOutcome{};
    }

    // Stops every dev server still running (end of a test).
    rt::Awaitable<void> stop_all() {
        // The ids are collected first because stop_project locks state_mutex_ and erases from
        // running_, neither of which may happen during the loop over the table.
        std::vector<Uuid> ids;
        {
            std::lock_guard lock(state_mutex_);
            for (const auto& [id, r] : running_) {
                ids.push_back(id);
            }
        }
        for (const auto& id : ids) {
            auto stopped = co_await stop_project(id);
            (void)stopped;
        }
        // As the daemon's shutdown does: no ended run's pump outlives the
        // test's runtime.
        co_await drains_->finish(std::chrono::seconds(5));
    }

private:
    static ExitReport report_of(const process::ManagedProcess& p) {
        return ExitReport{p.stderr_tail(), p.output_tail(), p.exit_info()};
    }
    static process::ProcessConfig script_config(const TestProjectSpec& spec) {
        process::EnvMap env(spec.env.begin(), spec.env.end());
        // Set after the spec's own variables are copied, so it wins: an env with PORT=1 and a port
        // of 3000 gives the program PORT=3000.
        env["PORT"] = std::to_string(spec.port);
        process::ProcessConfig config(process::ResolvedProgram(spec.program), std::move(env));
        config.args = spec.args;
        config.cwd = spec.dir;
        config.ready_pattern = spec.ready_pattern;
        config.ready_timeout = spec.ready_timeout;
        config.port = spec.port;
        return config;
    }

    struct Running {
        std::unique_ptr<process::ManagedProcess> process;
        std::uint16_t port = 0;
        DevCommand command;
        std::string name;
        std::uint64_t run = 0;
    };

    process::LogSender log_tx_;
    std::shared_ptr<process::RunDrains> drains_ = std::make_shared<process::RunDrains>();
    // Serialises launch and stop_project as a whole, including their awaits. Where both locks are
    // needed, this one is taken first.
    rt::Mutex app_lock_;
    // Guards the maps, lists and counters below, for short sections that contain no co_await.
    std::mutex state_mutex_;
    std::map<Uuid, TestProjectSpec> projects_;
    std::map<Uuid, Running> running_;
    // Ended runs stay here until the host is destroyed.
    std::vector<std::unique_ptr<process::ManagedProcess>> keep_;
    // Messages without their level, from both log_to_project and try_log_operational; steps_
    // receives only the former.
    std::vector<std::string> operational_;
    std::vector<std::string> steps_;
    std::size_t launches_ = 0;
    std::uint64_t last_run_ = 0;
};

} // namespace tolvex::projects::test
