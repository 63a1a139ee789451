#include "core/units/failure.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tolvex::units {
namespace {

using K = FailureKind;

constexpr UnitId kUnitA(Uuid::from_literal("11111111-2222-4333-8444-555555555555"));
constexpr UnitId kUnitB(Uuid::from_literal("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));

// One value of every kind, with every optional field set where the kind has
// one, plus the same kinds with their options absent.
std::vector<FailureKind> sample_kinds() {
    const PortHolder holder{4242, "postgres", "ana", PortHolderSourceHint::Homebrew};
    return {
        K::PortInUse{"localhost", 8787, kUnitA, holder},
        K::port_in_use_by("dev-server", 5173, kUnitB),
        K::port_in_use_with_holder("dns", 53, holder),
        K::ReadinessTimeout{"the dev server health check", {30, 5}, "HTTP 502", "tail"},
        K::ReadinessTimeout{"check", {0, 0}, std::nullopt, ""},
        K::InitFailed{"artifact-lookup", -2, "npm ERR!"},
        K::InitFailed{"artifact-lookup", std::nullopt, ""},
        K::BinaryMissing{"/usr/bin/node"},
        K::ConfigInvalid{"missing name"},
        K::crashed(-1, {12, 500000000}, ""),
        K::crashed_with_signal(-1, "SIGKILL", {3, 0}, "line\n"),
        K::DependencyDown{kUnitB},
        K::NetworkFailure{"https://example.com/a", 503, WireDuration{120, 0}},
        K::NetworkFailure{"https://example.com/a", std::nullopt, std::nullopt},
        K::ChecksumMismatch{"sha256:aa", "sha256:bb"},
        K::extraction_failed("truncated archive"),
        K::InstallFailed{"extract", 1, "tail"},
        K::HelperUnavailable{},
        K::PrivilegedWriteDenied{"/etc/hosts"},
        K::AuthorizationDenied{},
        K::HelperVersionMismatch{"1.2.0", "1.1.0"},
        K::DependencyCycle{kUnitA, kUnitB},
        K::SubdomainTaken{"shop", Uuid::from_literal("01890a5d-ac96-774b-bcce-b302099a8057")},
        K::InvalidStackMembership{"a stack cannot contain itself"},
        K::InsufficientDiskSpace{std::numeric_limits<std::uint64_t>::max(), 0},
        K::SignatureInvalid{"bad key"},
        K::CodeIdentityRejected{"/tmp/x", -67050},
        K::other("disk full"),
        K::PathTraversal{"../../etc/passwd"},
        K::ExitedBeforeReady{3, "SIGTERM", "x"},
        K::ExitedBeforeReady{std::nullopt, std::nullopt, ""},
        K::HelperNotInstalled{},
        K::HelperNotApproved{},
    };
}

FailureKind read_kind_tolerantly(const json::Value& v) {
    auto r = persistence::tolerant_field<FailureKind>(v);
    EXPECT_TRUE(r);
    return r ? *r : FailureKind();
}

UnitFailure sample_failure() {
    UnitFailure f = UnitFailure(K::crashed(1, {65, 0}, "boom"))
                        .with_diagnostic(test::json_of(R"({"program":"node","looked_in":["/a","/b"]})"))
                        .with_remediations({Remediation::Action{"Retry", InternalAction::RetryUnit{kUnitA}, false},
                                            Remediation::Instruction{"Free the port", "Stop it.",
                                                                     "kill 42", std::nullopt}});
    f.occurred_at = test::utc_of("2024-05-01T10:20:30.5Z");
    f.log_snapshot = SnapshotRef{Uuid::from_literal("01890a5d-ac96-774b-bcce-b302099a8057"), kUnitA,
                                 test::utc_of("2024-05-01T10:20:31Z"), "Crashed", "x/snapshots/y.jsonl"};
    f.trigger = FailureTrigger::UpstreamFailure{kUnitB};
    f.seen_by_user = true;
    return f;
}

// ---------------------------------------------------------------------------
// Kinds

TEST(UnitsFailureKind, EveryKindRoundTripsThroughBothJsonFlavours) {
    std::size_t seen_ordinals = 0;
    std::vector<bool> seen(K::kCount, false);
    for (const auto& kind : sample_kinds()) {
        if (!seen[kind.index()]) {
            seen[kind.index()] = true;
            ++seen_ordinals;
        }
        const std::string text = json::to_compact(to_json<json::OrderedValue>(kind));
        auto strict = json::read<FailureKind>(test::json_of(text));
        ASSERT_TRUE(strict) << text << ": " << strict.error().display();
        EXPECT_EQ(*strict, kind) << text;
        EXPECT_EQ(json::read<FailureKind>(to_json<json::Value>(kind)), kind) << text;
    }
    EXPECT_EQ(seen_ordinals, K::kCount);
}

TEST(UnitsFailureKind, WritesEveryFieldInDeclarationOrder) {
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(K::crashed(-1, {12, 500000000}, ""))),
              R"({"Crashed":{"exit_code":-1,"signal":null,"runtime":{"secs":12,"nanos":500000000},"output_tail":""}})");
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(K::HelperUnavailable{})),
              R"("HelperUnavailable")");
    EXPECT_EQ(
        json::to_compact(to_json<json::OrderedValue>(K::port_in_use_with_holder(
            "dns", 53, PortHolder{7, "dnsmasq", "root", PortHolderSourceHint::DockerDesktop}))),
        R"({"PortInUse":{"role":"dns","port":53,"by":null,"holder":{"pid":7,"command":"dnsmasq","user":"root","source_hint":"DockerDesktop"}}})");
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(K::SubdomainTaken{
                  "shop", Uuid::from_literal("01890A5D-AC96-774B-BCCE-B302099A8057")})),
              R"({"SubdomainTaken":{"subdomain":"shop","taken_by":"01890a5d-ac96-774b-bcce-b302099a8057"}})");
    // The generic flavour sorts the payload's keys.
    EXPECT_EQ(json::to_compact(to_json<json::Value>(K::crashed(-1, {12, 500000000}, ""))),
              R"({"Crashed":{"exit_code":-1,"output_tail":"","runtime":{"nanos":500000000,"secs":12},"signal":null}})");
}

