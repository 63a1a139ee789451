#include "cli/commands/share.hpp"

#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/resolve.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/daemon/client.hpp"
#include "core/units/failure_kind.hpp"

#include <fmt/format.h>

#include <vector>

namespace tolvex::commands::share {

namespace {

using Client = ::tolvex::daemon::DaemonClient;
using output::eprint;
using output::print;
using render::bold;
using render::cyan;
using render::dim;
using render::green;

// The daemon's progress messages go to standard error, also under --json,
// so standard output carries only the result.
void show_progress(const ::tolvex::daemon::RpcNotification& notification) {
    if (!notification.params.is_object()) {
        return;
    }
    auto message = notification.params.find("message");
    if (message == notification.params.end() || !message->is_string()) {
        return;
    }
    eprint(fmt::format("  {}\n", dim(message->get<std::string>())));
}

// A tunnel program that could not be fetched: the daemon's words of what
// failed, then what to do about it, on the one line of an error. Other
// failures keep the daemon's words as they are.
AnyError setup_failure(::tolvex::daemon::ClientError error, std::string_view selector) {
    static const std::int32_t network =
        units::FailureKind(units::FailureKind::NetworkFailure{std::string(), std::nullopt, std::nullopt}).rpc_code();
    const auto* rpc = error.get_if<::tolvex::daemon::ClientError::Rpc>();
    if (rpc == nullptr || rpc->code != network) {
        return AnyError(std::move(error));
    }
    std::string cause = terminal::within_line(rpc->message);
    if (!cause.ends_with('.')) {
        cause += '.';
    }
    return error::laid_out(fmt::format(
        "{} {}", cause,
        util::fetch_advice(rpc->message, "program", "cloudflared", fmt::format("tolvex share {}", selector))));
}

} // namespace

rt::Awaitable<Result<void, AnyError>> execute(Client& client, std::string selector, bool stop, bool json) {
    auto listed = co_await client.call_collection<projects::Project>("list_projects", json::Value::object());
    if (!listed) {
        co_return Err(AnyError(std::move(listed).error()));
    }
    auto found = resolve::resolve_one_with(selector, *listed, false);
    if (!found) {
        co_return Err(std::move(found).error());
    }
    const projects::Project project = **found;
    auto params = json::Value::object({{"id", project.id.to_string()}});

    if (stop) {
        auto stopped = co_await client.call_value("stop_share", std::move(params));
        if (!stopped) {
            co_return Err(AnyError(std::move(stopped).error()));
        }
        if (json) {
            json::OrderedValue out = json::OrderedValue::object();
            out["project"] = project.name;
            out["share"] = "stopped";
            print(json::to_pretty(out) + "\n");
        } else {
            print(fmt::format("{} Stopped sharing {}\n", green("ok"), bold(project.name)));
        }
        co_return Result<void, AnyError>{};
    }

    auto started = co_await client.call_with_progress_value("start_share", std::move(params), show_progress);
    if (!started) {
        co_return Err(setup_failure(std::move(started).error(), selector));
    }
    std::string url = "unknown";
    if (started->is_object()) {
        if (auto it = started->find("url"); it != started->end() && it->is_string()) {
            url = it->get<std::string>();
        }
    }
    if (json) {
        print(json::to_pretty(*started) + "\n");
        co_return Result<void, AnyError>{};
    }
    print(fmt::format("{} Sharing {}\n", green("ok"), bold(project.name)));
    print(fmt::format("   {} {}\n", cyan("Public"), url));
    print("\n");
    print(fmt::format("   {}\n", dim("This URL is ephemeral \u2014 it changes when the project restarts.")));
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::share
