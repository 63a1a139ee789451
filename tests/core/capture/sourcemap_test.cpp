/*
 * Checks source map decoding, position lookup and the cache that fetches maps over HTTP. The plain
 * tests hand text straight to the decoder, the parser, the resolver and the path builder. The
 * cache tests start a local HTTP server, run each coroutine to its end on the fixture's
 * io_context, and use the server's hit counts to tell a kept map from a fetched one. Those counts
 * add up over a test, so the order of the requests is part of what is checked.
 */
#include "core/capture/sourcemap.hpp"

#include "core/base/json.hpp"
#include "core/runtime/test_util.hpp"
#include "support/plain_http_server.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::capture {
namespace {

// A hand-written map with known answers. Generated line 1: column 0 maps to
// src/app.ts 1:1, column 9 to src/app.ts 3:5 named "main", column 20 to no
// source. Line 2: column 2 maps to src/util.ts 11:1 named "helper". Line 3
// has no segment. Line 4: column 4 is a range mapping to src/app.ts 21:7.
constexpr const char* kMap = R"({
  "version": 3,
  "file": "app.js",
  "sources": ["src/app.ts", "src/util.ts", null],
  "names": ["main", "helper"],
  "mappings": "AAAA,SAEIA,W;ECQJC;;IDUM",
  "rangeMappings": ";;;B"
})";

// For maps a test takes as valid: a refusal is recorded as a failure together with the parser's
// own error text.
SourceMap parsed(const char* text) {
    auto map = SourceMap::parse(text);
    EXPECT_TRUE(map.has_value()) << map.error();
    return std::move(*map);
}

TEST(SourceMap, DecodesBase64Vlq) {
    // A base64 digit carries five value bits and a continuation bit (32), lowest group first, and
    // the lowest bit of the joined number is the sign. So g (32) and B (1) join to 32, which gives
    // 16, while D (3) gives -1.
    EXPECT_EQ(*decode_vlq("AAgBC"), (std::vector<std::int64_t>{0, 0, 16, 1}));
    EXPECT_EQ(*decode_vlq("DJ"), (std::vector<std::int64_t>{-1, -4}));
    // The digits 62, 63 and 3 give 30 + 31 * 32 + 3 * 1024 = 4094, and dropping the sign bit
    // leaves 2047.
    EXPECT_EQ(*decode_vlq("+/D"), (std::vector<std::int64_t>{2047})) << "three digits of one value";
    EXPECT_FALSE(decode_vlq("g").has_value()) << "ends inside a value";
    EXPECT_FALSE(decode_vlq("A!").has_value());
    EXPECT_FALSE(decode_vlq("gggggggggB").has_value()) << "beyond 32 bits";
    // Empty input succeeds with no values, unlike a value that is cut short.
    EXPECT_TRUE(decode_vlq("").value().empty());
}

TEST(SourceMap, ResolvesKnownPositions) {
    const SourceMap map = parsed(kMap);
    struct Case {
        std::uint32_t line, column;
        std::optional<ResolvedFrame> frame;
    };
    const Case cases[] = {
        {1, 1, ResolvedFrame{"src/app.ts", 1, 1, std::nullopt}},
        {0, 0, ResolvedFrame{"src/app.ts", 1, 1, std::nullopt}}, // 0 counts as 1
        {1, 9, ResolvedFrame{"src/app.ts", 1, 1, std::nullopt}}, // not a range: no offset
        {1, 10, ResolvedFrame{"src/app.ts", 3, 5, "main"}},
        {1, 15, ResolvedFrame{"src/app.ts", 3, 5, "main"}},
        {1, 21, std::nullopt},                                  // a segment without source
        {2, 1, std::nullopt},                                   // falls back onto that segment
        {2, 3, ResolvedFrame{"src/util.ts", 11, 1, "helper"}},
        {3, 50, ResolvedFrame{"src/util.ts", 11, 1, "helper"}}, // nearest mapping above
        {4, 5, ResolvedFrame{"src/app.ts", 21, 7, std::nullopt}},
        {4, 10, ResolvedFrame{"src/app.ts", 21, 12, std::nullopt}}, // range: +5 columns
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_in_map(map, c.line, c.column), c.frame) << c.line << ":" << c.column;
    }
    EXPECT_EQ(map.sources()[2], "") << "a null source is an empty name";
}

