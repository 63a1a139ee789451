// What a refused call to the helper's socket tells the user, by the groups
// of the daemon that was refused and of the session that asks.

#include "core/helper_bridge/group_standing.hpp"

#include "core/units/remediation.hpp"

#include <gtest/gtest.h>

namespace tolvex::helper_bridge {
namespace {

using units::Remediation;

GroupStanding standing(bool member, bool process_has) { return GroupStanding{"alice", "tolvex", member, process_has}; }

std::string advice(const units::UnitFailure& failure) {
    std::string out = failure.user_message;
    for (const auto& r : failure.remediations) {
        out += " | " + r.render_cli();
    }
    return out;
}

TEST(HelperGroupStanding, TheRefusalNamesTheOneStepThatMendsIt) {
    struct Case {
        const char* name;
        std::optional<GroupStanding> daemon;
        std::optional<GroupStanding> session;
        std::string want;
    };
    const std::string restarted = "Tolvex's daemon started before alice joined the group tolvex, so the system helper "
                                  "refuses its calls.";
    const std::vector<Case> cases = {
        {"a new login, the daemon from before it", standing(true, false), standing(true, true),
         restarted + " | Restart Tolvex's daemon\n   tolvex daemon stop && tolvex up"},
        {"the terminal the install ran in", standing(true, false), standing(true, false),
         restarted + " | This session started before alice joined the group tolvex: log in again (or run `newgrp "
                     "tolvex`), then restart Tolvex's daemon\n   tolvex daemon stop && tolvex up"},
        {"a session that cannot be looked up keeps the daemon's advice", standing(true, false), std::nullopt,
         restarted + " | Restart Tolvex's daemon\n   tolvex daemon stop && tolvex up"},
        {"a user outside the group", standing(false, false), standing(false, false),
         "alice isn't in the group tolvex, so the system helper refuses its calls: it serves only root and the "
         "group's members. | Join the group tolvex\n   sudo usermod -a -G tolvex alice"},
        {"a daemon with the group, refused all the same", standing(true, true), standing(true, true),
         "The system helper's socket refuses Tolvex's daemon. | Reinstall the system helper\n   sudo "
         "./scripts/install-system"},
        {"a socket that cannot be looked up", std::nullopt, std::nullopt,
         "The system helper's socket refuses Tolvex's daemon. | Reinstall the system helper\n   sudo "
         "./scripts/install-system"},
    };
    for (const auto& c : cases) {
        const auto failure = for_this_session(helper_refused_failure(c.daemon), c.session);
        EXPECT_EQ(advice(failure), c.want) << c.name;
        EXPECT_EQ(refusal_fix(failure).empty(), !(c.daemon && c.daemon->member && !c.daemon->process_has)) << c.name;
    }
}

TEST(HelperGroupStanding, OnlyTheRefusalIsFittedToTheSession) {
    // Another unit's failure with the same words is not rewritten.
    auto other = units::UnitFailure(units::FailureKind(units::FailureKind::HelperUnavailable{}))
                     .with_remediations({Remediation::Instruction{"Restart Tolvex's daemon", "",
                                                                  std::string("tolvex daemon stop && tolvex up"),
                                                                  std::nullopt}});
    EXPECT_FALSE(is_daemon_without_group(other));
    EXPECT_EQ(for_this_session(other, standing(true, false)), other);
}

} // namespace
} // namespace tolvex::helper_bridge