TEST(UnitsFailureKind, TolerantReadingTable) {
    const K fallback = K::other("unrecognized failure kind from a newer Tolvex");
    struct Case {
        const char* json;
        FailureKind expected;
    };
    const Case cases[] = {
        {R"("HelperUnavailable")", K::HelperUnavailable{}},
        {R"({"HelperUnavailable": null})", K::HelperUnavailable{}},
        {R"({"HelperUnavailable": {}})", fallback},
        {R"("Crashed")", fallback},
        {R"({"PortInUse": {"role": "localhost", "port": 8787}})",
         K::PortInUse{"localhost", 8787, std::nullopt, std::nullopt}},
        {R"({"PortInUse": {"role": "localhost", "port": 65536}})", fallback},
        {R"({"PortInUse": {"role": "localhost", "port": -1}})", fallback},
        {R"({"PortInUse": {"role": "localhost", "port": 8787.0}})", fallback},
        {R"({"PortInUse": ["localhost", 8787, null, null]})", fallback},
        {R"({"PortInUse": {"role": "localhost", "port": 1, "by": "not-a-uuid"}})", fallback},
        {R"({"PortInUse": {"role": "x", "port": 1, "holder": {"pid": 1, "command": "c", "user": "u", "source_hint": "MacPorts"}}})",
         fallback},
        {R"({"PortInUse": {"role": "x", "port": 1, "holder": {"pid": 1, "command": "c", "source_hint": "Homebrew"}}})",
         fallback},
        {R"({"PortInUse": {"role": "x", "port": 1, "holder": {"pid": 4294967296, "command": "c", "user": "u", "source_hint": "Homebrew"}}})",
         fallback},
        {R"({"BinaryMissing": {"path": "/bin/x", "note": "extra"}})", K::BinaryMissing{"/bin/x"}},
        {R"({"BinaryMissing": {"path": "/bin/x"}, "Crashed": {"exit_code": 1, "runtime": [1, 0], "output_tail": ""}})",
         fallback},
        {R"({})", fallback},
        {R"({"PortInUseV2": {"role": "x", "port": 1}})", fallback},
        {R"({"portinuse": {"role": "x", "port": 1}})", fallback},
        {R"("helperunavailable")", fallback},
        {R"({"InitFailed": {"phase": "p", "exit_code": 1}})", fallback},
        {R"({"InitFailed": {"phase": "p", "output_tail": ""}})", K::InitFailed{"p", std::nullopt, ""}},
        {R"({"InitFailed": {"phase": "p", "exit_code": null, "output_tail": ""}})",
         K::InitFailed{"p", std::nullopt, ""}},
        {R"({"InitFailed": {"phase": "p", "exit_code": 2147483648, "output_tail": ""}})", fallback},
        {R"({"Crashed": {"exit_code": 1, "runtime": {"secs": 1, "nanos": 1500000000}, "output_tail": ""}})",
         K::crashed(1, {2, 500000000}, "")},
        {R"({"Crashed": {"exit_code": 1, "runtime": [3, 0], "output_tail": ""}})", K::crashed(1, {3, 0}, "")},
        {R"({"Crashed": {"exit_code": 1, "runtime": {"secs": 1}, "output_tail": ""}})", fallback},
        {R"({"Crashed": {"exit_code": 1, "runtime": {"secs": 1, "nanos": 0, "millis": 5}, "output_tail": ""}})",
         fallback},
        {R"({"Crashed": {"exit_code": 1, "runtime": {"secs": 18446744073709551615, "nanos": 1000000000}, "output_tail": ""}})",
         fallback},
        {R"({"Crashed": {"exit_code": 1, "runtime": [3], "output_tail": ""}})", fallback},
        {R"({"Crashed": {"exit_code": 1, "runtime": 3, "output_tail": ""}})", fallback},
        {R"({"NetworkFailure": {"url": "u", "status": 70000}})", fallback},
        {R"({"InsufficientDiskSpace": {"required_bytes": 18446744073709551615, "available_bytes": 0}})",
         K::InsufficientDiskSpace{18446744073709551615ull, 0}},
        {R"(7)", fallback},
        {R"(null)", fallback},
        {R"(true)", fallback},
        {R"(["Crashed"])", fallback},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_kind_tolerantly(test::json_of(c.json)), c.expected) << c.json;
    }
}

