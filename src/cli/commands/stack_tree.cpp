/*
 * Turns the daemon's stack records and unit listing into coloured terminal text. The index
 * functions each reduce one listing to a single lookup map, and render_stack_tree joins those maps
 * with a stack's own record to draw it. render_tree is the path from a stack id to finished text:
 * it asks for the stack record, then the listing, builds the maps and renders. The two answers
 * come from separate requests and can disagree, so a unit found in one and not in the other is
 * skipped or shown as "(unknown)" instead of failing.
 */
#include "cli/commands/stack_tree.hpp"

#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/daemon/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace tolvex::commands::stack {

namespace {

using units::EdgeKind;
using units::Lifecycle;
using units::UnitId;

bool is_derived(stacks::StackOrigin origin) {
    return origin == stacks::StackOrigin::CloudflareDerived;
}

// The member's state word in its colour.
std::string member_state(const Lifecycle& lifecycle) {
    const std::string word = "● " + ::tolvex::daemon::lifecycle_label(lifecycle);
    if (lifecycle.is<Lifecycle::Pending>()) {
        return render::yellow(word);
    }
    // An active unit is green only once its phase is ready. An unknown phase is dim, and any other
    // phase is yellow, the same as pending.
    if (const auto* active = lifecycle.get_if<Lifecycle::Active>()) {
        switch (active->phase) {
        case units::Phase::Ready:
            return render::green(word);
        case units::Phase::Unknown:
            return render::dim(word);
        default:
            return render::yellow(word);
        }
    }
    if (lifecycle.is<Lifecycle::Failed>() || lifecycle.is<Lifecycle::Abandoned>()) {
        return render::red(word);
    }
    return render::dim(word);
}

// Besides being printed after a target, these words break ties when a member's edges are sorted,
// so rewording one can change the order of lines. The views point at string literals and stay
// valid after the call.
std::string_view edge_word(EdgeKind kind) {
    switch (kind) {
    case EdgeKind::Membership:
        return "member";
    case EdgeKind::ServiceBinding:
        return "service binding";
    case EdgeKind::QueuePair:
        return "queue";
    case EdgeKind::ServiceDependency:
        return "service dependency";
    default:
        return "dependency";
    }
}

// Null means the id is not in the index, which keeps it apart from a unit whose name is empty. The
// pointer refers into `names` and lives only as long as that entry.
const std::string* name_in(const NamesIndex& names, const UnitId& id) {
    const auto it = names.find(id);
    return it == names.end() ? nullptr : &it->second;
}

std::string name_or_unknown(const NamesIndex& names, const UnitId& id) {
    const auto* name = name_in(names, id);
    return name != nullptr ? *name : std::string("(unknown)");
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty()) {
            out += ", ";
        }
        out += part;
    }
    return out;
}

} // namespace

// Turns the stack-to-member edges round. If the stacks "web" and "api" each hold a membership edge
// to unit U, the result has U -> ["api", "web"]; a unit in no stack gets no entry.
MembershipIndex member_to_stacks(std::span<const ::tolvex::daemon::ListedUnit> listing) {
    MembershipIndex index;
    for (const auto& row : listing) {
        if (row.unit.kind != units::UnitKind::Stack) {
            continue;
        }
        for (const auto& edge : row.unit.depends_on) {
            if (edge.kind == EdgeKind::Membership) {
                index[edge.target].push_back(row.unit.display_name);
            }
        }
    }
    // Sorting must come before std::unique, which drops only neighbouring equals. What is left are
    // distinct names: a repeated edge, or two stacks of the same name, counts once, and the
    // "shared" mark in the tree relies on that count.
    for (auto& [id, names] : index) {
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
    }
    return index;
}

NamesIndex names_index(std::span<const ::tolvex::daemon::ListedUnit> listing) {
    NamesIndex index;
    for (const auto& row : listing) {
        index.emplace(row.unit.id, row.unit.display_name);
    }
    return index;
}

UrlIndex url_index(std::span<const ::tolvex::daemon::ListedUnit> listing) {
    UrlIndex index;
    // The daemon lists the address that serves each project, none where
    // nothing does.
    for (const auto& row : listing) {
        // Rows without project details are left out, as are projects with an empty address, so a
        // caller needs only a lookup to know whether there is something to show.
        const auto* project = row.details.get_if<::tolvex::daemon::ProjectDetails>();
        if (project != nullptr && !project->effective_url.empty()) {
            index.emplace(row.unit.id, project->effective_url);
        }
    }
    return index;
}

