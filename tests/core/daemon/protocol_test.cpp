/*
 * Pins the line protocol between client and daemon: how requests, responses and notifications are
 * written and read, how bytes are cut into lines, and how a line is accepted or refused.
 * LineFramer yields lines; on the daemon's side check_request judges each one, and on the client's
 * side ProgressMethod sorts it into progress, response, other or invalid. The expected strings are
 * compared byte for byte, so a change to field order, defaults, codes or message text shows up
 * here. Reading is lenient about unknown keys but strict about repeated ones.
 */
#include "core/daemon/protocol.hpp"

#include "support/values.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

TEST(DaemonProtocol, WritesRecordsInTheirFieldOrder) {
    // make() fills in the jsonrpc version and the current protocol version; the caller gives only
    // id, method and params.
    EXPECT_EQ(to_line(RpcRequest::make(7, "ping", json::Value::object())),
              R"({"jsonrpc":"2.0","method":"ping","params":{},"id":7,"protocol_version":39})");
    // Null params are written out as null, not omitted.
    EXPECT_EQ(to_line(RpcRequest::make(1, "server_info", json::Value())),
              R"({"jsonrpc":"2.0","method":"server_info","params":null,"id":1,"protocol_version":39})");
    // A success without a value still writes "result":null, so the line always has either a result
    // or an error.
    EXPECT_EQ(to_line(RpcResponse::ok(7)), R"({"jsonrpc":"2.0","id":7,"result":null})");
    // The record's own fields keep their fixed order, but keys inside a json::Value come out
    // sorted: b, a goes in and a, b comes out.
    EXPECT_EQ(to_line(RpcResponse::success(3, test::json_of(R"({"b":1,"a":[true]})"))),
              R"({"jsonrpc":"2.0","id":3,"result":{"a":[true],"b":1}})");
    EXPECT_EQ(to_line(RpcResponse::error_response(7, -32601, "unknown method: x")),
              R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"unknown method: x"}})");
    // The id is null because no request could be read from the line, so there is none to echo.
    EXPECT_EQ(to_line(RpcResponse::parse_error(-32058, "request line exceeds the maximum size")),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32058,"message":"request line exceeds the maximum size"}})");
    // data is optional: the errors above leave the key out, and once set it follows message.
    auto with_data = RpcResponse::error_response(2, -32001, "m");
    with_data.error->data = test::json_of(R"({"k":"v"})");
    EXPECT_EQ(to_line(with_data),
              R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"m","data":{"k":"v"}}})");
    EXPECT_EQ(to_line(RpcNotification::make("start_project.progress", test::json_of(R"({"message":"x"})"))),
              R"({"jsonrpc":"2.0","method":"start_project.progress","params":{"message":"x"}})");
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(ServerInfo{39, "1.2.3", 42})),
              R"({"protocol_version":39,"daemon_version":"1.2.3","pid":42})");
}

TEST(DaemonProtocol, ReadsRecordsWithTheirDefaults) {
    // Surrounding blanks and the unknown key "extra" are ignored. A missing protocol_version reads
    // as 0, which check_request later refuses for methods that aren't exempt.
    auto request = parse_line<RpcRequest>(R"( {"jsonrpc":"2.0","method":"ping","id":5,"extra":1} )");
    ASSERT_TRUE(request);
    EXPECT_TRUE(request->params.is_null());
    EXPECT_EQ(request->protocol_version, 0u);
    EXPECT_EQ(request->id, 5u);

    EXPECT_EQ(parse_line<RpcRequest>(R"({"jsonrpc":"2.0","method":"ping"})").error().display(),
              "missing field `id`");
    // The id is unsigned, so a negative number is a value error, not a wrong type.
    EXPECT_EQ(parse_line<RpcRequest>(R"({"jsonrpc":"2.0","method":"ping","id":-1})").error().display(),
              "invalid value: integer `-1`, expected u64");
    EXPECT_EQ(parse_line<RpcRequest>("5").error().display(),
              "invalid type: integer `5`, expected struct RpcRequest");

    // A null result is no result when read; the id is optional.
    auto response = parse_line<RpcResponse>(R"({"jsonrpc":"2.0","id":null,"result":null})");
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->id);
    EXPECT_FALSE(response->result);
    EXPECT_FALSE(response->error);
    // A null data reads as no data, the same as a missing key.
    auto error = parse_line<RpcResponse>(R"({"jsonrpc":"2.0","id":4,"error":{"code":-1,"message":"m","data":null}})");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->id, 4u);
    EXPECT_EQ(error->error, (RpcError{-1, "m", std::nullopt}));
    EXPECT_EQ(parse_line<RpcResponse>(R"({"id":4})").error().display(), "missing field `jsonrpc`");

    // A notification may leave out jsonrpc, which then reads as an empty string, whereas the
    // response just above is refused without it.
    auto notification = parse_line<RpcNotification>(R"({"method":"logs.entry"})");
    ASSERT_TRUE(notification);
    EXPECT_EQ(notification->jsonrpc, "");
    EXPECT_TRUE(notification->params.is_null());

    EXPECT_EQ(parse_line<ServerInfo>(R"({"protocol_version":39,"daemon_version":"x"})").error().display(),
              "missing field `pid`");
    // An array is read as a record by position, so an empty one fails on its length rather than on
    // its type.
    EXPECT_EQ(parse_line<ServerInfo>("[]").error().display(),
              "invalid length 0, expected struct ServerInfo with 3 elements");
    // A record read straight from its line refuses a repeated key.
    EXPECT_EQ(parse_line<ServerInfo>(R"({"protocol_version":39,"daemon_version":"x","pid":1,"pid":2})").error().display(),
              "duplicate field `pid`");
}

