#pragma once

// A data directory to boot the application object in, with the runtime it
// runs on: an io_context driven by the test's thread, a blocking pool and the
// real clock.

#include "core/app/boot.hpp"
#include "core/app/parts.hpp"
#include "core/app/running.hpp"
#include "core/logs/types.hpp"
#include "core/projects/registry.hpp"
#include "core/units/controller.hpp"
#include "core/units/registry/handle.hpp"
#include "support/isolated_boot.hpp"
#include "support/tmp_dir.hpp"

#include "core/process/process_test_util.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

namespace tolvex::test {

namespace fs = std::filesystem;
using app::AppError;
using app::BootOptions;
using app::InfraBinaries;
using app::Tolvex;

inline const units::UnitId kDaemonId{Uuid::from_u64_pair(0, 5)};
inline const units::UnitId kHelperId{Uuid::from_u64_pair(0, 3)};

// The controller of project units that are never started.
class IdleProjectController final : public units::UnitController {
public:
    rt::Awaitable<units::ControllerResult> start(units::UnitId) const override { co_return units::ControllerResult{}; }
    rt::Awaitable<units::ControllerResult> stop(units::UnitId) const override { co_return units::ControllerResult{}; }
    rt::Awaitable<std::vector<units::UnitFailure>> dry_run_change(units::UnitId, units::ConfigChange) const override {
        co_return std::vector<units::UnitFailure>{};
    }
    rt::Awaitable<units::ControllerResult> apply_change(units::UnitId, units::ConfigChange) const override {
        co_return units::ControllerResult{};
    }
};

class BootedApp : public ::testing::Test {
protected:
    BootOptions options() {
        return test::isolated_boot_options(data_, io_.get_executor(), &pool_, &clock_);
    }

    Result<Tolvex, AppError> boot_now(BootOptions o) { return block_on(io_, app::boot(std::move(o))); }
    Tolvex boot_ok() {
        auto booted = boot_now(options());
        if (!booted) {
            ADD_FAILURE() << booted.error().display();
            throw std::runtime_error("boot failed");
        }
        return std::move(*booted);
    }
    void stop(Tolvex& tolvex) { block_on(io_, app::shutdown(tolvex)); }

    units::UnitMap units_of(const Tolvex& tolvex) {
        auto snapshot = block_on(io_, tolvex.registry().snapshot());
        EXPECT_TRUE(snapshot);
        return snapshot ? *snapshot : units::UnitMap{};
    }

    // The lines that belong to no unit, as the writer stored them (read after
    // shutdown, which drains the writer).
    std::vector<logs::LogEntry> infra_log() {
        std::vector<logs::LogEntry> out;
        std::ifstream in(data_ / "logs" / Uuid::nil().to_string() / "current.jsonl");
        for (std::string line; std::getline(in, line);) {
            if (auto e = logs::LogEntry::from_json_line(line)) {
                out.push_back(std::move(*e));
            }
        }
        return out;
    }
    bool logged(logs::LogLevel level, const std::string& message) {
        for (const auto& e : infra_log()) {
            if (e.level == level && e.message == message) {
                return true;
            }
        }
        return false;
    }

    // An idle unit of the project: same id, named after it.
    units::Unit idle_project_unit(const projects::Project& project) const {
        units::Unit unit;
        unit.id = units::UnitId(project.id);
        unit.kind = units::UnitKind::Project;
        unit.display_name = project.name;
        unit.scope = units::Scope::project(unit.id);
        unit.lifecycle = units::Lifecycle::idle();
        unit.health = units::Health::nominal();
        unit.data_dir = data_ / "projects" / project.id.to_string();
        return unit;
    }
    // Boot options under which project units run under a controller that
    // never starts anything, and every project registered in projects.json
    // gets its idle unit.
    BootOptions options_with_idle_project_units() {
        BootOptions o = options();
        o.project_units = app::ProjectUnits{
            [](const units::RegistryHandle&, std::uint32_t) { return std::make_shared<IdleProjectController>(); },
            [this](const projects::Project& project) { return idle_project_unit(project); }};
        return o;
    }

    // A project record added to the object's registry, its directory made
    // beside the data directory. Tests hold references to what they add, so
    // they reserve room for their projects first.
    projects::Project& add_project_record(Tolvex& tolvex, const std::string& dir, std::string framework) {
        projects::Project project;
        project.id = Uuid::new_v4();
        project.path = data_.parent_path() / dir;
        std::filesystem::create_directories(project.path);
        project.framework_id = std::move(framework);
        project.name = dir;
        project.subdomain = dir;
        tolvex.projects_mut().projects.push_back(std::move(project));
        return tolvex.projects_mut().projects.back();
    }
    // The running record of a dev server that is never started.
    app::RunningProject& record_idle_run(Tolvex& tolvex, const projects::Project& project) {
        process::ProcessConfig config(process::ResolvedProgram("/bin/true"), process::EnvMap{});
        process::ManagedProcess proc(std::move(config), units::UnitId(project.id), project.name,
                                     tolvex.log_sender(), logs::LogOrigin::Process);
        app::RunningProject record{std::nullopt, project.effective_subdomain(), std::move(proc), project.framework_id};
        record.project_id = project.id;
        return tolvex.parts().running.emplace(project.id, std::move(record)).first->second;
    }

    // Declared so that the pool is joined first and the directory removed last.
    TmpDir tmp_;
    fs::path data_ = tmp_ / "d";
    rt::RealClock clock_;
    boost::asio::io_context io_;
    rt::BlockingPool pool_{2};
};


} // namespace tolvex::test
