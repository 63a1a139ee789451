/*
 * Turns the text a user typed into one entry of a list the caller holds, or into an error saying
 * what to type instead. The public resolvers pass their list, a noun and a listing command to
 * resolve_in, which parses, matches and gives back a position; they turn that into a pointer to
 * the caller's own entry. Stack members go through the same path, against a roster filtered from
 * the listing first. For an ambiguous bare name, project_default picks the lone project so named
 * and project_default_note words that choice.
 */
#include "cli/resolve.hpp"

#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "core/base/terminal_text.hpp"

#include <fmt/format.h>

namespace tolvex::resolve {

namespace {

// Holds views, not copies: the noun may be the caller's own, so a Family must not outlive the call
// it is built for.
struct Family {
    std::string_view noun;
    std::string_view listing;
};

AnyError not_found(const Family& family, std::string_view text, bool require_full_name,
                   const std::optional<std::string>& suggestion) {
    // A suggestion wins over the full-name hint, so a near miss is answered with a name to try
    // even when require_full_name is set.
    if (suggestion) {
        return error::laid_out(
            fmt::format("No {0} matches \"{1}\". Did you mean {2}?\nRun `{3}` to see registered {0}s.", family.noun,
                        terminal::field(text), terminal::field(*suggestion), family.listing));
    }
    if (require_full_name) {
        return error::laid_out(fmt::format(
            "No {0} named \"{1}\". This command needs the full name, an id, or a `kind:name` selector — it will not "
            "complete a partial name.\nRun `{2}` to see registered {0}s.",
            family.noun, terminal::field(text), family.listing));
    }
    return AnyError::message(fmt::format("No {0} matches \"{1}\". Run `{2}` to see registered {0}s.", family.noun,
                                         terminal::field(text), family.listing));
}

// The position of the item `text` names among `items`.
template <class Range>
Result<std::size_t, AnyError> resolve_in(std::string_view text, const Range& items, bool require_full_name,
                                         const Family& family) {
    auto selector = units::UnitSelector::parse(text);
    if (!selector) {
        return Err(AnyError(std::move(selector).error()));
    }
    auto found = units::resolve_with(*selector, items, require_full_name);
    if (const auto* match = found.match()) {
        return match->index;
    }
    if (const auto* ambiguous = found.ambiguous()) {
        return Err(AnyError(error::AmbiguousSelector{std::string(text), family.noun, ambiguous->candidates}));
    }
    // With match and ambiguity ruled out, not_found() is dereferenced unchecked. Another kind of
    // outcome would need its own branch above.
    return Err(not_found(family, text, require_full_name, found.not_found()->suggestion));
}

} // namespace

Result<const stacks::StackSummary*, AnyError> resolve_one_with(std::string_view text,
                                                               std::span<const stacks::StackSummary> items,
                                                               bool require_full_name) {
    auto index = resolve_in(text, items, require_full_name, Family{"stack", "tolvex stack list"});
    if (!index) {
        return Err(std::move(index).error());
    }
    // The index counts from the start of `items`, so the range given to resolve_in must be the one
    // indexed here.
    return &items[*index];
}

Result<const projects::Project*, AnyError> resolve_one_with(std::string_view text,
                                                            std::span<const projects::Project> items,
                                                            bool require_full_name) {
    auto index = resolve_in(text, items, require_full_name, Family{"project", "tolvex project list"});
    if (!index) {
        return Err(std::move(index).error());
    }
    return &items[*index];
}

Result<const daemon::ListedUnit*, AnyError> resolve_unit_among(std::string_view text, std::string_view noun,
                                                               std::span<const daemon::ListedUnit* const> units) {
    auto index = resolve_in(text, units, false, Family{noun, "tolvex status"});
    if (!index) {
        return Err(std::move(index).error());
    }
    // The elements are pointers already, so the result stays valid after the span's own array is
    // gone, as long as the listing lives.
    return units[*index];
}

std::vector<const daemon::ListedUnit*> drivable_roster(std::span<const daemon::ListedUnit> listing) {
    std::vector<const daemon::ListedUnit*> roster;
    // `row` must stay a reference: its address goes into the roster and has to point into the
    // listing.
    for (const auto& row : listing) {
        const auto kind = row.unit.kind;
        if (kind == units::UnitKind::Service || kind == units::UnitKind::Project || kind == units::UnitKind::Stack) {
            roster.push_back(&row);
        }
    }
    return roster;
}

Result<std::vector<std::string>, AnyError> resolve_member_ids(std::span<const std::string> members,
                                                              std::span<const daemon::ListedUnit> listing) {
    const auto roster = drivable_roster(listing);
    // Two texts that name the same unit put its id here twice; nothing is merged.
    std::vector<std::string> ids;
    for (const auto& text : members) {
        auto unit = resolve_unit_among(text, "member", roster);
        if (!unit) {
            return Err(std::move(unit).error());
        }
        ids.push_back((*unit)->unit.id.uuid().to_string());
    }
    return ids;
}

std::optional<ProjectDefault> project_default(const units::UnitSelector& selector,
                                              std::span<const units::Candidate> candidates) {
    if (selector.kind) {
        return std::nullopt;
    }
    // The whole folded name must be equal: "web" picks a project "Web" but not "web-admin".
    const auto wanted = units::unicode_lowercase(selector.text);
    auto names_it = [&wanted](const units::Candidate& c) {
        return c.kind == units::KindWord::Project && units::unicode_lowercase(c.name) == wanted;
    };
    const units::Candidate* chosen = nullptr;
    for (const auto& c : candidates) {
        if (names_it(c)) {
            if (chosen != nullptr) {
                // Two projects of that name: no default.
                return std::nullopt;
            }
            chosen = &c;
        }
    }
    if (chosen == nullptr) {
        return std::nullopt;
    }
    ProjectDefault result{chosen, {}};
    for (const auto& c : candidates) {
        // Compared by id, not name, since the others may well share the chosen project's name.
        if (c.id == chosen->id) {
            continue;
        }
        result.others.push_back(
            c.selector ? terminal::field(*c.selector)
                       : fmt::format("{}:{}", units::kind_word_text(c.kind), terminal::field(c.name)));
    }
    return result;
}

std::string project_default_note(std::string_view name, std::span<const std::string> others) {
    std::string joined;
    for (const auto& o : others) {
        // The separator goes before every entry but the first: "service:web" and "stack:web"
        // become "service:web or stack:web".
        if (!joined.empty()) {
            joined += " or ";
        }
        joined += o;
    }
    return fmt::format("{} Treating {} as a project. For the {}, use {}.", render::yellow("note:"), render::bold(name),
                       others.size() == 1 ? "other" : "others", joined);
}

} // namespace tolvex::resolve