TEST(DaemonProtocol, JsonRpcVersionMustBeExactlyTwoPointZero) {
    // The version is compared as text: no trimming and no numeric reading, so "2.00" and " 2.0"
    // both fail.
    for (const char* v : {"2.00", "2", " 2.0", "2.0 ", ""}) {
        auto r = RpcRequest::make(1, "ping", json::Value());
        r.jsonrpc = v;
        EXPECT_FALSE(r.has_supported_jsonrpc_version()) << v;
    }
    EXPECT_TRUE(RpcRequest::make(1, "ping", json::Value()).has_supported_jsonrpc_version());
}

TEST(DaemonProtocol, NamesJsonKinds) {
    EXPECT_EQ(params_type_name(json::Value()), "null");
    EXPECT_EQ(params_type_name(test::json_of("true")), "a boolean");
    EXPECT_EQ(params_type_name(test::json_of("-1")), "a number");
    EXPECT_EQ(params_type_name(test::json_of("1.5")), "a number");
    EXPECT_EQ(params_type_name(test::json_of(R"("s")")), "a string");
    EXPECT_EQ(params_type_name(test::json_of("[]")), "an array");
    EXPECT_EQ(params_type_name(test::json_of("{}")), "an object");
}

TEST(DaemonProtocol, ClassifiesLinesForAProgressMethod) {
    // The progress method's name is the call's name with ".progress" added.
    auto progress = ProgressMethod::for_rpc("start_project");
    EXPECT_EQ(progress.name(), "start_project.progress");

    auto p = progress.classify(R"({"jsonrpc":"2.0","method":"start_project.progress","params":{"message":"x"}})");
    ASSERT_TRUE(std::holds_alternative<ClassifiedLine::Progress>(p.value));
    EXPECT_EQ(std::get<ClassifiedLine::Progress>(p.value).notification.params["message"], "x");

    // A well-formed notification for another method is not an error; the caller can skip it and go
    // on reading.
    auto other = progress.classify(R"({"jsonrpc":"2.0","method":"logs.entry","params":{}})");
    EXPECT_TRUE(std::holds_alternative<ClassifiedLine::Other>(other.value));
    // No "id" and no notification: skipped too.
    EXPECT_TRUE(std::holds_alternative<ClassifiedLine::Other>(progress.classify(R"({"x":1})").value));
    // A method that merely begins with the name is another method.
    EXPECT_TRUE(std::holds_alternative<ClassifiedLine::Other>(
        progress.classify(R"({"method":"start_project.progress2"})").value));

    // The "id" key makes this line a response even though its value is null, which is how refusals
    // of unreadable requests arrive.
    auto response = progress.classify(R"(  {"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"m"}}  )");
    ASSERT_TRUE(std::holds_alternative<ClassifiedLine::Response>(response.value));
    const auto& r = std::get<ClassifiedLine::Response>(response.value).response;
    EXPECT_FALSE(r.id);
    EXPECT_EQ(r.error->code, -32602);

    auto not_json = progress.classify("hello");
    ASSERT_TRUE(std::holds_alternative<ClassifiedLine::Invalid>(not_json.value));
    // The line also lacks jsonrpc, but the bad id is what gets reported; having an id, it is
    // judged as a response and not skipped as other.
    auto bad_id = progress.classify(R"({"id":"abc"})");
    ASSERT_TRUE(std::holds_alternative<ClassifiedLine::Invalid>(bad_id.value));
    EXPECT_EQ(std::get<ClassifiedLine::Invalid>(bad_id.value).error.display(),
              "invalid type: string \"abc\", expected u64");
}

