/*
 * Checks how binding-data queries, subscription parameters and events pass between JSON and their
 * C++ structs. Expected queries are built by hand from a kind and a few fields, then compared as
 * whole values with what json::read returns, so a field filled by mistake shows up as an
 * inequality. Failed reads are compared by their full display text, which makes the wording part
 * of the contract. Writing goes through json::write into an ordered or a sorted value, and one
 * written query is read back to show that the two directions agree.
 */
#include "core/bindings/wire.hpp"

#include "core/base/json.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::bindings {
namespace {

using Kind = BindingDataQuery::Kind;

// Leaves all fields but the kind at their defaults, so comparing whole structs also proves that
// the reader did not touch fields the text never set.
BindingDataQuery query(Kind kind) {
    BindingDataQuery q;
    q.kind = kind;
    return q;
}

TEST(BindingDataQuery, ReadsEveryKindFromBothForms) {
    // Both d1_rows texts must give this one value: the object names its fields, while the array
    // gives them by position after the kind, so 20 lands in offset and 10 in limit.
    BindingDataQuery rows = query(Kind::D1Rows);
    rows.binding_name = "DB";
    rows.table = "users";
    rows.offset = 20;
    rows.limit = 10;
    BindingDataQuery deliveries = query(Kind::QueueDeliveries);
    deliveries.limit = 0;
    BindingDataQuery keys = query(Kind::KvKeys);
    keys.binding_name = "KV";
    keys.limit = 5;
    BindingDataQuery prefixed = keys;
    prefixed.prefix = "user:";
    BindingDataQuery secrets = query(Kind::Secrets);
    secrets.store_id = "s1";
    secrets.limit = 3;
    // A detail query has no paging: its text names neither offset nor limit, and both must keep
    // their defaults for the comparison to hold.
    BindingDataQuery detail = query(Kind::WorkflowDetail);
    detail.binding_name = "FLOW";
    detail.instance_id = "i-1";
    struct Case {
        const char* text;
        BindingDataQuery expected;
    };
    const Case cases[] = {
        {R"({"kind":"d1_rows","binding_name":"DB","table":"users","offset":20,"limit":10})", rows},
        {R"(["d1_rows","DB","users",20,10])", rows},
        // No queue, and a limit of 0 is the paging operation's to interpret.
        {R"({"kind":"queue_deliveries","offset":0,"limit":0})", deliveries},
        {R"(["queue_deliveries",null,0,0])", deliveries},
        // A null prefix is no prefix; keys of other kinds are ignored.
        {R"({"kind":"kv_keys","binding_name":"KV","prefix":null,"offset":0,"limit":5,"table":"t"})", keys},
        {R"({"limit":5,"offset":0,"prefix":"user:","binding_name":"KV","kind":"kv_keys"})", prefixed},
        {R"({"kind":"secrets","store_id":"s1","offset":0,"limit":3})", secrets},
        {R"({"kind":"workflow_detail","binding_name":"FLOW","instance_id":"i-1"})", detail},
    };
    for (const auto& c : cases) {
        auto read = json::read<BindingDataQuery>(test::json_of(c.text));
        // Leaves the test at the first text that cannot be read, because the next line
        // dereferences the result.
        ASSERT_TRUE(read) << c.text << ": " << read.error().display();
        EXPECT_EQ(*read, c.expected) << c.text;
    }
}

TEST(BindingDataQuery, ReadingFailures) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The lengths in the array errors do not count the kind: ["d1_rows","DB","users",0] holds four
    // items but is reported as 3 of 4. A null still fills its position, so ["kv_keys","KV",null,0]
    // is also 3 of 4.
    const Case cases[] = {
        {R"({"binding_name":"DB"})", "missing field `kind`"},
        {R"({"kind":7})", "invalid type: integer `7`, expected variant identifier"},
        {R"({"kind":"kv"})",
         "unknown variant `kv`, expected one of `d1_tables`, `queue_deliveries`, `d1_rows`, `kv_keys`, "
         "`r2_objects`, `do_instances`, `do_storage`, `secrets`, `workflow_instances`, `workflow_detail`"},
        {R"({"kind":"d1_rows","binding_name":"DB","table":"users","offset":0})", "missing field `limit`"},
        {R"({"kind":"d1_rows","binding_name":"DB","table":"users","offset":0,"limit":-1})",
         "invalid value: integer `-1`, expected u64"},
        {R"({"kind":"d1_tables","binding_name":3})", "invalid type: integer `3`, expected a string"},
        {R"(["d1_rows","DB","users",0])",
         "invalid length 3, expected struct variant BindingDataQuery::D1Rows with 4 elements"},
        {R"(["kv_keys","KV",null,0])",
         "invalid length 3, expected struct variant BindingDataQuery::KvKeys with 4 elements"},
        {R"("d1_tables")", R"(invalid type: string "d1_tables", expected internally tagged enum BindingDataQuery)"},
    };
    for (const auto& c : cases) {
        auto read = json::read<BindingDataQuery>(test::json_of(c.text));
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().display(), c.error) << c.text;
    }
}

