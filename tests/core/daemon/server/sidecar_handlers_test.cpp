// The Worker sidecar rows through a real daemon socket, against a loopback
// stand-in for the sidecar that checks the run's token the way the injected
// module does.

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/sidecar_handlers.hpp"
#include "core/projects/registry.hpp"
#include "seeded_app.hpp"
#include "scripted_sidecar.hpp"
#include "served_app.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedSidecar;
using testing::ServedApp;
using testing::rpc_answer_text;
using testing::run_with_sidecar;

// `rest` must be the text of a JSON object; `{}` gives a request with the project id alone. A
// `project_id` in the text would be overwritten, so the case without one builds its parameters by
// hand.
json::Value sidecar_params(const Uuid& project, std::string_view rest) {
    auto params = json::parse(rest).value();
    params["project_id"] = project.to_string();
    return params;
}

// Fixed ids shared by the tests; the second number tells the projects apart, and later tests go on
// with 3, 4, 5 and 99. What each project is differs by test: kPlain is a vite project in one and a
// run with the right token in another.
const Uuid kWorker = Uuid::from_u64_pair(0x51de, 1);
const Uuid kPlain = Uuid::from_u64_pair(0x51de, 2);

// No project is running here, so a request that passes the checks ends at the endpoint lookup with
// -32059. An answer of -32602 therefore shows that the parameter was refused before the lookup.
TEST(SidecarHandlers, ParametersAreCheckedBeforeTheSidecarIsLookedUp) {
    ServedApp s;
    ASSERT_TRUE(s.ready());
    struct Case {
        std::string method;
        std::string params;
        std::string expected;
    };
    // Where two things are wrong, the answer shows the order of the checks: binding 7 with call
    // kind `stream` is reported for the binding. For `at`, 9223372036854775808 is 2^63, one more
    // than a signed 64-bit integer holds, while -5, a time before the epoch, is accepted.
    const std::vector<Case> cases = {
        {"sidecar_invoke_do", R"({"binding":"DO","call":{"kind":"rpc"}})",
         "[-32602] call.method is required for an rpc call"},
        {"sidecar_invoke_do", R"({"binding":"DO","call":{"kind":"rpc","method":""}})",
         "[-32602] call.method is required for an rpc call"},
        {"sidecar_invoke_do", R"({"binding":"DO","call":{"kind":"stream"}})", "[-32602] unknown call kind: stream"},
        {"sidecar_invoke_do", R"({"binding":"DO"})", "[-32602] missing param: call"},
        {"sidecar_invoke_do", R"({"binding":"DO","call":"rpc"})", "[-32602] missing param: call"},
        {"sidecar_invoke_do", R"({"binding":"DO","call":{"kind":1}})", "[-32602] missing param: call"},
        {"sidecar_invoke_do", R"({"binding":7,"call":{"kind":"stream"}})", "[-32602] missing param: binding"},
        {"sidecar_describe_do", R"({"class_name":null})", "[-32602] missing param: class_name"},
        {"sidecar_do_alarm", R"({"binding":"DO"})", "[-32602] missing param: binding / op"},
        {"sidecar_do_alarm", R"({"op":"get"})", "[-32602] missing param: binding / op"},
        {"sidecar_do_alarm", R"({"binding":"DO","op":"GET"})", "[-32602] unknown alarm op: GET"},
        {"sidecar_do_alarm", R"({"binding":"DO","op":"set","at":1.5})",
         "[-32602] `at` must be epoch milliseconds for op=set"},
        {"sidecar_do_alarm", R"({"binding":"DO","op":"set","at":"1700000000000"})",
         "[-32602] `at` must be epoch milliseconds for op=set"},
        {"sidecar_do_alarm", R"({"binding":"DO","op":"set"})", "[-32602] `at` must be epoch milliseconds for op=set"},
        {"sidecar_do_alarm", R"({"binding":"DO","op":"set","at":9223372036854775808})",
         "[-32602] `at` must be epoch milliseconds for op=set"},
        // Valid requests reach the endpoint lookup.
        {"sidecar_invoke_do", R"({"binding":"DO","call":{"kind":"fetch"}})",
         "[-32059] the sidecar is not active for this project"},
        {"sidecar_describe_do", R"({"class_name":"Counter"})", "[-32059] the sidecar is not active for this project"},
        {"sidecar_do_alarm", R"({"binding":"DO","op":"set","at":-5})",
         "[-32059] the sidecar is not active for this project"},
        {"sidecar_do_alarm", R"({"binding":"DO","op":"get"})", "[-32059] the sidecar is not active for this project"},
    };
    for (const auto& c : cases) {
        // Compares the whole text, code included, so a changed word in a message fails the case.
        EXPECT_EQ(rpc_answer_text(s.request(c.method, sidecar_params(kWorker, c.params))), c.expected)
            << c.method << " " << c.params;
    }
    EXPECT_EQ(rpc_answer_text(s.request("sidecar_describe_do", json::parse(R"({"class_name":"C"})").value())),
              "[-32602] missing param: project_id");

    // A run without the sidecar has no endpoint either.
    s.with_app([](app::Tolvex& tolvex) { run_with_sidecar(tolvex, kWorker, 1, std::nullopt); });
    // The run exists this time but carries no token. The answer must still be -32059: an attempt
    // to reach its port would end in -32060 instead.
    EXPECT_EQ(rpc_answer_text(s.request("sidecar_describe_do", sidecar_params(kWorker, R"({"class_name":"C"})"))),
              "[-32059] the sidecar is not active for this project");
}

