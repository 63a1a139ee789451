#include "cli/commands/settings.hpp"

#include "cli/commands/util.hpp"
#include "cli/output.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/app/disk_copy.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/daemon/client.hpp"
#include "core/frameworks/package_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

namespace tolvex::commands::settings {

namespace {

using AppSettings = ::tolvex::settings::AppSettings;

using output::print;

Result<bool, AnyError> boolean(std::string_view value) {
    auto parsed = util::parse_bool(value);
    if (!parsed) {
        return Err(AnyError::message(parsed.error().display()));
    }
    return *parsed;
}

} // namespace

Result<void, AnyError> apply_setting(AppSettings& settings, std::string_view key, std::string_view value) {
    if (key == "tld") {
        settings.tld = std::string(value);
    } else if (key == "auto-start" || key == "serve-at-login" || key == "lazy-start-default") {
        auto flag = boolean(value);
        if (!flag) {
            return Err(std::move(flag).error());
        }
        (key == "auto-start" ? settings.auto_start
                             : key == "serve-at-login" ? settings.serve_at_login : settings.lazy_start_default) = *flag;
    } else if (key == "default-node-version") {
        settings.default_node_version = util::none_or_some(value);
    } else if (key == "preferred-browser") {
        settings.preferred_browser = util::none_or_some(value);
    } else if (key == "port-range-start") {
        const auto port = parse_u32(value);
        if (!port || *port > 65535) {
            return Err(AnyError::message(fmt::format("Invalid port number: {}", value)));
        }
        settings.port_range_start = static_cast<std::uint16_t>(*port);
    } else if (key == "default-package-manager") {
        const auto name = util::none_or_some(value);
        if (!name) {
            settings.default_package_manager.reset();
            return {};
        }
        auto pm = frameworks::parse_package_manager(*name);
        if (!pm) {
            return Err(AnyError::message(
                fmt::format("Invalid package manager: \"{}\". Valid values: npm, yarn, pnpm, bun", value)));
        }
        settings.default_package_manager = *pm;
    } else {
        return Err(AnyError::message(fmt::format(
            "Unknown setting: \"{}\". Valid keys: tld, auto-start, default-node-version, port-range-start, "
            "default-package-manager, preferred-browser, serve-at-login, lazy-start-default",
            key)));
    }
    return {};
}

rt::Awaitable<Result<void, AnyError>> execute(tolvex::daemon::DaemonClient& client, cli::SettingsCommand command, bool json) {
    auto settings = co_await client.call<AppSettings>("get_settings", json::Value::object());
    if (!settings) {
        co_return Err(AnyError(std::move(settings).error()));
    }
    const auto* set = std::get_if<cli::SettingsCommand::Set>(&command.value);
    if (set == nullptr) {
        if (json) {
            print(json::to_pretty(json::write<json::OrderedValue>(*settings)) + "\n");
        } else {
            output::print_settings(*settings);
        }
        co_return Result<void, AnyError>{};
    }
    if (auto applied = apply_setting(*settings, set->key, set->value); !applied) {
        co_return Err(std::move(applied).error());
    }
    // Only the member this command sets goes to the daemon, which applies it
    // to its current settings: a change made meanwhile by another client or
    // by hand to another member stays. Each key names its member with "_"
    // for "-".
    std::string member(set->key);
    std::replace(member.begin(), member.end(), '-', '_');
    auto params = json::Value::object(
        {{"changes", app::member_changes(json::write<json::Value>(*settings), {member})}});
    auto updated = co_await client.call_void("update_settings", std::move(params));
    if (!updated) {
        co_return Err(AnyError(std::move(updated).error()));
    }
    if (!json) {
        print(fmt::format("{} Setting {} updated\n", render::green("ok"), set->key));
        co_return Result<void, AnyError>{};
    }
    auto stored = co_await client.call<AppSettings>("get_settings", json::Value::object());
    if (!stored) {
        co_return Err(AnyError(std::move(stored).error()));
    }
    print(json::to_pretty(json::write<json::OrderedValue>(*stored)) + "\n");
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> debug_metrics(tolvex::daemon::DaemonClient& client) {
    auto metrics = co_await client.call_value("debug_metrics", json::Value::object());
    if (!metrics) {
        co_return Err(AnyError(std::move(metrics).error()));
    }
    print(json::to_pretty(*metrics) + "\n");
    co_return Result<void, AnyError>{};
}

} // namespace tolvex::commands::settings