std::map<Uuid, std::string> project_addresses(std::span<const ::tolvex::daemon::ListedUnit> listing) {
    std::map<Uuid, std::string> addresses;
    // The map returned by url_index lives until the loop ends and nothing else refers to it, so
    // its strings can be moved out; its keys are const and only read.
    for (auto& [id, url] : url_index(listing)) {
        addresses.emplace(id.uuid(), std::move(url));
    }
    return addresses;
}

EdgesIndex edges_index(const stacks::StackInfo& info, std::span<const ::tolvex::daemon::ListedUnit> listing) {
    std::map<UnitId, const ::tolvex::daemon::ListedUnit*> by_id;
    for (const auto& row : listing) {
        by_id.emplace(row.unit.id, &row);
    }
    EdgesIndex index;
    for (const auto& member : info.members) {
        const auto found = by_id.find(member.id);
        if (found == by_id.end()) {
            continue;
        }
        std::vector<std::pair<EdgeKind, UnitId>> own;
        for (const auto& edge : found->second->unit.depends_on) {
            if (edge.kind != EdgeKind::Membership) {
                own.emplace_back(edge.kind, edge.target);
            }
        }
        // Members without edges of their own get no entry, so a hit in this index means there is
        // at least one line to draw below the member.
        if (!own.empty()) {
            index[member.id] = std::move(own);
        }
    }
    return index;
}

std::string agg_label(const stacks::StackAggregate& aggregate) {
    switch (stacks::state_of(aggregate)) {
    case stacks::StackState::Failed:
        return render::red("● failed");
    case stacks::StackState::Degraded:
        return render::yellow("● degraded");
    case stacks::StackState::Running:
        return render::green("● running");
    case stacks::StackState::Partial:
        return render::yellow("● partial");
    case stacks::StackState::Stopped:
        break;
    }
    return render::dim("● stopped");
}

std::string render_stack_tree(const stacks::StackInfo& info, const MembershipIndex& membership,
                              const NamesIndex& names, const UrlIndex& urls, const EdgesIndex& edges) {
    const bool derived = is_derived(info.origin);
    std::string out = fmt::format("{} {}   {} ({}/{})   {}\n", derived ? "⛅" : "◈", render::bold(info.name),
                                  agg_label(info.aggregate), info.aggregate.running, info.aggregate.total,
                                  render::dim(fmt::format("origin: {}", derived ? "cloudflare (auto)" : "manual")));
    if (info.diverged) {
        out += "   " +
               render::yellow(fmt::format("⚠ config changed — run `tolvex stack resync {}` to re-sync", info.name)) +
               "\n";
    }

    std::set<UnitId> members;
    for (const auto& member : info.members) {
        members.insert(member.id);
    }
    const std::set<UnitId> closure(info.closure.begin(), info.closure.end());
    // `shown` collects what the reader has already seen. It starts with the members and the stack
    // itself, so the closing "also started" line repeats neither.
    std::set<UnitId> shown = members;
    shown.insert(info.id);

    std::vector<const stacks::StackMember*> sorted;
    for (const auto& member : info.members) {
        sorted.push_back(&member);
    }
    // std::sort does not keep the order of equals, so members of the same name are settled by id
    // to give the same output on each run.
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) {
        if (a->name != b->name) {
            return a->name < b->name;
        }
        return a->id < b->id;
    });

    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const auto& member = *sorted[i];
        const bool last = i + 1 == sorted.size();
        out += fmt::format("{} {}  {}", last ? "└─" : "├─", render::bold(member.name), member_state(member.lifecycle));
        if (const auto url = urls.find(member.id); url != urls.end()) {
            out += "  " + render::cyan(url->second);
        }
        if (const auto also = membership.find(member.id); also != membership.end()) {
            std::vector<std::string> others;
            // The index holds names, not ids, so the stack being drawn is left out by comparing
            // names.
            for (const auto& name : also->second) {
                if (name != info.name) {
                    others.push_back(name);
                }
            }
            if (!others.empty()) {
                out += "  " + render::dim("↗ also in: " + join(others));
            }
        }
        out += "\n";

        const auto own = edges.find(member.id);
        if (own == edges.end()) {
            continue;
        }
        auto member_edges = own->second;
        // A target without a known name sorts as an empty string and so comes before the named
        // ones, although it prints as "(unknown)".
        const auto sort_name = [&names](const UnitId& id) {
            const auto* name = name_in(names, id);
            return name != nullptr ? *name : std::string();
        };
        std::sort(member_edges.begin(), member_edges.end(), [&](const auto& a, const auto& b) {
            const auto name_a = sort_name(a.second);
            const auto name_b = sort_name(b.second);
            if (name_a != name_b) {
                return name_a < name_b;
            }
            return edge_word(a.first) < edge_word(b.first);
        });
        for (std::size_t j = 0; j < member_edges.size(); ++j) {
            const auto& [kind, target] = member_edges[j];
            // The bar under a member that has siblings below it keeps the trunk of the tree
            // joined; under the last member four spaces keep the same width.
            out += fmt::format("{}{} {}  ({})", last ? "    " : "│   ", j + 1 == member_edges.size() ? "└─▶" : "├─▶",
                               name_or_unknown(names, target), edge_word(kind));
            if (const auto in = membership.find(target); in != membership.end() && in->second.size() >= 2) {
                out += "  " + render::dim("↗ shared");
            }
            if (!closure.empty() && closure.contains(target) && !members.contains(target)) {
                out += "  " + render::dim("↑ started with the stack");
            }
            shown.insert(target);
            out += "\n";
        }
    }

    // Units in the closure that no line has named yet. Say member A depends on B and B on C, with
    // only A a member and a closure of A, B and C: B is drawn under A, while C is reached only
    // through B and lands here.
    std::vector<std::string> rest;
    for (const auto& id : info.closure) {
        if (!shown.contains(id)) {
            rest.push_back(name_or_unknown(names, id));
        }
    }
    if (!rest.empty()) {
        std::sort(rest.begin(), rest.end());
        out += "   " + render::dim("also started: " + join(rest)) + "\n";
    }
    return out;
}