// Small sample element with one text and one number field, both required by read_pair.
struct Pair {
    std::string name;
    std::uint32_t n = 0;
};

// The field table is static, so it is built on the first call and reused for each element.
Result<Pair, json::DecodeError> read_pair(const json::Value& v) {
    static const auto record =
        json::Record<Pair>("Pair").required("name", &Pair::name).required("n", &Pair::n);
    return record.read(v);
}

// One bad element must not cost the caller the rest of the list: it is left out and counted in
// dropped, and the others keep their order.
TEST(DaemonProtocol, TolerantCollectionDropsWhatDoesNotDecode) {
    auto decoded = decode_collection_tolerant<Pair>(
        test::json_of(R"([{"name":"a","n":1},{"name":"b"},["c",3],"d",{"name":"e","n":5,"new":true}])"), read_pair);
    // {"name":"b"} lacks n and "d" is no record, so two are dropped. ["c",3] is read by position,
    // and the extra key "new" on e is ignored, so three remain.
    ASSERT_EQ(decoded.items.size(), 3u);
    EXPECT_EQ(decoded.items[0].name, "a");
    EXPECT_EQ(decoded.items[1].name, "c");
    EXPECT_EQ(decoded.items[2].name, "e");
    EXPECT_EQ(decoded.dropped, 2u);

    auto empty = decode_collection_tolerant<Pair>(std::vector<json::Value>{}, read_pair);
    EXPECT_TRUE(empty.items.empty());
    EXPECT_EQ(empty.dropped, 0u);

    // Without a decoder argument the element type's own reading is used; 300 doesn't fit in eight
    // bits and is dropped.
    auto ints = decode_collection_tolerant<std::uint8_t>(std::vector<json::Value>{test::json_of("1"), test::json_of("300"), test::json_of("2")});
    EXPECT_EQ(ints.items, (std::vector<std::uint8_t>{1, 2}));
    EXPECT_EQ(ints.dropped, 1u);
}

// Collects lines until the framer answers with something else. That last answer is consumed and
// thrown away, so a test that cares about it has to call next() again or avoid this helper.
std::vector<std::string> drain(LineFramer& framer) {
    std::vector<std::string> lines;
    for (;;) {
        auto next = framer.next();
        if (auto* line = std::get_if<LineFramer::Line>(&next)) {
            lines.push_back(line->text);
            continue;
        }
        return lines;
    }
}

TEST(DaemonProtocol, FramesLinesAcrossChunksAndDeliversTheTailAtEnd) {
    LineFramer framer;
    // The chunk ends in the middle of the second object; the framer must hold {"b" back until the
    // next chunk completes it.
    framer.feed("{\"a\":1}\n{\"b\"");
    EXPECT_EQ(drain(framer), std::vector<std::string>{"{\"a\":1}"});
    EXPECT_TRUE(std::holds_alternative<LineFramer::NeedMore>(framer.next()));
    // Two line feeds in a row give an empty line, which is delivered as "" and not skipped.
    framer.feed(":2}\n\ntail");
    EXPECT_EQ(drain(framer), (std::vector<std::string>{"{\"b\":2}", ""}));
    // "tail" has no line feed, so it stays pending until finish() says no more bytes will come;
    // after it the framer reports End.
    framer.finish();
    EXPECT_EQ(drain(framer), std::vector<std::string>{"tail"});
    EXPECT_TRUE(std::holds_alternative<LineFramer::End>(framer.next()));

    LineFramer bad;
    // The second line is not valid UTF-8. The framer stops there for good: "never" is not
    // delivered, and feeding more bytes afterwards still gives End.
    bad.feed("ok\n\xff\xfe\nnever\n");
    EXPECT_EQ(drain(bad), std::vector<std::string>{"ok"});
    bad.feed("more\n");
    EXPECT_TRUE(std::holds_alternative<LineFramer::End>(bad.next()));
}

