/*
 * Runs the infrastructure subcommands through the daemon client. Stop and status are one call
 * each, while start and retry go through drive_infra_units, whose steps, outcomes and failed flag
 * execute turns into a JSON report or a closing line. In text mode a line appears as soon as a
 * unit has been handled; in JSON mode the report is printed once the run is over and the state has
 * been read. A failed unit ends as SilentExit because its details are already printed, whereas
 * other client errors are passed up to the caller.
 */
#include "cli/commands/infra.hpp"

#include "cli/commands/lifecycle_render.hpp"
#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/output.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/orchestration.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <cstdio>

namespace tolvex::commands::infra {

namespace {

using render::green;

using output::print;

// Wording for the text lines only; the JSON steps use units::variant_name instead. Unknown has no
// case of its own and reads as "done".
std::string_view status_word(units::DriveOutcome outcome) {
    switch (outcome) {
    case units::DriveOutcome::Started:
        return "started";
    case units::DriveOutcome::Retried:
        return "recovered";
    case units::DriveOutcome::AlreadyRunning:
        return "already running";
    case units::DriveOutcome::InProgress:
        return "starting";
    default:
        return "done";
    }
}

// An empty outcomes list matches nothing, which lets retry_summary fall through to its last
// answer.
bool has_outcome(const std::vector<units::DriveOutcome>& outcomes, std::initializer_list<units::DriveOutcome> wanted) {
    return std::any_of(outcomes.begin(), outcomes.end(), [&](auto o) {
        return std::find(wanted.begin(), wanted.end(), o) != wanted.end();
    });
}

} // namespace

rt::Awaitable<Result<DriveResult, AnyError>> drive_infra_units(tolvex::daemon::DaemonClient& client, bool json, bool retry) {
    DriveResult result;
    auto lifecycle = co_await util::read_helper_lifecycle(client);
    // Without the lifecycle there is no helper step to judge, so this is an error and not a failed
    // step, and nothing has been printed yet.
    if (!lifecycle) {
        co_return Err(std::move(lifecycle).error());
    }
    // Only a check of the lifecycle just read against the real environment; the helper is not
    // started from here.
    const auto helper =
        tolvex::daemon::helper_precondition_step(*lifecycle, tolvex::helper_bridge::HelperEnvironment::real());
    result.steps.push_back(json::write<json::OrderedValue>(helper));
    if (!json) {
        print(helper.ok ? fmt::format("{} {}\n", green("ready"), helper.label)
                        : lifecycle_render::render_unit_failure_line(
                              helper.label, helper.failure ? &*helper.failure : nullptr, helper.message, false));
    }
    // The failure travels inside a successful Result so that execute can still put the helper step
    // into the JSON report. Neither unit is attempted.
    if (!helper.ok) {
        result.failed = true;
        co_return result;
    }
    // The array order is the start order. Because a failure breaks out of the loop, the proxy is
    // attempted only after the resolver's call has succeeded.
    const std::array<std::pair<std::string_view, units::UnitId>, 2> units{{
        {tolvex::daemon::kDnsStepLabel, tolvex::daemon::kDnsUnitId},
        {tolvex::daemon::kProxyStepLabel, tolvex::daemon::kProxyUnitId},
    }};
    for (const auto& [label, id] : units) {
        auto params = json::Value::object({{"unit_id", id.to_string()}});
        // Set only by a retry. A start does not decode an outcome from the reply, so its JSON step
        // carries a null outcome and its text line says "started".
        std::optional<units::DriveOutcome> outcome;
        std::optional<tolvex::daemon::ClientError> error;
        if (retry) {
            auto driven = co_await client.call<units::DriveOutcome>("drive_unit_to_running", std::move(params));
            if (driven) {
                outcome = *driven;
            } else {
                error.emplace(std::move(driven).error());
            }
        } else {
            auto started = co_await client.call_value("start_unit", std::move(params));
            if (!started) {
                error.emplace(std::move(started).error());
            }
        }
        if (!error) {
            auto step = json::OrderedValue::object();
            step["label"] = label;
            step["ok"] = true;
            step["outcome"] = outcome ? json::OrderedValue(units::variant_name(*outcome)) : json::OrderedValue(nullptr);
            step["unit_id"] = id.to_string();
            result.steps.push_back(std::move(step));
            if (outcome) {
                result.outcomes.push_back(*outcome);
            }
            if (!json) {
                print(fmt::format("{} {}\n", green(outcome ? status_word(*outcome) : "started"), label));
            }
            continue;
        }
        // An Rpc error is the unit's own error answer and becomes a failed step. For another kind
        // of client error the whole run is given up, and the steps gathered so far are dropped
        // with it.
        const auto* rpc = error->get_if<tolvex::daemon::ClientError::Rpc>();
        if (rpc == nullptr) {
            co_return Err(AnyError(std::move(*error)));
        }
        result.failed = true;
        // Points into error, so it is valid only within this loop pass. It is null when the answer
        // has no envelope, and then only the message describes the failure.
        const units::UnitFailure* failure = rpc->envelope ? &rpc->envelope->failure : nullptr;
        if (json) {
            auto step = json::OrderedValue::object();
            step["code"] = rpc->code;
            step["failure"] = failure != nullptr ? json::write<json::OrderedValue>(*failure) : json::OrderedValue(nullptr);
            step["label"] = label;
            step["message"] = rpc->message;
            step["ok"] = false;
            step["unit_id"] = id.to_string();
            result.steps.push_back(std::move(step));
        } else {
            std::string text = lifecycle_render::render_unit_failure_line(label, failure, rpc->message, false);
            // The hint is left out on a retry, where it would name the command that was just run.
            if (!retry) {
                text += fmt::format("  {} {}\n", render::dim("↳ recover with"), render::bold("tolvex infra retry"));
            }
            print(text);
        }
        // Units after the failed one get no step: if the resolver fails, steps holds the helper
        // and the resolver, and no entry for the proxy.
        break;
    }
    co_return result;
}

// The checks go from the strongest news to the weakest, and the first match wins. AlreadyRunning
// with Retried gives "recovered", AlreadyRunning with InProgress gives "still starting", and two
// AlreadyRunning match nothing and reach the last line.
std::string_view retry_summary(const std::vector<units::DriveOutcome>& outcomes) {
    using units::DriveOutcome;
    if (has_outcome(outcomes, {DriveOutcome::Started, DriveOutcome::Retried})) {
        return "Infrastructure recovered";
    }
    if (has_outcome(outcomes, {DriveOutcome::InProgress})) {
        return "Infrastructure still starting";
    }
    if (has_outcome(outcomes, {DriveOutcome::Unknown})) {
        return "Infrastructure retry complete";
    }
    return "Infrastructure already running";
}

rt::Awaitable<Result<void, AnyError>> execute(tolvex::daemon::DaemonClient& client, cli::InfraCommand command, bool json) {
    if (command == cli::InfraCommand::Stop) {
        auto released = co_await client.call_void("release_global_resources", json::Value::object());
        if (!released) {
            co_return Err(AnyError(std::move(released).error()));
        }
        print(json ? std::string("{\"status\": \"stopped\"}\n") : fmt::format("{} Infrastructure stopped\n", green("ok")));
        co_return Result<void, AnyError>{};
    }
    if (command == cli::InfraCommand::Status) {
        auto state = co_await client.call<app::InfrastructureState>("infrastructure_state", json::Value::object());
        if (!state) {
            co_return Err(AnyError(std::move(state).error()));
        }
        if (json) {
            print(json::to_pretty(json::write<json::OrderedValue>(*state)) + "\n");
        } else {
            output::print_infrastructure(*state);
        }
        co_return Result<void, AnyError>{};
    }
    // Stop and status have returned by now, so what is left is a start or a retry, which differ
    // only in this flag.
    const bool retry = command == cli::InfraCommand::Retry;
    auto driven = co_await drive_infra_units(client, json, retry);
    if (!driven) {
        co_return Err(std::move(driven).error());
    }
    if (json) {
        // Read after the units were driven, and also when one of them failed, so the report pairs
        // the steps with the state they left behind.
        auto state = co_await client.call_value("infrastructure_state", json::Value::object());
        if (!state) {
            co_return Err(AnyError(std::move(state).error()));
        }
        auto report = json::OrderedValue::object();
        auto steps = json::OrderedValue::array();
        for (auto& step : driven->steps) {
            steps.push_back(std::move(step));
        }
        report["infrastructure"] = std::move(steps);
        report["state"] = json::write<json::OrderedValue>(*state);
        print(json::to_pretty(report) + "\n");
    } else if (!driven->failed) {
        print(fmt::format("{} {}\n", green("ok"),
                          retry ? retry_summary(driven->outcomes) : std::string_view("Infrastructure started")));
    }
    // By now the JSON report or the failure line is out, so the error carries no text of its own.
    if (driven->failed) {
        co_return Err(AnyError(error::SilentExit{}));
    }
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::infra
