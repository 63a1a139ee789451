#include "core/daemon/server/report_handlers.hpp"

#include "core/app/parts.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/daemon/server/params.hpp"
#include "core/reports/reports.hpp"

#include <fmt/format.h>

namespace tolvex::daemon::handlers::reports {

namespace {

namespace rep = ::tolvex::reports;

// An optional string member, trimmed; none when absent, no string or blank.
std::optional<std::string> trimmed_string(const json::Value& params, std::string_view key) {
    const auto* v = optional_member(params, key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    const auto t = trim(v->get_ref<const std::string&>());
    return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

} // namespace

rt::Awaitable<RpcResponse> submit_bug_report(HandlerContext ctx) {
    const auto* message = optional_member(ctx.params, "message");
    if (message == nullptr || !message->is_string() || trim(message->get_ref<const std::string&>()).empty()) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, "missing or empty param: message");
    }
    rep::ReportFields fields{message->get<std::string>(), trimmed_string(ctx.params, "contact_email")};
    rep::ReportOptions options;
    const auto* include = optional_member(ctx.params, "include_diagnostics");
    options.include_diagnostics = include != nullptr && include->is_boolean() && include->get<bool>();
    if (auto unit = trimmed_string(ctx.params, "unit")) {
        if (auto parsed = Uuid::parse(*unit)) {
            options.unit = *parsed;
        }
    }

    std::filesystem::path data_dir;
    rt::BlockingPool* pool = nullptr;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        const auto& parts = ctx.app.object->parts();
        if (!parts.data_dir || parts.pool == nullptr) {
            co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "application object unavailable");
        }
        data_dir = parts.data_dir->root();
        pool = parts.pool;
    }

    auto done = co_await rep::prepare_and_submit(*pool, std::move(data_dir), std::move(fields), std::move(options),
                                                 rep::endpoint());
    if (!done) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric,
                                              "failed to submit report: " + done.error().display());
    }
    const auto& [prepared, outcome] = *done;
    json::Value result = json::Value::object();
    result["included_diagnostics"] = prepared.manifest.included_diagnostics;
    result["bundle_bytes"] = prepared.manifest.bundle_bytes;
    if (const auto* sent = std::get_if<rep::Sent>(&outcome)) {
        result["status"] = "sent";
        result["reference"] = sent->reference;
    } else if (const auto* rejected = std::get_if<rep::Rejected>(&outcome)) {
        result["status"] = "rejected";
        result["server_message"] = fmt::format("HTTP {}: {}", rejected->status, rejected->message);
    } else {
        result["status"] = "network_failure";
        result["server_message"] = std::get<rep::NetworkFailure>(outcome).message;
    }
    co_return RpcResponse::success(ctx.request_id, std::move(result));
}

} // namespace tolvex::daemon::handlers::reports
