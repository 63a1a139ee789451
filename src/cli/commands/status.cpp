/*
 * Answers a status request by fetching the daemon's unit listing once and rendering it as text or
 * JSON. Without a selector execute prints the whole listing; with one it resolves the selector
 * against that listing and shows the match, all ambiguous candidates (text only) or an error. The
 * small helpers in the unnamed namespaces decide words and colours, and the text and JSON
 * renderers share the ones that pick the failure, the pending remediations and a stack's
 * aggregate, so both forms agree. A stack's state is computed from its members' rows, which is why
 * the full listing travels down to the row renderers. Further requests, for snapshots or affected
 * units, are made only once a selector has been resolved.
 */
#include "cli/commands/status.hpp"

#include "cli/commands/lifecycle_render.hpp"
#include "cli/error.hpp"
#include "cli/output.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/daemon/data_dir_layout.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/utf8.hpp"
#include "core/daemon/client.hpp"
#include "core/stacks/info.hpp"
#include "core/units/failure_copy.hpp"
#include "core/units/registry/outcome.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <variant>

namespace tolvex::commands::status {

namespace {

using render::bold;
using render::dim;
using render::green;
using render::red;
using render::yellow;
using units::Lifecycle;

// The long label for the heading of the detail view; tables and JSON use kind_word instead.
// Because of the default label, a kind added to the enum compiles without a switch warning and
// shows as "Unknown" until it gets a case here.
std::string_view detail_label(units::UnitKind kind) {
    switch (kind) {
    case units::UnitKind::Service:
        return "Service";
    case units::UnitKind::Project:
        return "Project";
    case units::UnitKind::Stack:
        return "Stack";
    case units::UnitKind::InfraDns:
        return "DNS resolver";
    case units::UnitKind::InfraProxy:
        return "Reverse proxy";
    case units::UnitKind::HelperBootstrap:
        return "System helper";
    case units::UnitKind::Download:
        return "Download";
    case units::UnitKind::Install:
        return "Install";
    case units::UnitKind::TunnelShare:
        return "Tunnel";
    case units::UnitKind::Daemon:
        return "Daemon";
    default:
        return "Unknown";
    }
}

std::string_view kind_word(units::UnitKind kind) {
    return units::kind_word_text(units::kind_word_for(kind));
}

// The failure a Failed or Abandoned lifecycle holds.
const units::UnitFailure* held_failure(const Lifecycle& lifecycle) {
    // The result points into the lifecycle passed in, so it is valid only as long as that object.
    // Failed keeps its failure in `failure`, Abandoned in `last_failure`; callers need not tell
    // the two apart.
    if (const auto* failed = lifecycle.get_if<Lifecycle::Failed>()) {
        return &failed->failure;
    }
    if (const auto* abandoned = lifecycle.get_if<Lifecycle::Abandoned>()) {
        return &abandoned->last_failure;
    }
    return nullptr;
}

// Null for any other lifecycle and also for a Pending with nothing to try. Such a Pending is
// therefore treated as ordinary waiting: format_state dims it, and the detail views give no reason
// for it.
const units::UnitPending* pending_with_remediations(const Lifecycle& lifecycle) {
    const auto* pending = lifecycle.get_if<Lifecycle::Pending>();
    return pending != nullptr && !pending->pending.remediations.empty() ? &pending->pending : nullptr;
}

// Decides whether render_list may close with the healthy line: one row for which this is true
// keeps the line off the whole table.
bool needs_attention(const Lifecycle& lifecycle) {
    return held_failure(lifecycle) != nullptr || pending_with_remediations(lifecycle) != nullptr;
}

// The uncoloured word shared by the table and the JSON. Any alternative besides the three named
// gives none, which format_health turns into a dash and list_entry into null.
std::optional<std::string_view> health_word(const units::Health& health) {
    return std::visit(
        [](const auto& h) -> std::optional<std::string_view> {
            using H = std::decay_t<decltype(h)>;
            if constexpr (std::is_same_v<H, units::Health::Nominal>) {
                return "nominal";
            } else if constexpr (std::is_same_v<H, units::Health::Degraded>) {
                return "degraded";
            } else if constexpr (std::is_same_v<H, units::Health::Critical>) {
                return "critical";
            } else {
                return std::nullopt;
            }
        },
        health.variant());
}

std::string format_health(const units::Health& health) {
    const auto word = health_word(health);
    if (!word) {
        return dim("—");
    }
    // These comparisons rely on the exact words health_word returns. Anything that is neither
    // "nominal" nor "degraded" ends up red, so a word changed there must be changed here too.
    if (*word == "nominal") {
        return green(*word);
    }
    return *word == "degraded" ? yellow(*word) : red(*word);
}

// At most 20 characters: a longer name keeps its first 19 and "…".
std::string cut_name(const std::string& name) {
    return display_width(name) > 20 ? std::string(cut_to_width(name, 19)) + "…" : name;
}

// "start_unit" from "StartUnit".
std::string snake_case(std::string_view camel) {
    // Each capital A to Z starts a new part, except at the very beginning, where `out` is still
    // empty and no underscore is wanted. For "StartUnit", S gives "s" and U gives "_u". Runs of
    // capitals are split letter by letter: "DNSUp" becomes "d_n_s_up". All other bytes are copied
    // as they are.
    std::string out;
    for (const char c : camel) {
        if (c >= 'A' && c <= 'Z') {
            if (!out.empty()) {
                out += '_';
            }
            out += static_cast<char>(c - 'A' + 'a');
        } else {
            out += c;
        }
    }
    return out;
}

// The type name is derived from the variant's name, so renaming an action alternative changes the
// JSON that scripts read.
json::OrderedValue action_view(const units::InternalAction& action) {
    auto view = json::OrderedValue::object();
    view["type"] = snake_case(action.variant_name());
    std::visit(
        [&view](const auto& a) {
            // Checked at compile time for each alternative: an action that has a `unit` or a
            // `field` member contributes it, and one with neither yields only its type. A new
            // alternative needs no change here as long as it uses the same member names.
            if constexpr (requires { a.unit; }) {
                view["unit_id"] = a.unit.to_string();
            }
            if constexpr (requires { a.field; }) {
                view["field"] = a.field;
            }
        },
        action.variant());
    return view;
}

json::OrderedValue remediation_view(const units::Remediation& remediation) {
    auto view = json::OrderedValue::object();
    if (const auto* action = remediation.get_if<units::Remediation::Action>()) {
        view["type"] = "action";
        view["label"] = action->label;
        view["action"] = action_view(action->action);
        view["destructive"] = action->destructive;
        return view;
    }
    // Whatever is not an Action is read as an Instruction. std::get throws std::bad_variant_access
    // for any other alternative, so a third kind of remediation needs its own branch before this
    // line.
    const auto& instruction = std::get<units::Remediation::Instruction>(remediation.variant());
    view["type"] = "instruction";
    view["label"] = instruction.label;
    view["explanation"] = instruction.explanation;
    view["suggested_command"] = json::write<json::OrderedValue>(instruction.suggested_command);
    view["learn_more_url"] = json::write<json::OrderedValue>(instruction.learn_more_url);
    return view;
}

// Missing text becomes an explicit null, so the key stays in the object and readers need not test
// for its presence.
json::OrderedValue text_or_null(const std::optional<std::string>& text) {
    return text ? json::OrderedValue(*text) : json::OrderedValue(nullptr);
}

// The snapshot ids the daemon knows, when a shown failure has a snapshot;
// a failed request leaves the roster empty.
rt::Awaitable<std::vector<Uuid>> snapshot_roster(tolvex::daemon::DaemonClient& client,
                                                 std::vector<const tolvex::daemon::ListedUnit*> shown) {
    // The pointers are dereferenced unchecked, so callers must pass no nulls. They refer to rows
    // owned by the caller, which have to stay alive across the request below.
    const bool wanted = std::any_of(shown.begin(), shown.end(), [](const tolvex::daemon::ListedUnit* row) {
        const auto* failure = held_failure(row->unit.lifecycle);
        return failure != nullptr && failure->log_snapshot.has_value();
    });
    std::vector<Uuid> roster;
    if (!wanted) {
        co_return roster;
    }
    auto listed = co_await client.call_collection<units::SnapshotRef>("list_snapshots", json::Value::object());
    if (listed) {
        for (const auto& snapshot : *listed) {
            roster.push_back(snapshot.snapshot_id);
        }
    }
    co_return roster;
}

using output::print;

} // namespace

// The word is the daemon's own label; only the colour is decided here. Green is kept for an Active
// unit in phase Ready, any other active phase is yellow, and a Pending unit is yellow only when
// there is something the user can try.
std::string format_state(const Lifecycle& lifecycle) {
    const auto word = tolvex::daemon::lifecycle_label(lifecycle);
    if (lifecycle.is<Lifecycle::Pending>()) {
        return pending_with_remediations(lifecycle) != nullptr ? yellow(word) : dim(word);
    }
    if (const auto* active = lifecycle.get_if<Lifecycle::Active>()) {
        return active->phase == units::Phase::Ready ? green(word) : yellow(word);
    }
    if (lifecycle.is<Lifecycle::Idle>()) {
        return dim(word);
    }
    if (lifecycle.is<Lifecycle::Failed>()) {
        return red(word);
    }
    if (lifecycle.is<Lifecycle::Abandoned>()) {
        return bold(red(word));
    }
    // Reached by the lifecycles not tested above.
    return yellow(word);
}

// Takes lifecycle_word, not the lifecycle_label that format_state prints, and adds no styling, so
// colour codes stay out of the JSON.
std::string_view json_state_word(const Lifecycle& lifecycle) {
    return tolvex::daemon::lifecycle_word(lifecycle);
}

namespace {

// A stack's state, as every view of a stack takes it: from its members in
// the same listing. None for any other unit (and for a listing that does
// not hold the members: a lone row).
std::optional<stacks::StackAggregate> stack_aggregate(const units::Unit& unit,
                                                      std::span<const tolvex::daemon::ListedUnit> listing) {
    if (unit.kind != units::UnitKind::Stack || listing.empty()) {
        return std::nullopt;
    }
    std::vector<const units::Unit*> members;
    // Only Membership edges count; a stack's other dependencies do not affect its state. A member
    // whose id is not in the listing is skipped and so never reaches the aggregate.
    for (const auto& edge : unit.depends_on) {
        if (edge.kind != units::EdgeKind::Membership) {
            continue;
        }
        for (const auto& row : listing) {
            if (row.unit.id == edge.target) {
                members.push_back(&row.unit);
                break;
            }
        }
    }
    return stacks::aggregate_of(members);
}

// The partial state shows its counts: with 2 of 3 members running it reads "partial (2/3)".
// Stopped leaves the switch for the final return, and there is no default label, so a compiler can
// warn when a new state lacks a case.
std::string stack_state_text(const stacks::StackAggregate& aggregate) {
    switch (stacks::state_of(aggregate)) {
    case stacks::StackState::Failed:
        return red("failed");
    case stacks::StackState::Degraded:
        return yellow("degraded");
    case stacks::StackState::Running:
        return green("running");
    case stacks::StackState::Partial:
        return yellow(fmt::format("partial ({}/{})", aggregate.running, aggregate.total));
    case stacks::StackState::Stopped:
        break;
    }
    return dim("stopped");
}

// The JSON counterpart of stack_state_text, without colour or counts: the same 2 of 3 gives plain
// "partial". The two switches must cover the same states, or text and JSON would disagree about a
// stack.
std::string_view stack_state_word(const stacks::StackAggregate& aggregate) {
    switch (stacks::state_of(aggregate)) {
    case stacks::StackState::Failed:
        return "failed";
    case stacks::StackState::Degraded:
        return "degraded";
    case stacks::StackState::Running:
        return "running";
    case stacks::StackState::Partial:
        return "partial";
    case stacks::StackState::Stopped:
        break;
    }
    return "stopped";
}

// For a stack the aggregate takes the place of the unit's own lifecycle. With an empty listing
// there is no aggregate, and the stack falls back to its lifecycle like any other unit.
std::string row_state_text(const units::Unit& unit, std::span<const tolvex::daemon::ListedUnit> listing) {
    const auto aggregate = stack_aggregate(unit, listing);
    return aggregate ? stack_state_text(*aggregate) : format_state(unit.lifecycle);
}

std::string_view row_state_word(const units::Unit& unit, std::span<const tolvex::daemon::ListedUnit> listing) {
    const auto aggregate = stack_aggregate(unit, listing);
    return aggregate ? stack_state_word(*aggregate) : json_state_word(unit.lifecycle);
}

} // namespace

// A failure the lifecycle holds now comes before the one remembered on the unit. A unit that is
// running again can thus still show what went wrong last.
std::optional<std::string> last_failure_text(const units::Unit& unit) {
    if (const auto* failure = held_failure(unit.lifecycle)) {
        return units::render_short(failure->kind);
    }
    if (unit.last_failure) {
        return units::render_short(unit.last_failure->kind);
    }
    return std::nullopt;
}

std::string render_list(std::span<const tolvex::daemon::ListedUnit> listing) {
    const std::string healthy = dim("All units healthy.") + "\n";
    // No units at all counts as healthy: the line stands alone, without a table header.
    if (listing.empty()) {
        return healthy;
    }
    std::set<std::string> names;
    bool collide = false;
    // Names are compared in lowercase, so "web" and "Web" collide. A single collision adds the ID
    // column for all rows, giving the reader something to tell the units apart by.
    for (const auto& row : listing) {
        collide = !names.insert(units::unicode_lowercase(row.unit.display_name)).second || collide;
    }
    std::vector<std::string> header{"NAME", "KIND", "STATE", "HEALTH", "LAST FAILURE"};
    if (collide) {
        header.emplace_back("ID");
    }
    // All ids are gathered before any row is built, because each short id is chosen with regard to
    // the whole listing.
    std::vector<Uuid> ids;
    for (const auto& row : listing) {
        ids.push_back(row.unit.id.uuid());
    }
    std::vector<std::vector<std::string>> rows;
    bool attention = false;
    for (const auto& row : listing) {
        const auto& unit = row.unit;
        attention = attention || needs_attention(unit.lifecycle);
        const auto failure = last_failure_text(unit);
        // The name goes through within_line before it is cut, so the width is measured on the text
        // that will be printed.
        std::vector<std::string> cells{cut_name(terminal::within_line(unit.display_name)),
                                       std::string(kind_word(unit.kind)), row_state_text(unit, listing),
                                       format_health(unit.health), failure ? *failure : dim("—")};
        // Must follow the same condition as the header: five cells without a collision, six with
        // one.
        if (collide) {
            cells.push_back(dim(units::short_id_among(unit.id.uuid(), ids)));
        }
        rows.push_back(std::move(cells));
    }
    std::string out = render::render_table(header, rows) + "\n";
    if (!attention) {
        out += "\n" + healthy;
    }
    return out;
}

// `listing` is needed only for a stack's state and `roster` only to shorten the snapshot id near
// the end. Lines with nothing to say are left out, whereas the JSON detail writes null or an empty
// array.
std::string render_detail(const tolvex::daemon::ListedUnit& row, std::span<const Uuid> roster,
                          std::span<const tolvex::daemon::ListedUnit> listing) {
    const auto& unit = row.unit;
    const auto& lifecycle = unit.lifecycle;
    std::string out = fmt::format("{} ({})\n", bold(unit.display_name), dim(detail_label(unit.kind)));
    out += fmt::format("  state: {}\n", row_state_text(unit, listing));
    const auto* failure = held_failure(lifecycle);
    const auto* pending = pending_with_remediations(lifecycle);
    // At most one of these lines is printed. `failure` can be used unchecked in the Abandoned
    // branch because held_failure returns non-null for that lifecycle. Abandoned has to be tested
    // before the general failure branch, which would otherwise take it and lose the attempt count.
    if (const auto* active = lifecycle.get_if<Lifecycle::Active>()) {
        out += fmt::format("  since: {}\n", output::format_utc_seconds(active->since));
    } else if (const auto* abandoned = lifecycle.get_if<Lifecycle::Abandoned>()) {
        out += fmt::format("  since: {} (after {} attempts)\n", output::format_utc_seconds(failure->occurred_at),
                           abandoned->total_attempts);
    } else if (failure != nullptr) {
        out += fmt::format("  since: {}\n", output::format_utc_seconds(failure->occurred_at));
    } else if (pending != nullptr) {
        out += fmt::format("  waiting on: {}\n", yellow(pending->user_message));
    }
    if (failure != nullptr) {
        out += fmt::format("  reason: {}\n", red(failure->user_message));
    }
    // A unit that runs and works less than fully says why, where the
    // signal carries a sentence (a configuration the proxy could not take
    // whole, a listener it left out).
    if (const auto* degraded = unit.health.get_if<units::Health::Degraded>()) {
        for (const auto& signal : degraded->signals) {
            if (const auto* apply = signal.get_if<units::DegradationSignal::ConfigApplyFailed>()) {
                out += fmt::format("  degraded: {}\n", yellow(apply->reason));
            }
        }
    }
    if (const auto* project = row.details.get_if<tolvex::daemon::ProjectDetails>()) {
        out += fmt::format("  framework: {}\n", terminal::field(project->framework_name));
        if (!project->effective_url.empty()) {
            out += fmt::format("  url: {}\n", terminal::field(project->effective_url));
        }
        // For port 3000 this reads "port: 3000 (verified)", or "(pending)" while the port is not
        // yet verified.
        if (project->allocated_port) {
            out += fmt::format("  port: {} ({})\n", *project->allocated_port,
                               project->port_verified ? "verified" : "pending");
        }
        // Either version may be missing. Both share one line, a single one stands alone, and with
        // neither the line is dropped.
        if (project->node_version && project->tool_version) {
            out += fmt::format("  runtime: Node {} · {}\n", *project->node_version, *project->tool_version);
        } else if (project->node_version) {
            out += fmt::format("  runtime: Node {}\n", *project->node_version);
        } else if (project->tool_version) {
            out += fmt::format("  runtime: {}\n", *project->tool_version);
        }
        if (!project->linked_services.empty()) {
            out += "  linked services:\n";
            for (const auto& service : project->linked_services) {
                out += fmt::format("    - {}\n", service.spec);
            }
        }
        if (project->last_ran_at) {
            out += fmt::format("  last ran: {}\n", output::format_utc_seconds(*project->last_ran_at));
        }
        if (project->share_url) {
            out += fmt::format("  share: {}\n", *project->share_url);
        }
    }
    // The empty vector in the last arm makes the whole expression a temporary copy, not a
    // reference into the unit. Binding it to a const reference keeps that copy alive until the
    // function returns.
    const auto& remediations =
        failure != nullptr ? failure->remediations
                           : (pending != nullptr ? pending->remediations : std::vector<units::Remediation>{});
    if (!remediations.empty()) {
        out += '\n';
        out += lifecycle_render::render_what_to_try(remediations);
    }
    // Everything below dereferences `failure`, so units without a held failure must leave here.
    if (failure == nullptr) {
        return out;
    }
    // The holder of the port is printed only when the failure knows it, and by its id, since no
    // name is looked up.
    if (const auto* port = failure->kind.get_if<units::FailureKind::PortInUse>(); port != nullptr && port->by) {
        out += fmt::format("\n  affected by unit: {}\n", port->by->to_string());
    }
    if (const auto* tail = lifecycle_render::output_tail_of(failure->kind)) {
        const auto lines = units::output_excerpt(*tail);
        // Tested before the heading is written, so an empty excerpt does not leave "last output:"
        // with nothing beneath it.
        if (!lines.empty()) {
            out += "\n  last output:\n";
            for (const auto line : lines) {
                out += fmt::format("    {}\n", dim(line));
            }
        }
    }
    // The id is shortened among the snapshots in `roster`, not among unit ids. The caller must
    // have filled the roster first, which execute does through snapshot_roster.
    if (const auto& snapshot = failure->log_snapshot) {
        out += fmt::format("\n  recent log snapshot: {}\n", output::format_utc_seconds(snapshot->captured_at));
        out += fmt::format("    tolvex logs --snapshot {}\n",
                           units::short_id_among(snapshot->snapshot_id, roster));
    }
    return out;
}

// A project's address as the daemon lists it; null for other units and for
// a project nothing serves.
json::OrderedValue url_of(const tolvex::daemon::ListedUnit& row) {
    const auto* project = row.details.get_if<tolvex::daemon::ProjectDetails>();
    return project != nullptr && !project->effective_url.empty() ? json::OrderedValue(project->effective_url)
                                                                 : json::OrderedValue(nullptr);
}

// Sets the same seven keys for each row and uses null where a value is missing, so the entries of
// the array have one shape. The id is written in full, unlike the short one in the table.
json::OrderedValue list_entry(const tolvex::daemon::ListedUnit& row,
                              std::span<const tolvex::daemon::ListedUnit> listing) {
    const auto& unit = row.unit;
    auto entry = json::OrderedValue::object();
    entry["id"] = unit.id.to_string();
    entry["name"] = unit.display_name;
    entry["kind"] = kind_word(unit.kind);
    entry["state"] = row_state_word(unit, listing);
    const auto health = health_word(unit.health);
    entry["health"] = health ? json::OrderedValue(*health) : json::OrderedValue(nullptr);
    entry["last_failure"] = text_or_null(last_failure_text(unit));
    entry["url"] = url_of(row);
    return entry;
}

// Builds everything that can be told from the listing alone. The affected units take another
// request, which execute makes before appending them to the result.
json::OrderedValue detail_without_affected(const tolvex::daemon::ListedUnit& row,
                                           std::span<const tolvex::daemon::ListedUnit> listing) {
    const auto& unit = row.unit;
    const auto& lifecycle = unit.lifecycle;
    const auto* failure = held_failure(lifecycle);
    const auto* pending = pending_with_remediations(lifecycle);
    auto detail = json::OrderedValue::object();
    detail["id"] = unit.id.to_string();
    detail["name"] = unit.display_name;
    detail["kind"] = kind_word(unit.kind);
    detail["state"] = row_state_word(unit, listing);
    // An Active unit reports when it became active, a Failed or Abandoned one when the held
    // failure occurred. Other lifecycles, Pending among them, give null.
    if (const auto* active = lifecycle.get_if<Lifecycle::Active>()) {
        detail["since"] = active->since.to_rfc3339();
    } else if (failure != nullptr) {
        detail["since"] = failure->occurred_at.to_rfc3339();
    } else {
        detail["since"] = nullptr;
    }
    // A pointer, so the list is read in place and "none" can be expressed. If it stays null,
    // "remediations" is still written as an empty array.
    const std::vector<units::Remediation>* remediations = nullptr;
    if (failure != nullptr) {
        detail["reason"] = failure->user_message;
        remediations = &failure->remediations;
    } else if (pending != nullptr) {
        detail["reason"] = pending->user_message;
        remediations = &pending->remediations;
    } else {
        detail["reason"] = nullptr;
    }
    auto views = json::OrderedValue::array();
    if (remediations != nullptr) {
        for (const auto& remediation : *remediations) {
            views.push_back(remediation_view(remediation));
        }
    }
    detail["remediations"] = std::move(views);
    // Left empty here but always present; execute pushes onto this array, so the key must already
    // hold one.
    detail["affected_units"] = json::OrderedValue::array();
    if (failure != nullptr && failure->log_snapshot) {
        auto snapshot = json::OrderedValue::object();
        snapshot["id"] = failure->log_snapshot->snapshot_id.to_string();
        snapshot["captured_at"] = failure->log_snapshot->captured_at.to_rfc3339();
        snapshot["path"] = failure->log_snapshot->relative_path;
        detail["log_snapshot"] = std::move(snapshot);
    } else {
        detail["log_snapshot"] = nullptr;
    }
    detail["last_failure"] = text_or_null(last_failure_text(unit));
    detail["url"] = url_of(row);
    return detail;
}

// `client` is held by reference across every co_await and must outlive the coroutine. The selector
// and the path are taken by value, so they live in its frame.
rt::Awaitable<Result<void, AnyError>> execute(tolvex::daemon::DaemonClient& client, std::optional<std::string> selector,
                                              bool json, std::filesystem::path data_dir) {
    auto listed = co_await client.call_collection<tolvex::daemon::ListedUnit>("list_units", json::Value::object());
    if (!listed) {
        co_return Err(AnyError(std::move(listed).error()));
    }
    const auto& listing = *listed;
    if (!selector) {
        if (!json) {
            std::string notice;
            // An empty data directory skips the look for set-aside documents. The notice belongs
            // to the text form only, so the JSON output stays a single parsable array.
            if (!data_dir.empty()) {
                notice = tolvex::daemon::set_aside_notice(tolvex::daemon::set_aside_documents(data_dir));
            }
            print(render_list(listing) + (notice.empty() ? "" : "\n" + notice));
            co_return Result<void, AnyError>{};
        }
        // Pointers are sorted, so the listing itself keeps its order and list_entry can still
        // search it for stack members. Equal names are ordered by id, which makes the JSON
        // independent of the order the daemon answered in; the text table keeps the daemon's
        // order.
        std::vector<const tolvex::daemon::ListedUnit*> sorted;
        for (const auto& row : listing) {
            sorted.push_back(&row);
        }
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
            const auto& x = a->unit;
            const auto& y = b->unit;
            return x.display_name != y.display_name ? x.display_name < y.display_name
                                                    : x.id.to_string() < y.id.to_string();
        });
        auto entries = json::OrderedValue::array();
        for (const auto* row : sorted) {
            entries.push_back(list_entry(*row, listing));
        }
        print(json::to_pretty(entries) + "\n");
        co_return Result<void, AnyError>{};
    }

    // Parsing happens after the listing has been fetched, so an unreachable daemon is reported
    // before a malformed selector.
    auto parsed = units::UnitSelector::parse(*selector);
    if (!parsed) {
        co_return Err(AnyError(std::move(parsed).error()));
    }
    auto found = units::resolve(*parsed, listing);
    if (const auto* match = found.match()) {
        const auto& row = *match->item;
        if (json) {
            auto detail = detail_without_affected(row, listing);
            auto params = json::Value::object({{"unit_id", row.unit.id.to_string()}});
            // A failure here fails the whole command, since an incomplete list would look like a
            // complete one in the JSON. This differs from the snapshot request of the text form,
            // whose failure is tolerated.
            auto affected = co_await client.call_collection<units::AffectedUnitRef>("affected_units", std::move(params));
            if (!affected) {
                co_return Err(AnyError(std::move(affected).error()));
            }
            for (const auto& ref : *affected) {
                auto view = json::OrderedValue::object();
                view["id"] = ref.id.to_string();
                view["name"] = ref.display_name;
                view["kind"] = kind_word(ref.kind);
                detail["affected_units"].push_back(std::move(view));
            }
            print(json::to_pretty(detail) + "\n");
            co_return Result<void, AnyError>{};
        }
        std::vector<const tolvex::daemon::ListedUnit*> shown{&row};
        const auto roster = co_await snapshot_roster(client, std::move(shown));
        print(render_detail(row, roster, listing));
        co_return Result<void, AnyError>{};
    }
    if (const auto* ambiguous = found.ambiguous()) {
        // JSON output describes exactly one unit, so several candidates are an error that carries
        // them. The text form instead prints a detail block for each and succeeds.
        if (json) {
            co_return Err(AnyError(error::AmbiguousSelector{*selector, "unit", ambiguous->candidates}));
        }
        // Kept parallel to the candidates: entry i belongs to candidate i and is null when no row
        // has its id. Dropping the nulls here would shift the indexes used in the loop below.
        std::vector<const tolvex::daemon::ListedUnit*> shown;
        for (const auto& candidate : ambiguous->candidates) {
            const auto it = std::find_if(listing.begin(), listing.end(),
                                         [&](const auto& row) { return row.unit.id.uuid() == candidate.id; });
            shown.push_back(it == listing.end() ? nullptr : &*it);
        }
        // A second list without the nulls, because snapshot_roster dereferences each pointer it is
        // given. One roster then serves all the blocks.
        std::vector<const tolvex::daemon::ListedUnit*> present;
        std::copy_if(shown.begin(), shown.end(), std::back_inserter(present), [](auto* p) { return p != nullptr; });
        const auto roster = co_await snapshot_roster(client, present);
        std::string out;
        for (std::size_t i = 0; i < shown.size(); ++i) {
            if (i > 0) {
                out += "\n";
            }
            const auto& candidate = ambiguous->candidates[i];
            // A candidate without a row still gets its heading with name and kind, so the number
            // of blocks matches the number of candidates.
            out += shown[i] != nullptr
                       ? render_detail(*shown[i], roster, listing)
                       : fmt::format("{} ({})\n", terminal::field(candidate.name),
                                     units::kind_word_text(candidate.kind));
        }
        print(out);
        co_return Result<void, AnyError>{};
    }
    // Match and ambiguous have both been ruled out, which is what allows not_found() to be
    // dereferenced without a check. The suggestion is optional and only changes the wording;
    // either way the command ends in an error.
    const auto& suggestion = found.not_found()->suggestion;
    co_return Err(error::laid_out(
        suggestion ? fmt::format("No unit matches \"{}\". Did you mean {}?\nRun `tolvex status` to see every unit.",
                                 terminal::field(*selector), terminal::field(*suggestion))
                   : fmt::format("No unit matches \"{}\". Run `tolvex status` to see every unit.",
                                 terminal::field(*selector))));
}

} // namespace tolvex::commands::status
