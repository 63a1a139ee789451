/*
 * Turns the up and down reports and their unit steps into JSON and back, pinning the exact keys,
 * their order and the error texts. Steps and reports are built in code, written as
 * json::OrderedValue to check the text, then written as json::Value and read back to check
 * equality. Optional parts are left out when empty, and reading takes a missing or null option as
 * unset, so both directions must agree.
 */
#include "core/daemon/orchestration.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::daemon {
namespace {

TEST(DaemonReports, StepsWriteOnlyTheKeysTheyHave) {
    const auto ok = UnitStepResult::succeeded("DNS resolver", kDnsUnitId);
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(ok)),
              R"({"label":"DNS resolver","unit_id":"00000000-0000-0000-0000-000000000001","ok":true})");

    // failed() takes its message from this record's user_message and keeps the whole record beside
    // it, so the same text is written twice.
    auto failure = units::UnitFailure(units::FailureKind::other("couldn't read the unit registry: gone"));
    const auto failed = UnitStepResult::failed("System helper", kHelperBootstrapUnitId, failure);
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.code, -32099);
    EXPECT_EQ(failed.message, failure.user_message);
    EXPECT_EQ(failed.failure, failure);
    const auto written = to_json<json::OrderedValue>(failed);
    // Comparing a vector of keys checks their order as well as their presence; OrderedValue keeps
    // the order in which they were written.
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"label", "unit_id", "ok", "code", "message", "failure"}));
    EXPECT_EQ(json::read<UnitStepResult>(to_json<json::Value>(failed)), failed);
}

// A part the system install brings and that is not there: the step carries
// the failure record for its message and instruction, is marked, and fails
// nothing; the projects `down` stopped are listed only when there are some.
TEST(DaemonReports, NotInstalledStepsAndStoppedProjectsRoundTrip) {
    const auto absent = UnitStepResult::not_installed_step("DNS resolver", kDnsUnitId, not_installed_failure(kDnsUnitId));
    EXPECT_FALSE(absent.ok);
    EXPECT_TRUE(absent.not_installed);
    EXPECT_EQ(absent.message, "Tolvex's DNS resolver isn't set up: it comes with the system install.");
    const auto written = to_json<json::OrderedValue>(absent);
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) {
        keys.push_back(it.key());
    }
    // not_installed comes last and is written only when set: the ordinary failed step in the test
    // above ends at "failure".
    EXPECT_EQ(keys, (std::vector<std::string>{"label", "unit_id", "ok", "code", "message", "failure", "not_installed"}));
    EXPECT_EQ(json::read<UnitStepResult>(to_json<json::Value>(absent)), absent);
    // Every not-installed step gives the same instruction.
    EXPECT_EQ(not_installed_failure(kHelperBootstrapUnitId).remediations, not_installed_failure(kProxyUnitId).remediations);

    // The second project has no name, so its entry must carry project_id alone rather than a null
    // project_name.
    DownReport down{true, std::nullopt, {}, false,
                    {StoppedProject{Uuid::from_literal("11111111-2222-4333-8444-555555555555"), "web"},
                     StoppedProject{Uuid::from_literal("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), std::nullopt}}};
    // An empty infrastructure list is still written as [], while the unset projects_error leaves
    // no key at all.
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(down)),
              R"({"projects_stopped":true,"infrastructure":[],"any_failed":false,"stopped":[{"project_id":"11111111-2222-4333-8444-555555555555","project_name":"web"},{"project_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"}]})");
    EXPECT_EQ(json::read<DownReport>(to_json<json::Value>(down)), down);
}

TEST(DaemonReports, ReportsRoundTripAndReadAbsentOrNullOptions) {
    UpReport up;
    up.infrastructure = {UnitStepResult::succeeded("System helper", kHelperBootstrapUnitId),
                         UnitStepResult::succeeded("DNS resolver", kDnsUnitId),
                         UnitStepResult::succeeded("Reverse proxy", kProxyUnitId)};
    // One entry has a name and no error, the other an error and no name, so the round trip covers
    // both states of each option.
    up.autostart = {AutoStartResult{Uuid::from_literal("11111111-2222-4333-8444-555555555555"), "web", true, std::nullopt,
                                    std::nullopt},
                    AutoStartResult{Uuid::from_literal("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"), std::nullopt, false,
                                    "project not found", std::nullopt}};
    EXPECT_EQ(json::read<UpReport>(to_json<json::Value>(up)), up);
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(up.autostart[1])),
              R"({"project_id":"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee","success":false,"error":"project not found"})");

    // With no stopped projects the "stopped" key disappears, unlike the empty infrastructure list
    // above.
    DownReport down{true, std::nullopt, {UnitStepResult::succeeded("Reverse proxy", kProxyUnitId)}, false, {}};
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(down)),
              R"({"projects_stopped":true,"infrastructure":[{"label":"Reverse proxy","unit_id":"00000000-0000-0000-0000-000000000002","ok":true}],"any_failed":false})");
    EXPECT_EQ(json::read<DownReport>(to_json<json::Value>(down)), down);

    // projects_error and code are null and "stopped" is missing; all three must be accepted, or
    // reading this report would fail.
    auto with_nulls = json::read<DownReport>(
        test::json_of(R"({"projects_stopped":false,"projects_error":null,"infrastructure":[{"label":"x","unit_id":"00000000-0000-0000-0000-000000000001","ok":false,"code":null}],"any_failed":true})"));
    ASSERT_TRUE(with_nulls);
    EXPECT_FALSE(with_nulls->projects_error);
    EXPECT_FALSE(with_nulls->infrastructure[0].code);

    // infra_failed has no default when read, so a report without it is refused instead of passing
    // as a success.
    EXPECT_EQ(json::read<UpReport>(test::json_of(R"({"infrastructure":[],"autostart":[]})")).error().display(),
              "missing field `infra_failed`");
    EXPECT_EQ(json::read<DownReport>(test::json_of("1")).error().display(), "invalid type: integer `1`, expected struct DownReport");
    // A project_id that isn't a UUID fails the whole record.
    EXPECT_FALSE(json::read<AutoStartResult>(test::json_of(R"({"project_id":"x","success":true})")));
}

} // namespace
} // namespace tolvex::daemon