// Each step sets the reply for a route and then sends one request. Both directions are checked:
// the JSON the client receives, and the body the sidecar was sent.
TEST(SidecarHandlers, EnvelopesAndTheRequestsSent) {
    ScriptedSidecar sidecar("tok-1");
    ServedApp s;
    ASSERT_TRUE(s.ready());
    s.with_app([&](app::Tolvex& tolvex) { run_with_sidecar(tolvex, kWorker, sidecar.port(), "tok-1"); });

    // A value, and the body forwarded with the token.
    sidecar.reply("do-invoke", 200, R"({"ok":true,"threw":false,"value":"hi"})");
    // The `project_id` added by the helper serves the daemon alone, to find the run. The body
    // checked below no longer contains it.
    const auto invoked = s.request(
        "sidecar_invoke_do",
        sidecar_params(kWorker, R"({"binding":"DO","call":{"kind":"rpc","method":"read","args":[1]},
                                    "target":{"kind":"idFromName","name":"a"}})"));
    // `summary` is the value written as JSON text, so the string hi appears there with its own
    // quotes, escaped once more by the surrounding answer.
    EXPECT_EQ(rpc_answer_text(invoked), R"({"ok":true,"summary":"\"hi\"","threw":false,"value":"hi"})");
    auto seen = sidecar.seen();
    // Has to stop the test on failure, since the lines below index the first entry. It also shows
    // that one request to the daemon causes exactly one to the sidecar.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/cdn-cgi/tolvex/do-invoke");
    EXPECT_EQ(seen[0].token, "tok-1");
    EXPECT_EQ(seen[0].body, R"({"binding":"DO","call":{"args":[1],"kind":"rpc","method":"read"},)"
                            R"("target":{"kind":"idFromName","name":"a"}})");

    // Thrown: the error is the value. Only the JSON value true counts.
    sidecar.reply("do-invoke", 200, R"({"ok":true,"threw":true,"error":"boom","value":1})");
    // Leaves out `target` on purpose; the body checked below shows that it is then sent as null
    // rather than omitted.
    const auto fetch = sidecar_params(kWorker, R"({"binding":"DO","call":{"kind":"fetch","url":"/x"}})");
    EXPECT_EQ(rpc_answer_text(s.request("sidecar_invoke_do", fetch)),
              R"({"ok":true,"summary":"\"boom\"","threw":true,"value":"boom"})");
    // The reply says `threw` as the string "true", which doesn't count as thrown. The value is
    // then read from `value`, which is missing here, so the answer has null and the `error` text
    // is not used.
    sidecar.reply("do-invoke", 200, R"({"ok":true,"threw":"true","error":"boom"})");
    const auto not_thrown = s.request("sidecar_invoke_do", fetch);
    ASSERT_TRUE(not_thrown) << rpc_answer_text(not_thrown);
    EXPECT_EQ((*not_thrown)["threw"], false);
    EXPECT_TRUE((*not_thrown)["value"].is_null());
    EXPECT_EQ(sidecar.seen().back().body, R"({"binding":"DO","call":{"kind":"fetch","url":"/x"},"target":null})");

    // The description passes through unchanged.
    const std::string description =
        R"({"alarmControl":true,"hasAlarm":false,"hasFetch":true,"kind":"rpc","methods":["read"],"ok":true})";
    // The sample is already compact with its members in alphabetical order. That is the form the
    // daemon writes, so the two texts can be compared directly even though the reply is parsed on
    // the way.
    sidecar.reply("do-describe", 200, description);
    EXPECT_EQ(rpc_answer_text(s.request("sidecar_describe_do", sidecar_params(kWorker, R"({"class_name":"Counter"})"))),
              description);
    // The client's `class_name` becomes `className` for the sidecar.
    EXPECT_EQ(sidecar.seen().back().body, R"({"className":"Counter"})");

    // Alarms: members copied by their new names, `supported` only as a boolean.
    sidecar.reply("do-alarm", 200, R"({"ok":true,"threw":false,"supported":true,"alarmAt":1700000000000})");
    // An alarm answer has the same members each time: those the sidecar left out are null, and
    // `alarmAt` turns into `alarm_at`. With a null value the summary is empty, not the word null.
    EXPECT_EQ(rpc_answer_text(s.request("sidecar_do_alarm", sidecar_params(kWorker, R"({"binding":"DO","op":"get"})"))),
              R"({"alarm_at":1700000000000,"ok":true,"ran":null,"reason":null,"scheduled_at":null,"summary":"",)"
              R"("supported":true,"threw":false,"value":null})");
    EXPECT_EQ(sidecar.seen().back().body, R"({"at":null,"binding":"DO","op":"get","target":null})");
    // "yes" is not a boolean, so `supported` comes out false. The number in `scheduledAt` is
    // copied as it is.
    sidecar.reply("do-alarm", 200, R"({"ok":true,"threw":false,"supported":"yes","ran":true,"scheduledAt":5})");
    EXPECT_EQ(rpc_answer_text(s.request("sidecar_do_alarm",
                                       sidecar_params(kWorker, R"({"binding":"DO","op":"set","at":-5,"target":"t"})"))),
              R"({"alarm_at":null,"ok":true,"ran":true,"reason":null,"scheduled_at":5,"summary":"",)"
              R"("supported":false,"threw":false,"value":null})");
    // A negative `at` and a target that is a plain string both reach the sidecar unchanged.
    EXPECT_EQ(sidecar.seen().back().body, R"({"at":-5,"binding":"DO","op":"set","target":"t"})");
    // A thrown alarm puts `error` into `value` and its quoted form into `summary`, while `reason`
    // is carried separately. Without a `supported` member the answer is false, not null.
    sidecar.reply("do-alarm", 200, R"({"ok":true,"threw":true,"error":"no","reason":"r"})");
    EXPECT_EQ(rpc_answer_text(s.request("sidecar_do_alarm", sidecar_params(kWorker, R"({"binding":"DO","op":"run"})"))),
              R"({"alarm_at":null,"ok":true,"ran":null,"reason":"r","scheduled_at":null,"summary":"\"no\"",)"
              R"("supported":false,"threw":true,"value":"no"})");
}

