#include "core/daemon/server/sidecar_handlers.hpp"

#include "core/app/app.hpp"
#include "core/app/project_toolchain.hpp"
#include "core/app/running_projects.hpp"
#include "core/app/sidecar.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/frameworks/dev/plan.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"
#include "core/sidecar/client.hpp"
#include "core/sidecar/injectability.hpp"
#include "core/sidecar/marshal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

namespace tolvex::daemon::handlers::sidecar {

namespace {

using ::tolvex::sidecar::client::SidecarClient;
using ::tolvex::sidecar::client::SidecarError;
using ::tolvex::sidecar::marshal::SidecarValue;

constexpr std::array<std::string_view, 4> kAlarmOps = {"get", "set", "delete", "run"};

RpcResponse invalid_param(std::uint64_t id, std::string message) {
    return RpcResponse::error_response(id, kCodeInvalidParams, std::move(message));
}

// The member `key` of a sidecar answer or of the params; null when the value
// is no object or has no such member.
json::Value member_or_null(const json::Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    return found == object.end() ? json::Value() : *found;
}

const json::Value* string_member(const json::Value& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? &*found : nullptr;
}

// The first line of `text`, without the blanks around it.
std::string first_line(std::string_view text) {
    text = text.substr(0, text.find('\n'));
    while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return std::string(text);
}

// One line of what the sidecar said: a refusal of the caller's input (400,
// 422) is its own reason, which names the field at fault; any other status
// is named with the first line of its reason. Whatever more the sidecar
// sent (an error's stack, which belongs in the Worker's output, the unit's
// log) never reaches the caller.
RpcResponse sidecar_error(std::uint64_t id, const SidecarError& error) {
    if (error.kind() != SidecarError::Kind::Status) {
        return RpcResponse::error_response(id, kCodeSidecarFailed, first_line(error.display()));
    }
    std::string reason = error.text();
    if (auto answer = json::parse(error.text()); answer) {
        if (const json::Value* detail = string_member(*answer, "detail")) {
            reason = detail->get<std::string>();
        }
    }
    reason = first_line(reason);
    const std::uint16_t status = error.http_status();
    if (status == 400 || status == 422) {
        return RpcResponse::error_response(id, kCodeSidecarFailed, std::move(reason));
    }
    return RpcResponse::error_response(id, kCodeSidecarFailed, fmt::format("sidecar {}: {}", status, reason));
}

// Only the JSON value true counts as thrown.
bool reply_threw(const json::Value& reply) {
    const json::Value threw = member_or_null(reply, "threw");
    return threw.is_boolean() && threw.get<bool>();
}

std::string summary_of(const json::Value& wire) { return SidecarValue::from_wire(wire).summary(); }

// Epoch milliseconds: a JSON integer that fits a signed 64-bit number.
bool is_epoch_millis(const json::Value& at) {
    if (!at.is_number_integer()) {
        return false;
    }
    return !at.is_number_unsigned() ||
           at.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

// One member a call (or its body) may carry: its name, the words of the
// JSON type it must have when present and not null, and whether the call
// may leave it out.
struct CallMember {
    std::string_view key;
    bool (json::Value::*is)() const noexcept;
    std::string_view type;
    bool optional;
};

constexpr std::array<CallMember, 3> kRpcMembers{{{"kind", &json::Value::is_string, "a string", false},
                                                 {"method", &json::Value::is_string, "a string", false},
                                                 {"args", &json::Value::is_array, "an array", true}}};
constexpr std::array<CallMember, 5> kFetchMembers{{{"kind", &json::Value::is_string, "a string", false},
                                                   {"method", &json::Value::is_string, "a string", true},
                                                   {"url", &json::Value::is_string, "a string", false},
                                                   {"headers", &json::Value::is_array, "an array", true},
                                                   {"body", &json::Value::is_object, "an object", true}}};
constexpr std::array<CallMember, 3> kBodyMembers{{{"kind", &json::Value::is_string, "a string", true},
                                                  {"text", &json::Value::is_string, "a string", true},
                                                  {"bytes", &json::Value::is_string, "a string", true}}};

// The first member of `object` (named `where` in the text) that is not of
// its type, or that is none of `members` while an optional one is left out:
// that key may be the optional member misspelt, and the call would run
// without it. Other keys are passed over, as the sidecar does.
template <std::size_t N>
std::optional<std::string> members_refusal(const json::Value& object, std::string_view where,
                                           const std::array<CallMember, N>& members) {
    const bool unknown_refused = std::any_of(members.begin(), members.end(), [&](const CallMember& m) {
        return m.optional && object.find(std::string(m.key)) == object.end();
    });
    for (auto it = object.begin(); it != object.end(); ++it) {
        const auto* member = std::find_if(members.begin(), members.end(),
                                          [&](const CallMember& m) { return m.key == it.key(); });
        if (member == members.end()) {
            if (!unknown_refused) {
                continue;
            }
            std::string expected;
            for (const auto& m : members) {
                expected += fmt::format("{}`{}`", expected.empty() ? "" : ", ", m.key);
            }
            return fmt::format("unknown field `{}` in `{}`, expected one of {}", it.key(), where, expected);
        }
        if (!it->is_null() && !((*it).*(member->is))()) {
            return fmt::format("`{}.{}` must be {}", where, it.key(), member->type);
        }
    }
    return std::nullopt;
}

// What is wrong with a call whose kind is known. The sidecar passes over
// what it does not read (a misspelt member, a header that is no pair, a body
// of another kind), so a request would run without what the user gave.
std::optional<std::string> call_refusal(const json::Value& call, bool rpc) {
    if (rpc) {
        return members_refusal(call, "call", kRpcMembers);
    }
    if (auto refused = members_refusal(call, "call", kFetchMembers)) {
        return refused;
    }
    // A value is sent as its text (null as the empty one); a list or an
    // object has none that was meant.
    if (const auto headers = call.find("headers"); headers != call.end() && headers->is_array()) {
        for (const auto& pair : *headers) {
            if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() ||
                pair[0].get_ref<const std::string&>().empty() || pair[1].is_structured()) {
                return fmt::format("`call.headers` must hold [name, value] pairs of strings, not {}",
                                   json::to_compact(pair));
            }
        }
    }
    if (const auto body = call.find("body"); body != call.end() && body->is_object()) {
        if (auto refused = members_refusal(*body, "call.body", kBodyMembers)) {
            return refused;
        }
        if (const auto kind = body->find("kind"); kind != body->end() && kind->is_string() &&
                                                   *kind != "text" && *kind != "base64") {
            return fmt::format("unknown body kind `{}`, expected `text` or `base64`",
                               kind->get_ref<const std::string&>());
        }
        // The sidecar sends no body with these, and an absent or empty
        // method is GET there.
        const auto method = call.find("method");
        const std::string verb =
            method != call.end() && method->is_string() ? ascii_uppercase(method->get_ref<const std::string&>()) : "";
        if (verb.empty() || verb == "GET" || verb == "HEAD") {
            return fmt::format("`call.body` is not sent with a {} request; set `call.method`",
                               verb.empty() ? "GET" : verb);
        }
    }
    return std::nullopt;
}

} // namespace

rt::Awaitable<Result<json::Value, RpcResponse>> call_sidecar(const HandlerContext& ctx, const Uuid& project_id,
                                                             std::string route, json::Value body,
                                                             SidecarCallLimits limits) {
    std::optional<app::SidecarEndpoint> endpoint;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return Err(std::move(guard).error());
        }
        endpoint = app::sidecar_endpoint(*ctx.app.object, project_id);
    }
    if (!endpoint) {
        co_return Err(RpcResponse::error_response(ctx.request_id, kCodeSidecarInactive,
                                                  "the sidecar is not active for this project"));
    }
    const SidecarClient client(limits.timeout, limits.max_body);
    auto reply = co_await client.post(endpoint->port, std::move(endpoint->token), std::move(route), std::move(body));
    if (!reply) {
        co_return Err(sidecar_error(ctx.request_id, reply.error()));
    }
    co_return std::move(*reply);
}

