#include "cli/commands/up.hpp"

#include "cli/commands/lifecycle_render.hpp"
#include "cli/commands/stack_tree.hpp"
#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/progress.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/daemon/data_dir_layout.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/base/outside_text.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/client.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"
#include "core/units/registry/error.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>

namespace tolvex::commands {

namespace {

using output::print;

} // namespace

namespace up {

std::string render_report(const tolvex::daemon::UpReport& report,
                          const std::vector<std::pair<Uuid, std::string>>& already_running,
                          const std::map<Uuid, std::string>& addresses) {
    std::string out = lifecycle_render::render_infra_step_results(report.infrastructure, "started");
    if (report.infra_failed) {
        return out;
    }
    if (report.autostart.empty() && already_running.empty()) {
        return out + "  No projects configured for auto-start.\n";
    }
    const auto at = [&](const Uuid& id) {
        const auto found = addresses.find(id);
        return found != addresses.end() ? " → " + found->second : std::string();
    };
    for (const auto& [id, name] : already_running) {
        out += fmt::format("  {} {}{}\n", render::green("already running"), terminal::field(name), at(id));
    }
    for (const auto& entry : report.autostart) {
        const std::string name = entry.project_name.value_or("unknown");
        if (entry.success && !entry.error) {
            out += fmt::format("  {} {}{}\n", render::green("started"), terminal::field(name), at(entry.project_id));
        } else if (entry.success) {
            out += fmt::format("  {} {} -- {}\n", render::yellow("starting"), terminal::field(name), *entry.error);
        } else if (entry.failure) {
            out += "  " + lifecycle_render::render_unit_failure_line(terminal::field(name), &*entry.failure, entry.error);
        } else {
            out += fmt::format("  {} {} -- {}\n", render::red("failed"), terminal::field(name),
                               entry.error.value_or("unknown error"));
        }
    }
    return out;
}

void apply_autostart_outcomes(tolvex::daemon::UpReport& report, const unit_wait::Outcomes& outcomes) {
    using Outcome = unit_wait::StartOutcome;
    for (auto& entry : report.autostart) {
        const auto found = outcomes.find(units::UnitId(entry.project_id));
        if (!entry.success || found == outcomes.end()) {
            continue;
        }
        const auto& outcome = found->second.value;
        if (const auto* timed_out = std::get_if<Outcome::TimedOut>(&outcome)) {
            entry.error = fmt::format(
                "still starting after {}s",
                std::chrono::duration_cast<std::chrono::seconds>(timed_out->elapsed).count());
        } else if (std::holds_alternative<Outcome::Stopped>(outcome)) {
            entry.success = false;
            entry.error = "stopped while starting";
        } else if (std::holds_alternative<Outcome::Removed>(outcome)) {
            entry.success = false;
            entry.error = "removed while starting";
        } else if (const auto* failed = std::get_if<Outcome::Failed>(&outcome)) {
            entry.success = false;
            entry.error = failed->failure.user_message;
            entry.failure = failed->failure;
        } else if (std::holds_alternative<Outcome::Disconnected>(outcome)) {
            // The follow ended with the daemon, which ended the start.
            entry.success = false;
            entry.error = std::string(kDaemonStoppedBeforeIt);
        }
    }
}

bool apply_daemon_stop(tolvex::daemon::UpReport& report) {
    bool ended = false;
    for (auto& entry : report.autostart) {
        if (entry.failure && units::is_daemon_stopping(*entry.failure)) {
            entry.success = false;
            entry.error = std::string(kDaemonStoppedBeforeIt);
            entry.failure.reset();
            ended = true;
        }
    }
    return ended;
}

namespace {

// Follows the projects the daemon reported as started, with a spinner
// when there is a terminal to draw on; true when the follow ended with the
// daemon before every one of them had settled.
rt::Awaitable<bool> await_autostarts(unit_wait::UnitFollower follower, tolvex::daemon::UpReport& report, bool json) {
    std::vector<units::UnitId> ids;
    auto names = std::make_shared<std::map<units::UnitId, terminal::Outside>>();
    for (const auto& entry : report.autostart) {
        names->insert_or_assign(units::UnitId(entry.project_id), terminal::Outside(entry.project_name.value_or("project")));
        if (entry.success) {
            ids.emplace_back(entry.project_id);
        }
    }
    if (ids.empty()) {
        co_return false;
    }
    std::shared_ptr<progress::BarSlot> slot;
    if (!json && ::isatty(STDERR_FILENO) == 1) {
        slot = std::make_shared<progress::BarSlot>();
    }
    auto on_phase = [slot, names](const units::UnitId& id, const std::string& label) {
        if (slot) {
            const auto found = names->find(id);
            progress::phase(*slot, found != names->end() ? found->second : terminal::Outside("project"), label);
        }
    };
    auto outcomes =
        co_await unit_wait::UnitFollower::wait_all(std::move(follower), std::move(ids), unit_wait::kFollowLimit, on_phase);
    if (slot) {
        slot->finish();
    }
    apply_autostart_outcomes(report, outcomes);
    co_return std::ranges::any_of(outcomes, [](const auto& entry) {
        return std::holds_alternative<unit_wait::StartOutcome::Disconnected>(entry.second.value);
    });
}

// The report as the daemon gave it, when the daemon is gone and no address
// can be asked for.
void print_without_addresses(const tolvex::daemon::UpReport& report, bool json) {
    if (json) {
        auto written = json::write<json::OrderedValue>(report);
        for (std::size_t i = 0; i < report.autostart.size() && i < written["autostart"].size(); ++i) {
            written["autostart"][i]["url"] = json::OrderedValue(nullptr);
        }
        print(json::to_pretty(written) + "\n");
    } else {
        print(render_report(report));
    }
}

// A daemon that went after its answer took what it started with it.
AnyError daemon_went_after_up() {
    return AnyError::message("the daemon stopped before the projects came up");
}

// The auto-start projects that were running before `up` (it starts only
// the others), in registry order; none when the daemon cannot say, and then
// `ended` tells whether that is because it went.
rt::Awaitable<std::vector<std::pair<Uuid, std::string>>> autostart_already_running(
    tolvex::daemon::DaemonClient& client, const tolvex::daemon::UpReport& report, bool& ended) {
    std::vector<std::pair<Uuid, std::string>> names;
    auto listed = co_await client.call_collection<projects::Project>("list_projects", json::Value::object());
    if (!listed) {
        ended = tolvex::daemon::daemon_ended(listed.error());
        co_return names;
    }
    auto running = co_await client.call_collection<app::RunningProjectInfo>("running_projects", json::Value::object());
    if (!running) {
        ended = tolvex::daemon::daemon_ended(running.error());
        co_return names;
    }
    for (const auto& project : *listed) {
        if (!project.settings.auto_start) {
            continue;
        }
        const bool started_now = std::any_of(report.autostart.begin(), report.autostart.end(),
                                             [&](const auto& entry) { return entry.project_id == project.id; });
        const bool runs = std::any_of(running->begin(), running->end(),
                                      [&](const auto& info) { return info.project_id == project.id; });
        if (runs && !started_now) {
            names.emplace_back(project.id, project.name);
        }
    }
    co_return names;
}

} // namespace

rt::Awaitable<Result<void, AnyError>> execute(tolvex::daemon::DaemonClient& client, std::filesystem::path data_dir,
                                              bool json) {
    auto follower = co_await unit_wait::UnitFollower::attach(data_dir);
    auto report = co_await client.call<tolvex::daemon::UpReport>("up", json::Value::object());
    if (!report) {
        // The daemon went, and every start it had went with it.
        if (tolvex::daemon::daemon_ended(report.error())) {
            co_return Err(daemon_went_after_up());
        }
        co_return Err(AnyError(std::move(report).error()));
    }
    // Decided once, here: a daemon whose stop ended a start (in its answer or
    // during the follow) is asked nothing more.
    bool ended = apply_daemon_stop(*report);
    if (follower && co_await await_autostarts(std::move(*follower), *report, json)) {
        ended = true;
    }
    if (ended) {
        // The daemon ended, and every start it had with it: each project it
        // took says so, and there is no daemon left to ask for more.
        print_without_addresses(*report, json);
        co_return Err(AnyError(error::SilentExit{}));
    }
    // Where each project is reached once started; a listing that fails
    // costs only the addresses, unless the daemon went: then what it started
    // went with it, and the report says what was known before.
    std::map<Uuid, std::string> addresses;
    std::vector<tolvex::daemon::ListedUnit> units;
    if (auto listing = co_await stack::list_units(client)) {
        addresses = stack::project_addresses(*listing);
        units = std::move(*listing);
    } else if (const auto* failed = listing.error().as<tolvex::daemon::ClientError>();
               failed != nullptr && tolvex::daemon::daemon_ended(*failed)) {
        print_without_addresses(*report, json);
        co_return Err(daemon_went_after_up());
    }
    if (json) {
        auto written = json::write<json::OrderedValue>(*report);
        auto& entries = written["autostart"];
        for (std::size_t i = 0; i < report->autostart.size() && i < entries.size(); ++i) {
            const auto found = addresses.find(report->autostart[i].project_id);
            entries[i]["url"] = found != addresses.end() ? json::OrderedValue(found->second) : json::OrderedValue(nullptr);
        }
        print(json::to_pretty(written) + "\n");
    } else {
        std::vector<std::pair<Uuid, std::string>> already_running;
        if (!report->infra_failed) {
            bool gone = false;
            already_running = co_await autostart_already_running(client, *report, gone);
            if (gone) {
                print_without_addresses(*report, json);
                co_return Err(daemon_went_after_up());
            }
        }
        print(render_report(*report, already_running, addresses));
        // A proxy that serves all but what it had to leave out says so here,
        // where the one who ran `up` reads.
        print(lifecycle_render::render_degraded_steps(report->infrastructure, units));
        const std::string notice =
            tolvex::daemon::set_aside_notice(tolvex::daemon::set_aside_documents(data_dir));
        if (!notice.empty()) {
            print("\n" + notice);
        }
    }
    if (report->infra_failed) {
        co_return Err(AnyError::message("infrastructure start failed"));
    }
    // The trust hint is about the proxy's certificates: without a proxy that
    // started (no system install) there are none to trust.
    const bool proxy_up = std::ranges::any_of(report->infrastructure, [](const tolvex::daemon::UnitStepResult& step) {
        return step.unit_id == tolvex::daemon::kProxyUnitId && step.ok;
    });
    if (json || !proxy_up) {
        co_return Result<void, AnyError>{};
    }
    auto settings = co_await client.call<settings::AppSettings>("get_settings", json::Value::object());
    if (!settings && tolvex::daemon::daemon_ended(settings.error())) {
        // The report is out; what it started went with the daemon.
        co_return Err(daemon_went_after_up());
    }
    if (settings && settings->https_enabled && !util::is_root_ca_trusted(data_dir / "caddy" / "root-ca.crt")) {
        print(fmt::format("\n→  {}\n", util::https_trust_hint()));
    }
    co_return Result<void, AnyError>{};
}

} // namespace up

namespace down {

std::string render_report(const tolvex::daemon::DownReport& report) {
    std::string out;
    for (const auto& project : report.stopped) {
        out += fmt::format("  {} {}\n", render::green("stopped"),
                           terminal::field(project.project_name.value_or(project.project_id.to_string())));
    }
    if (report.stopped.empty() && report.projects_stopped) {
        out += "  No projects were running.\n";
    }
    if (!report.projects_stopped) {
        out += fmt::format("{} stop projects -- {}\n", render::red("failed"),
                           render::red(report.projects_error.value_or("unknown error")));
    }
    return out + lifecycle_render::render_infra_step_results(report.infrastructure, "stopped");
}

rt::Awaitable<Result<void, AnyError>> execute(tolvex::daemon::DaemonClient& client, bool json) {
    auto report = co_await client.call<tolvex::daemon::DownReport>("down", json::Value::object());
    if (!report) {
        co_return Err(AnyError(std::move(report).error()));
    }
    print(json ? json::to_pretty(json::write<json::OrderedValue>(*report)) + "\n" : render_report(*report));
    if (report->any_failed) {
        co_return Err(AnyError::message("shutdown had errors"));
    }
    co_return Result<void, AnyError>{};
}

} // namespace down

} // namespace tolvex::commands
