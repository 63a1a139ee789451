#include "cli/commands/stack.hpp"

#include "cli/commands/stack_tree.hpp"
#include "cli/commands/start.hpp"
#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/resolve.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/listing.hpp"
#include "core/stacks/info.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace tolvex::commands::stack {

namespace {

using Client = ::tolvex::daemon::DaemonClient;
using ::tolvex::daemon::ListedUnit;
using render::bold;
using render::dim;
using render::green;
using render::red;
using Done = Result<void, AnyError>;

template <class J>
void print_json(const J& value) {
    output::print(json::to_pretty(value) + "\n");
}

std::string plural_s(std::uint64_t n) {
    return n == 1 ? "" : "s";
}

std::string hint_line(std::string_view name) {
    return "   " + dim(fmt::format("tolvex stack status {}", terminal::field(name))) + "\n";
}

json::Value stack_params(const stacks::StackSummary& stack) {
    return json::Value::object({{"stack_id", stack.id.to_string()}});
}

// The stack a selector names among a fresh `list_stacks` answer.
rt::Awaitable<Result<stacks::StackSummary, AnyError>> resolve_stack(Client& client, std::string selector,
                                                                    bool require_full_name) {
    auto summaries = co_await client.call_collection<stacks::StackSummary>("list_stacks", json::Value::object());
    if (!summaries) {
        co_return Err(AnyError(std::move(summaries).error()));
    }
    auto found = resolve::resolve_one_with(selector, *summaries, require_full_name);
    if (!found) {
        co_return Err(std::move(found).error());
    }
    co_return **found;
}

std::vector<const ListedUnit*> all_of(const std::vector<ListedUnit>& listing) {
    std::vector<const ListedUnit*> rows;
    for (const auto& row : listing) {
        rows.push_back(&row);
    }
    return rows;
}

// The stack's current members, as the listing shows its edges.
std::set<units::UnitId> members_now(const std::vector<ListedUnit>& listing, const units::UnitId& stack) {
    std::set<units::UnitId> current;
    for (const auto& row : listing) {
        if (row.unit.id != stack) {
            continue;
        }
        for (const auto& edge : row.unit.depends_on) {
            if (edge.kind == units::EdgeKind::Membership) {
                current.insert(edge.target);
            }
        }
    }
    return current;
}

// Sends a change whose answer says nothing more than success, then prints
// {"ok": true} under --json or `text`.
rt::Awaitable<Done> change(Client& client, std::string method, json::Value params, bool json, std::string text) {
    auto done = co_await client.call_void(std::move(method), std::move(params));
    if (!done) {
        co_return Err(AnyError(std::move(done).error()));
    }
    if (json) {
        print_json(json::Value::object({{"ok", true}}));
    } else {
        output::print(text);
    }
    co_return Done{};
}

rt::Awaitable<Done> print_info(Client& client, const stacks::StackSummary& stack) {
    auto params = stack_params(stack);
    auto info = co_await client.call<stacks::StackInfo>("get_stack_info", std::move(params));
    if (!info) {
        co_return Err(AnyError(std::move(info).error()));
    }
    print_json(json::write<json::OrderedValue>(*info));
    co_return Done{};
}

rt::Awaitable<Done> print_tree(Client& client, const stacks::StackSummary& stack) {
    auto tree = co_await render_tree(client, units::UnitId(stack.id));
    if (!tree) {
        co_return Err(std::move(tree).error());
    }
    output::print(*tree);
    co_return Done{};
}

rt::Awaitable<Done> list(Client& client, bool json) {
    auto summaries = co_await client.call_collection<stacks::StackSummary>("list_stacks", json::Value::object());
    if (!summaries) {
        co_return Err(AnyError(std::move(summaries).error()));
    }
    if (json) {
        print_json(json::write<json::OrderedValue>(*summaries));
    } else {
        print_stacks_table(*summaries);
    }
    co_return Done{};
}

rt::Awaitable<Done> create(Client& client, const cli::StackCommand::Create& args, bool json) {
    std::vector<std::string> members;
    if (!args.member.empty()) {
        auto listing = co_await list_units(client);
        if (!listing) {
            co_return Err(std::move(listing).error());
        }
        const auto rows = all_of(*listing);
        for (const auto& selector : args.member) {
            auto unit = resolve::resolve_unit_among(selector, "member", rows);
            if (!unit) {
                co_return Err(std::move(unit).error());
            }
            members.push_back((*unit)->unit.id.to_string());
        }
    }
    auto ids = json::Value::array();
    for (const auto& id : members) {
        ids.push_back(id);
    }
    auto params = json::Value::object({{"members", std::move(ids)}, {"name", args.name}});
    auto created = co_await client.call_value("create_stack", std::move(params));
    if (!created) {
        co_return Err(AnyError(std::move(created).error()));
    }
    if (json) {
        print_json(*created);
    } else {
        output::print(fmt::format("{} Created stack {} ({} member{})\n", green("ok"), bold(args.name), members.size(),
                                 plural_s(members.size())) +
                     hint_line(args.name));
    }
    co_return Done{};
}

rt::Awaitable<Done> add(Client& client, const cli::StackCommand::Add& args, bool json) {
    auto stack = co_await resolve_stack(client, args.stack, false);
    if (!stack) {
        co_return Err(std::move(stack).error());
    }
    auto listing = co_await list_units(client);
    if (!listing) {
        co_return Err(std::move(listing).error());
    }
    const auto rows = all_of(*listing);
    const auto current = members_now(*listing, units::UnitId(stack->id));
    std::vector<AddOutcome> outcomes;
    for (const auto& selector : args.members) {
        auto unit = resolve::resolve_unit_among(selector, "member", rows);
        if (!unit) {
            outcomes.push_back({selector, unit.error().display()});
            continue;
        }
        if (current.contains((*unit)->unit.id)) {
            outcomes.push_back({(*unit)->unit.display_name, std::nullopt, true});
            continue;
        }
        auto params = json::Value::object({{"member", (*unit)->unit.id.to_string()}, {"stack_id", stack->id.to_string()}});
        auto added = co_await client.call_void("stack_add_member", std::move(params));
        outcomes.push_back({(*unit)->unit.display_name,
                            added ? std::nullopt : std::optional<std::string>(added.error().display())});
    }
    // Under --json the document ends with a line break like every other.
    output::print(render_add_outcomes(stack->name, outcomes, json) + (json ? "\n" : ""));
    const bool any_failed =
        std::any_of(outcomes.begin(), outcomes.end(), [](const AddOutcome& o) { return o.error.has_value(); });
    if (any_failed) {
        co_return Err(AnyError(error::SilentExit{}));
    }
    co_return Done{};
}

rt::Awaitable<Done> remove_member(Client& client, const cli::StackCommand::Rm& args, bool json) {
    auto stack = co_await resolve_stack(client, args.stack, false);
    if (!stack) {
        co_return Err(std::move(stack).error());
    }
    auto listing = co_await list_units(client);
    if (!listing) {
        co_return Err(std::move(listing).error());
    }
    // Any registered unit can be named; only a current member can go.
    const auto current = members_now(*listing, units::UnitId(stack->id));
    auto member = resolve::resolve_unit_among(args.member, "member", all_of(*listing));
    if (!member) {
        co_return Err(std::move(member).error());
    }
    if (!current.contains((*member)->unit.id)) {
        co_return Err(AnyError::message(fmt::format(
            "{} is not a member of {}", terminal::field((*member)->unit.display_name), terminal::field(stack->name))));
    }
    auto params = json::Value::object({{"member", (*member)->unit.id.to_string()}, {"stack_id", stack->id.to_string()}});
    auto text = fmt::format("{} Removed {} from {}\n", green("ok"), bold((*member)->unit.display_name),
                            bold(stack->name));
    co_return co_await change(client, "stack_remove_member", std::move(params), json, std::move(text));
}

enum class Action { Start, Stop, Restart };

// The error of a stack's start or restart; one whose connection ended took
// the daemon, and the start, with it.
AnyError start_refusal(tolvex::daemon::ClientError error, const std::string& name) {
    if (tolvex::daemon::daemon_ended(error)) {
        return start::daemon_stopped_before(name);
    }
    return AnyError(std::move(error));
}

rt::Awaitable<Done> lifecycle(Client& client, const std::string& selector, Action action, bool json) {
    auto stack = co_await resolve_stack(client, selector, false);
    if (!stack) {
        co_return Err(std::move(stack).error());
    }
    auto params = json::Value::object({{"unit_id", stack->id.to_string()}});
    std::string label;
    if (action == Action::Start) {
        // The registry drives the stack's whole closure.
        auto driven = co_await client.call<units::DriveOutcome>("drive_unit_to_running", std::move(params));
        if (!driven) {
            co_return Err(start_refusal(std::move(driven).error(), stack->name));
        }
        label = start::drive_word(*driven);
    } else {
        const bool stop = action == Action::Stop;
        auto done = co_await client.call_void(stop ? "stop_unit" : "restart_unit", std::move(params));
        if (!done) {
            co_return Err(stop ? AnyError(std::move(done).error()) : start_refusal(std::move(done).error(), stack->name));
        }
        label = stop ? "stopped" : "restarted";
    }
    if (json) {
        co_return co_await print_info(client, *stack);
    }
    output::print(fmt::format("{} {} {}\n", green("ok"), bold(stack->name), label));
    co_return co_await print_tree(client, *stack);
}

rt::Awaitable<Done> resync(Client& client, const std::string& selector, bool json) {
    auto stack = co_await resolve_stack(client, selector, false);
    if (!stack) {
        co_return Err(std::move(stack).error());
    }
    auto params = stack_params(*stack);
    auto text = fmt::format("{} Re-synced {}\n", green("ok"), bold(stack->name)) + hint_line(stack->name);
    co_return co_await change(client, "resync_stack", std::move(params), json, std::move(text));
}

rt::Awaitable<Done> eject(Client& client, const std::string& selector, bool json) {
    auto stack = co_await resolve_stack(client, selector, false);
    if (!stack) {
        co_return Err(std::move(stack).error());
    }
    auto params = stack_params(*stack);
    auto ejected = co_await client.call_value("eject_stack", std::move(params));
    if (!ejected) {
        co_return Err(AnyError(std::move(ejected).error()));
    }
    if (json) {
        print_json(*ejected);
        co_return Done{};
    }
    std::string id = "?";
    if (ejected->is_object()) {
        if (const auto it = ejected->find("id"); it != ejected->end() && it->is_string()) {
            id = it->template get<std::string>();
        }
    }
    output::print(fmt::format("{} Ejected {} → a new editable manual stack ({})\n", green("ok"), bold(stack->name),
                             dim(id)));
    co_return Done{};
}

rt::Awaitable<Done> remove_stack(Client& client, const cli::StackCommand::Delete& args, bool json) {
    auto stack = co_await resolve_stack(client, args.stack, true);
    if (!stack) {
        co_return Err(std::move(stack).error());
    }
    const bool ask = util::may_ask(json, args.yes);
    if (ask) {
        const auto count = stack->aggregate.total;
        const auto question = fmt::format("Delete stack {}? Its {} member{} are preserved.",
                                          terminal::field(stack->name), count, plural_s(count));
        if (!util::confirm(question, false)) {
            output::print(fmt::format("{} Kept {}.\n", dim("•"), bold(stack->name)));
            co_return Done{};
        }
    }
    auto params = stack_params(*stack);
    auto text = fmt::format("{} Deleted stack {} (its members are preserved)\n", green("ok"), bold(stack->name));
    co_return co_await change(client, "delete_stack", std::move(params), json, std::move(text));
}

rt::Awaitable<Done> rename(Client& client, const cli::StackCommand::Rename& args, bool json) {
    auto stack = co_await resolve_stack(client, args.stack, false);
    if (!stack) {
        co_return Err(std::move(stack).error());
    }
    auto params = json::Value::object({{"name", args.name}, {"stack_id", stack->id.to_string()}});
    auto text = fmt::format("{} Renamed {} → {}\n", green("ok"), bold(stack->name), bold(args.name));
    co_return co_await change(client, "rename_stack", std::move(params), json, std::move(text));
}

rt::Awaitable<Done> status(Client& client, const std::string& selector, bool json) {
    auto stack = co_await resolve_stack(client, selector, false);
    if (!stack) {
        co_return Err(std::move(stack).error());
    }
    if (json) {
        co_return co_await print_info(client, *stack);
    }
    co_return co_await print_tree(client, *stack);
}

} // namespace