// Two runs point at one sidecar and differ only in their token: kWorker's is refused, kPlain's
// gets through to the scripted replies. The cases run from refused requests to oversized replies
// and a port with no listener.
TEST(SidecarHandlers, FailedExchangesAnswerTheSidecarError) {
    ScriptedSidecar sidecar("right");
    ServedApp s;
    ASSERT_TRUE(s.ready());
    s.with_app([&](app::Tolvex& tolvex) {
        run_with_sidecar(tolvex, kWorker, sidecar.port(), "wrong");
        run_with_sidecar(tolvex, kPlain, sidecar.port(), "right");
    });
    const auto describe = [&](const Uuid& project) {
        return rpc_answer_text(s.request("sidecar_describe_do", sidecar_params(project, R"({"class_name":"C"})")));
    };
    // The sidecar's reason reaches the client as one line: a refusal of the
    // input as it is, any other status named; an error's stack, or a page's
    // further lines, never.
    EXPECT_EQ(describe(kWorker), "[-32060] sidecar 403: bad or missing token");
    // Statuses 400 and 422 give the detail alone, while 500 and 502 have the status put in front.
    // Only the first line survives: the 500 case loses its stack after "TypeError: boom", and the
    // page is cut to `<html>`. A blank body leaves an empty message, not an error of its own.
    const std::vector<std::tuple<unsigned, std::string, std::string>> answers{
        {400, R"({"ok":false,"error":"bad_base64","detail":"messages[0].body is not valid base64"})",
         "[-32060] messages[0].body is not valid base64"},
        {422, R"({"ok":false,"error":"not_rpc","detail":"stub.x is not callable"})", "[-32060] stub.x is not callable"},
        {500,
         R"x({"ok":false,"error":"sidecar_internal","detail":"TypeError: boom\n    at route (file:///home/u/app/shim.mjs:3:5)"})x",
         "[-32060] sidecar 500: TypeError: boom"},
        {502, "<html>\n<p>/srv/gateway/index.html</p>", "[-32060] sidecar 502: <html>"},
        {400, "  \n", "[-32060] "},
    };
    for (const auto& [status, body, expected] : answers) {
        sidecar.reply("do-describe", status, body);
        EXPECT_EQ(describe(kPlain), expected) << body;
    }

    // A reply with status 200 has a separate failure when its body doesn't parse. The parser's
    // wording is left open, but the line break in the page must not get into the message.
    sidecar.reply("do-describe", 200, "<html>\n<body>");
    const std::string not_json = describe(kPlain);
    EXPECT_TRUE(not_json.starts_with("[-32060] sidecar response was not JSON: ")) << not_json;
    EXPECT_EQ(not_json.find('\n'), std::string::npos) << not_json;

    // 16 MiB is read; one byte more is refused.
    const std::string at_cap = "\"" + std::string(16 * 1024 * 1024 - 2, 'a') + "\"";
    sidecar.reply("do-describe", 200, at_cap);
    const auto whole = s.request("sidecar_describe_do", sidecar_params(kPlain, R"({"class_name":"C"})"));
    ASSERT_TRUE(whole) << rpc_answer_text(whole);
    EXPECT_EQ(whole->get_ref<const std::string&>().size(), at_cap.size() - 2);
    // A trailing space is valid after a JSON value, so the body would still parse. Its length of
    // 16777217 bytes is the only ground for refusing it.
    sidecar.reply("do-describe", 200, at_cap + " ");
    EXPECT_EQ(describe(kPlain), "[-32060] sidecar response exceeded 16777216 bytes");

    // Nothing listens on the run's port any more.
    std::uint16_t closed = 0;
    {
        // Lives only for this block: it yields a port that was just in use and, once the block
        // ends, has no listener. The number is declared outside so that it outlasts the server.
        ScriptedSidecar gone("right");
        closed = gone.port();
    }
    // Changes the port of the existing run and nothing else, so the token is still the right one
    // and the failure can come only from the connection.
    s.with_app([&](app::Tolvex& tolvex) { tolvex.parts().running.at(kPlain).dev_port = closed; });
    const std::string refused = describe(kPlain);
    // The text after the prefix comes from the failed connect, so only the beginning is compared.
    EXPECT_TRUE(refused.starts_with("[-32060] sidecar transport error: ")) << refused;
}

// Calls the function directly, since a request over the socket offers no way to set the limits.
// With 300 ms instead of the default 60 s the test sees a real timeout without a minute's wait.
TEST(SidecarHandlers, ACallThatOutlastsItsLimitTimesOut) {
    ScriptedSidecar sidecar("tok");
    sidecar.stall("do-describe");
    testing::SeededApp seeded(std::vector<units::Unit>{});
    const auto& shared = seeded.shared();
    run_with_sidecar(*shared.object, kWorker, sidecar.port(), "tok");
    const json::Value params = json::Value::object();
    const std::filesystem::path log = "daemon.log";
    // 42 is the request id. The error must carry it back, as the client matches an answer to its
    // request by that number.
    const HandlerContext ctx{shared, params, log, 42};
    auto answer = testing::run(handlers::sidecar::call_sidecar(ctx, kWorker, "do-describe",
                                                      json::Value::object({{"className", "C"}}),
                                                      {.timeout = 300ms, .max_body = 1024}));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().id, 42u);
    // The error object is optional, so it has to be present before its code and message are read
    // below.
    ASSERT_TRUE(answer.error().error);
    EXPECT_EQ(answer.error().error->code, handlers::sidecar::kCodeSidecarFailed);
    EXPECT_EQ(answer.error().error->message, "sidecar request timed out after 0.3s");
    // The fixed limit reads the same way.
    EXPECT_EQ(handlers::sidecar::SidecarCallLimits{}.timeout, 60s);
    EXPECT_EQ(handlers::sidecar::SidecarCallLimits{}.max_body, 16777216u);
    // Drops the run that was entered by hand, before the app that holds it goes away at the end of
    // the test.
    shared.object->parts().running.clear();
}

