/*
 * Drives the stack operations against a booted application and compares their answers with the
 * registry. The calls are coroutines, run to completion by block_on on the fixture's io_, while
 * units_of gives the map of units to inspect afterwards. The fixture tests each boot an instance
 * of their own and stop it at the end, so ids and units do not carry over between them. The naming
 * test needs no application.
 */
#include "core/app/stacks.hpp"

#include "app_test_util.hpp"

#include <gtest/gtest.h>

namespace tolvex::app {
namespace {

using Stacks = test::BootedApp;

TEST(StackNames, UniqueIgnoringCase) {
    struct Case {
        const char* wanted;
        std::set<std::string> taken;
        const char* expected;
    };
    // Suffixes count up from 2 and are compared ignoring case too: with "shop" and "SHOP-2" taken,
    // "Shop-2" collides and "Shop-3" is free. "Ä" matches "ä", so folding goes beyond ASCII, but
    // "ß" is not expanded to "SS", so "Straße" stays free beside "STRASSE".
    const Case cases[] = {
        {"Shop", {"shop"}, "Shop-2"},
        {"Shop", {"shop", "SHOP-2"}, "Shop-3"},
        {"Shop", {}, "Shop"},
        {"Straße", {"STRASSE"}, "Straße"},
        {"Ärger", {"ärger"}, "Ärger-2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(unique_stack_name(c.wanted, c.taken), c.expected) << c.wanted;
    }
}

TEST_F(Stacks, CreatesIdleStacksAndListsThem) {
    auto tolvex = boot_ok();
    auto empty = test::block_on(io_, create_stack(tolvex, "e", {}));
    ASSERT_TRUE(empty) << empty.error().user_message;
    auto outer = test::block_on(io_, create_stack(tolvex, "S", {*empty}));
    ASSERT_TRUE(outer) << outer.error().user_message;

    const auto units = units_of(tolvex);
    const units::Unit& e = units.at(*empty);
    EXPECT_EQ(e.kind, units::UnitKind::Stack);
    EXPECT_EQ(e.display_name, "e");
    EXPECT_TRUE(e.lifecycle.get_if<units::Lifecycle::Idle>());
    EXPECT_EQ(e.health, units::Health::nominal());
    EXPECT_TRUE(e.depends_on.empty());
    EXPECT_FALSE(e.parent);
    EXPECT_EQ(e.data_dir, data_ / "units" / empty->to_string());
    // The membership edge is kept on the containing stack and points at the member; the member
    // itself gets neither a dependency nor a parent.
    EXPECT_EQ(units.at(*outer).depends_on,
              (std::vector<units::DependencyEdge>{{*empty, units::EdgeKind::Membership}}));

    auto listed = test::block_on(io_, list_stacks(tolvex));
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 2u);
    // "S" (0x53) sorts before "e" (0x65) by byte, while creation order or an order ignoring case
    // would put "e" first.
    EXPECT_EQ((*listed)[0].name, "S");
    EXPECT_EQ((*listed)[0].aggregate.total, 1u);
    EXPECT_EQ((*listed)[1].id, empty->uuid());
    EXPECT_EQ((*listed)[1].aggregate.total, 0u);
    stop(tolvex);
}

TEST_F(Stacks, CreateRollsBackWhenAMemberIsRefused) {
    auto tolvex = boot_ok();
    auto member = test::block_on(io_, create_stack(tolvex, "a", {}));
    ASSERT_TRUE(member) << member.error().user_message;

    const units::UnitId unknown{Uuid::new_v7()};
    // The valid member stands ahead of the unknown one, so accepting the first must leave nothing
    // behind when the second is refused.
    auto refused = test::block_on(io_, create_stack(tolvex, "s", {*member, unknown}));
    ASSERT_FALSE(refused);

    const auto units = units_of(tolvex);
    EXPECT_EQ(units.size(), 5u); // daemon, helper, tunnel program's pair, "a": "s" is gone with its edge to "a"
    ASSERT_TRUE(units.contains(*member));
    EXPECT_TRUE(units.at(*member).depends_on.empty());
    // The refused call hands back no id, so a leftover has to be looked for by name.
    for (const auto& [id, unit] : units) {
        EXPECT_NE(unit.display_name, "s");
    }
    stop(tolvex);
}

TEST_F(Stacks, GuardsAnswerForNonStacks) {
    auto tolvex = boot_ok();
    // A unit that exists but is no stack is answered like an unknown id, and must survive the
    // attempt.
    auto deleted = test::block_on(io_, delete_stack(tolvex, test::kDaemonId));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error().display(), "unit not found: " + test::kDaemonId.to_string());
    EXPECT_TRUE(units_of(tolvex).contains(test::kDaemonId));

    const units::UnitId unknown{Uuid::new_v7()};
    // An unknown id passes this guard, so success is no proof that the unit exists.
    EXPECT_TRUE(test::block_on(io_, reject_membership_edit_if_derived(tolvex, unknown)));
    auto manual = test::block_on(io_, create_stack(tolvex, "m", {}));
    ASSERT_TRUE(manual);
    auto derived = test::block_on(io_, require_derived_stack(tolvex, *manual));
    ASSERT_FALSE(derived);
    ASSERT_TRUE(std::holds_alternative<DerivedStackError::NotDerived>(derived.error().value));
    EXPECT_EQ(std::get<DerivedStackError::NotDerived>(derived.error().value).name, "m");
    // A stack without a name is named by its plain id.
    auto nameless = test::block_on(io_, create_stack(tolvex, "", {}));
    ASSERT_TRUE(nameless);
    auto unnamed = test::block_on(io_, require_derived_stack(tolvex, *nameless));
    ASSERT_FALSE(unnamed);
    ASSERT_TRUE(std::holds_alternative<DerivedStackError::NotDerived>(unnamed.error().value));
    EXPECT_EQ(std::get<DerivedStackError::NotDerived>(unnamed.error().value).name, nameless->to_string());
    auto not_stack = test::block_on(io_, require_derived_stack(tolvex, test::kDaemonId));
    ASSERT_FALSE(not_stack);
    EXPECT_TRUE(std::holds_alternative<DerivedStackError::NotAStack>(not_stack.error().value));

    // With the registry gone every check of require_stack fails: NotAStack.
    test::block_on(io_, tolvex.registry().shutdown());
    // The id belongs to a real stack, so the refusal comes from the registry being down. The
    // shutdown has to follow the checks above, which need registry answers.
    auto edit = test::block_on(io_, require_stack_for_membership_edit(tolvex, *manual));
    ASSERT_FALSE(edit);
    EXPECT_TRUE(std::holds_alternative<MembershipEditError::NotAStack>(edit.error().value));
    stop(tolvex);
}

} // namespace
} // namespace tolvex::app
