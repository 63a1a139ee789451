/*
 * Starts, restarts and stops the unit a user names by sending daemon requests, then reports the
 * result as text or JSON. The three execute functions resolve the name to a target and choose the
 * request by its kind. Project starts and restarts share start_project: it attaches a follower,
 * sends the request, waits for the outcome and passes it to report_start. Should the daemon end on
 * the way, follow_hand_over looks for a successor that took the run over, and the report then goes
 * through that successor's client. Failures already printed return SilentExit in place of a
 * message.
 */
#include "cli/commands/start.hpp"

#include "cli/commands/lifecycle_render.hpp"
#include "cli/commands/stack_tree.hpp"
#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/progress.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/wire.hpp"
#include "core/base/json.hpp"
#include "core/base/outside_text.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/lifecycle.hpp"
#include "core/daemon/listing.hpp"
#include "core/process/restart_marker.hpp"
#include "core/proxy/handle.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/registry/error.hpp"
#include "core/units/registry/outcome.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>

namespace tolvex::commands::start {

namespace {

using render::bold;
using render::green;
using target::Target;
using target::TargetKind;

using output::print;

void print_json(const json::OrderedValue& value) {
    print(json::to_pretty(value) + "\n");
}

bool is_project(const Target& target) {
    return std::holds_alternative<TargetKind::Project>(target.kind.value);
}

// Null for a project or a stack. Otherwise the pointer refers into `target`, so it must be used
// before the target is moved away.
const std::string* service_ref(const Target& target) {
    const auto* service = std::get_if<TargetKind::Service>(&target.kind.value);
    return service != nullptr ? &service->service_ref : nullptr;
}

// The daemon's refusal of a request about `target`, which names the unit
// by its id ("project not running: <id>"), with the name the user knows it
// by in the id's place.
AnyError named_refusal(tolvex::daemon::ClientError error, const Target& target) {
    const auto* rpc = error.get_if<tolvex::daemon::ClientError::Rpc>();
    if (rpc == nullptr) {
        return AnyError(std::move(error));
    }
    tolvex::daemon::ClientError::Rpc named = *rpc;
    const std::string id = target.id.to_string();
    // The search goes on behind the inserted name, not at its start, so a name that itself
    // contains the id cannot keep the loop going. For a project called shop, "project not running:
    // <id>" becomes "project not running: shop".
    for (auto at = named.message.find(id); at != std::string::npos; at = named.message.find(id, at + target.name.size())) {
        named.message.replace(at, id.size(), target.name);
    }
    return AnyError(tolvex::daemon::ClientError(std::move(named)));
}

// A start whose connection ended took the daemon with it: the daemon ends
// every start it has when it stops, so this one did not come up.
AnyError start_refusal(tolvex::daemon::ClientError error, const Target& target) {
    if (tolvex::daemon::daemon_ended(error)) {
        return daemon_stopped_before(target.name);
    }
    return named_refusal(std::move(error), target);
}

json::Value id_params(std::string_view key, const Target& target) {
    return json::Value::object({{std::string(key), target.id.to_string()}});
}

json::Value name_params(const std::string& service_ref) {
    return json::Value::object({{"name", service_ref}});
}

json::Value start_params(const Target& target, bool host) {
    return json::Value::object({{"id", target.id.to_string()}, {"host", host}});
}

std::string stack_outcome_json(std::string_view word, const std::string& name) {
    return json::to_pretty(json::Value::object({{"outcome", word}, {"stack", name}})) + "\n";
}

std::string failed_json(const Target& target, const unit_wait::StartOutcome::Failed& failed) {
    return json::to_pretty(json::Value::object(
               {{"attempts", failed.attempts ? json::Value(*failed.attempts) : json::Value(nullptr)},
                {"kind", kind_word(target)},
                {"reason", failed.failure.user_message},
                {"status", "failed"},
                {"unit", target.name}})) +
           "\n";
}

} // namespace

// These words are written to follow the unit's name, as in "ok web is already running", and serve
// unchanged as the `outcome` value in JSON, so rewording one changes both. An outcome without a
// case of its own reads "updated".
std::string_view drive_word(units::DriveOutcome outcome) {
    switch (outcome) {
    case units::DriveOutcome::Started:
        return "started";
    case units::DriveOutcome::Retried:
        return "recovered";
    case units::DriveOutcome::AlreadyRunning:
        return "is already running";
    case units::DriveOutcome::InProgress:
        return "is starting";
    default:
        return "updated";
    }
}

namespace {

// With the system install but its proxy not running, the project's .test
// address answers nothing: the address that answers now, and what brings up
// the other.
rt::Awaitable<void> note_proxy_down(tolvex::daemon::DaemonClient& client, const Target& target) {
    auto listed = co_await client.call_collection<tolvex::daemon::ListedUnit>("list_units", json::Value::object());
    // The start has been reported by now and this is only an extra hint, so a failed listing is
    // passed over in silence.
    if (!listed) {
        co_return;
    }
    const tolvex::daemon::ListedUnit* proxy_row = nullptr;
    const tolvex::daemon::ProjectDetails* project = nullptr;
    for (const auto& row : *listed) {
        if (row.unit.id == proxy::kReverseProxyUnitId) {
            proxy_row = &row;
        } else if (row.unit.id == target.id) {
            project = row.details.get_if<tolvex::daemon::ProjectDetails>();
        }
    }
    // There is nothing to say when the listing has no proxy row, or when the proxy is serving
    // already.
    if (proxy_row == nullptr || units::serves(proxy_row->unit.lifecycle)) {
        co_return;
    }
    const std::string hint = "run `tolvex up` for its .test address (the proxy is not running)";
    if (project != nullptr && !project->effective_url.empty()) {
        print(fmt::format("   {} — {}\n", project->effective_url, hint));
    } else {
        print(fmt::format("   {}\n", hint));
    }
}

std::string unconfirmed_note(const std::string& name) {
    return fmt::format("{} could not confirm that {} came up — check: tolvex status {}\n", render::yellow("note:"),
                       bold(name), name);
}

// {"kind", "status", "unit"} and any `more` keys, alphabetically.
json::Value result_object(const Target& target, std::string_view status) {
    return json::Value::object({{"kind", kind_word(target)}, {"status", status}, {"unit", target.name}});
}

// The target of a start or restart, refused when it takes a project-only
// flag it cannot use.
rt::Awaitable<Result<Target, AnyError>> resolve_driven(tolvex::daemon::DaemonClient& client, const StartArgs& args,
                                                       std::string verb) {
    auto target = co_await target::resolve_target(client, args.unit, std::move(verb));
    if (!target) {
        co_return Err(std::move(target).error());
    }
    // The result holds an error when a flag was refused, hence the negation. The check comes
    // before any start request, so a refused command has started nothing.
    if (auto refused = target::reject_project_only_flags(*target, args.host, args.no_wait); !refused) {
        co_return Err(std::move(refused).error());
    }
    co_return std::move(*target);
}

// Whether the restart marker in `data_dir` names `id`: the daemon that wrote
// it handed that unit's run to the next daemon.
bool marker_names(const std::filesystem::path& data_dir, const units::UnitId& id) {
    auto layout = app::AppDataDir::open(data_dir);
    if (!layout) {
        return false;
    }
    // A marker file that does not exist leaves the stream failed and the text empty; no separate
    // check is made, and parse_marker decides what empty text means.
    std::ifstream in(layout->pending_restart_path());
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto marker = restart_marker::parse_marker(text);
    return marker && std::ranges::find(marker->units, id) != marker->units.end();
}

// The unit's lifecycle in the daemon `client` reaches; none when not listed.
rt::Awaitable<std::optional<units::Lifecycle>> listed_lifecycle(tolvex::daemon::DaemonClient& client,
                                                                const units::UnitId& id) {
    auto listing = co_await stack::list_units(client);
    if (!listing) {
        co_return std::nullopt;
    }
    for (const auto& row : *listing) {
        if (row.unit.id == id) {
            co_return row.unit.lifecycle;
        }
    }
    co_return std::nullopt;
}

// The outcome travels with a client for the next daemon because the old connection has ended;
// whatever is asked afterwards has to go through this one.
struct HandedOver {
    tolvex::daemon::DaemonClient client;
    unit_wait::StartOutcome outcome;
};

// A follow ended with its daemon (`old_pid`). When that daemon handed the
// target's run to the next one (an upgrade: its restart marker names the
// target, or the next daemon runs it already), the next daemon is reached,
// started when none runs yet (it reads the marker), and the target followed
// there. None when the daemon simply ended.
rt::Awaitable<std::optional<HandedOver>> follow_hand_over(std::filesystem::path data_dir, Target target,
                                                          std::optional<std::uint32_t> old_pid, bool json) {
    namespace lifecycle = tolvex::daemon;
    // The marker is written in the teardown, before the process exits.
    if (!old_pid || !co_await lifecycle::wait_for_pid_exit(*old_pid, lifecycle::kTeardownBound)) {
        // Without a pid there is no process to wait for, and one that outlives the bound may not
        // have written its marker yet. In both cases no hand-over is assumed.
        co_return std::nullopt;
    }
    if (!marker_names(data_dir, target.id)) {
        // The next daemon, started meanwhile, may have read the marker
        // already: then it runs the start. Nothing is started to find out.
        auto existing = co_await tolvex::daemon::DaemonClient::connect_existing(
            lifecycle::socket_path_for(data_dir), std::chrono::seconds(5));
        auto* running = std::get_if<tolvex::daemon::DaemonClient>(&existing);
        if (running == nullptr) {
            co_return std::nullopt;
        }
        // Taken there: waiting for its services, under way, up, or failed.
        // Idle, it was not handed on.
        const auto now = co_await listed_lifecycle(*running, target.id);
        if (!now || now->is<units::Lifecycle::Idle>() || now->is<units::Lifecycle::Unknown>()) {
            co_return std::nullopt;
        }
    }
    // Reached only when the marker names the target or a running daemon was seen to have it, so a
    // daemon started here has a run to carry on.
    auto client = co_await tolvex::daemon::DaemonClient::connect_or_start(data_dir);
    if (!client) {
        co_return std::nullopt;
    }
    // The follower must be attached before the state is read. In this order a change shows either
    // in the listing or as an event; the other way round, a start that settled in between would
    // appear in neither and the wait could run to its limit.
    auto follower = co_await unit_wait::UnitFollower::attach(data_dir);
    if (!follower) {
        co_return std::nullopt;
    }
    // What happened before the follow was attached shows in the unit's
    // state now: a start that came up or failed there has no event left to
    // follow.
    if (const auto now = co_await listed_lifecycle(*client, target.id)) {
        if (auto settled = unit_wait::settled_outcome(*now)) {
            co_return HandedOver{std::move(*client), std::move(*settled)};
        }
    }
    auto outcome = co_await wait_for_start(std::move(*follower), std::move(target), json);
    co_return HandedOver{std::move(*client), std::move(outcome)};
}

// The project start or restart: followed unless `no_wait`, then reported.
rt::Awaitable<Result<void, AnyError>> start_project(tolvex::daemon::DaemonClient& client, Target target, StartArgs args,
                                                    std::filesystem::path data_dir, bool json, std::string method,
                                                    std::string verb) {
    // Attached before the request goes out, so that events sent while the daemon is still working
    // on it are not missed. A failed attach does not stop the start: the follower stays empty and
    // the result is later marked as unconfirmed.
    std::optional<unit_wait::UnitFollower> follower;
    if (!args.no_wait) {
        auto attached = co_await unit_wait::UnitFollower::attach(data_dir);
        if (attached) {
            follower.emplace(std::move(*attached));
        }
    }
    // The daemon taking the start, should it hand the start on.
    const auto daemon_pid = tolvex::daemon::read_pid_file(data_dir);
    // The pid has to be known before the call below, since a daemon that ends during it may leave
    // no pid file, or its successor's.
    auto params = start_params(target, args.host);
    // The progress notifications before the answer say nothing the follow
    // does not show better.
    auto started = co_await client.call_with_progress_value(std::move(method), std::move(params),
                                                            [](const tolvex::daemon::RpcNotification&) {});
    // Set once a successor has taken the run. From then on `client` is an ended connection and the
    // report has to use this one; it also keeps the hand-over from being tried a second time.
    std::optional<tolvex::daemon::DaemonClient> next;
    std::optional<unit_wait::StartOutcome> outcome;
    if (!started && !args.no_wait && tolvex::daemon::daemon_ended(started.error())) {
        // A daemon that ended for an upgrade handed the start to the next
        // one, whose answer is the start's.
        if (auto handed = co_await follow_hand_over(data_dir, target, daemon_pid, json)) {
            next.emplace(std::move(handed->client));
            outcome = std::move(handed->outcome);
            // A null answer stands in for the one the old daemon never gave: it passes the error
            // check below, and as it is not an object the lookups of sharing keys are skipped.
            started = json::Value(nullptr);
        }
    }
    if (!started) {
        // A start that failed as the project's own failure is told as a
        // followed start that failed is, with what to try.
        const auto* rpc = started.error().get_if<tolvex::daemon::ClientError::Rpc>();
        // The envelope carries the project's own failure. A daemon that ended is kept out, so that
        // start_refusal tells it as a stop and not as something wrong with the project.
        if (rpc != nullptr && rpc->envelope && !tolvex::daemon::daemon_ended(started.error())) {
            const unit_wait::StartOutcome::Failed failed{rpc->envelope->failure, false, std::nullopt};
            if (json) {
                print(failed_json(target, failed));
            } else {
                output::eprint(lifecycle_render::render_unit_failure_line(target.name, &failed.failure, std::nullopt));
            }
            co_return Err(AnyError(error::SilentExit{}));
        }
        co_return Err(start_refusal(std::move(started).error(), target));
    }
    // Not followed (--no-wait, or no follow could be attached): reported as
    // the request's success.
    if (!args.no_wait && follower && !next) {
        outcome = co_await wait_for_start(std::move(follower), target, json);
    }
    // The request succeeded but the connection ended during the follow, the second point at which
    // an upgrade can cut in. If no successor has the run, the outcome stays Disconnected and
    // report_start turns it into an error.
    if (!next && outcome && std::holds_alternative<unit_wait::StartOutcome::Disconnected>(outcome->value)) {
        if (auto handed = co_await follow_hand_over(data_dir, target, daemon_pid, json)) {
            next.emplace(std::move(handed->client));
            outcome = std::move(handed->outcome);
        }
    }
    // This flag and the name are taken before the outcome and the target are moved into
    // report_start. The flag is true only when waiting was wanted and no follower could be
    // attached; with --no-wait no note is due.
    const bool unconfirmed = !args.no_wait && !outcome;
    const std::string name = target.name;
    auto reported = co_await report_start(next ? *next : client, std::move(target), std::move(outcome),
                                          std::move(verb), args.host, json);
    if (reported && unconfirmed) {
        // Nobody watched it come up.
        output::eprint(unconfirmed_note(name));
    }
    if (reported && !json && started->is_object()) {
        // A shared project restarted on a new public URL (the JSON form has
        // it as the entry's share_url).
        if (auto url = started->find("share_url"); url != started->end() && url->is_string()) {
            print(fmt::format("   {} {}\n", render::cyan("Public"), url->get<std::string>()));
            print(fmt::format("   {}\n", render::dim("The public URL changed with the restart.")));
        }
        if (auto failed = started->find("share_error"); failed != started->end() && failed->is_string()) {
            output::eprint(fmt::format("{} sharing did not resume: {}\n", render::yellow("warning"),
                                       failed->get<std::string>()));
        }
    }
    co_return reported;
}

} // namespace

// One wording for the three ways of learning it: the request fails, the follow is cut off, or the
// daemon gives its own stopping as the failure.
AnyError daemon_stopped_before(const std::string& name) {
    return AnyError::message(fmt::format("the daemon stopped before {} came up", name));
}

std::string_view kind_word(const Target& target) {
    if (is_project(target)) {
        return "project";
    }
    return service_ref(target) != nullptr ? "service" : "stack";
}

// `status_word` goes only into the JSON and `verb` only into the text. Stopping shop gives a
// `status` of "stopped" in the one and "ok Stopped shop" in the other.
void report(bool json, const Target& target, std::string_view status_word, std::string_view verb) {
    if (json) {
        print(json::to_pretty(result_object(target, status_word)) + "\n");
        return;
    }
    print(fmt::format("{} {} {}\n", green("ok"), verb, bold(target.name)));
}

rt::Awaitable<unit_wait::StartOutcome> wait_for_start(std::optional<unit_wait::UnitFollower> follower,
                                                      Target target, bool json) {
    // Callers read Disconnected as a daemon that has gone. start_project therefore checks for a
    // follower first, since one that was never attached means only that the result is unconfirmed.
    if (!follower) {
        co_return unit_wait::StartOutcome{unit_wait::StartOutcome::Disconnected{}};
    }
    std::shared_ptr<progress::BarSlot> slot;
    // Progress is shown only when standard error is a terminal and no JSON was asked for. With an
    // empty slot the callback below does nothing, but the wait is the same.
    if (!json && ::isatty(STDERR_FILENO) == 1) {
        slot = std::make_shared<progress::BarSlot>();
    }
    // The callback holds its slot and name by value, so it refers to nothing in this frame; `slot`
    // is shared so that it can be finished here afterwards.
    auto on_phase = [slot, name = terminal::Outside(target.name)](const units::UnitId&, const std::string& label) {
        if (slot) {
            progress::phase(*slot, name, label);
        }
    };
    auto outcome =
        co_await unit_wait::UnitFollower::wait(std::move(*follower), target.id, unit_wait::kFollowLimit, on_phase);
    if (slot) {
        slot->finish();
    }
    co_return outcome;
}

// Handles one outcome after another, each branch returning, so their order matters: the two signs
// of a stopped daemon come first, and a timeout is what is left at the end.
rt::Awaitable<Result<void, AnyError>> report_start(tolvex::daemon::DaemonClient& client, Target target,
                                                   std::optional<unit_wait::StartOutcome> followed, std::string verb,
                                                   bool host, bool json) {
    using Outcome = unit_wait::StartOutcome;
    // Not followed: reported as the request's success.
    const auto outcome = followed ? std::move(*followed) : Outcome{Outcome::Ready{}};
    // The follow ended with the connection: the daemon has gone, and every
    // start it had ended with it.
    if (std::holds_alternative<Outcome::Disconnected>(outcome.value)) {
        co_return Err(daemon_stopped_before(target.name));
    }
    // A Failed outcome whose cause is the daemon stopping says nothing about the project. It has
    // to be caught before the general Failed branch, which would print it as the project's own
    // failure.
    if (const auto* failed = std::get_if<Outcome::Failed>(&outcome.value);
        failed != nullptr && units::is_daemon_stopping(failed->failure)) {
        co_return Err(daemon_stopped_before(target.name));
    }
    if (std::holds_alternative<Outcome::Ready>(outcome.value)) {
        if (json) {
            auto running = co_await client.call_collection<app::RunningProjectInfo>("running_projects",
                                                                                    json::Value::object());
            // In JSON the running entry is the answer, so a failed request is an error here. In
            // the text branch the same request only adds a network line and its failure is
            // ignored.
            if (!running) {
                co_return Err(AnyError(std::move(running).error()));
            }
            // Stays null, and is printed as null, when the project is not among the running ones.
            json::OrderedValue entry = nullptr;
            for (const auto& info : *running) {
                if (info.project_id == target.id.uuid()) {
                    entry = json::write<json::OrderedValue>(info);
                }
            }
            print_json(entry);
            co_return Result<void, AnyError>{};
        }
        print(fmt::format("{} {} {}\n", green("ok"), verb, bold(target.name)));
        co_await note_proxy_down(client, target);
        if (host) {
            auto running = co_await client.call_collection<app::RunningProjectInfo>("running_projects",
                                                                                    json::Value::object());
            if (running) {
                for (const auto& info : *running) {
                    if (info.project_id != target.id.uuid()) {
                        continue;
                    }
                    // The address needs both parts. If either is missing the user gets a warning,
                    // but the start remains a success.
                    if (info.lan_ip && info.port) {
                        print(fmt::format("   {} http://{}:{}\n", render::cyan("network"), *info.lan_ip,
                                          *info.port));
                    } else {
                        print(fmt::format("   {} Network URL not yet available\n", render::yellow("warning")));
                    }
                    break;
                }
            }
        }
        co_return Result<void, AnyError>{};
    }
    if (const auto* failed = std::get_if<Outcome::Failed>(&outcome.value)) {
        if (json) {
            print(failed_json(target, *failed));
        } else {
            std::string text = lifecycle_render::render_unit_failure_line(target.name, &failed->failure, std::nullopt);
            if (failed->attempts) {
                text += fmt::format("  gave up after {} attempts.\n", *failed->attempts);
            }
            output::eprint(text);
        }
        co_return Err(AnyError(error::SilentExit{}));
    }
    // Stopped or removed while starting, the project is not up, so this and the next branch end
    // the command with an error even though the start itself did not fail.
    if (std::holds_alternative<Outcome::Stopped>(outcome.value)) {
        if (json) {
            print(json::to_pretty(result_object(target, "stopped")) + "\n");
        } else {
            output::eprint(fmt::format("{} {} was stopped while starting\n", render::red("✖"), bold(target.name)));
        }
        co_return Err(AnyError(error::SilentExit{}));
    }
    if (std::holds_alternative<Outcome::Removed>(outcome.value)) {
        if (json) {
            print(json::to_pretty(result_object(target, "removed")) + "\n");
        } else {
            output::eprint(fmt::format("{} {} was removed while starting\n", render::red("✖"), bold(target.name)));
        }
        co_return Err(AnyError(error::SilentExit{}));
    }
    // The other outcomes have returned, so TimedOut is what std::get finds; an alternative added
    // to StartOutcome without a branch above would make it throw. The cast drops fractions: 90.9
    // seconds are shown as 90.
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(
                            std::get<Outcome::TimedOut>(outcome.value).elapsed)
                            .count();
    if (json) {
        auto object = result_object(target, "starting");
        object["waited_secs"] = waited;
        print(json::to_pretty(object) + "\n");
    } else {
        print(fmt::format("{} {} is still starting after {}s — check: tolvex status {}\n", render::yellow("…"),
                          bold(target.name), waited, target.name));
    }
    // A start still under way is not a failure: the wait gave up, not the project.
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> execute_start(tolvex::daemon::DaemonClient& client, StartArgs args,
                                                    std::filesystem::path data_dir, bool json) {
    auto target = co_await resolve_driven(client, args, "start");
    if (!target) {
        co_return Err(std::move(target).error());
    }
    if (is_project(*target)) {
        co_return co_await start_project(client, std::move(*target), std::move(args), std::move(data_dir), json,
                                         "start_project", "Started");
    }
    if (const auto* ref = service_ref(*target)) {
        auto params = name_params(*ref);
        auto done = co_await client.call_void("start_service", std::move(params));
        if (!done) {
            co_return Err(start_refusal(std::move(done).error(), *target));
        }
        report(json, *target, "started", "Started");
        co_return Result<void, AnyError>{};
    }
    // The rest are stacks. Their request answers with what was done, so a stack that was running
    // already is told apart from one just started.
    auto params = id_params("unit_id", *target);
    auto driven = co_await client.call<units::DriveOutcome>("drive_unit_to_running", std::move(params));
    if (!driven) {
        co_return Err(start_refusal(std::move(driven).error(), *target));
    }
    const auto word = drive_word(*driven);
    if (json) {
        print(stack_outcome_json(word, target->name));
    } else {
        print(fmt::format("{} {} {}\n", green("ok"), bold(target->name), word));
    }
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> execute_restart(tolvex::daemon::DaemonClient& client, StartArgs args,
                                                      std::filesystem::path data_dir, bool json) {
    auto target = co_await resolve_driven(client, args, "restart");
    if (!target) {
        co_return Err(std::move(target).error());
    }
    if (is_project(*target)) {
        co_return co_await start_project(client, std::move(*target), std::move(args), std::move(data_dir), json,
                                         "restart_project", "Restarted");
    }
    // Service and stack differ in method and parameters only and share one call and one report.
    // The JSON of a restarted stack therefore has `kind`, `status` and `unit`, where a started one
    // has `outcome` and `stack`.
    const auto* ref = service_ref(*target);
    std::string method = ref != nullptr ? "restart_service" : "restart_unit";
    auto params = ref != nullptr ? name_params(*ref) : id_params("unit_id", *target);
    auto done = co_await client.call_void(std::move(method), std::move(params));
    if (!done) {
        co_return Err(start_refusal(std::move(done).error(), *target));
    }
    report(json, *target, "restarted", "Restarted");
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> execute_stop(tolvex::daemon::DaemonClient& client, std::string unit, bool yes,
                                                   bool json) {
    // The listing is fetched here and the name resolved in it, because the question below needs
    // the same rows to see which running stacks use the unit.
    auto listed = co_await client.call_collection<tolvex::daemon::ListedUnit>("list_units", json::Value::object());
    if (!listed) {
        co_return Err(AnyError(std::move(listed).error()));
    }
    const auto& listing = *listed;
    auto target = target::resolve_target_in(unit, "stop", listing);
    if (!target) {
        co_return Err(std::move(target).error());
    }
    // When no question may be put, the unit is stopped without looking at who uses it.
    const bool ask = util::may_ask(json, yes);
    if (ask) {
        const auto row = std::find_if(listing.begin(), listing.end(),
                                      [&](const auto& r) { return r.unit.id == target->id; });
        if (row != listing.end() && !row->claimed_by_running_stacks.empty()) {
            std::vector<std::string> stacks;
            // Stacks are named as the listing names them; one that is not listed is shown by its
            // short id. Two users read "db is still used by running stacks api, web. Stop it
            // anyway?"
            for (const auto& stack_id : row->claimed_by_running_stacks) {
                const auto stack = std::find_if(listing.begin(), listing.end(),
                                                [&](const auto& r) { return r.unit.id == stack_id; });
                stacks.push_back(stack != listing.end() ? terminal::field(stack->unit.display_name)
                                                        : units::short_id(stack_id.uuid(), listing));
            }
            const auto question =
                fmt::format("{} is still used by running stack{} {}. Stop it anyway?", terminal::field(target->name),
                            stacks.size() == 1 ? "" : "s", fmt::join(stacks, ", "));
            // Declining is a normal end: no stop request is sent and no error returned.
            if (!util::confirm(question, false)) {
                print(fmt::format("{} Left {} running.\n", render::dim("•"), bold(target->name)));
                co_return Result<void, AnyError>{};
            }
        }
    }
    const auto* ref = service_ref(*target);
    // Method and parameters are chosen by the same tests in the same order and must be changed
    // together: a project is sent as `id`, a service as `name`, a stack as `unit_id`.
    std::string method = is_project(*target) ? "stop_project" : ref != nullptr ? "stop_service" : "stop_unit";
    auto params = is_project(*target) ? id_params("id", *target)
                  : ref != nullptr    ? name_params(*ref)
                                      : id_params("unit_id", *target);
    auto done = co_await client.call_void(std::move(method), std::move(params));
    if (!done) {
        // Not start_refusal, whose text about a unit that never came up would not fit a stop.
        co_return Err(named_refusal(std::move(done).error(), *target));
    }
    report(json, *target, "stopped", "Stopped");
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::start