// The verdicts depend on a project's framework and files; no run is entered and no sidecar is
// started. Apart from the plain project, each directory below is set up to give one particular
// verdict.
TEST(SidecarHandlers, InjectabilityVerdicts) {
    test::TmpDir tmp;
    const auto worker_dir = tmp / "worker";
    test::write_text(worker_dir / "wrangler.jsonc",
                     R"({"name":"w","main":"src/index.js","compatibility_date":"2025-01-01"})");
    test::write_text(worker_dir / "src/index.js", "export default { fetch() { return new Response('x'); } };\n");
    const auto https_dir = tmp / "https";
    // Neither this project nor the pinned one has the index.js its config names. They must still
    // get their own reasons, so a missing entry point may not hide the HTTPS or the pinned-entry
    // verdict.
    test::write_text(https_dir / "wrangler.toml",
                     "name = \"h\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n"
                     "[dev]\nlocal_protocol = \"https\"\n");
    const auto pinned_dir = tmp / "pinned";
    test::write_text(pinned_dir / "wrangler.toml",
                     "name = \"p\"\nmain = \"index.js\"\ncompatibility_date = \"2025-01-01\"\n");
    // The dev script hands other.js to `wrangler dev`, which takes precedence over `main` in the
    // config. This argument is the only thing that makes the project pinned.
    test::write_text(pinned_dir / "package.json", R"({"name":"p","scripts":{"dev":"wrangler dev other.js"}})");
    const auto bare_dir = tmp / "bare";
    // Created by hand because no file is written into it: the directory exists, but there is no
    // wrangler config to read.
    std::filesystem::create_directories(bare_dir);

    const Uuid https = Uuid::from_u64_pair(0x51de, 3);
    const Uuid pinned = Uuid::from_u64_pair(0x51de, 4);
    const Uuid bare = Uuid::from_u64_pair(0x51de, 5);
    ServedApp s([&](app::Tolvex& tolvex) {
        const auto add = [&](const Uuid& id, const std::filesystem::path& dir, const std::string& framework) {
            projects::Project project;
            project.id = id;
            project.path = dir;
            project.name = dir.filename().string();
            project.subdomain = project.name;
            project.framework_id = framework;
            tolvex.projects_mut().projects.push_back(project);
        };
        add(kWorker, worker_dir, "cloudflare-worker");
        // Shares its directory with kWorker, which is injectable, so the framework id alone
        // accounts for the different verdict.
        add(kPlain, worker_dir, "vite");
        add(https, https_dir, "cloudflare-worker");
        add(pinned, pinned_dir, "cloudflare-worker");
        add(bare, bare_dir, "cloudflare-worker");
    });
    ASSERT_TRUE(s.ready());
    const auto verdict = [&](const Uuid& id) {
        return rpc_answer_text(s.request("sidecar_injectability", sidecar_params(id, "{}")));
    };
    EXPECT_EQ(verdict(kWorker), R"({"injectable":true,"message":null,"reason":null})");
    EXPECT_EQ(verdict(kPlain), R"({"injectable":false,"message":"This isn't a Cloudflare Worker project.",)"
                               R"("reason":"not_cloudflare_worker"})");
    EXPECT_EQ(verdict(https), R"({"injectable":false,"message":"This project's dev server runs over HTTPS, which the )"
                              R"(sidecar can't reach.","reason":"https_upstream"})");
    EXPECT_EQ(verdict(pinned), R"({"injectable":false,"message":"The dev script pins its own entry point, leaving no )"
                               R"(room for the sidecar.","reason":"explicit_entry_pinned"})");
    EXPECT_EQ(verdict(bare), R"({"injectable":false,"message":"The wrangler config or entry point couldn't be )"
                             R"(read.","reason":"config_unreadable"})");
    // An id that was never added gives an error answer, not a verdict with `injectable` false, so
    // a client can tell an unknown project from an unsuitable one.
    const Uuid unknown = Uuid::from_u64_pair(0x51de, 99);
    EXPECT_EQ(verdict(unknown), "[-32050] project not found: " + unknown.to_string());
}

} // namespace
} // namespace tolvex::daemon
