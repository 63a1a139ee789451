#include "core/units/registry/requester.hpp"

#include <gtest/gtest.h>

namespace tolvex::units {
namespace {

const UnitId kMember = *UnitId::parse("11111111-1111-4111-8111-111111111111");
const UnitId kOtherMember = *UnitId::parse("22222222-2222-4222-8222-222222222222");
const UnitId kStackA = *UnitId::parse("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa");
const UnitId kStackB = *UnitId::parse("bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb");
const UnitId kStackC = *UnitId::parse("cccccccc-cccc-4ccc-8ccc-cccccccccccc");
const UnitId kStackD = *UnitId::parse("dddddddd-dddd-4ddd-8ddd-dddddddddddd");

const Requester kUser = Requester::user();

Unit stack_unit(const UnitId& id, Lifecycle lifecycle) {
    Unit u;
    u.id = id;
    u.kind = UnitKind::Stack;
    u.lifecycle = std::move(lifecycle);
    return u;
}

TEST(UnitsRequesterPolicy, ClaimsAddedWithdrawnAndCleared) {
    RequesterPolicy policy;
    EXPECT_EQ(policy.claims_for(kMember), Claims{});

    // Two stacks share a member; adding a claim twice changes nothing.
    policy.add(kMember, Requester::stack(kStackB));
    policy.add(kMember, Requester::stack(kStackA));
    policy.add(kMember, Requester::stack(kStackA));
    EXPECT_EQ(policy.claims_for(kMember), (Claims{Requester::stack(kStackA), Requester::stack(kStackB)}));

    // Stopping the first stack leaves the second one's claim.
    policy.remove(kMember, Requester::stack(kStackA));
    EXPECT_EQ(policy.claims_for(kMember), Claims{Requester::stack(kStackB)});
    // Withdrawing what is not there is ignored.
    policy.remove(kMember, Requester::stack(kStackA));
    policy.remove(kMember, kUser);
    policy.remove(kOtherMember, kUser);
    EXPECT_EQ(policy.claims_for(kMember), Claims{Requester::stack(kStackB)});
    // The last claim takes the unit's entry with it.
    policy.remove(kMember, Requester::stack(kStackB));
    EXPECT_EQ(policy.claims_for(kMember), Claims{});

    // The user's claim outlives the stack's.
    policy.add(kMember, kUser);
    policy.add(kMember, Requester::stack(kStackA));
    policy.remove(kMember, Requester::stack(kStackA));
    EXPECT_EQ(policy.claims_for(kMember), Claims{kUser});

    // A direct stop clears every claim, the stacks' included; other units keep theirs.
    policy.add(kMember, Requester::stack(kStackA));
    policy.add(kOtherMember, Requester::stack(kStackA));
    policy.clear(kMember);
    EXPECT_EQ(policy.claims_for(kMember), Claims{});
    EXPECT_EQ(policy.claims_for(kOtherMember), Claims{Requester::stack(kStackA)});
    policy.clear(kMember);
}

TEST(UnitsRequesterPolicy, StackClaimsWithdrawnEverywhere) {
    RequesterPolicy policy;
    policy.add(kMember, Requester::stack(kStackA));
    policy.add(kMember, kUser);
    policy.add(kOtherMember, Requester::stack(kStackA));
    policy.add(kOtherMember, Requester::stack(kStackB));
    policy.add(kStackB, Requester::stack(kStackA));

    policy.remove_stack_claims(kStackA);
    EXPECT_EQ(policy.claims_for(kMember), Claims{kUser});
    EXPECT_EQ(policy.claims_for(kOtherMember), Claims{Requester::stack(kStackB)});
    EXPECT_EQ(policy.claims_for(kStackB), Claims{});
}

TEST(UnitsRequesterPolicy, ConsequentialStopClaimsListActiveRegisteredStacksInOrder) {
    const std::map<UnitId, Unit> units = {
        {kStackA, stack_unit(kStackA, Lifecycle::active(Phase::Starting, UtcTime(), 0))},
        {kStackB, stack_unit(kStackB, Lifecycle::active(Phase::Ready, UtcTime(), 0))},
        {kStackC, stack_unit(kStackC, Lifecycle::idle())},
        // kStackD is not registered.
    };
    RequesterPolicy policy;
    EXPECT_TRUE(policy.consequential_stop_claims(units).empty());

    // Claimed by both active stacks (added in reverse id order), an idle
    // stack, an unregistered one and the user.
    policy.add(kMember, Requester::stack(kStackB));
    policy.add(kMember, Requester::stack(kStackD));
    policy.add(kMember, Requester::stack(kStackC));
    policy.add(kMember, kUser);
    policy.add(kMember, Requester::stack(kStackA));
    // Claimed only by the idle and the unregistered stack.
    policy.add(kOtherMember, Requester::stack(kStackC));
    policy.add(kOtherMember, Requester::stack(kStackD));
    // Claimed only by the user.
    policy.add(kStackC, kUser);

    const std::map<UnitId, std::vector<UnitId>> expected = {{kMember, {kStackA, kStackB}}};
    EXPECT_EQ(policy.consequential_stop_claims(units), expected);
}

} // namespace
} // namespace tolvex::units