std::string render_add_outcomes(std::string_view stack_name, std::span<const AddOutcome> outcomes, bool json) {
    if (json) {
        auto added = json::OrderedValue::array();
        auto already = json::OrderedValue::array();
        auto failed = json::OrderedValue::array();
        for (const auto& outcome : outcomes) {
            if (outcome.already_member) {
                already.push_back(outcome.label);
                continue;
            }
            if (!outcome.error) {
                added.push_back(outcome.label);
                continue;
            }
            auto failure = json::OrderedValue::object();
            failure["error"] = *outcome.error;
            failure["member"] = outcome.label;
            failed.push_back(std::move(failure));
        }
        auto out = json::OrderedValue::object();
        out["added"] = std::move(added);
        if (!already.empty()) {
            out["already_members"] = std::move(already);
        }
        out["failed"] = std::move(failed);
        out["stack"] = std::string(stack_name);
        return json::to_pretty(out);
    }
    std::string text;
    for (const auto& outcome : outcomes) {
        if (outcome.already_member) {
            text += fmt::format("{} {} is already a member of {}\n", green("ok"), bold(outcome.label),
                                bold(stack_name));
        } else if (!outcome.error) {
            text += fmt::format("{} Added {} to {}\n", green("ok"), bold(outcome.label), bold(stack_name));
        } else {
            text += fmt::format("{} {} {} {}\n", red("failed"), bold(outcome.label), dim("--"), red(*outcome.error));
        }
    }
    return text;
}

