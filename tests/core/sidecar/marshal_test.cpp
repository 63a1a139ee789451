/*
 * Decodes JSON texts in the sidecar's wire form and checks what `SidecarValue` makes of them. One
 * test compares the one-line summaries, the other looks into the decoded alternatives. Much of the
 * input is malformed on purpose: decoding has no error result, so a wrong member becomes an empty,
 * zero or absent value, and an unknown type is kept as text.
 */
#include "core/sidecar/marshal.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

namespace tolvex::sidecar::marshal {
namespace {

// Text that does not parse fails the test but still decodes as null, so the failed result is never
// dereferenced.
SidecarValue decode(std::string_view text) {
    auto wire = json::parse(text);
    EXPECT_TRUE(wire) << text;
    return SidecarValue::from_wire(wire ? *wire : json::Value());
}

TEST(SidecarValueDecoding, Summaries) {
    const std::string sixty(60, 'a');
    // Strings are cut by characters, not bytes: 61 letters lose the last one to an ellipsis, while
    // 59 letters plus the two-byte é are 61 bytes but 60 characters and stay whole. Byte sizes
    // come from the base64 text, so "AQID" gives 3 and the undecodable "=" gives 0. A map counts
    // only proper pairs, one of the three entries here. Type names are case-sensitive, so
    // `uint8array` is unknown.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"null", "null"},
        {"true", "true"},
        {"12", "12"},
        {"1.5", "1.5"},
        {R"("hi")", R"("hi")"},
        {"\"" + sixty + "\"", "\"" + sixty + "\""},
        {"\"" + sixty + "b\"", "\"" + sixty + "\xE2\x80\xA6\""},
        // Sixty characters, some of them beyond ASCII, are quoted whole.
        {"\"" + std::string(59, 'a') + "\xC3\xA9\"", "\"" + std::string(59, 'a') + "\xC3\xA9\""},
        {R"({"$type": "string", "value": "long", "truncated": true})", R"("long")"},
        {R"({"$ref": 3})", "\xE2\x86\xBB reference"},
        {R"({"$type": "undefined"})", "undefined"},
        {R"({"$type": "bigint", "value": "123"})", "123n"},
        {R"({"$type": "number", "value": "-0"})", "-0"},
        {R"({"$type": "Date", "epochMs": 5})", "Date(5)"},
        {R"({"$type": "Date", "epochMs": null})", "Invalid Date"},
        {R"({"$type": "Date", "epochMs": 1.5})", "Invalid Date"},
        {R"({"$type": "RegExp", "source": "a+", "flags": "g"})", "/a+/g"},
        {R"({"$type": "Error", "name": "TypeError", "message": "bad"})", "TypeError: bad"},
        {R"({"$type": "Uint8Array", "$id": 1, "bytes": "AQID"})", "Uint8Array(3 bytes)"},
        {R"({"$type": "ArrayBuffer", "bytes": "AQ=="})", "ArrayBuffer(1 bytes)"},
        {R"({"$type": "DataView", "bytes": "="})", "DataView(0 bytes)"},
        {R"({"$type": "Map", "entries": [[1, 2], [3], "x"]})", "Map(1)"},
        {R"({"$type": "Set", "values": [1, 2]})", "Set(2)"},
        {R"({"$type": "array", "items": "no"})", "Array(0)"},
        {"[1, 2, 3]", "Array(3)"},
        {R"({"a": 1, "b": 2, "c": 3})", "{3 keys}"},
        {R"({"$type": "Response", "status": 404})", "Response 404"},
        {R"({"$type": "handle", "kind": "Promise", "summary": "[Promise]"})", "[Promise]"},
        {R"({"$type": "truncated", "reason": "depth", "kind": "Object"})", "\xE2\x80\xA6 (truncated: depth)"},
        {R"({"$type": "uint8array"})", "\xE2\x9F\xA8unknown\xE2\x9F\xA9"},
        {R"({"$type": 7})", "\xE2\x9F\xA8unknown\xE2\x9F\xA9"},
    };
    for (const auto& [wire, summary] : cases) {
        EXPECT_EQ(decode(wire).summary(), summary) << wire;
    }
}

TEST(SidecarValueDecoding, Shapes) {
    // A bare object: its id, then the other members in name order.
    auto bare = decode(R"({"$id": 7, "b": 1, "a": 2})");
    // `std::get` throws if another alternative is held, so each such access also checks the
    // decoded type. The reference points into `bare`, which must stay alive.
    const auto& object = std::get<SidecarValue::Object>(bare.value);
    EXPECT_EQ(object.id, 7u);
    ASSERT_EQ(object.props.size(), 2u);
    EXPECT_EQ(object.props[0].first, "a");
    EXPECT_EQ(object.props[1].first, "b");

    // A "$ref" that is not a number is just a member.
    auto not_ref = decode(R"({"$ref": "x", "a": 1})");
    const auto& props = std::get<SidecarValue::Object>(not_ref.value).props;
    ASSERT_EQ(props.size(), 2u);
    EXPECT_EQ(props[0].first, "$ref");
    EXPECT_FALSE(std::get<SidecarValue::Object>(decode(R"({"$id": -1})").value).id);
    // An id keeps its low 32 bits: 4294967297 is 2^32 + 1 and becomes 1. The negative id above is
    // dropped altogether.
    EXPECT_EQ(std::get<SidecarValue::Object>(decode(R"({"$id": 4294967297})").value).id, 1u);

    auto unknown = decode(R"({"$type":"Blob2","x":[1]})");
    EXPECT_EQ(std::get<SidecarValue::Unknown>(unknown.value).json_text, R"({"$type":"Blob2","x":[1]})");

    auto response = decode(R"({"$type": "Response", "status": 201, "statusText": "Created",
        "headers": [["a", "1"], ["b", 2], ["c"]], "body": {"kind": "base64", "bytes": "aGk="}, "bodyTruncated": 1})");
    const auto& r = std::get<SidecarValue::Response>(response.value);
    EXPECT_EQ(r.status, 201);
    EXPECT_EQ(r.status_text, "Created");
    // A header whose value is not a string keeps its name with an empty value, while the
    // one-element entry `["c"]` is dropped.
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", ""}}));
    EXPECT_EQ(r.body, (ResponseBody{ResponseBody::Kind::Base64, "aGk="}));
    // Only a JSON `true` sets the flag; the number 1 does not.
    EXPECT_FALSE(r.body_truncated);
    EXPECT_EQ(std::get<SidecarValue::Response>(decode(R"({"$type": "Response", "status": -3})").value).status, 0);

    EXPECT_FALSE(decode_body(json::Value("text")));
    EXPECT_FALSE(decode_body(*json::parse(R"({"kind": "zip"})")));
    // A known kind with a wrongly typed text still gives a body, an empty one. A value that is no
    // object, or has an unknown kind, gives none.
    EXPECT_EQ(decode_body(*json::parse(R"({"kind": "text", "text": 3})")), (ResponseBody{ResponseBody::Kind::Text, ""}));

    // A cyclic value stays a finite tree of references.
    auto cyclic = decode(R"({"$type": "object", "$id": 1, "props": [["me", {"$ref": 1}], [2, true]]})");
    const auto& cycle = std::get<SidecarValue::Object>(cyclic.value);
    EXPECT_EQ(cycle.id, 1u);
    ASSERT_EQ(cycle.props.size(), 2u);
    EXPECT_EQ(std::get<SidecarValue::Ref>(cycle.props[0].second.value).id, 1u);
    // The property name 2 is not a string, so it becomes empty, but its value is kept.
    EXPECT_EQ(cycle.props[1].first, "");
}

} // namespace
} // namespace tolvex::sidecar::marshal