TEST(DaemonProtocol, RequestLineBoundCountsTheLineFeed) {
    // One byte short of the bound, so that the line feed brings the line to exactly
    // kMaxRequestLineBytes.
    const std::string at_limit(kMaxRequestLineBytes - 1, 'x');
    {
        LineFramer framer(kMaxRequestLineBytes);
        framer.feed(at_limit);
        EXPECT_TRUE(std::holds_alternative<LineFramer::NeedMore>(framer.next()));
        // The line feed is the last byte allowed, so the line is delivered without it, and the
        // count starts afresh for "next".
        framer.feed("\nnext\n");
        auto line = framer.next();
        ASSERT_TRUE(std::holds_alternative<LineFramer::Line>(line));
        EXPECT_EQ(std::get<LineFramer::Line>(line).text.size(), kMaxRequestLineBytes - 1);
        EXPECT_EQ(drain(framer), std::vector<std::string>{"next"});
    }
    {
        // One byte more: refused, and nothing after it is read.
        LineFramer framer(kMaxRequestLineBytes);
        framer.feed(at_limit + "x\nnext\n");
        EXPECT_TRUE(std::holds_alternative<LineFramer::TooLong>(framer.next()));
        EXPECT_TRUE(std::holds_alternative<LineFramer::End>(framer.next()));
    }
    {
        // Refused as soon as the bound is certainly passed, before any line feed.
        LineFramer framer(kMaxRequestLineBytes);
        // Exactly the bound has now arrived without a line feed, and the framer still waits; the
        // next byte, "y", passes it. Refusing at that point keeps an endless line from filling
        // memory.
        framer.feed(at_limit + "x");
        EXPECT_TRUE(std::holds_alternative<LineFramer::NeedMore>(framer.next()));
        framer.feed("y");
        EXPECT_TRUE(std::holds_alternative<LineFramer::TooLong>(framer.next()));
    }
    // This refusal asks for the connection to be closed, since the framer reads nothing after an
    // overlong line. Its id is null because the request was never parsed.
    auto refusal = line_too_long_refusal();
    EXPECT_TRUE(refusal.close_connection);
    EXPECT_EQ(to_line(refusal.response),
              R"({"jsonrpc":"2.0","id":null,"error":{"code":-32058,"message":"request line exceeds the maximum size"}})");
}

// Reduces a verdict to one string so the cases can be a table: the written refusal, or "accepted".
// It also checks that a refusal from check_request leaves the connection open, unlike the one for
// an overlong line.
std::string refusal_line(std::string_view line, const RequestContext& context) {
    auto verdict = check_request(line, context);
    if (auto* refusal = std::get_if<Refusal>(&verdict)) {
        EXPECT_FALSE(refusal->close_connection);
        return to_line(refusal->response);
    }
    return "accepted";
}

TEST(DaemonProtocol, ChecksRequestsInOrder) {
    // Every method name but "nope" counts as known, which lets a case reach or avoid the
    // unknown-method refusal by name alone.
    RequestContext known{true, [](std::string_view m) { return m != "nope"; }};
    // Shares the method lookup with the context above, so trust is the only difference between the
    // two.
    RequestContext untrusted{false, known.method_known};
    struct Case {
        std::string line;
        const RequestContext* context;
        std::string expected;
    };
    // Several lines break more than one rule, and the expected answer shows which check comes
    // first: JSON and fields, trust, jsonrpc version, kind of params, protocol version, then
    // method name. For example, "nope" with version 38 gets -32057, and only with 39 does it get
    // -32601. Once a line parses, its id is echoed; before that the id is null, even if the text
    // held one.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","method":"ping","id":1})", &known, "accepted"},
        {R"({"jsonrpc":"2.0","method":"list_units","params":null,"id":1,"protocol_version":39})", &known,
         "accepted"},
        {"{", &known,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: EOF while parsing an object at line 1 column 1"}})"},
        {R"({"jsonrpc":"2.0","id":3})", &known,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: missing field `method`"}})"},
        // Bad JSON is answered before the peer is judged.
        {R"({"jsonrpc":"2.0","id":3})", &untrusted,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: missing field `method`"}})"},
        {R"({"jsonrpc":"2.00","method":"x","id":3,"params":[]})", &untrusted,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32056,"message":"This program isn't a trusted Tolvex build paired with the running Tolvex. Use the installed CLI (e.g. /usr/local/bin/tolvex), or stop the daemon (tolvex daemon stop) and run the command again."}})"},
        {R"({"jsonrpc":"2.00","method":"x","id":3,"params":[]})", &known,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"unsupported jsonrpc version: \"2.00\""}})"},
        {R"({"jsonrpc":"2.0","method":"x","id":3,"params":[],"protocol_version":1})", &known,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"params must be an object or omitted, got an array"}})"},
        {R"({"jsonrpc":"2.0","method":"x","id":3,"params":"s"})", &known,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"params must be an object or omitted, got a string"}})"},
        {R"({"jsonrpc":"2.0","method":"list_units","id":3})", &known,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32057,"message":"client protocol version 0 != daemon 39"}})"},
        {R"({"jsonrpc":"2.0","method":"nope","id":3,"protocol_version":38})", &known,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32057,"message":"client protocol version 38 != daemon 39"}})"},
        {R"({"jsonrpc":"2.0","method":"nope","id":3,"protocol_version":39})", &known,
         R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"unknown method: nope"}})"},
        // A key named twice is refused, not "last one wins" (a second method
        // would otherwise replace the first), also inside params.
        {R"({"jsonrpc":"2.0","method":"ping","method":"list_projects","id":3,"protocol_version":39})",
         &known,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: duplicate field `method`"}})"},
        {R"({"jsonrpc":"2.0","method":"ping","id":3,"params":{"a":1,"a":2}})", &known,
         R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"invalid JSON: duplicate field `a`"}})"},
    };
    for (const auto& c : cases) {
        // The line is printed on failure because the table's entries have no names.
        EXPECT_EQ(refusal_line(c.line, *c.context), c.expected) << c.line;
    }
    // The four exempt methods pass without a protocol version.
    for (const char* method : {"ping", "shutdown", "server_info", "release_global_resources"}) {
        // The missing version reads as 0, which gets list_units refused in the table above.
        auto line = std::string(R"({"jsonrpc":"2.0","id":1,"method":")") + method + "\"}";
        EXPECT_EQ(refusal_line(line, known), "accepted") << method;
    }
    EXPECT_FALSE(is_version_exempt_method("list_units"));
}