rt::Awaitable<Result<void, AnyError>> execute(tolvex::daemon::DaemonClient& client, cli::StackCommand command,
                                              bool json) {
    using S = cli::StackCommand;
    auto& value = command.value;
    if (std::holds_alternative<S::List>(value)) {
        co_return co_await list(client, json);
    }
    if (const auto* status_args = std::get_if<S::Status>(&value)) {
        co_return co_await status(client, status_args->stack, json);
    }
    if (const auto* create_args = std::get_if<S::Create>(&value)) {
        co_return co_await create(client, *create_args, json);
    }
    if (const auto* add_args = std::get_if<S::Add>(&value)) {
        co_return co_await add(client, *add_args, json);
    }
    if (const auto* rm_args = std::get_if<S::Rm>(&value)) {
        co_return co_await remove_member(client, *rm_args, json);
    }
    if (const auto* start_args = std::get_if<S::Start>(&value)) {
        co_return co_await lifecycle(client, start_args->stack, Action::Start, json);
    }
    if (const auto* stop_args = std::get_if<S::Stop>(&value)) {
        co_return co_await lifecycle(client, stop_args->stack, Action::Stop, json);
    }
    if (const auto* restart_args = std::get_if<S::Restart>(&value)) {
        co_return co_await lifecycle(client, restart_args->stack, Action::Restart, json);
    }
    if (const auto* resync_args = std::get_if<S::Resync>(&value)) {
        co_return co_await resync(client, resync_args->stack, json);
    }
    if (const auto* eject_args = std::get_if<S::Eject>(&value)) {
        co_return co_await eject(client, eject_args->stack, json);
    }
    if (const auto* delete_args = std::get_if<S::Delete>(&value)) {
        co_return co_await remove_stack(client, *delete_args, json);
    }
    co_return co_await rename(client, std::get<S::Rename>(value), json);
}

} // namespace tolvex::commands::stack