TEST(BindingDataQuery, ANullPrefixIsNoPrefixAndSoTheSameFeed) {
    const auto with_null =
        json::read<BindingDataQuery>(test::json_of(R"({"kind":"kv_keys","binding_name":"KV","prefix":null,"offset":0,"limit":5})"));
    // The stray "table" belongs to another kind, so equality also requires that it was not stored.
    const auto without =
        json::read<BindingDataQuery>(test::json_of(R"({"kind":"kv_keys","binding_name":"KV","offset":0,"limit":5,"table":"x"})"));
    ASSERT_TRUE(with_null && without);
    EXPECT_EQ(*with_null, *without);
}

TEST(BindingDataQuery, WrittenWithItsKindFirstAndOptionalFieldsAsNull) {
    BindingDataQuery deliveries = query(Kind::QueueDeliveries);
    deliveries.limit = 50;
    // The ordered value keeps the order in which members were written, so this text fixes that
    // order as well as the null for the unset queue.
    EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(deliveries)),
              R"({"kind":"queue_deliveries","queue":null,"offset":0,"limit":50})");
    BindingDataQuery storage = query(Kind::DoStorage);
    storage.binding_name = "ROOM";
    storage.instance_id = "abc";
    storage.limit = 1;
    const auto written = json::write<json::OrderedValue>(storage);
    EXPECT_EQ(json::to_compact(written),
              R"({"kind":"do_storage","binding_name":"ROOM","instance_id":"abc","offset":0,"limit":1})");
    // Once sorted, binding_name comes ahead of kind, so the reader must find the kind by name and
    // not by place.
    EXPECT_EQ(json::read<BindingDataQuery>(json::to_sorted(written)).value(), storage);
}

TEST(SubscribeBindingDataParams, BothMembersRequired) {
    // The nested query reads without offset or limit, and the unfamiliar member "extra" is passed
    // over.
    auto params = json::read<SubscribeBindingDataParams>(
        test::json_of(R"({"project_id":"p","query":{"kind":"do_instances","binding_name":"ROOM"},"extra":1})"));
    ASSERT_TRUE(params) << params.error().display();
    EXPECT_EQ(params->project_id, "p");
    EXPECT_EQ(params->query.kind, Kind::DoInstances);
    EXPECT_EQ(json::read<SubscribeBindingDataParams>(test::json_of(R"({"project_id":"p"})")).error().display(),
              "missing field `query`");
    EXPECT_EQ(json::read<SubscribeBindingDataParams>(test::json_of("null")).error().display(),
              "invalid type: null, expected struct SubscribeBindingDataParams");
}

TEST(WireBindingDataEvent, EveryEventCarriesItsTypeOnlySnapshotsData) {
    using Type = WireBindingDataEvent::Type;
    // Comparing the exact text shows that these four carry no data member at all, not even a null
    // one.
    for (auto [type, text] : {std::pair{Type::WorkerStopped, R"({"type":"worker_stopped"})"},
                              std::pair{Type::NotRecording, R"({"type":"not_recording"})"},
                              std::pair{Type::LiveIdle, R"({"type":"live_idle"})"},
                              std::pair{Type::Resync, R"({"type":"resync"})"}}) {
        EXPECT_EQ(json::to_compact(json::write<json::OrderedValue>(WireBindingDataEvent::of(type))), text);
    }
    const auto snapshot = WireBindingDataEvent::snapshot(test::json_of(R"({"kind":"d1_tables","tables":[]})"));
    // The sorted value type orders its keys by name, which is why "data" stands ahead of "type"
    // here.
    EXPECT_EQ(json::to_compact(json::write<json::Value>(snapshot)),
              R"({"data":{"kind":"d1_tables","tables":[]},"type":"snapshot"})");
}

} // namespace
} // namespace tolvex::bindings