TEST(DaemonProtocol, LinesTheClientReadsRefuseARepeatedKey) {
    struct Case {
        const char* line;
        const char* key;
    };
    // The repeated key sits at the top level, inside error and inside result in turn, so the check
    // must reach nested objects, including a result whose record type isn't known at this stage.
    const Case responses[] = {
        {R"({"jsonrpc":"2.0","id":1,"id":2,"result":null})", "id"},
        {R"({"jsonrpc":"2.0","id":1,"error":{"code":1,"code":2,"message":"m"}})", "code"},
        // The server-info record travels as a response's result.
        {R"({"jsonrpc":"2.0","id":1,"result":{"protocol_version":39,"daemon_version":"1","pid":1,"pid":2}})",
         "pid"},
    };
    for (const auto& c : responses) {
        auto response = parse_line<RpcResponse>(c.line);
        ASSERT_FALSE(response) << c.line;
        EXPECT_EQ(response.error().display(), fmt::format("duplicate field `{}`", c.key));
        // The same line goes through the classifier as well: it must come out invalid with the
        // same message, not as a response holding one of the two values.
        auto classified = ProgressMethod::for_rpc("start").classify(c.line);
        auto* invalid = std::get_if<ClassifiedLine::Invalid>(&classified.value);
        ASSERT_NE(invalid, nullptr) << c.line;
        EXPECT_EQ(invalid->error.display(), fmt::format("duplicate field `{}`", c.key));
    }
    auto notification =
        parse_line<RpcNotification>(R"({"jsonrpc":"2.0","method":"a","method":"b","params":null})");
    ASSERT_FALSE(notification);
    EXPECT_EQ(notification.error().display(), "duplicate field `method`");
    // A repeated progress notification is no progress.
    auto classified = ProgressMethod::for_rpc("start").classify(
        R"({"jsonrpc":"2.0","method":"other","method":"start.progress"})");
    EXPECT_TRUE(std::holds_alternative<ClassifiedLine::Invalid>(classified.value));
}

TEST(DaemonProtocol, FallbackLines) {
    // The request's id is kept, so the client can still match this error to its call.
    EXPECT_EQ(serialization_error_line(9, "boom"),
              R"({"jsonrpc":"2.0","id":9,"error":{"code":-32000,"message":"serialization error: boom"}})");
    // The fallback is a fixed piece of text, so reading it back proves that it is a valid response
    // with the expected code and message.
    auto fixed = parse_line<RpcResponse>(kInvalidRequestFallbackLine);
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->error, (RpcError{-32602, "invalid request", std::nullopt}));
}

} // namespace
} // namespace tolvex::daemon
