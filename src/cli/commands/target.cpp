/*
 * Turns the selector a user typed into the one unit that a start, stop or restart acts on, or into
 * an error. resolve_target fetches the listing from the daemon and hands it to resolve_target_in,
 * which needs no daemon. There the selector is held against the drivable rows and, when several
 * fit, settled by the project default. When none fits, the other rows are searched so that the
 * refusal can point to another command.
 */
#include "cli/commands/target.hpp"

#include "cli/error.hpp"
#include "cli/resolve.hpp"
#include "cli/sink.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/client.hpp"

#include <fmt/format.h>

namespace tolvex::commands::target {

namespace {

// Copies what it needs out of the row, so the Target can outlive the listing. Kinds other than
// Stack and Service come out as Project, so callers must pass only drivable rows.
Target target_of(const tolvex::daemon::ListedUnit& row) {
    Target t{row.unit.display_name, {}, row.unit.id};
    switch (row.unit.kind) {
    case units::UnitKind::Stack:
        t.kind.value = TargetKind::Stack{};
        break;
    case units::UnitKind::Service: {
        const auto* details = row.details.get_if<tolvex::daemon::ServiceDetails>();
        t.kind.value = TargetKind::Service{details != nullptr ? details->service_ref : row.unit.display_name};
        break;
    }
    default:
        t.kind.value = TargetKind::Project{};
        break;
    }
    return t;
}

// "infra" for the infrastructure kinds, else the kind's own word.
std::string_view refusal_kind_word(units::UnitKind kind) {
    return units::kind_word_text(units::kind_word_for(kind));
}

// The hint is appended straight after a finished sentence, hence its leading space, and is empty
// where there is nothing to suggest. For a DNS or proxy unit "stop" gives "Try `tolvex infra
// stop`", while "restart" gives the stop and start pair.
std::string refusal_hint(units::UnitKind kind, std::string_view verb) {
    switch (kind) {
    case units::UnitKind::InfraDns:
    case units::UnitKind::InfraProxy:
        if (verb == "start" || verb == "stop") {
            return fmt::format(" Try `tolvex infra {}`.", verb);
        }
        return " Try `tolvex infra stop` then `tolvex infra start`.";
    case units::UnitKind::HelperBootstrap:
        return " Try `tolvex doctor`.";
    default:
        return {};
    }
}

bool is_drivable(units::UnitKind kind) {
    return kind == units::UnitKind::Service || kind == units::UnitKind::Project || kind == units::UnitKind::Stack;
}

} // namespace

Result<Target, AnyError> resolve_target_in(std::string_view text, std::string_view verb,
                                           std::span<const tolvex::daemon::ListedUnit> listing, std::FILE* notes) {
    auto selector = units::UnitSelector::parse(text);
    if (!selector) {
        return Err(AnyError(std::move(selector).error()));
    }
    // A selector without a kind passes here and is judged by the rows it meets; a kind outside the
    // three fails before any name is compared.
    if (selector->kind && *selector->kind != units::KindWord::Service && *selector->kind != units::KindWord::Project &&
        *selector->kind != units::KindWord::Stack) {
        return Err(AnyError::message(fmt::format(
            "`tolvex {}` drives projects, services and stacks — not a {}. For infrastructure, use `tolvex infra`.",
            verb, units::kind_word_text(*selector->kind))));
    }
    const auto roster = resolve::drivable_roster(listing);
    auto found = units::resolve_with(*selector, roster, false);
    if (const auto* match = found.match()) {
        return target_of(*match->item);
    }
    if (const auto* ambiguous = found.ambiguous()) {
        // The tie is broken only if project_default picks one; otherwise the error carries all the
        // candidates.
        auto chosen = resolve::project_default(*selector, ambiguous->candidates);
        if (!chosen) {
            return Err(AnyError(error::AmbiguousSelector{std::string(text), "unit", ambiguous->candidates}));
        }
        const auto note = resolve::project_default_note(chosen->chosen->name, chosen->others) + "\n";
        (void)output::write(notes, note);
        // The choice carries an id, not a row, so the roster is walked again for the row with that
        // uuid.
        for (const auto* row : roster) {
            if (row->unit.id.uuid() == chosen->chosen->id) {
                return target_of(*row);
            }
        }
        return Err(AnyError::message("resolved target vanished from the roster"));
    }
    // Nothing drivable: a unit of another kind by that name gets a pointer
    // to the command that drives it.
    const auto wanted = units::unicode_lowercase(selector->text);
    // Drivable rows were already covered by the roster. Both sides are lowercased, so case does
    // not matter, and the first row in listing order that fits by display name or alias decides
    // the message.
    for (const auto& row : listing) {
        if (is_drivable(row.unit.kind)) {
            continue;
        }
        bool named = units::unicode_lowercase(row.unit.display_name) == wanted;
        for (const auto& alias : tolvex::daemon::addressable_aliases(row)) {
            named = named || units::unicode_lowercase(alias) == wanted;
        }
        if (named) {
            return Err(AnyError::message(fmt::format("{} is a {}, which `tolvex {}` does not drive.{}",
                                                     terminal::field(selector->text), refusal_kind_word(row.unit.kind),
                                                     verb, refusal_hint(row.unit.kind, verb))));
        }
    }
    // The match and ambiguous cases have both returned by now, which is what allows not_found() to
    // be dereferenced unchecked.
    if (const auto& suggestion = found.not_found()->suggestion) {
        return Err(error::laid_out(
            fmt::format("Nothing to {} matches \"{}\". Did you mean {}?\nRun `tolvex status` to see every unit.", verb,
                        terminal::field(text), terminal::field(*suggestion))));
    }
    return Err(AnyError::message(fmt::format("Nothing to {} matches \"{}\". Run `tolvex status` to see every unit.",
                                             verb, terminal::field(text))));
}

// `text` and `verb` are taken by value so that the coroutine frame still owns them after the
// co_await; `client` is a reference and has to outlive the call. A malformed selector is reported
// only once the listing has arrived.
rt::Awaitable<Result<Target, AnyError>> resolve_target(tolvex::daemon::DaemonClient& client, std::string text,
                                                       std::string verb) {
    auto listing = co_await client.call_collection<tolvex::daemon::ListedUnit>("list_units", json::Value::object());
    if (!listing) {
        co_return Err(AnyError(std::move(listing).error()));
    }
    co_return resolve_target_in(text, verb, *listing);
}

Result<void, AnyError> reject_project_only_flags(const Target& target, bool host, bool no_wait) {
    if (std::holds_alternative<TargetKind::Project>(target.kind.value)) {
        return {};
    }
    // Projects have returned, so whatever is not a service here is a stack. A stack given both
    // flags gets only the --host message.
    const std::string_view word = std::holds_alternative<TargetKind::Service>(target.kind.value) ? "service" : "stack";
    if (host) {
        return Err(AnyError::message(fmt::format(
            "--host binds a dev server to the local network; it means nothing for a {}.", word)));
    }
    if (no_wait) {
        return Err(AnyError::message(fmt::format(
            "--no-wait skips following a dev server to its settled state; a {} start already reports what it "
            "reached.",
            word)));
    }
    return {};
}

} // namespace tolvex::commands::target