TEST(SourceMap, NothingBeforeTheFirstMapping) {
    const SourceMap map = parsed(R"({"version":3,"sources":["a.js"],"names":[],"mappings":";;EAAA"})");
    EXPECT_EQ(resolve_in_map(map, 1, 1), std::nullopt);
    EXPECT_EQ(resolve_in_map(map, 3, 2), std::nullopt);
    EXPECT_EQ(resolve_in_map(map, 3, 3), (ResolvedFrame{"a.js", 1, 1, std::nullopt}));
}

TEST(SourceMap, RefusesMalformedMaps) {
    // A segment has one, four or five fields, its source and name indexes must lie inside their
    // lists, and a column may not drop below 0: in "AAAA,D" the second segment takes 1 off column
    // 0.
    const char* bad[] = {
        "not json",
        "[]",
        R"({"version":2,"sources":[],"mappings":""})",
        R"({"version":3,"sections":[]})",
        R"({"version":3,"sources":["a"],"mappings":"AA"})",     // two fields
        R"({"version":3,"sources":["a"],"mappings":"ACAA"})",   // source 1 of 1
        R"({"version":3,"sources":["a"],"names":[],"mappings":"AAAAC"})", // name 1 of 0
        R"({"version":3,"sources":["a"],"mappings":"AAAA,D"})", // negative column
        R"({"version":3,"sources":["a"],"mappings":"AA*A"})",
        R"({"version":3,"sources":[1],"mappings":""})",
        R"({"version":3,"mappings":5})",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(SourceMap::parse(text).has_value()) << text;
    }
}

TEST(SourceMap, FrameJsonKeepsItsKeyOrder) {
    // Compared as text, so that a change in key order shows. An absent name is written as null,
    // not left out.
    const auto v = to_json<json::OrderedValue>(ResolvedFrame{"a.ts", 3, 4, std::nullopt});
    EXPECT_EQ(v.dump(), R"({"source":"a.ts","line":3,"column":4,"name":null})");
}

TEST(SourceMap, MapPathForLocations) {
    // Scheme, host and query are dropped and ".map" is added, unless the path already ends in it,
    // as in the third row. An address without a path counts as "/", hence "/.map".
    const std::pair<const char*, const char*> cases[] = {
        {"http://localhost:5173/src/app.js?v=3", "/src/app.js.map"},
        {"https://127.0.0.1:8787/assets/index-abc.js", "/assets/index-abc.js.map"},
        {"http://localhost:5173/src/app.js.map", "/src/app.js.map"},
        {"http://localhost:5173", "/.map"},
        {"http://localhost:5173?x=1", "/.map"},
        {"/static/chunk.js", "/static/chunk.js.map"},
        // Without a scheme the whole text is the path; the fetch refuses it.
        {"@evil.example/x.js", "@evil.example/x.js.map"},
    };
    for (const auto& [location, path] : cases) {
        EXPECT_EQ(map_path_for(location), path) << location;
    }
}

class SourceMapCacheTest : public ::testing::Test {
protected:
    // Runs the coroutine to completion before returning, so the tests can be read as plain calls
    // in sequence.
    std::shared_ptr<const SourceMap> get(const SourceMapCache& cache, std::uint16_t port, std::string location) {
        return rt::testing::run_to_end(io_, cache.get_map(port, std::move(location)));
    }

    boost::asio::io_context io_;
};

TEST_F(SourceMapCacheTest, FetchesOnceAndResolvesFromTheDevServer) {
    test::PlainHttpServer server;
    // The route carries no query although the script's address ends in "?v=3", because the query
    // is dropped when the map path is built.
    server.route("/assets/app.js.map", {200, kMap});
    SourceMapCache cache;
    const std::string script = "http://localhost:5173/assets/app.js?v=3";
    auto map = get(cache, server.port(), script);
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(resolve_in_map(*map, 1, 10), (ResolvedFrame{"src/app.ts", 3, 5, "main"}));
    // A changed map on a dev server that kept its port is not fetched again.
    server.route("/assets/app.js.map", {200, R"({"version":3,"sources":[],"mappings":""})"});
    auto again = get(cache, server.port(), script);
    // This compares the shared pointers: the same map object must come back, not an equal one
    // parsed again.
    EXPECT_EQ(again, map);
    EXPECT_EQ(server.hits("/assets/app.js.map"), 1);
}