TEST(UnitsFailureKind, RpcCodesAndNamesFollowTheTableNotTheOrdinal) {
    const std::pair<std::string_view, std::int32_t> expected[] = {
        {"PortInUse", -32001},          {"ReadinessTimeout", -32002},    {"InitFailed", -32003},
        {"BinaryMissing", -32004},      {"ConfigInvalid", -32005},       {"Crashed", -32006},
        {"DependencyDown", -32007},     {"NetworkFailure", -32008},      {"ChecksumMismatch", -32009},
        {"ExtractionFailed", -32010},   {"InstallFailed", -32017},       {"HelperUnavailable", -32011},
        {"PrivilegedWriteDenied", -32012}, {"AuthorizationDenied", -32013},
        {"HelperVersionMismatch", -32016}, {"DependencyCycle", -32018},   {"SubdomainTaken", -32019},
        {"InvalidStackMembership", -32026}, {"InsufficientDiskSpace", -32020},
        {"SignatureInvalid", -32021},   {"CodeIdentityRejected", -32022}, {"Other", -32099},
        {"PathTraversal", -32023},      {"ExitedBeforeReady", -32024},   {"HelperNotInstalled", -32025},
        {"HelperNotApproved", -32027},
    };
    std::vector<bool> checked(K::kCount, false);
    for (const auto& kind : sample_kinds()) {
        EXPECT_EQ(kind.variant_name(), expected[kind.index()].first);
        EXPECT_EQ(kind.rpc_code(), expected[kind.index()].second) << kind.variant_name();
        checked[kind.index()] = true;
    }
    EXPECT_EQ(std::count(checked.begin(), checked.end(), true), static_cast<long>(K::kCount));
    EXPECT_EQ(persistence::wire_fallback<FailureKind>(),
              K::other("unrecognized failure kind from a newer Tolvex"));
}

TEST(UnitsFailureKind, DebugFormNamesTheVariantAndItsFields) {
    EXPECT_EQ(K::crashed(-1, {12, 5}, "").debug(),
              "Crashed { exit_code: -1, signal: none, runtime: WireDuration { secs: 12, nanos: 5 }, "
              "output_tail: \"\" }");
    EXPECT_EQ(K(K::HelperNotApproved{}).debug(), "HelperNotApproved");
    EXPECT_EQ(K::port_in_use_by("r", 1, kUnitA).debug(),
              "PortInUse { role: \"r\", port: 1, by: UnitId(11111111-2222-4333-8444-555555555555), "
              "holder: none }");
}

