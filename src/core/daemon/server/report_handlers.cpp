/*
 * Checks a bug report's parameters, resolves the unit it is about and submits it.
 * submit_bug_report copies the data directory, the pool and the unit's id out under the
 * application lock, then prepares and sends the report without it. named_unit turns a typed name
 * into an id or a message for the user. A report that was refused or could not be delivered is
 * still a successful response with its own status; an error response means that no such outcome
 * was reached.
 */
#include "core/daemon/server/report_handlers.hpp"

#include "core/app/parts.hpp"
#include "core/app/unit_listing.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/daemon/server/params.hpp"
#include "core/reports/reports.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

namespace tolvex::daemon::handlers::reports {

namespace {

namespace rep = ::tolvex::reports;

// An optional string member, trimmed; none when absent or blank. The
// request loop has refused a member of another type.
std::optional<std::string> trimmed_string(const json::Value& params, std::string_view key) {
    // The type is tested here as well, because get_ref throws on a value that is no string.
    const auto* v = optional_member(params, key);
    if (v == nullptr || !v->is_string()) {
        return std::nullopt;
    }
    // "  api " gives "api", while "   " gives none, the same as a member left out.
    const auto t = trim(v->get_ref<const std::string&>());
    return t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
}

// The unit the user named by name (or id prefix), among the registered
// ones. A name that matches none, or several, is refused rather than sent
// as a report without the snapshot the user asked for. A whole id needs no
// lookup: its snapshots are found by it, also those of a removed unit.
Result<Uuid, std::string> named_unit(const std::string& given, const std::vector<ListedUnit>& units) {
    // Text that does not parse as a selector gets its own message, apart from a valid one that
    // matches nothing.
    auto selector = ::tolvex::units::UnitSelector::parse(given);
    if (!selector) {
        return Err("invalid unit selector: " + selector.error().display());
    }
    const auto resolution = ::tolvex::units::resolve(*selector, units);
    if (const auto* match = resolution.match()) {
        return addressable_id(*match->item);
    }
    if (const auto* missing = resolution.not_found()) {
        if (missing->suggestion) {
            return Err(fmt::format("no unit matches \"{}\"; did you mean {}?", given, *missing->suggestion));
        }
        return Err(fmt::format("no unit matches \"{}\"", given));
    }
    // Neither a match nor a miss leaves only the ambiguous case, so the pointer is set here. This
    // order of tests must be kept.
    return Err(fmt::format("\"{}\" matches {} units; pass one of their ids.", given,
                           resolution.ambiguous()->candidates.size()));
}

} // namespace

rt::Awaitable<RpcResponse> submit_bug_report(HandlerContext ctx) {
    const auto* message = optional_member(ctx.params, "message");
    // Only the test uses the trimmed text; the report carries the message as typed, with its outer
    // spaces.
    if (message == nullptr || !message->is_string() || trim(message->get_ref<const std::string&>()).empty()) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, "missing or empty param: message");
    }
    rep::ReportFields fields{message->get<std::string>(), trimmed_string(ctx.params, "contact_email")};
    rep::ReportOptions options;
    const auto* include = optional_member(ctx.params, "include_diagnostics");
    // Diagnostics need an explicit true: absent, null or any other value leaves them out.
    options.include_diagnostics = include != nullptr && include->is_boolean() && include->get<bool>();
    const auto unit = trimmed_string(ctx.params, "unit");

    std::filesystem::path data_dir;
    rt::BlockingPool* pool = nullptr;
    {
        auto guard = co_await lock_app(ctx);
        if (!guard) {
            co_return std::move(guard).error();
        }
        const auto& parts = ctx.app.object->parts();
        // Tested before use because both are needed after the lock is released: the path is
        // copied, but the pool is kept as a plain pointer.
        if (!parts.data_dir || parts.pool == nullptr) {
            co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, "application object unavailable");
        }
        data_dir = parts.data_dir->root();
        pool = parts.pool;
        if (unit) {
            // A whole id is taken as it is, without checking that the unit exists, and saves
            // listing the units.
            if (auto id = Uuid::parse(*unit)) {
                options.unit = *id;
            } else {
                auto rows = co_await app::list_units(*ctx.app.object);
                if (!rows) {
                    co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric, rows.error().display());
                }
                auto named = named_unit(*unit, *rows);
                if (!named) {
                    // A name that cannot be resolved is the caller's mistake and gets the
                    // invalid-params code, whereas a failed listing above is a generic error.
                    co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams,
                                                          std::move(named).error());
                }
                options.unit = *named;
            }
        }
    }

    // Runs after the guard's scope has ended, so a slow upload does not hold up other requests.
    // The path, fields and options are moved from and must not be read afterwards.
    auto done = co_await rep::prepare_and_submit(*pool, std::move(data_dir), std::move(fields), std::move(options),
                                                 rep::endpoint());
    if (!done) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeGeneric,
                                              "failed to submit report: " + done.error().display());
    }
    const auto& [prepared, outcome] = *done;
    json::Value result = json::Value::object();
    // Set for all three outcomes, so the user also learns what was bundled when sending failed.
    result["included_diagnostics"] = prepared.manifest.included_diagnostics;
    result["bundle_bytes"] = prepared.manifest.bundle_bytes;
    if (const auto* sent = std::get_if<rep::Sent>(&outcome)) {
        result["status"] = "sent";
        result["reference"] = sent->reference;
    } else if (const auto* rejected = std::get_if<rep::Rejected>(&outcome)) {
        result["status"] = "rejected";
        // Status 413 with the message "too large" reads "HTTP 413: too large".
        result["server_message"] = fmt::format("HTTP {}: {}", rejected->status, rejected->message);
    } else {
        result["status"] = "network_failure";
        // std::get throws if the outcome holds another type, so a new kind of outcome needs its
        // own branch before this one.
        result["server_message"] = std::get<rep::NetworkFailure>(outcome).message;
    }
    co_return RpcResponse::success(ctx.request_id, std::move(result));
}

} // namespace tolvex::daemon::handlers::reports