TEST_F(SourceMapCacheTest, MapsAreKeptPerPort) {
    test::PlainHttpServer first;
    test::PlainHttpServer second;
    first.route("/app.js.map", {200, kMap});
    // Both servers use the same path but differ in their first source, so a map kept under the
    // path alone would answer "src/app.ts" for the second port.
    second.route("/app.js.map", {200, R"({"version":3,"sources":["other.ts"],"mappings":"AAAA"})"});
    SourceMapCache cache;
    auto a = get(cache, first.port(), "/app.js");
    auto b = get(cache, second.port(), "/app.js");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(resolve_in_map(*b, 1, 1)->source, "other.ts");
    EXPECT_EQ(first.hits("/app.js.map"), 1);
    EXPECT_EQ(second.hits("/app.js.map"), 1);
}

TEST_F(SourceMapCacheTest, FailuresAreNotCached) {
    test::PlainHttpServer server;
    SourceMapCache cache;
    EXPECT_EQ(get(cache, server.port(), "/missing.js"), nullptr);
    EXPECT_EQ(get(cache, server.port(), "/missing.js"), nullptr);
    EXPECT_EQ(server.hits("/missing.js.map"), 2);

    server.route("/broken.js.map", {200, "{not a map"});
    EXPECT_EQ(get(cache, server.port(), "/broken.js"), nullptr);
    server.route("/broken.js.map", {200, kMap});
    EXPECT_NE(get(cache, server.port(), "/broken.js"), nullptr) << "the next request tries again";
    EXPECT_EQ(server.hits("/broken.js.map"), 2);

    // The body is a valid map, so it is the status that makes the result null.
    server.route("/error.js.map", {500, kMap});
    EXPECT_EQ(get(cache, server.port(), "/error.js"), nullptr);
}

TEST_F(SourceMapCacheTest, RefusesPathsThatCouldLeaveTheDevServer) {
    test::PlainHttpServer server;
    server.route("/x.js.map", {200, kMap});
    SourceMapCache cache;
    // The first two entries do not begin with a slash; the others hold a space, a line break or a
    // backslash. A null result could also come from a failed fetch, so the request count of 0
    // below is what shows that nothing was sent.
    for (const char* location : {"@evil.example/x.js", "evil.example:80/x.js", "/x.js HTTP/1.1\r\nHost: evil",
                                 "/a b.js", "/x.js\\..\\y"}) {
        EXPECT_EQ(get(cache, server.port(), location), nullptr) << location;
    }
    EXPECT_EQ(server.total_requests(), 0);
    EXPECT_EQ(rt::testing::run_to_end(io_, cache.fetch_map(0, "/x.js.map")), nullptr) << "no port, no request";
    // Percent escapes are a valid part of a path and are sent as written.
    EXPECT_EQ(get(cache, server.port(), "/x%2Ejs"), nullptr);
    EXPECT_EQ(server.hits("/x%2Ejs.map"), 1);
}

TEST_F(SourceMapCacheTest, BodyCapAndTimeLimit) {
    test::PlainHttpServer server;
    server.route("/big.js.map", {200, kMap});
    server.route("/slow.js.map", {200, "", true});
    // 64 bytes is less than the length of kMap, so a good answer is turned down for its size
    // alone.
    SourceMapCache small(FetchLimits{std::chrono::milliseconds(10000), 64});
    EXPECT_EQ(get(small, server.port(), "/big.js"), nullptr) << "larger than the body cap";
    SourceMapCache impatient(FetchLimits{std::chrono::milliseconds(200), 32u * 1024u * 1024u});
    EXPECT_EQ(get(impatient, server.port(), "/slow.js"), nullptr);
    // The same cache that just ran out of time still serves another script, and the same body fits
    // its larger cap.
    EXPECT_NE(get(impatient, server.port(), "/big.js"), nullptr);
}

