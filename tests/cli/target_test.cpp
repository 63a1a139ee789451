/*
 * Checks how the text a user types becomes the unit a command acts on. The first tests give the
 * resolver a fixed listing and catch the note it writes; one fetches the listing from a fake
 * daemon over its socket; the last group calls the lookups for projects, stacks and members
 * directly. Messages are mostly compared whole, because their wording depends on the verb, the
 * kind and the near matches. Ambiguities are read as typed errors instead, for their selector and
 * noun.
 */
#include "cli/commands/target.hpp"

#include "cli/error.hpp"
#include "cli/resolve.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/daemon_test_util.hpp"
#include "mem_stream.hpp"
#include "roster_fixture.hpp"
#include "support/fake_daemon.hpp"
#include "support/tmp_dir.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace tolvex::commands::target {
namespace {

using cli::testing::bare;
using cli::testing::project;
using cli::testing::service;
using units::UnitKind;

// resolve_target_in with the note written to a buffer.
struct Resolved {
    // Begins as an error, so a Resolved that was not filled in reads as a failure and not as a
    // target.
    Result<Target, AnyError> target = Err(AnyError::message("unset"));
    std::string note;
};

// The resolver writes its note to a FILE*, which MemStream supplies in memory; the text is read
// after the call has returned.
Resolved resolve_in(std::string_view text, std::string_view verb, const std::vector<daemon::ListedUnit>& listing) {
    cli::testing::MemStream notes;
    Resolved r;
    r.target = resolve_target_in(text, verb, listing, notes.file());
    r.note = notes.text();
    return r;
}

// Gives a plain word for a success, so a test that expects a message fails with readable output
// instead of asking a resolved target for its error.
std::string error_of(const Resolved& r) {
    return r.target ? std::string("(resolved)") : r.target.error().display();
}

// "web" is both a project and a service, which sets up the choice between them. The
// infrastructure, helper and download rows are what start, stop and restart refuse. Tests use the
// project by its index, 0, so it has to stay first.
const std::vector<daemon::ListedUnit> kMixed{
    project(1, "web"),
    service(2, "web"),
    bare(3, UnitKind::InfraProxy, "Reverse proxy"),
    bare(4, UnitKind::InfraDns, "DNS resolver"),
    bare(5, UnitKind::HelperBootstrap, "System helper"),
    bare(6, UnitKind::Download, "node-22"),
    bare(7, UnitKind::Stack, "shop"),
    service(8, "postgres"),
};

// Two units fit "web", but one of them alone is a project, so the project is taken and the note
// gives the selector for the other.
TEST(Target, ABareNameThatNamesOneProjectPicksItWithANote) {
    auto r = resolve_in("web", "start", kMixed);
    ASSERT_TRUE(r.target) << error_of(r);
    EXPECT_EQ(r.target->name, "web");
    EXPECT_TRUE(std::holds_alternative<TargetKind::Project>(r.target->kind.value));
    EXPECT_EQ(r.target->id, kMixed[0].unit.id);
    EXPECT_EQ(test::shown(r.note),
              "note: Treating web as a project. For the other, use service:web.\n");

    // With the kind spelled out one unit is left: there is nothing to choose and no note. The
    // target's kind carries "web@16", not the bare name that was typed.
    auto s = resolve_in("service:web", "start", kMixed);
    ASSERT_TRUE(s.target) << error_of(s);
    EXPECT_EQ(s.target->kind.value, (TargetKind{TargetKind::Service{"web@16"}}.value));
    EXPECT_EQ(s.note, "");
}

// The preference for a project needs exactly one of them. With two, the call fails, and the
// service is counted among the three candidates as well.
TEST(Target, TwoProjectsOfOneNameAreAnAmbiguity) {
    const std::vector<daemon::ListedUnit> listing{project(1, "web"), project(2, "web"), service(3, "web")};
    auto r = resolve_in("web", "start", listing);
    ASSERT_FALSE(r.target);
    const auto* ambiguous = r.target.error().as<error::AmbiguousSelector>();
    // as() gives null for an error of another type, and the lines below read through the pointer.
    ASSERT_NE(ambiguous, nullptr) << error_of(r);
    EXPECT_EQ(ambiguous->selector, "web");
    EXPECT_EQ(ambiguous->noun, "unit");
    EXPECT_EQ(ambiguous->candidates.size(), 3U);
    // No choice was made, so no note may claim one.
    EXPECT_EQ(r.note, "");
}

TEST(Target, RefusalsAndMessages) {
    struct Case {
        std::string text;
        std::string verb;
        std::string message;
    };
    // A refused kind is reported before the name is looked up: "daemon:x" is in no row of kMixed
    // and still gets the message about its kind. "caddy" and "dnsmasq" find rows whose titles are
    // "Reverse proxy" and "DNS resolver", in either case of letters, and the message repeats the
    // text as typed. "webb" is near enough to "web" for a suggestion; "zzzzzz" is near nothing.
    const Case cases[] = {
        {"infra:proxy", "start",
         "`tolvex start` drives projects, services and stacks — not a infra. For infrastructure, use `tolvex infra`."},
        {"daemon:x", "stop",
         "`tolvex stop` drives projects, services and stacks — not a daemon. For infrastructure, use `tolvex infra`."},
        {"caddy", "stop", "caddy is a infra, which `tolvex stop` does not drive. Try `tolvex infra stop`."},
        {"Caddy", "start", "Caddy is a infra, which `tolvex start` does not drive. Try `tolvex infra start`."},
        {"dnsmasq", "restart",
         "dnsmasq is a infra, which `tolvex restart` does not drive. Try `tolvex infra stop` then `tolvex infra "
         "start`."},
        {"helper", "start", "helper is a infra, which `tolvex start` does not drive. Try `tolvex doctor`."},
        {"node-22", "start", "node-22 is a download, which `tolvex start` does not drive."},
        {"webb", "start",
         "Nothing to start matches \"webb\". Did you mean web?\nRun `tolvex status` to see every unit."},
        {"zzzzzz", "restart", "Nothing to restart matches \"zzzzzz\". Run `tolvex status` to see every unit."},
        {"", "start", "selector cannot be empty"},
        {"service:", "start", "selector 'service:' names a kind but no unit — try 'service:<name>'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of(resolve_in(c.text, c.verb, kMixed)), c.message) << c.text;
    }
}

// The same "caddy" is refused above, where infrastructure alone answers to it. The proxy stands
// first in this listing, so the project does not win by its place.
TEST(Target, ADrivableUnitWinsOverTheRefusal) {
    const std::vector<daemon::ListedUnit> listing{bare(3, UnitKind::InfraProxy, "Reverse proxy"),
                                                  project(9, "caddy")};
    auto r = resolve_in("caddy", "start", listing);
    ASSERT_TRUE(r.target) << error_of(r);
    EXPECT_EQ(r.target->id, listing[1].unit.id);
}

TEST(Target, StacksAndServicesRefuseProjectOnlyFlags) {
    const Target stack{"shop", {TargetKind::Stack{}}, {}};
    const Target db{"db", {TargetKind::Service{"db@16"}}, {}};
    const Target web{"web", {TargetKind::Project{}}, {}};
    // Both flags are set here and the one about --host is reported; the second argument is that
    // flag and the third is --no-wait.
    EXPECT_EQ(reject_project_only_flags(stack, true, true).error().display(),
              "--host binds a dev server to the local network; it means nothing for a stack.");
    EXPECT_EQ(reject_project_only_flags(db, false, true).error().display(),
              "--no-wait skips following a dev server to its settled state; a service start already reports what it "
              "reached.");
    // A service without either flag passes, and so does a project with both.
    EXPECT_TRUE(reject_project_only_flags(db, false, false));
    EXPECT_TRUE(reject_project_only_flags(web, true, true));
}

TEST(Target, FetchesTheListingFromTheDaemon) {
    test::TmpDir dir;
    test::FakeDaemon fake(dir / "tolvex.sock");
    // The second row is no unit. It must be passed over and not cost the whole listing.
    fake.on("list_units", [](const test::FakeRequest& request) {
        json::Value rows = json::Value::array();
        rows.push_back(json::write<json::Value>(project(1, "web")));
        rows.push_back(json::Value("not a unit"));
        return test::FakeReply::result(request, rows);
    });
    // The socket path is taken by value, so it lives in the coroutine's frame across each
    // suspension. The lambda captures nothing that could go out of scope.
    auto target = daemon::testing::run([](std::filesystem::path socket) -> rt::Awaitable<Result<Target, AnyError>> {
        auto client = co_await daemon::DaemonClient::connect(socket);
        if (!client) {
            co_return Err(AnyError(std::move(client).error()));
        }
        co_return co_await resolve_target(*client, "web", "start");
    }(dir / "tolvex.sock"));
    ASSERT_TRUE(target) << target.error().display();
    EXPECT_EQ(target->name, "web");
    const auto requests = fake.requests();
    // One lookup costs one request; ASSERT, because the first element is read next.
    ASSERT_EQ(requests.size(), 1U);
    EXPECT_EQ(requests[0].method, "list_units");
    // The parameters are an empty object, not null.
    EXPECT_EQ(requests[0].params, json::Value::object());
}

// --- the families ---------------------------------------------------------------

projects::Project registered(std::uint64_t n, std::string name) {
    projects::Project p;
    p.id = cli::testing::nid(n);
    p.name = name;
    p.path = "/src/" + name;
    p.subdomain = name;
    return p;
}

// The last argument says whether the full name is required, which changes the wording from
// "matches" to "named" when no near match exists.
TEST(Families, NotFoundMessagesNameTheListingCommand) {
    const std::vector<projects::Project> projects{registered(1, "storefront"), registered(2, "admin")};
    EXPECT_EQ(resolve::resolve_one_with("billing", projects, false).error().display(),
              "No project matches \"billing\". Run `tolvex project list` to see registered projects.");
    EXPECT_EQ(resolve::resolve_one_with("bill", projects, true).error().display(),
              "No project named \"bill\". This command needs the full name, an id, or a `kind:name` selector — it "
              "will not complete a partial name.\nRun `tolvex project list` to see registered projects.");
    // Close enough for a suggestion: the suggestion wins even when the full name is required.
    EXPECT_EQ(resolve::resolve_one_with("storefrnt", projects, true).error().display(),
              "No project matches \"storefrnt\". Did you mean storefront?\nRun `tolvex project list` to see "
              "registered projects.");
    // A prefix resolves only without the full-name requirement.
    EXPECT_EQ((*resolve::resolve_one_with("store", projects, false))->name, "storefront");
    EXPECT_FALSE(resolve::resolve_one_with("store", projects, true));

    // With no elements in the list, the noun "stack" and the command to run can come only from the
    // element type.
    const std::vector<stacks::StackSummary> none;
    EXPECT_EQ(resolve::resolve_one_with("shop", none, false).error().display(),
              "No stack matches \"shop\". Run `tolvex stack list` to see registered stacks.");
}

// The "project:" part is used up in matching, yet the error must carry it so that the user sees
// what was typed.
TEST(Families, AmbiguityKeepsTheTextAsTyped) {
    const std::vector<projects::Project> projects{registered(1, "web"), registered(2, "web")};
    auto r = resolve::resolve_one_with("project:web", projects, false);
    ASSERT_FALSE(r);
    const auto* ambiguous = r.error().as<error::AmbiguousSelector>();
    ASSERT_NE(ambiguous, nullptr);
    EXPECT_EQ(ambiguous->selector, "project:web");
    EXPECT_EQ(ambiguous->noun, "project");
}

TEST(Families, MembersResolveToIdsInOrderAmongDrivableUnits) {
    auto ids = resolve::resolve_member_ids(std::vector<std::string>{"postgres", "web"},
                                           std::vector<daemon::ListedUnit>{service(2, "postgres"), project(1, "web")});
    ASSERT_TRUE(ids) << ids.error().display();
    // Ids 2 and then 1: the order of the names given, not of the numbers.
    EXPECT_EQ(*ids, (std::vector<std::string>{cli::testing::nid(2).to_string(), cli::testing::nid(1).to_string()}));

    // "shop" is a stack in kMixed and would resolve, but one member that fails fails the whole
    // call, and the message names that one.
    auto missing = resolve::resolve_member_ids(std::vector<std::string>{"shop", "caddy"}, kMixed);
    ASSERT_FALSE(missing);
    // The infrastructure is no member; the sentence ends with the plural of the noun.
    EXPECT_EQ(missing.error().display(), "No member matches \"caddy\". Run `tolvex status` to see registered members.");
}

TEST(Families, TheProjectDefaultNamesEveryOtherCandidate) {
    // The second candidate brings its own selector, "service:web". The third has none, so
    // "stack:web" has to be made from its kind and name.
    std::vector<units::Candidate> candidates{
        {cli::testing::nid(1), "Web", units::KindWord::Project, {}, "40000000", {}},
        {cli::testing::nid(2), "web", units::KindWord::Service, {}, "40000001", "service:web"},
        {cli::testing::nid(3), "web", units::KindWord::Stack, {}, "40000002", {}},
    };
    auto chosen = resolve::project_default(*units::UnitSelector::parse("WEB"), candidates);
    ASSERT_TRUE(chosen);
    // The result points into the caller's vector, which must therefore outlive it.
    EXPECT_EQ(chosen->chosen, &candidates[0]);
    EXPECT_EQ(chosen->others, (std::vector<std::string>{"service:web", "stack:web"}));
    // Code 33 makes the label yellow and 1 makes the name bold. With two others the sentence says
    // "the others" and joins them with "or"; with one it says "the other".
    EXPECT_EQ(test::shown(resolve::project_default_note("Web", chosen->others)),
              "\x1b[33mnote:\x1b[39m Treating \x1b[1mWeb\x1b[0m as a project. For the others, use service:web or "
              "stack:web.");
    // There is no default when the kind was typed, nor for "we", which is only the start of a
    // name.
    EXPECT_FALSE(resolve::project_default(*units::UnitSelector::parse("project:web"), candidates));
    EXPECT_FALSE(resolve::project_default(*units::UnitSelector::parse("we"), candidates));
}

} // namespace
} // namespace tolvex::commands::target