TEST(UnitsFailureKind, WireDurationClampsAndSaturates) {
    EXPECT_EQ(WireDuration::from_chrono(std::chrono::milliseconds(-5)), (WireDuration{0, 0}));
    EXPECT_EQ(WireDuration::from_chrono(std::chrono::milliseconds(12500)), (WireDuration{12, 500000000}));
    EXPECT_EQ((WireDuration{3, 7}).to_chrono(), std::chrono::nanoseconds(3000000007));
    EXPECT_EQ((WireDuration{std::numeric_limits<std::uint64_t>::max(), 0}).to_chrono(),
              std::chrono::nanoseconds::max());
}

// ---------------------------------------------------------------------------
// Triggers

TEST(UnitsFailure, TriggerReadingTable) {
    struct Case {
        const char* json;
        FailureTrigger expected;
    };
    const Case cases[] = {
        {R"("SelfFault")", FailureTrigger::SelfFault{}},
        {R"("UserAction")", FailureTrigger::UserAction{}},
        {R"("Unknown")", FailureTrigger::Unknown{}},
        {R"({"UpstreamFailure": "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE"})", FailureTrigger::UpstreamFailure{kUnitB}},
        {R"("UpstreamFailure")", FailureTrigger::Unknown{}},
        {R"({"UpstreamFailure": "nope"})", FailureTrigger::Unknown{}},
        {R"({"UpstreamFailure": null})", FailureTrigger::Unknown{}},
        {R"("Cosmic")", FailureTrigger::Unknown{}},
        {R"(null)", FailureTrigger::Unknown{}},
        {R"(7)", FailureTrigger::Unknown{}},
    };
    for (const auto& c : cases) {
        auto r = persistence::tolerant_field<FailureTrigger>(test::json_of(c.json));
        ASSERT_TRUE(r) << c.json;
        EXPECT_EQ(*r, c.expected) << c.json;
    }
    EXPECT_FALSE(json::read<FailureTrigger>(test::json_of(R"("UpstreamFailure")")));
    EXPECT_EQ(json::to_compact(to_json<json::Value>(FailureTrigger(FailureTrigger::UpstreamFailure{kUnitA}))),
              R"({"UpstreamFailure":"11111111-2222-4333-8444-555555555555"})");
    EXPECT_EQ(FailureTrigger(FailureTrigger::UpstreamFailure{kUnitA}).debug(),
              "UpstreamFailure(UnitId(11111111-2222-4333-8444-555555555555))");
}

// ---------------------------------------------------------------------------
// The record

TEST(UnitsFailure, NewRecordHasItsDefaultsAndAllTenKeysInOrder) {
    const UnitFailure f(K::other("disk full..."));
    EXPECT_EQ(f.id.version(), 7);
    EXPECT_EQ(f.user_message, "disk full.");
    EXPECT_EQ(f.display(), "disk full.");
    EXPECT_TRUE(f.diagnostic.is_null());
    EXPECT_FALSE(f.log_snapshot);
    EXPECT_FALSE(f.root_cause_snapshot);
    EXPECT_EQ(f.trigger, FailureTrigger(FailureTrigger::SelfFault{}));
    EXPECT_TRUE(f.remediations.empty());
    EXPECT_FALSE(f.seen_by_user);
    EXPECT_LE((UtcTime::now() - f.occurred_at), std::chrono::minutes(1));

    const auto ordered = to_json<json::OrderedValue>(f);
    std::vector<std::string> keys;
    for (auto it = ordered.begin(); it != ordered.end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "occurred_at", "user_message", "diagnostic",
                                              "log_snapshot", "root_cause_snapshot", "trigger",
                                              "remediations", "seen_by_user"}));
    const std::string text = json::to_compact(ordered);
    EXPECT_NE(text.find(R"("diagnostic":null,"log_snapshot":null,"root_cause_snapshot":null,"trigger":"SelfFault","remediations":[],"seen_by_user":false})"),
              std::string::npos)
        << text;
    // Built as a generic value, the keys come sorted.
    const std::string sorted = json::to_compact(to_json<json::Value>(f));
    EXPECT_EQ(sorted.rfind(R"({"diagnostic":null,"id":)", 0), 0u) << sorted;
}

TEST(UnitsFailure, SuccessiveIdsSortInCreationOrder) {
    Uuid previous = UnitFailure(K::other("a")).id;
    for (int i = 0; i < 1000; ++i) {
        const Uuid next = UnitFailure(K::other("b")).id;
        ASSERT_LT(previous, next);
        previous = next;
    }
}

