/*
 * Feeds hand-written JSON to the parameter helpers and application errors to the response builder,
 * then compares the code, id and text a client would get. A refused Result goes through one
 * checking function, which tests the shape such refusals share and hands back the message, so most
 * test lines compare text alone. The helpers are called directly, with no daemon running and no
 * state shared between tests.
 */
#include "core/daemon/server/params.hpp"

#include "core/daemon/server/optional_param.hpp"

#include "core/base/json.hpp"
#include "core/daemon/server/response.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::daemon {
namespace {

// The text may be any JSON document, not just an object: tests pass null and [1] to see how the
// helpers treat params that have no members by name.
json::Value params_from(std::string_view text) {
    return json::parse(text).value();
}

// The message of a helper's refusal, after checking its code and id.
template <class T>
std::string refusal(const Result<T, RpcResponse>& result) {
    // The fatal assertion does not compile in a function that returns a value. The early return
    // keeps error() from being read on a success, and the empty string then fails the caller's
    // comparison too.
    EXPECT_FALSE(result);
    if (result) {
        return "";
    }
    EXPECT_EQ(result.error().error->code, kCodeInvalidParams);
    EXPECT_FALSE(result.error().error->data.has_value());
    return result.error().error->message;
}

TEST(HandlerParams, UuidAndStringHelpersAcceptAndRefuseByTheirRules) {
    const std::string id = "5f0c6f1e-8d4b-4c2a-9a37-1f2e3d4c5b6a";
    const auto expected = Uuid::parse(id).value();
    for (const auto* form : {"5f0c6f1e-8d4b-4c2a-9a37-1f2e3d4c5b6a", "5f0c6f1e8d4b4c2a9a371f2e3d4c5b6a",
                             "{5f0c6f1e-8d4b-4c2a-9a37-1f2e3d4c5b6a}",
                             "urn:uuid:5f0c6f1e-8d4b-4c2a-9a37-1f2e3d4c5b6a"}) {
        // parse_unit_id takes no key and reads unit_id itself, so both keys get the same form and
        // one object serves both helpers.
        const auto params = json::Value::object({{"id", form}, {"unit_id", form}});
        EXPECT_EQ(extract_uuid(params, "id").value(), expected) << form;
        EXPECT_EQ(parse_unit_id(params).value(), expected) << form;
    }

    // A wrong type, a null and params that are no object count as missing; the invalid-UUID text
    // is for a string that does not parse.
    EXPECT_EQ(refusal(extract_uuid(params_from(R"({"id":42})"), "id")), "missing param: id");
    EXPECT_EQ(refusal(extract_uuid(params_from(R"({"id":null})"), "id")), "missing param: id");
    EXPECT_EQ(refusal(extract_uuid(params_from("null"), "id")), "missing param: id");
    EXPECT_TRUE(refusal(extract_uuid(params_from(R"({"id":"nope"})"), "id")).starts_with("invalid UUID for id: "));
    EXPECT_EQ(refusal(parse_unit_id(params_from(R"({})"))), "missing param: unit_id");
    EXPECT_EQ(refusal(parse_unit_id(params_from(R"({"unit_id":"nope"})"))), "invalid unit_id: nope");

    // An empty string is a present value and is accepted: absence and type are refused, not
    // content.
    EXPECT_EQ(extract_string(params_from(R"({"name":""})"), "name").value(), "");
    EXPECT_EQ(refusal(extract_string(params_from(R"({})"), "name")), "missing param: name");
    EXPECT_EQ(refusal(extract_string(params_from(R"({"name":null})"), "name")), "missing param: name");
    EXPECT_EQ(refusal(extract_string(params_from(R"({"name":["a"]})"), "name")), "missing param: name");

    // value() unwraps the Result and leaves the optional, so this expects a success that holds
    // nothing, not a refusal.
    EXPECT_FALSE(extract_optional_uuid(params_from(R"({"unit_id":null})"), "list_snapshots", "unit_id", "h").value());
    EXPECT_EQ(refusal(extract_optional_uuid(params_from(R"({"unit_id":3})"), "list_snapshots", "unit_id",
                                            "omit it to list every unit")),
              "list_snapshots: unit_id must be a uuid string (omit it to list every unit)");

    // An optional member of any type: absent and null are none, a value of
    // the wrong type is refused naming the method, the key and the hint.
    EXPECT_FALSE(extract_optional_param<std::uint64_t>(params_from("{}"), "m", "limit", "h").value());
    EXPECT_FALSE(extract_optional_param<std::uint64_t>(params_from(R"({"limit":null})"), "m", "limit", "h").value());
    EXPECT_FALSE(extract_optional_param<std::uint64_t>(params_from("[1]"), "m", "limit", "h").value());
    EXPECT_EQ(extract_optional_param<std::uint64_t>(params_from(R"({"limit":7})"), "m", "limit", "h").value(), 7u);
    // The method and key in front and the bracketed hint behind are fixed; the wording between
    // them is left open.
    const auto malformed =
        refusal(extract_optional_param<std::uint64_t>(params_from(R"({"limit":"7"})"), "query_all_logs", "limit",
                                                      "omit it to apply no filters"));
    EXPECT_TRUE(malformed.starts_with("query_all_logs: limit is malformed: ")) << malformed;
    EXPECT_TRUE(malformed.ends_with(" (omit it to apply no filters)")) << malformed;
}

TEST(HandlerParams, RefusalsAnswerTheRequestsOwnId) {
    auto refused = extract_uuid(params_from(R"({"id":42})"), "id");
    ASSERT_FALSE(refused);
    // The helper is not given the request, so its refusal has id 0 until with_request_id fills in
    // the real one, 77 below.
    EXPECT_EQ(refused.error().id, 0u);
    EXPECT_EQ(with_request_id(refused.error(), 77).id, 77u);
}

TEST(HandlerResponses, ApplicationErrorsCarryTheirCodesAndUnitFailuresTheirRecord) {
    const std::filesystem::path log = "/tmp/d/daemon.log";
    const auto id = Uuid::parse("5f0c6f1e-8d4b-4c2a-9a37-1f2e3d4c5b6a").value();
    struct Case {
        app::AppError error;
        std::int32_t code;
        std::string message;
    };
    // Codes are shared: an unsupported framework answers -32050 like a project that was not found,
    // and the plain error and the timeout both answer -32000.
    const std::vector<Case> cases = {
        {app::AppError::project_not_found(id), -32050, "project not found: " + id.to_string()},
        {app::AppError::unsupported_framework("x"), -32050, "unsupported framework: x"},
        {app::AppError::project_already_running(id), -32051, "project already running: " + id.to_string()},
        {app::AppError::project_not_shared(id), -32052, "project not shared: " + id.to_string()},
        {app::AppError::other("plain"), -32000, "plain"},
        {app::AppError::timeout("proxy stop", 5), -32000, "proxy stop did not complete within 5s"},
    };
    for (const auto& c : cases) {
        const auto response = app_error_response(9, c.error, log);
        EXPECT_EQ(response.id, 9u);
        EXPECT_FALSE(response.result.has_value());
        EXPECT_EQ(response.error->code, c.code) << c.message;
        EXPECT_EQ(response.error->message, c.message);
        // The log path is handed over for these errors too, but it must show up only in the data
        // of a unit failure, as checked below.
        EXPECT_FALSE(response.error->data.has_value());
    }

    const units::UnitFailure failure(units::FailureKind::other("disk full"));
    const auto response = app_error_response(9, app::AppError::unit_failure(failure), log);
    EXPECT_EQ(response.error->code, failure.kind.rpc_code());
    EXPECT_EQ(response.error->message, failure.user_message);
    ASSERT_TRUE(response.error->data.has_value());
    EXPECT_EQ((*response.error->data)["daemon_log_path"], "/tmp/d/daemon.log");
    EXPECT_EQ((*response.error->data)["failure"]["id"], failure.id.to_string());
}

} // namespace
} // namespace tolvex::daemon
