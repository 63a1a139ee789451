/*
 * Checks which parts of a captured event's payload are masked or removed and which stay as they
 * were. Most tests build an event from JSON text, run redact_event on it in place and inspect the
 * payload left behind; redact_url and header_value are also called directly. Two switches steer
 * the run: reveal leaves headers and addresses alone, and bodies decides whether body members are
 * kept. Free text is swept whichever way reveal is set. The expectations tell two marks apart: the
 * angle-bracket one replaces a header or address value judged by its name or place, the starred
 * one replaces what is found by its shape or inside free text.
 */
#include "core/capture/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::capture {
namespace {

using json::Value;

// Token-shaped fixtures are assembled at run time so that secret scanners
// reading the repository do not flag them.
std::string github_token() {
    return std::string("gh") + "p_" + std::string(36, 'A');
}
std::string stripe_key() { return std::string("sk") + "_live_" + "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4"; }
std::string google_key() { return std::string("AI") + "zaSy" + "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0"; }

// Only kind and payload vary between these events; the other fields play no part in the
// expectations.
BrowserNetworkEvent event_of(EventKind kind, const char* payload) {
    BrowserNetworkEvent e;
    e.kind = kind;
    e.origin = EventOrigin::CaddyAccess;
    e.payload = Value::parse(payload);
    return e;
}

// The two flags are passed by position, reveal first and bodies second, so "false, true" means
// mask the credentials but keep the bodies. redact_event works in place, which is why the payload
// is taken from the event afterwards.
Value redacted(EventKind kind, const char* payload, bool reveal, bool bodies) {
    auto e = event_of(kind, payload);
    redact_event(e, reveal, bodies);
    return e.payload;
}

// Both halves are needed: the mark could stand beside a token that is still there, and the absence
// of the token alone would also hold for text that was lost.
bool is_masked(const std::string& text) {
    return text.find("***REDACTED***") != std::string::npos && text.find(github_token()) == std::string::npos;
}

TEST(CaptureRedact, CredentialHeadersInObjectsAndPairArraysAnyCase) {
    // One payload covers both container forms, an object and an array of pairs. A word such as
    // "token" or "auth" in a header's name is not enough to mask it: X-Token-Count and
    // X-Auth-Provider keep their values while X-Auth-Token loses its own. The old value need not
    // be a string, as the number 17 and the nested object are replaced too.
    const Value out = redacted(EventKind::Response, R"({
        "headers": {"Set-Cookie": "sid=1", "Accept": "text/html", "X-Api-Key": 17, "X-Auth-Token": "t",
                    "X-Token-Count": "3", "X-Api-Key-Prod": "0f250e747a4db0dd", "X-Auth-Provider": "github"},
        "request_headers": [["AUTHORIZATION", "Bearer abc"], ["accept", "*/*"], ["cookie"], 5,
                            ["Proxy-Authorization", {"nested": true}]],
        "response_headers": {"cookie": "a=b"}
    })", false, true);
    EXPECT_EQ(out["headers"]["Set-Cookie"], "<redacted>");
    EXPECT_EQ(out["headers"]["X-Api-Key"], "<redacted>") << "whatever the old value was";
    EXPECT_EQ(out["headers"]["Accept"], "text/html");
    EXPECT_EQ(out["headers"]["X-Auth-Token"], "<redacted>");
    EXPECT_EQ(out["headers"]["X-Token-Count"], "3");
    EXPECT_EQ(out["headers"]["X-Api-Key-Prod"], "<redacted>");
    EXPECT_EQ(out["headers"]["X-Auth-Provider"], "github");
    EXPECT_EQ(out["request_headers"][0], Value::parse(R"(["AUTHORIZATION", "<redacted>"])"));
    EXPECT_EQ(out["request_headers"][1], Value::parse(R"(["accept", "*/*"])"));
    EXPECT_EQ(out["request_headers"][2], Value::parse(R"(["cookie"])")) << "not a pair: ignored";
    // Elements that are not pairs stay where they are, so the positions of later pairs do not
    // shift.
    EXPECT_EQ(out["request_headers"][3], 5);
    EXPECT_EQ(out["request_headers"][4][1], "<redacted>");
    EXPECT_EQ(out["response_headers"]["cookie"], "<redacted>");

    // An address in a header carries its query: the page a login form sent
    // by GET names the password in every later request's Referer.
    const Value addresses = redacted(EventKind::Response, R"({
        "request_headers": {"Referer": "http://app.test/login?user=a&password=hunter22secret&next=/",
                            "Accept": "text/html?x"},
        "response_headers": [["Location", "/cb?code=42&access_token=abc"], ["Link", "</p?page=2>; rel=next"]]
    })", false, true);
    EXPECT_EQ(addresses["request_headers"]["Referer"], "http://app.test/login?user=a&password=<redacted>&next=/");
    // A question mark alone does not turn a value into an address with something to hide.
    EXPECT_EQ(addresses["request_headers"]["Accept"], "text/html?x");
    // Inside an address only the value of the credential parameter goes; code=42 beside it stays.
    EXPECT_EQ(addresses["response_headers"][0][1], "/cb?code=42&access_token=<redacted>");
    EXPECT_EQ(addresses["response_headers"][1][1], "</p?page=2>; rel=next");

    // A token of a known shape is a secret under any header's name; the
    // ordinary values of the same headers stay.
    auto shaped = event_of(EventKind::Response, "{}");
    // The token exists only at run time and cannot stand in the JSON literal, so the headers are
    // set after an empty object has been parsed.
    shaped.payload["request_headers"] = Value::object(
        {{"X-Upstream", "key " + stripe_key()}, {"X-Request-Id", "123e4567-e89b-12d3-a456-426614174000"},
         {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0.0.0 Safari/537.36"}});
    shaped.payload["response_headers"] =
        Value::object({{"Location", "https://app.test/cb#access_token=abc&state=s1"},
                       {"ETag", R"(W/"fa-1GbYzKzLL5oE4xyFtS9VNgBXgWE")"}});
    redact_event(shaped, false, true);
    // Only the token itself is replaced and the word before it survives, unlike a header masked
    // for its name, which loses its whole value.
    EXPECT_EQ(shaped.payload["request_headers"]["X-Upstream"], "key ***REDACTED***");
    // This id, the browser string and the ETag below are long or random-looking without being
    // credentials, so they guard against masking by length or letter mix.
    EXPECT_EQ(shaped.payload["request_headers"]["X-Request-Id"], "123e4567-e89b-12d3-a456-426614174000");
    EXPECT_EQ(shaped.payload["request_headers"]["User-Agent"],
              "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120.0.0.0 Safari/537.36");
    EXPECT_EQ(shaped.payload["response_headers"]["Location"], "https://app.test/cb#access_token=<redacted>&state=s1");
    EXPECT_EQ(shaped.payload["response_headers"]["ETag"], R"(W/"fa-1GbYzKzLL5oE4xyFtS9VNgBXgWE")");
}

TEST(CaptureRedact, CredentialQueryParametersKeepEverythingElse) {
    // Strings are held by value because some rows are joined at run time; a pointer into such a
    // temporary would dangle once the table is built.
    struct Case {
        std::string url;
        std::string expected;
    };
    const Case cases[] = {
        {"https://app.test/cb?code=42&Access_Token=abc&debug#frag=1",
         "https://app.test/cb?code=42&Access_Token=<redacted>&debug#frag=1"},
        {"https://app.test/plain", "https://app.test/plain"},
        {"/x?token=", "/x?token=<redacted>"},
        {"/x?%74oken=abc", "/x?%74oken=abc"},            // no percent-decoding
        {"/x?a=1&&refresh_token=z=y&", "/x?a=1&&refresh_token=<redacted>&"},
        {"/x?APIKEY=1&api_key=2&secret=3", "/x?APIKEY=<redacted>&api_key=<redacted>&secret=<redacted>"},
        {"/x#?token=1", "/x#?token=<redacted>"}, // the first "?" starts the query, even in a fragment
        // The password of the user information, up to the last '@' before the path.
        {"https://user:pw@host/a?token=1", "https://user:<redacted>@host/a?token=<redacted>"},
        {"https://me@example.com:p@ss@host:8443#f", "https://me@example.com:<redacted>@host:8443#f"},
        {"https://user@host/", "https://user@host/"},
        {"https://user:@host/", "https://user:@host/"},
        {"http://host:8080/a@b?x=1", "http://host:8080/a@b?x=1"},
        // The one rule for secret names decides, as for logs: by the last word.
        {"/login?password=hunter22secret&client_secret=cs-1&PGPASSWORD=pg-9&page=2",
         "/login?password=<redacted>&client_secret=<redacted>&PGPASSWORD=<redacted>&page=2"},
        {"/x?sessionId=s1&DB_PW=p&token_count=3&sort_key=name&cache_key=c",
         "/x?sessionId=<redacted>&DB_PW=<redacted>&token_count=3&sort_key=name&cache_key=c"},
        {"/login?user[password]=pw-1&user[email]=a&items[0]=x",
         "/login?user[password]=<redacted>&user[email]=a&items[0]=x"},
        // A shared-access address: its signature is the credential, the
        // rest of it stays.
        {"https://acct.blob.core.windows.net/c/f?sv=2022-11-02&sr=b&SIG=Zq8Lm2Nw%3D&signal=x&sigma=2",
         "https://acct.blob.core.windows.net/c/f?sv=2022-11-02&sr=b&SIG=<redacted>&signal=x&sigma=2"},
        // "key" is a usual credential parameter of a query, whatever its
        // value looks like.
        {"https://maps.googleapis.com/maps/api/js?key=" + google_key() + "&libraries=places",
         "https://maps.googleapis.com/maps/api/js?key=<redacted>&libraries=places"},
        {"https://maps.test/geo?city=Berlin&key=0f250e747a4db0dd0b2c4e6a8d0f1b3c&api_key_prod=0f3a9c1b&q=token+limits",
         "https://maps.test/geo?city=Berlin&key=<redacted>&api_key_prod=<redacted>&q=token+limits"},
        // A token of a known shape is a secret in any part of the address,
        // under any parameter's name or none: the common rules see it.
        {"https://api.test/hook/" + stripe_key() + "?page=2", "https://api.test/hook/***REDACTED***?page=2"},
        {"/search?q=" + github_token() + "&page=2", "/search?q=***REDACTED***&page=2"},
        {"https://0f250e747a4db0dd0b2c4e6a8d0f1b3c@o4504.ingest.example.io/api/42/envelope/",
         "https://***REDACTED***@o4504.ingest.example.io/api/42/envelope/"},
        {"https://app.test/cb#access_token=abc&token_type=bearer&state=s1",
         "https://app.test/cb#access_token=<redacted>&token_type=bearer&state=s1"},
        {"/assets/index-BxK3a9Qz.js?v=4f9c2b1a&t=1703750000000", "/assets/index-BxK3a9Qz.js?v=4f9c2b1a&t=1703750000000"},
        {"https://app.test/r/evt_1NG8Du2eZvKYlo2CUI79vXWy?code=42&state=af0ifjsldkj#section-2",
         "https://app.test/r/evt_1NG8Du2eZvKYlo2CUI79vXWy?code=42&state=af0ifjsldkj#section-2"},
    };
    // redact_url takes the address alone, so neither switch matters here. What must survive counts
    // as much as what must go: token_count, sort_key and cache_key keep their values although they
    // contain suspicious words, and signal and sigma are not taken for SIG.
    for (const auto& c : cases) {
        EXPECT_EQ(redact_url(c.url), c.expected) << c.url;
    }
    // The same rules are now reached through a whole event, where the payload key decides whether
    // a string is treated as an address.
    const Value out = redacted(EventKind::Request,
                               R"({"url":"/a?token=t","request_url":"/b?secret=s","response_url":7,
                                   "page_url":"/c?token=t"})",
                               false, true);
    EXPECT_EQ(out["url"], "/a?token=<redacted>");
    EXPECT_EQ(out["request_url"], "/b?secret=<redacted>");
    // A value under an address key that is not a string stays as it is, whereas a credential
    // header holding a number is replaced.
    EXPECT_EQ(out["response_url"], 7);
    EXPECT_EQ(out["page_url"], "/c?token=t") << "only the three URL keys";
    // The password rule is not tied to http: a wss address is handled as well, even with no path
    // after the host.
    const Value with_password =
        redacted(EventKind::Request, R"({"url":"https://user:pw@host/","request_url":"wss://u:pw@h"})",
                 false, true);
    EXPECT_EQ(with_password["url"], "https://user:<redacted>@host/");
    EXPECT_EQ(with_password["request_url"], "wss://u:<redacted>@h");
}

TEST(CaptureRedact, RevealKeepsHeadersAndUrlsButStillSweepsFreeText) {
    Value p = Value::parse(R"({"headers":{"authorization":"Bearer x"},"url":"/a?token=t"})");
    // Each of these keys gets its own copy of the token, so a key that drops out of the sweep
    // fails on its own line below.
    p["message"] = "token " + github_token();
    p["stack"] = Value::array({"at f ()", github_token()});
    p["args"] = Value::array({Value::object({{"deep", github_token()}})});
    p["preview"] = github_token();
    p["body"] = github_token();
    // The payload is turned back into text because event_of takes JSON text and not a value.
    const std::string payload = p.dump();
    auto e = event_of(EventKind::Frame, payload.c_str());
    // Bodies must be on here: otherwise "body" would be removed and the last check would have no
    // string to read.
    redact_event(e, true, true);
    EXPECT_EQ(e.payload["headers"]["authorization"], "Bearer x");
    EXPECT_EQ(e.payload["url"], "/a?token=t");
    EXPECT_TRUE(is_masked(e.payload["message"].get<std::string>()));
    EXPECT_TRUE(is_masked(e.payload["stack"][1].get<std::string>()));
    EXPECT_EQ(e.payload["stack"][0], "at f ()") << "strings without secrets are untouched";
    // The sweep goes down into containers: this token sits in an object inside the args array.
    EXPECT_TRUE(is_masked(e.payload["args"][0]["deep"].get<std::string>()));
    EXPECT_TRUE(is_masked(e.payload["preview"].get<std::string>()));
    EXPECT_TRUE(is_masked(e.payload["body"].get<std::string>()));
}

TEST(CaptureRedact, OnlyFreeTextKeysAreSwept) {
    // The same token is placed under all four keys, so only the key's name can explain why message
    // and preview are masked while title and label are not.
    const std::string secret = github_token();
    const std::string payload = R"({"title":")" + secret + R"(","nested":{"message":")" + secret +
                                R"(","label":")" + secret + R"("},"list":[{"preview":")" + secret + R"("}]})";
    auto e = event_of(EventKind::ConsoleMessage, payload.c_str());
    redact_event(e, false, false);
    EXPECT_EQ(e.payload["title"], secret);
    EXPECT_EQ(e.payload["nested"]["label"], secret);
    EXPECT_TRUE(is_masked(e.payload["nested"]["message"].get<std::string>()));
    // Depth makes no difference: preview is reached through an array and an object.
    EXPECT_TRUE(is_masked(e.payload["list"][0]["preview"].get<std::string>()));
}

// A console message's arguments are read as the command lines and JSON
// they print: the argument after a secret flag, a flag with one dash, a
// password inside a serialised body.
TEST(CaptureRedact, ConsoleArgumentsAreJudgedByTheirStructure) {
    // This value does not begin like the token fixtures above, so what stands around it has to
    // give it away: the flag before it or the member name.
    const std::string v = std::string("Juni") + "per!6672x";
    Value p = Value::object();
    // The second "--password" is followed by another flag, so "--verbose" is not taken for its
    // value. The word after "--user" stays as well.
    p["args"] = Value::array({"spawn", "--password", v, "--user", "app", "--password", "--verbose"});
    // In a command line the masked value ends at the space, which leaves "-port 8080" readable.
    p["message"] = "exec: ./server -password " + v + " -port 8080";
    // The body is a string that contains JSON, not a nested object. It must remain a string, with
    // only the value of its password member replaced.
    p["body"] = R"({"email":"a@b.test","password":")" + v + R"("})";
    const std::string payload = p.dump();
    auto e = event_of(EventKind::ConsoleMessage, payload.c_str());
    redact_event(e, false, true);
    EXPECT_EQ(e.payload["args"], Value::array({"spawn", "--password", "***REDACTED***", "--user", "app", "--password",
                                               "--verbose"}));
    // The flag itself is kept, so a reader can still see which argument was masked.
    EXPECT_EQ(e.payload["message"], "exec: ./server -password ***REDACTED*** -port 8080");
    EXPECT_EQ(e.payload["body"], R"({"email":"a@b.test","password":"***REDACTED***"})");
}

TEST(CaptureRedact, BodiesFollowTheCaptureSwitchAndMultipartRequests) {
    const char* all_bodies = R"({"request_body":"a","response_body":"b","body":"c","status":200})";
    const Value off = redacted(EventKind::Response, all_bodies, false, false);
    // With the switch off the body members are erased and not masked, so nothing but the status
    // may remain.
    EXPECT_EQ(off, Value::parse(R"({"status":200})"));

    const Value on = redacted(EventKind::Response, all_bodies, false, true);
    // With the switch on these short bodies contain nothing to mask, so the payload must equal its
    // input as a whole.
    EXPECT_EQ(on, Value::parse(all_bodies));

    // A payload without bodies must come through unchanged, with no null members added for the
    // missing keys.
    const Value none = redacted(EventKind::Response, R"({"status":204})", false, false);
    EXPECT_EQ(none, Value::parse(R"({"status":204})"));

    // Multipart in any letter case, with a boundary, in either container.
    const Value multipart = redacted(
        EventKind::Request,
        R"({"headers":{"Content-Type":"Multipart/Form-Data; boundary=xyz"},
            "request_body":"a","response_body":"b","body":"c"})",
        false, true);
    // The switch is on here, so the multipart type alone removes request_body and body. The
    // response_body is not part of what was uploaded and stays.
    EXPECT_FALSE(multipart.contains("request_body"));
    EXPECT_FALSE(multipart.contains("body"));
    EXPECT_EQ(multipart["response_body"], "b");

    // The multipart type appears only in request_headers, as a pair and in upper case, while the
    // headers object names a plain type.
    const Value second_container = redacted(
        EventKind::Request,
        R"({"headers":{"content-type":"text/plain"},"request_headers":[["CONTENT-TYPE","multipart/form-data"]],
            "request_body":"a"})",
        false, true);
    EXPECT_FALSE(second_container.contains("request_body")) << "a plain first container does not end the test";

    const Value response = redacted(
        EventKind::Response, R"({"headers":{"content-type":"multipart/form-data"},"body":"c"})", false, true);
    EXPECT_EQ(response["body"], "c") << "only requests are multipart";

    // A content type that is not a string counts as not multipart and does not make the call fail,
    // so the body is kept.
    const Value not_string = redacted(
        EventKind::Request, R"({"headers":{"content-type":5},"body":"c"})", false, true);
    EXPECT_EQ(not_string["body"], "c");
}

TEST(CaptureRedact, NonObjectPayloadOnlyGetsTheSweep) {
    // The root is an array, and the header and body rules apply to the members of a root object.
    // The cookie and the body inside the element therefore stay although both switches are off,
    // while the free-text sweep still reaches the message.
    const std::string payload = R"([{"message":")" + github_token() + R"(","headers":{"cookie":"x"},"body":"b"}])";
    auto e = event_of(EventKind::Request, payload.c_str());
    redact_event(e, false, false);
    EXPECT_TRUE(is_masked(e.payload[0]["message"].get<std::string>()));
    EXPECT_EQ(e.payload[0]["headers"]["cookie"], "x");
    EXPECT_EQ(e.payload[0]["body"], "b");
}

TEST(CaptureRedact, HeaderValueTakesTheFirstMatchOnly) {
    // Names match without regard to letter case in both directions: asking for "a" finds "A", and
    // asking for "X" finds "x".
    EXPECT_EQ(header_value(Value::parse(R"({"A":"1","a":"2"})"), "a"), "1"); // key order: "A" < "a"
    EXPECT_EQ(header_value(Value::parse(R"([["x","1"],["X","2"]])"), "X"), "1");
    // The first matching name ends the search even when its value is not a string: the 1 under "x"
    // gives no value, and the "2" under "X" is not tried.
    EXPECT_EQ(header_value(Value::parse(R"([["x",1],["X","2"]])"), "x"), std::nullopt);
    EXPECT_EQ(header_value(Value::parse(R"({"x":null})"), "x"), std::nullopt);
    // A container that is neither an object nor an array gives no value, the same answer as for a
    // name that is not there.
    EXPECT_EQ(header_value(Value::parse(R"("x")"), "x"), std::nullopt);
    EXPECT_EQ(header_value(Value::parse(R"({"y":"1"})"), "x"), std::nullopt);
}

} // namespace
} // namespace tolvex::capture