TEST_F(SourceMapCacheTest, KeepsTheMostRecentlyUsedMapsWithinItsBounds) {
    test::PlainHttpServer server;
    for (const char* target : {"/a.js.map", "/b.js.map", "/c.js.map"}) {
        server.route(target, {200, kMap});
    }
    SourceMapCache two(FetchLimits{}, CacheLimits{2, 256u * 1024u * 1024u});
    // The fetches are a, b, c and then b again: c pushes out b, and the last b pushes out c.
    for (const char* script : {"/a.js", "/b.js", "/a.js", "/c.js", "/a.js", "/b.js"}) {
        EXPECT_NE(get(two, server.port(), script), nullptr) << script;
    }
    // "a" was used again before "c" came, so "b" made room for it.
    EXPECT_EQ(server.hits("/a.js.map"), 1);
    EXPECT_EQ(server.hits("/b.js.map"), 2);
    EXPECT_EQ(server.hits("/c.js.map"), 1);

    // A map larger than the whole budget is answered but never kept.
    SourceMapCache tiny(FetchLimits{}, CacheLimits{64, 16});
    EXPECT_NE(get(tiny, server.port(), "/a.js"), nullptr);
    EXPECT_NE(get(tiny, server.port(), "/a.js"), nullptr);
    // One hit comes from the first cache and two from this one, which kept neither answer.
    EXPECT_EQ(server.hits("/a.js.map"), 3);
}

TEST_F(SourceMapCacheTest, ResolvesFromTheKeptMapAndRefetchesWhatItDoesNotMap) {
    test::PlainHttpServer server;
    server.route("/app.js.map", {200, kMap});
    SourceMapCache cache;
    auto resolve = [&](std::uint32_t line, std::uint32_t column) {
        return rt::testing::run_to_end(io_, cache.resolve(server.port(), "/app.js", line, column));
    };
    EXPECT_EQ(resolve(1, 10), (ResolvedFrame{"src/app.ts", 3, 5, "main"}));
    EXPECT_EQ(resolve(2, 3), (ResolvedFrame{"src/util.ts", 11, 1, "helper"}));
    EXPECT_EQ(server.hits("/app.js.map"), 1) << "a kept map that maps the position answers";

    // The script was rebuilt: the kept map has nothing at line 1 column 21,
    // so the fresh map answers, and is kept.
    server.route("/app.js.map", {200, R"({"version":3,"sources":["rebuilt.ts"],"mappings":"AAAA;AACA"})"});
    // Column 21 falls back to the segment at column 1, which is not a range, so the answer stays
    // at 1:1. The next lookup is answered by the same fresh map without a third request.
    EXPECT_EQ(resolve(1, 21), (ResolvedFrame{"rebuilt.ts", 1, 1, std::nullopt}));
    EXPECT_EQ(resolve(1, 10), (ResolvedFrame{"rebuilt.ts", 1, 1, std::nullopt}));
    EXPECT_EQ(server.hits("/app.js.map"), 2);

    // A line past the kept map's last mapped line asks again; when that
    // fails, the kept map still answers and stays.
    server.route("/app.js.map", {404, ""});
    EXPECT_EQ(resolve(9, 1), (ResolvedFrame{"rebuilt.ts", 2, 1, std::nullopt}));
    EXPECT_EQ(server.hits("/app.js.map"), 3);
    EXPECT_EQ(resolve(2, 1), (ResolvedFrame{"rebuilt.ts", 2, 1, std::nullopt}));
    EXPECT_EQ(server.hits("/app.js.map"), 3);

    // Nothing kept and nothing served: none, asked again each time.
    EXPECT_EQ(rt::testing::run_to_end(io_, cache.resolve(server.port(), "/gone.js", 1, 1)), std::nullopt);
    EXPECT_EQ(rt::testing::run_to_end(io_, cache.resolve(server.port(), "/gone.js", 1, 1)), std::nullopt);
    EXPECT_EQ(server.hits("/gone.js.map"), 2);
}

} // namespace
} // namespace tolvex::capture