TEST(UnitsFailure, BuildersReplaceTheirField) {
    UnitFailure f = UnitFailure(K::other("x"))
                        .with_diagnostic(test::json_of(R"({"a":1})"))
                        .with_diagnostic(test::json_of(R"([2])"))
                        .with_remediations({Remediation::Action{"Retry", InternalAction::RetryUnit{kUnitA}, false},
                                            Remediation::Action{"Stop", InternalAction::StopUnit{kUnitA}, true}})
                        .with_remediations({Remediation::Instruction{"Do it", "Because.", std::nullopt, std::nullopt}});
    EXPECT_EQ(f.diagnostic, test::json_of("[2]"));
    ASSERT_EQ(f.remediations.size(), 1u);
    EXPECT_EQ(f.remediations[0].label(), "Do it");
    const SnapshotRef s1{Uuid::new_v7(), kUnitA, test::utc_of("2024-01-01T00:00:00Z"), "Crashed", "a"};
    const SnapshotRef s2{Uuid::new_v7(), kUnitB, test::utc_of("2024-01-01T00:00:00Z"), "Crashed", "b"};
    f = std::move(f).with_root_cause_snapshot(s1).with_root_cause_snapshot(s2);
    EXPECT_EQ(f.root_cause_snapshot, s2);
}

TEST(UnitsFailure, TimestampsAreWrittenInUtcWithTheFewestExactDigits) {
    UnitFailure f(K::other("x"));
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
        {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30.500Z"},
        {"2024-05-01T10:20:30.123456Z", "2024-05-01T10:20:30.123456Z"},
        {"2024-05-01T12:20:30+02:00", "2024-05-01T10:20:30Z"},
    };
    for (const auto& [in, out] : cases) {
        auto v = to_json<json::Value>(f);
        v["occurred_at"] = in;
        auto back = json::read<UnitFailure>(v);
        ASSERT_TRUE(back) << in << ": " << back.error().display();
        EXPECT_EQ(to_json<json::Value>(*back)["occurred_at"], out) << in;
    }
}

TEST(UnitsFailure, ReadingRulesOfTheRecord) {
    const UnitFailure f = sample_failure();
    const json::Value good = to_json<json::Value>(f);
    ASSERT_EQ(json::read<UnitFailure>(good), f);

    // Snapshots may be missing or null; every other key is required.
    auto v = good;
    v.erase("log_snapshot");
    v["root_cause_snapshot"] = nullptr;
    auto r = json::read<UnitFailure>(v);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(r->log_snapshot);
    EXPECT_FALSE(r->root_cause_snapshot);
    for (const char* key : {"id", "kind", "occurred_at", "user_message", "diagnostic", "trigger",
                            "remediations", "seen_by_user"}) {
        auto missing = good;
        missing.erase(key);
        auto e = json::read<UnitFailure>(missing);
        ASSERT_FALSE(e) << key;
        EXPECT_EQ(e.error().display(), fmt::format("missing field `{}`", key));
    }

    // Unknown kinds and triggers fall back; the rest of the record survives.
    v = good;
    v["kind"] = test::json_of(R"({"GpuMelted": {"degrees": 900}})");
    v["trigger"] = 7;
    v["extra"] = "ignored";
    r = json::read<UnitFailure>(v);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->kind, K::other("unrecognized failure kind from a newer Tolvex"));
    EXPECT_EQ(r->trigger, FailureTrigger(FailureTrigger::Unknown{}));
    EXPECT_EQ(r->remediations, f.remediations);
    EXPECT_EQ(r->log_snapshot, f.log_snapshot);
    EXPECT_EQ(r->user_message, f.user_message);

    // Strict members fail the record.
    const std::pair<const char*, const char*> strict[] = {
        {"seen_by_user", R"("yes")"},
        {"user_message", R"(5)"},
        {"id", R"("not-a-uuid")"},
        {"occurred_at", R"("yesterday")"},
        {"remediations", R"([{"Action": {"label": "x", "action": "StartUnit"}}])"},
        {"log_snapshot", R"({"snapshot_id": "01890a5d-ac96-774b-bcce-b302099a8057"})"},
    };
    for (const auto& [key, bad] : strict) {
        auto broken = good;
        broken[key] = test::json_of(bad);
        EXPECT_FALSE(json::read<UnitFailure>(broken)) << key;
    }
    EXPECT_EQ(json::read<UnitFailure>(test::json_of("5")).error().display(),
              "invalid type: integer `5`, expected struct UnitFailure");
}