rt::Awaitable<RpcResponse> sidecar_invoke_do(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    const json::Value* binding = string_member(ctx.params, "binding");
    if (binding == nullptr) {
        co_return invalid_param(ctx.request_id, "missing param: binding");
    }
    json::Value call = member_or_null(ctx.params, "call");
    const json::Value* kind = string_member(call, "kind");
    if (kind == nullptr) {
        co_return invalid_param(ctx.request_id, "missing param: call");
    }
    const auto& kind_text = kind->get_ref<const std::string&>();
    if (kind_text != "fetch" && kind_text != "rpc") {
        co_return invalid_param(ctx.request_id, "unknown call kind: " + kind_text);
    }
    if (kind_text == "rpc") {
        const json::Value* method = string_member(call, "method");
        if (method == nullptr || method->get_ref<const std::string&>().empty()) {
            co_return invalid_param(ctx.request_id, "call.method is required for an rpc call");
        }
    }
    if (auto refused = call_refusal(call, kind_text == "rpc")) {
        co_return invalid_param(ctx.request_id, "sidecar_invoke_do: " + *refused);
    }
    json::Value body = json::Value::object();
    body["binding"] = *binding;
    body["call"] = std::move(call);
    body["target"] = member_or_null(ctx.params, "target");

    auto reply = co_await call_sidecar(ctx, *project, "do-invoke", std::move(body));
    if (!reply) {
        co_return std::move(reply).error();
    }
    const bool threw = reply_threw(*reply);
    json::Value wire = member_or_null(*reply, threw ? "error" : "value");
    std::string summary = summary_of(wire);
    json::Value envelope = json::Value::object();
    envelope["ok"] = true;
    envelope["summary"] = std::move(summary);
    envelope["threw"] = threw;
    envelope["value"] = std::move(wire);
    co_return RpcResponse::success(ctx.request_id, std::move(envelope));
}