std::string render_stacks_table(std::span<const stacks::StackSummary> summaries) {
    if (summaries.empty()) {
        return render::dim("No stacks. Create one with `tolvex stack create`.") + "\n";
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& summary : summaries) {
        rows.push_back({summary.name, agg_label(summary.aggregate),
                        is_derived(summary.origin) ? "cloudflare (auto)" : "manual",
                        std::to_string(summary.aggregate.total)});
    }
    return render::render_table({"NAME", "STATUS", "ORIGIN", "MEMBERS"}, rows) + "\n";
}

void print_stacks_table(std::span<const stacks::StackSummary> summaries) {
    (void)output::print(render_stacks_table(summaries));
}

rt::Awaitable<Result<std::string, AnyError>> render_tree(tolvex::daemon::DaemonClient& client, UnitId stack_id) {
    auto params = json::Value::object({{"stack_id", stack_id.to_string()}});
    auto info = co_await client.call<stacks::StackInfo>("get_stack_info", std::move(params));
    // The stack record is asked for first, so a refused stack id ends here without fetching the
    // whole listing.
    if (!info) {
        co_return Err(AnyError(std::move(info).error()));
    }
    auto listing = co_await list_units(client);
    if (!listing) {
        co_return Err(std::move(listing).error());
    }
    // The four maps are built from one listing, so names, addresses and edges agree with each
    // other.
    co_return render_stack_tree(*info, member_to_stacks(*listing), names_index(*listing), url_index(*listing),
                                edges_index(*info, *listing));
}

rt::Awaitable<Result<std::vector<::tolvex::daemon::ListedUnit>, AnyError>> list_units(
    tolvex::daemon::DaemonClient& client) {
    auto listing = co_await client.call_collection<::tolvex::daemon::ListedUnit>("list_units", json::Value::object());
    if (!listing) {
        co_return Err(AnyError(std::move(listing).error()));
    }
    co_return std::move(*listing);
}

rt::Awaitable<Result<MembershipIndex, AnyError>> stack_membership_index(tolvex::daemon::DaemonClient& client) {
    auto listing = co_await list_units(client);
    if (!listing) {
        co_return Err(std::move(listing).error());
    }
    co_return member_to_stacks(*listing);
}

} // namespace tolvex::commands::stack