TEST(UnitsFailure, PositionalFormNeedsTenValues) {
    const UnitFailure f = sample_failure();
    const auto obj = to_json<json::OrderedValue>(f);
    json::Value arr = json::Value::array();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        arr.push_back(json::Value(it.value()));
    }
    EXPECT_EQ(json::read<UnitFailure>(arr), f);
    auto shorter = arr;
    shorter.erase(shorter.size() - 1);
    EXPECT_EQ(json::read<UnitFailure>(shorter).error().display(),
              "invalid length 9, expected struct UnitFailure with 10 elements");
    auto longer = arr;
    longer.push_back(1);
    EXPECT_FALSE(json::read<UnitFailure>(longer));
}

TEST(UnitsFailure, PortInUseWithAnUnknownSourceHintReadsAsTheFallbackKind) {
    auto v = to_json<json::Value>(sample_failure());
    v["kind"] = test::json_of(R"({"PortInUse": {"role": "localhost", "port": 80, "by": null,
                       "holder": {"pid": 1, "command": "x", "user": "u", "source_hint": "Nix"}}})");
    auto r = json::read<UnitFailure>(v);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, K::other("unrecognized failure kind from a newer Tolvex"));
    EXPECT_EQ(r->trigger, sample_failure().trigger);
    EXPECT_EQ(json::read<PortHolderSourceHint>(test::json_of(R"("Nix")")).error().display(),
              "unknown variant `Nix`, expected one of `Homebrew`, `DockerDesktop`, `Unknown`");
}

// ---------------------------------------------------------------------------
// Snapshot references

TEST(UnitsFailure, SnapshotReferencePathIsKeptOrRebuilt) {
    const std::string base = R"({"snapshot_id": "01890A5D-AC96-774B-BCCE-B302099A8057",
        "unit_id": "11111111-2222-4333-8444-555555555555",
        "captured_at": "2024-05-01T12:20:30.75+02:00", "failure_kind": "Crashed")";
    auto rebuilt = json::read<SnapshotRef>(test::json_of(base + "}"));
    ASSERT_TRUE(rebuilt) << rebuilt.error().display();
    EXPECT_EQ(rebuilt->relative_path,
              "11111111-2222-4333-8444-555555555555/snapshots/20240501T102030Z--Crashed--"
              "01890a5d-ac96-774b-bcce-b302099a8057.jsonl");
    EXPECT_EQ(json::read<SnapshotRef>(test::json_of(base + R"(, "relative_path": null})"))->relative_path,
              rebuilt->relative_path);
    auto kept = json::read<SnapshotRef>(test::json_of(base + R"(, "relative_path": "other/root_cause/x.jsonl"})"));
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->relative_path, "other/root_cause/x.jsonl");

    // Written back with the path always present, in declaration order.
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(*kept)),
              R"({"snapshot_id":"01890a5d-ac96-774b-bcce-b302099a8057","unit_id":"11111111-2222-4333-8444-555555555555","captured_at":"2024-05-01T10:20:30.750Z","failure_kind":"Crashed","relative_path":"other/root_cause/x.jsonl"})");

    // Positional form of 4 or 5 values.
    auto four = json::read<SnapshotRef>(
        test::json_of(R"(["01890a5d-ac96-774b-bcce-b302099a8057", "11111111-2222-4333-8444-555555555555", "2024-05-01T10:20:30Z", "Crashed"])"));
    ASSERT_TRUE(four);
    EXPECT_EQ(four->relative_path, rebuilt->relative_path);
    EXPECT_EQ(json::read<SnapshotRef>(test::json_of(R"(["01890a5d-ac96-774b-bcce-b302099a8057", "11111111-2222-4333-8444-555555555555", "2024-05-01T10:20:30Z"])"))
                  .error()
                  .display(),
              "invalid length 3, expected struct SnapshotRefRaw with 5 elements");
    EXPECT_EQ(json::read<SnapshotRef>(test::json_of(R"({"unit_id": "11111111-2222-4333-8444-555555555555"})")).error().display(),
              "missing field `snapshot_id`");
}