rt::Awaitable<RpcResponse> sidecar_describe_do(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    const json::Value* class_name = string_member(ctx.params, "class_name");
    if (class_name == nullptr) {
        co_return invalid_param(ctx.request_id, "missing param: class_name");
    }
    json::Value body = json::Value::object({{"className", *class_name}});
    auto reply = co_await call_sidecar(ctx, *project, "do-describe", std::move(body));
    if (!reply) {
        co_return std::move(reply).error();
    }
    co_return RpcResponse::success(ctx.request_id, std::move(*reply));
}

rt::Awaitable<RpcResponse> sidecar_do_alarm(HandlerContext ctx) {
    auto project = extract_uuid(ctx.params, "project_id");
    if (!project) {
        co_return with_request_id(std::move(project).error(), ctx.request_id);
    }
    const json::Value* binding = string_member(ctx.params, "binding");
    const json::Value* op = string_member(ctx.params, "op");
    if (binding == nullptr || op == nullptr) {
        co_return invalid_param(ctx.request_id, "missing param: binding / op");
    }
    const auto& op_text = op->get_ref<const std::string&>();
    if (std::find(kAlarmOps.begin(), kAlarmOps.end(), op_text) == kAlarmOps.end()) {
        co_return invalid_param(ctx.request_id, "unknown alarm op: " + op_text);
    }
    json::Value at = member_or_null(ctx.params, "at");
    if (op_text == "set" && !is_epoch_millis(at)) {
        co_return invalid_param(ctx.request_id, "`at` must be epoch milliseconds for op=set");
    }
    json::Value body = json::Value::object();
    body["at"] = std::move(at);
    body["binding"] = *binding;
    body["op"] = *op;
    body["target"] = member_or_null(ctx.params, "target");

    auto reply = co_await call_sidecar(ctx, *project, "do-alarm", std::move(body));
    if (!reply) {
        co_return std::move(reply).error();
    }
    const bool threw = reply_threw(*reply);
    json::Value value = threw ? member_or_null(*reply, "error") : json::Value();
    std::string summary = threw ? summary_of(value) : std::string();
    const json::Value supported = member_or_null(*reply, "supported");
    json::Value envelope = json::Value::object();
    envelope["alarm_at"] = member_or_null(*reply, "alarmAt");
    envelope["ok"] = true;
    envelope["ran"] = member_or_null(*reply, "ran");
    envelope["reason"] = member_or_null(*reply, "reason");
    envelope["scheduled_at"] = member_or_null(*reply, "scheduledAt");
    envelope["summary"] = std::move(summary);
    envelope["supported"] = supported.is_boolean() && supported.get<bool>();
    envelope["threw"] = threw;
    envelope["value"] = std::move(value);
    co_return RpcResponse::success(ctx.request_id, std::move(envelope));
}

rt::Awaitable<RpcResponse> sidecar_injectability(HandlerContext ctx) {
    auto project_id = extract_uuid(ctx.params, "project_id");
    if (!project_id) {
        co_return with_request_id(std::move(project_id).error(), ctx.request_id);
    }
    std::optional<::tolvex::projects::Project> project;
    std::optional<::tolvex::settings::AppSettings> app_settings;
    std::optional<std::filesystem::path> home;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        const app::Tolvex& tolvex = *ctx.app.object;
        auto registered = app::registered_project(tolvex, *project_id);
        if (!registered) {
            co_return app_error_response(ctx.request_id, registered.error(), ctx.daemon_log_path);
        }
        project = **registered;
        app_settings = tolvex.settings();
        home = app::login_home(tolvex);
    }
    // The project's own files are read without the lock.
    const bool https = app::detect_upstream_https(*project);
    const auto plan = ::tolvex::frameworks::DevCommandPlan::for_project(project->path, project->settings, project->name,
                                                              *app_settings, home);
    const app::PackageScripts* scripts =
        plan.package_json && plan.package_json->scripts ? &*plan.package_json->scripts : nullptr;
    const auto reason = app::sidecar_injectability(*project, https, plan, scripts);

    json::Value verdict = json::Value::object();
    verdict["injectable"] = !reason.has_value();
    verdict["message"] = reason ? json::Value(std::string(::tolvex::sidecar::injectability::reason_message(*reason)))
                                : json::Value();
    verdict["reason"] =
        reason ? json::Value(std::string(::tolvex::sidecar::injectability::reason_name(*reason))) : json::Value();
    co_return RpcResponse::success(ctx.request_id, std::move(verdict));
}

} // namespace tolvex::daemon::handlers::sidecar
