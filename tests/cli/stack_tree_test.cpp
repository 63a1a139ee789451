/*
 * Checks the text drawn for one stack as a tree, the table of stacks, and the report on added
 * members. The roster builders supply listing rows; member_to_stacks, names_index, url_index and
 * edges_index turn such a listing into lookup tables, and render_stack_tree combines these with a
 * StackInfo. Expected strings are put together with the render styles, so no escape codes are
 * written out here.
 */
#include "cli/render/style.hpp"
#include "cli/commands/stack.hpp"
#include "cli/commands/stack_tree.hpp"
#include "roster_fixture.hpp"

#include <gtest/gtest.h>

namespace tolvex::commands::stack::tree_test {

using cli::testing::bare;
using cli::testing::nid;
using cli::testing::project;
using cli::testing::service;
using units::EdgeKind;
using units::Lifecycle;
using units::Phase;
using units::UnitId;
using units::UnitKind;

// These short wrappers keep the expected lines below close to the shape of the printed ones.
std::string b(const std::string& s) { return render::bold(s); }
std::string d(const std::string& s) { return render::dim(s); }
std::string g(const std::string& s) { return render::green(s); }
std::string y(const std::string& s) { return render::yellow(s); }
std::string r(const std::string& s) { return render::red(s); }
std::string c(const std::string& s) { return render::cyan(s); }

// Gives the id that the roster builders put on row n, so uid(2) refers to the unit made by
// service(2, "db").
UnitId uid(std::uint64_t n) { return UnitId(nid(n)); }

// A stack row holds its members as Membership edges, one for each number given, so a repeated
// number yields a repeated edge.
daemon::ListedUnit stack_row(std::uint64_t n, std::string name, std::vector<std::uint64_t> members) {
    auto row = bare(n, UnitKind::Stack, std::move(name));
    for (auto m : members) {
        row.unit.depends_on.push_back({uid(m), EdgeKind::Membership});
    }
    return row;
}

// Takes the identity from a listing row but the lifecycle from the caller, since the tree reads a
// member's state from StackInfo and not from the listing.
stacks::StackMember member(const ::tolvex::daemon::ListedUnit& row, Lifecycle lifecycle) {
    stacks::StackMember m;
    m.id = row.unit.id;
    m.kind = row.unit.kind;
    m.name = row.unit.display_name;
    m.lifecycle = std::move(lifecycle);
    return m;
}

Lifecycle ready() { return Lifecycle::active(Phase::Ready, UtcTime{}, 0); }

TEST(StackTree, ManualStackWithEdgesNotesAndClosureRest) {
    // Stack "web" (10) holds api (1), db (2) and a second "api" (3); "shop"
    // (11) also holds api (1) and cache (4); "batch" (12) holds cache (4).
    auto api = project(1, "api");
    // The dereference is valid because project() always stores ProjectDetails. The copy is changed
    // and then put back into the row.
    auto details = *api.details.get_if<::tolvex::daemon::ProjectDetails>();
    details.effective_url = "https://api.test";
    api.details = details;
    // The Membership edge back to the stack must not be drawn as an arrow. Unit 99 has no row, so
    // its name comes out as "(unknown)". The two edges to db differ in kind, and both have to
    // remain.
    api.unit.depends_on = {{uid(10), EdgeKind::Membership},
                           {uid(4), EdgeKind::ServiceDependency},
                           {uid(2), EdgeKind::ServiceBinding},
                           {uid(99), EdgeKind::QueuePair},
                           {uid(2), EdgeKind::QueuePair}};
    auto db = service(2, "db");
    auto api_twin = project(3, "api");
    // An edge of unknown kind is still drawn, with the plain label "dependency".
    api_twin.unit.depends_on = {{uid(4), EdgeKind::Unknown}};
    auto cache = service(4, "cache");
    auto worker = project(5, "worker");
    // "batch" names cache twice to check that the membership index lists a stack once for each
    // member.
    const std::vector<::tolvex::daemon::ListedUnit> listing{api,      db, api_twin, cache, worker, stack_row(10, "web", {1, 2, 3}),
                                                  stack_row(11, "shop", {1, 4}), stack_row(12, "batch", {4, 4}),
                                                  bare(50, UnitKind::InfraProxy, "Reverse proxy")};

    stacks::StackInfo info;
    info.id = uid(10);
    info.name = "web";
    // Three members in total and one running, which gives "partial" and (1/3).
    info.aggregate = {3, 1, false, false};
    // Given out of order on purpose of the check: the tree sorts by name, and of the two named
    // "api" unit 1 comes before unit 3.
    info.members = {member(api_twin, Lifecycle::idle()), member(db, Lifecycle::failed(units::UnitFailure(
                                                                    units::FailureKind::other("x")))),
                    member(api, ready())};
    // The closure holds the stack, its members and three more units. Cache (4) is already visible
    // as the target of an edge, so only worker (5) and 98, which has no row, are left for the
    // "also started" line.
    info.closure = {uid(10), uid(1), uid(2), uid(3), uid(4), uid(5), uid(98)};

    const auto membership = member_to_stacks(listing);
    // The names are sorted, although web precedes shop in the listing.
    EXPECT_EQ(membership.at(uid(1)), (std::vector<std::string>{"shop", "web"}));
    EXPECT_EQ(membership.at(uid(4)), (std::vector<std::string>{"batch", "shop"}));
    // A unit in no stack has no entry at all, so lookups have to allow for a missing key.
    EXPECT_FALSE(membership.contains(uid(5)));

    const auto edges = edges_index(info, listing);
    // Only the two api units have edges to draw; db has none and gets no entry instead of an empty
    // one.
    EXPECT_EQ(edges.size(), 2U);
    EXPECT_FALSE(edges.contains(uid(2)));

    // Cache is marked as shared because other stacks hold it, and as started with the stack
    // because it is in the closure without being a member. Db belongs to this stack alone and gets
    // neither mark. Arrows are ordered by target name, which puts "(unknown)" first.
    const std::string tree = render_stack_tree(info, membership, names_index(listing), url_index(listing), edges);
    EXPECT_EQ(tree,
              "◈ " + b("web") + "   " + y("● partial") + " (1/3)   " + d("origin: manual") + "\n" +
                  "├─ " + b("api") + "  " + g("● running") + "  " + c("https://api.test") + "  " + d("↗ also in: shop") +
                  "\n"
                  "│   ├─▶ (unknown)  (queue)\n"
                  "│   ├─▶ cache  (service dependency)  " + d("↗ shared") + "  " + d("↑ started with the stack") + "\n" +
                  "│   ├─▶ db  (queue)\n"
                  "│   └─▶ db  (service binding)\n"
                  "├─ " + b("api") + "  " + d("● stopped") + "\n" +
                  "│   └─▶ cache  (dependency)  " + d("↗ shared") + "  " + d("↑ started with the stack") + "\n" +
                  "└─ " + b("db") + "  " + r("● failed") + "\n" +
                  "   " + d("also started: (unknown), worker") + "\n")
        << tree;
}

// The tree shows the address the daemon lists for a project (the capture
// listener's port on a machine without the reverse proxy) and none where it
// lists none.
TEST(StackTree, ShowsTheAddressTheDaemonLists) {
    auto web = project(1, "web");
    auto details = *web.details.get_if<::tolvex::daemon::ProjectDetails>();
    details.effective_url = "http://localhost:3000";
    web.details = details;
    auto api = project(2, "api");
    const std::vector<::tolvex::daemon::ListedUnit> listing{web, api, bare(60, UnitKind::InfraDns, "DNS resolver")};
    // The project without an address and the DNS row are absent from the index rather than mapped
    // to an empty string.
    EXPECT_EQ(url_index(listing), (UrlIndex{{uid(1), "http://localhost:3000"}}));
}

TEST(StackTree, DerivedStackWithoutMembersAndTheLastMembersIndent) {
    stacks::StackInfo info;
    info.id = uid(20);
    info.name = "edge";
    info.origin = stacks::StackOrigin::CloudflareDerived;
    // Being diverged adds the warning line, whose command carries the stack's own name.
    info.diverged = true;
    info.closure = {uid(20), uid(6)};
    const NamesIndex names{{uid(20), "edge"}, {uid(6), "queue-worker"}};
    // The stack is in its own closure but is not listed as also started. Without members there are
    // no branches, and both extra lines are indented by three blanks.
    EXPECT_EQ(render_stack_tree(info, {}, names, {}, {}),
              "⛅ " + b("edge") + "   " + d("● stopped") + " (0/0)   " + d("origin: cloudflare (auto)") + "\n" +
                  "   " + y("⚠ config changed — run `tolvex stack resync edge` to re-sync") + "\n" + "   " +
                  d("also started: queue-worker") + "\n");

    // The last member's edges hang under four blanks.
    auto solo = project(7, "solo");
    // The aggregate is left at its default, so the header still says (0/0) with one member
    // present: the count comes from the aggregate and not from the member list.
    info.members = {member(solo, Lifecycle::pending(units::UnitPending{}))};
    info.diverged = false;
    info.closure.clear();
    const EdgesIndex edges{{uid(7), {{EdgeKind::ServiceBinding, uid(6)}}}};
    EXPECT_EQ(render_stack_tree(info, {}, names, {}, edges),
              "⛅ " + b("edge") + "   " + d("● stopped") + " (0/0)   " + d("origin: cloudflare (auto)") + "\n" +
                  "└─ " + b("solo") + "  " + y("● pending") + "\n" + "    └─▶ queue-worker  (service binding)\n");
}

TEST(StackTree, MemberStateWords) {
    units::UnitPending setup;
    // A single remediation is what turns the word for a pending unit from "pending" into
    // "needs-setup".
    setup.remediations = {units::Remediation::Instruction{"Install it", "", {}, {}}};
    units::UnitFailure failure(units::FailureKind::other("x"));
    const std::vector<std::pair<Lifecycle, std::string>> cases{
        {Lifecycle::pending(setup), y("● needs-setup")},
        {Lifecycle::pending(units::UnitPending{}), y("● pending")},
        {Lifecycle::active(Phase::Starting, UtcTime{}, 0), y("● starting")},
        {Lifecycle::active(Phase::Initializing, UtcTime{}, 0), y("● initializing")},
        {ready(), g("● running")},
        {Lifecycle::active(Phase::Reloading, UtcTime{}, 0), y("● reloading")},
        {Lifecycle::active(Phase::Stopping, UtcTime{}, 0), y("● stopping")},
        {Lifecycle::active(Phase::Unknown, UtcTime{}, 0), d("● unknown")},
        {Lifecycle::idle(), d("● stopped")},
        {Lifecycle::failed(failure), r("● failed")},
        {Lifecycle::abandoned(failure, 3), r("● abandoned")},
        {Lifecycle::unknown(), d("● unknown")},
    };
    stacks::StackInfo info;
    info.id = uid(30);
    info.name = "s";
    // The aggregate does not change between the cases, so this header is fixed and only the
    // member's line varies.
    const std::string header = "◈ " + b("s") + "   " + d("● stopped") + " (0/0)   " + d("origin: manual") + "\n";
    for (const auto& [lifecycle, word] : cases) {
        info.members = {member(project(8, "m"), lifecycle)};
        EXPECT_EQ(render_stack_tree(info, {}, {}, {}, {}), header + "└─ " + b("m") + "  " + word + "\n") << word;
    }
}

TEST(StackTree, AggregateLabels) {
    // The fields are the total, the running count, and the flags for degraded and failed. Failed
    // wins over degraded, and both win over the counts: three of three running still reads
    // "degraded". An empty stack is "stopped", although its running count equals its total.
    const std::vector<std::pair<stacks::StackAggregate, std::string>> cases{
        {{3, 3, false, false}, g("● running")},  {{3, 1, false, false}, y("● partial")},
        {{0, 0, false, false}, d("● stopped")},  {{3, 0, false, false}, d("● stopped")},
        {{3, 3, true, false}, y("● degraded")},  {{3, 3, true, true}, r("● failed")},
    };
    for (const auto& [aggregate, label] : cases) {
        EXPECT_EQ(agg_label(aggregate), label) << aggregate.total << "/" << aggregate.running;
    }
}

TEST(StackTree, StacksTable) {
    // An empty list gives a hint on how to create a stack instead of a table with only a header.
    EXPECT_EQ(render_stacks_table({}), d("No stacks. Create one with `tolvex stack create`.") + "\n");
    stacks::StackSummary derived{nid(1), "edge-workers", stacks::StackOrigin::CloudflareDerived, {2, 2, false, false}};
    stacks::StackSummary manual{nid(2), "web", stacks::StackOrigin::Manual, {12, 0, false, true}};
    const std::vector<stacks::StackSummary> rows{derived, manual};
    // The padding stands outside the styled text and is measured on visible characters: "● failed"
    // is one shorter than "● running" and gets three blanks instead of two. MEMBERS shows the
    // total, so web has 12 with none running.
    EXPECT_EQ(render_stacks_table(rows),
              " NAME          STATUS     ORIGIN             MEMBERS\n"
              " edge-workers  " + g("● running") + "  cloudflare (auto)  2\n" +
              " web           " + r("● failed") + "   manual             12\n");
}

TEST(StackAddOutcomes, TextAndJson) {
    // An outcome without an error message counts as added; one with a message is reported as
    // failed.
    const std::vector<AddOutcome> outcomes{{"api", std::nullopt}, {"nosuch", "No member matches \"nosuch\"."}};
    EXPECT_EQ(render_add_outcomes("web", outcomes, false),
              g("ok") + " Added " + b("api") + " to " + b("web") + "\n" + r("failed") + " " + b("nosuch") + " " +
                  d("--") + " " + r("No member matches \"nosuch\".") + "\n");
    // Here already_members is left out because no member was there before. Unlike the text form,
    // the JSON has no newline at its end.
    EXPECT_EQ(render_add_outcomes("web", outcomes, true), "{\n"
                                                          "  \"added\": [\n"
                                                          "    \"api\"\n"
                                                          "  ],\n"
                                                          "  \"failed\": [\n"
                                                          "    {\n"
                                                          "      \"error\": \"No member matches \\\"nosuch\\\".\",\n"
                                                          "      \"member\": \"nosuch\"\n"
                                                          "    }\n"
                                                          "  ],\n"
                                                          "  \"stack\": \"web\"\n"
                                                          "}");
}

TEST(StackAddOutcomes, AMemberAlreadyThereIsSaidToBeOne) {
    // The third field marks a member that was already in the stack; where it is left out, as for
    // db, the member counts as newly added.
    const std::vector<AddOutcome> outcomes{{"api", std::nullopt, true}, {"db", std::nullopt}};
    EXPECT_EQ(render_add_outcomes("web", outcomes, false),
              g("ok") + " " + b("api") + " is already a member of " + b("web") + "\n" + g("ok") + " Added " +
                  b("db") + " to " + b("web") + "\n");
    // The member already present moves to a list of its own and is missing from "added", while
    // "failed" stays as an empty array.
    EXPECT_EQ(render_add_outcomes("web", outcomes, true), "{\n"
                                                          "  \"added\": [\n"
                                                          "    \"db\"\n"
                                                          "  ],\n"
                                                          "  \"already_members\": [\n"
                                                          "    \"api\"\n"
                                                          "  ],\n"
                                                          "  \"failed\": [],\n"
                                                          "  \"stack\": \"web\"\n"
                                                          "}");
}

} // namespace tolvex::commands::stack::tree_test