TEST(UnitsFailure, SnapshotPathsThatLeaveTheLogsDirectoryAreRefused) {
    const std::string base = R"({"snapshot_id": "01890a5d-ac96-774b-bcce-b302099a8057",
        "unit_id": "11111111-2222-4333-8444-555555555555",
        "captured_at": "2024-05-01T10:20:30Z", )";
    for (const char* bad : {R"("failure_kind": "Crashed", "relative_path": "/etc/passwd")",
                            R"("failure_kind": "Crashed", "relative_path": "a/../../b")",
                            R"("failure_kind": "Crashed", "relative_path": "..")",
                            R"("failure_kind": "Crashed", "relative_path": "")",
                            R"("failure_kind": "x/../../../y")"}) {
        auto r = json::read<SnapshotRef>(test::json_of(base + bad + "}"));
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_TRUE(json::read<SnapshotRef>(test::json_of(base + R"("failure_kind": "C", "relative_path": "a/..b/c..")" + "}")));
    EXPECT_TRUE(is_safe_snapshot_relative_path("u/snapshots/x.jsonl"));
    EXPECT_FALSE(is_safe_snapshot_relative_path("u/../x"));
    EXPECT_FALSE(is_safe_snapshot_relative_path("/x"));
}

// ---------------------------------------------------------------------------
// Ledger line

TEST(UnitsFailure, LedgerLineRoundTripsAndRefusesRepeatedKeys) {
    const LedgerEntry entry{kUnitA, sample_failure()};
    const std::string line = to_ledger_line(entry);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_EQ(line.rfind(R"({"unit_id":"11111111-2222-4333-8444-555555555555","failure":{"id":)", 0), 0u)
        << line;
    EXPECT_EQ(parse_ledger_line(line), entry);

    std::string repeated = line;
    repeated.insert(repeated.find(R"("kind")"),
                    R"("id":"01890a5d-ac96-774b-bcce-b302099a8057",)");
    EXPECT_EQ(parse_ledger_line(repeated).error().display(), "duplicate field `id`");
    EXPECT_EQ(parse_ledger_line(R"({"unit_id":"11111111-2222-4333-8444-555555555555"})").error().display(),
              "missing field `failure`");
    EXPECT_FALSE(parse_ledger_line(line.substr(0, line.size() - 1)));

    // The positional form of the two values.
    const json::Value arr = json::Value::array({json::Value(kUnitA.to_string()), to_json<json::Value>(entry.failure)});
    EXPECT_EQ(parse_ledger_line(json::to_compact(arr)), entry);
    EXPECT_EQ(parse_ledger_line(R"(["11111111-2222-4333-8444-555555555555"])").error().display(),
              "invalid length 1, expected struct LedgerEntry with 2 elements");
}

TEST(UnitsFailure, TextThatIsNotUtf8NeverMakesARecordUnwritable) {
    // A path with bytes that are not UTF-8 is held as lossy text; captured
    // output with such bytes is replaced when the record is written.
    const std::string path = lossy_path(std::filesystem::path("/opt/\xff/node"));
    EXPECT_EQ(path, "/opt/\xEF\xBF\xBD/node");
    for (const FailureKind& kind : {FailureKind(K::BinaryMissing{path}), K::crashed(1, {1, 0}, "bad \xfe tail")}) {
        const LedgerEntry entry{kUnitA, UnitFailure(kind)};
        auto back = parse_ledger_line(to_ledger_line(entry));
        ASSERT_TRUE(back) << back.error().display();
        if (const auto* c = back->failure.kind.get_if<K::Crashed>()) {
            EXPECT_EQ(c->output_tail, "bad \xEF\xBF\xBD tail");
        } else {
            EXPECT_EQ(back->failure.kind, kind);
            EXPECT_EQ(back->failure.user_message, "Couldn't find /opt/\xEF\xBF\xBD/node.");
        }
    }
}

TEST(UnitsFailure, DebugFormListsEveryFieldInOrder) {
    const std::string d = sample_failure().debug();
    std::size_t pos = 0;
    for (const char* key : {"UnitFailure { id: ", ", kind: Crashed {", ", occurred_at: 2024-05-01T10:20:30.500Z",
                            ", user_message: \"Crashed after 1m 5s (exit code 1).\"", ", diagnostic: {",
                            ", log_snapshot: SnapshotRef { snapshot_id: ", ", root_cause_snapshot: none",
                            ", trigger: UpstreamFailure(UnitId(", ", remediations: [Action { label: \"Retry\"",
                            ", seen_by_user: true }"}) {
        const auto found = d.find(key, pos);
        ASSERT_NE(found, std::string::npos) << key << " in " << d;
        pos = found;
    }
}

} // namespace
} // namespace tolvex::units
