#include "cli/commands/service.hpp"

#include "cli/commands/start.hpp"
#include "cli/commands/util.hpp"
#include "cli/error.hpp"
#include "cli/progress.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/text.hpp"
#include "core/daemon/client.hpp"

#include <fmt/format.h>

#include <cstdio>

namespace tolvex::commands::service {

namespace {

using ::tolvex::daemon::DaemonClient;

using output::print;

std::string text_member(const json::Value& record, const char* key) {
    if (!record.is_object()) {
        return {};
    }
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const json::Value& record, const char* key) {
    if (!record.is_object()) {
        return std::nullopt;
    }
    const auto found = record.find(key);
    if (found == record.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

bool flag_member(const json::Value& record, const char* key) {
    return record.is_object() && record.contains(key) && record[key] == true;
}

std::map<std::string, std::uint16_t> ports_of(const json::Value& record, const char* key = "ports") {
    std::map<std::string, std::uint16_t> ports;
    if (!record.is_object() || !record.contains(key) || !record[key].is_object()) {
        return ports;
    }
    for (const auto& [role, port] : record[key].items()) {
        if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) {
            ports[role] = static_cast<std::uint16_t>(port.get<std::uint64_t>());
        }
    }
    return ports;
}

// `version_display` when not empty, else `version`.
std::string shown_version(const json::Value& record) {
    auto display = text_member(record, "version_display");
    return display.empty() ? text_member(record, "version") : display;
}

// The keys of `value` in `order` first, then any others (sorted).
json::OrderedValue in_key_order(const json::Value& value, std::initializer_list<const char*> order) {
    if (!value.is_object()) {
        return json::write<json::OrderedValue>(value);
    }
    auto out = json::OrderedValue::object();
    for (const char* key : order) {
        if (value.contains(key)) {
            out[key] = json::write<json::OrderedValue>(value[key]);
        }
    }
    for (const auto& [key, member] : value.items()) {
        if (!out.contains(key)) {
            out[key] = json::write<json::OrderedValue>(member);
        }
    }
    return out;
}

// A service record with its fields in their declared order.
json::OrderedValue service_record(const json::Value& record) {
    return in_key_order(record, {"id", "name", "display_name", "version", "version_display", "service_ref",
                                 "is_default", "ports", "state", "auto_start", "connection_string", "env_vars",
                                 "web_ui_url", "data_dir", "install_dir", "used_by_projects", "pending_restart",
                                 "running_ports"});
}

json::OrderedValue catalog_document(const json::Value& catalog) {
    auto out = in_key_order(catalog, {"schema_version", "services"});
    if (catalog.is_object() && catalog.contains("services") && catalog["services"].is_object()) {
        auto services = json::OrderedValue::object();
        for (const auto& [name, entry] : catalog["services"].items()) {
            services[name] = in_key_order(entry, {"display_name", "categories", "description", "default_ports",
                                                  "needs_init", "has_web_ui", "versions", "default_version"});
        }
        out["services"] = std::move(services);
    }
    return out;
}

void print_pretty(const json::OrderedValue& value) {
    print(json::to_pretty(value) + "\n");
}

// {"<verb>": typed}
void print_done(std::string_view verb, std::string_view typed) {
    auto document = json::OrderedValue::object();
    document[std::string(verb)] = typed;
    print_pretty(document);
}

std::string sorted_roles(const std::map<std::string, std::uint16_t>& ports) {
    std::string out;
    for (const auto& [role, port] : ports) {
        out += (out.empty() ? "" : ", ") + role;
    }
    return out;
}

Result<std::uint16_t, AnyError> port_value(std::string_view value) {
    const auto port = parse_u32(value);
    if (!port || *port > 65535) {
        return Err(AnyError::message(fmt::format("invalid port number: {}", value)));
    }
    return static_cast<std::uint16_t>(*port);
}

rt::Awaitable<Result<json::Value, AnyError>> request(DaemonClient& client, std::string method, json::Value params) {
    auto answer = co_await client.call_value(std::move(method), std::move(params));
    if (!answer) {
        co_return Err(AnyError(std::move(answer).error()));
    }
    co_return std::move(*answer);
}

json::Value named(const std::string& name) {
    return json::Value::object({{"name", name}});
}

rt::Awaitable<Result<void, AnyError>> list(DaemonClient& client, bool json) {
    auto listed = co_await request(client, "list_services", json::Value::object());
    if (!listed) {
        co_return Err(std::move(listed).error());
    }
    if (!listed->is_array()) {
        co_return Err(AnyError::message("unexpected answer to list_services: not a list"));
    }
    if (json) {
        auto out = json::OrderedValue::array();
        for (const auto& record : *listed) {
            out.push_back(service_record(record));
        }
        print_pretty(out);
        co_return Result<void, AnyError>{};
    }
    if (listed->empty()) {
        print(render::dim("No services installed. Run `tolvex service catalog` to see available services.") + "\n");
        co_return Result<void, AnyError>{};
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& record : *listed) {
        rows.push_back({text_member(record, "display_name"), shown_version(record),
                        flag_member(record, "is_default") ? "*" : "", format_ports(ports_of(record)),
                        text_member(record, "state"), flag_member(record, "auto_start") ? "yes" : "no"});
    }
    print(render::render_table({"SERVICE", "VERSION", "DEFAULT", "PORTS", "STATUS", "AUTO-START"}, rows) + "\n");
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> install(DaemonClient& client, const cli::ServiceCommand::Install& args,
                                              bool json) {
    auto spec = parse_spec(args.spec);
    if (!spec) {
        co_return Err(std::move(spec).error());
    }
    auto version = install_version(*spec, args.version);
    if (!version) {
        co_return Err(std::move(version).error());
    }
    progress::BarSlot slot;
    auto on_progress = [&slot, json](const ::tolvex::daemon::RpcNotification& notification) {
        if (!json) {
            progress::handle(slot, notification, progress::kServiceInstall);
        }
    };
    auto params = json::Value::object(
        {{"name", spec->name}, {"version", *version ? json::Value(**version) : json::Value(nullptr)}});
    auto installed = co_await client.call_with_progress_value("install_service", std::move(params),
                                                              std::move(on_progress));
    slot.finish();
    if (!installed) {
        // A fetch that failed, with what to do about it by its cause.
        if (const auto* rpc = installed.error().get_if<::tolvex::daemon::ClientError::Rpc>();
            rpc != nullptr && !rpc->envelope &&
            (rpc->message.starts_with("catalog fetch failed: ") || rpc->message.starts_with("download failed: "))) {
            const std::string again =
                "tolvex service install " + args.spec + (args.version ? " --version " + *args.version : "");
            co_return Err(error::laid_out(fmt::format("{}\n  {}", terminal::within_line(rpc->message),
                                                      util::fetch_advice(rpc->message, "service", args.spec, again))));
        }
        co_return Err(AnyError(std::move(installed).error()));
    }
    if (json) {
        print_pretty(service_record(*installed));
        co_return Result<void, AnyError>{};
    }
    std::string out = fmt::format("{} Installed {} {}\n", render::green("ok"),
                                  render::bold(text_member(*installed, "display_name")), shown_version(*installed));
    if (auto connection = optional_text(*installed, "connection_string")) {
        out += fmt::format("  Connection: {}\n", render::cyan(*connection));
    }
    print(out);
    co_return Result<void, AnyError>{};
}

// Asks on a terminal; false when the user declined (and was told so).
Result<bool, AnyError> confirm_uninstall(const cli::ServiceCommand::Uninstall& args) {
    if (args.delete_data) {
        print(fmt::format("{} This deletes {}'s data directory. The data is not recoverable.\n",
                          render::bold(render::yellow("Warning:")), render::bold(args.spec)));
        const auto answer = util::prompt_line(fmt::format("Type '{}' to confirm: ", render::bold("delete")));
        if (!answer || trim(*answer) != "delete") {
            return Err(AnyError::message("Aborted."));
        }
        print("\n");
        return true;
    }
    if (!util::confirm(fmt::format("Uninstall {}? Its data directory is kept.", args.spec), false)) {
        print(fmt::format("{} Kept {}.\n", render::dim("•"), render::bold(args.spec)));
        return false;
    }
    return true;
}

rt::Awaitable<Result<void, AnyError>> uninstall(DaemonClient& client, const cli::ServiceCommand::Uninstall& args,
                                                bool json) {
    auto spec = parse_spec(args.spec);
    if (!spec) {
        co_return Err(std::move(spec).error());
    }
    if (util::may_ask(json, args.yes)) {
        auto go_on = confirm_uninstall(args);
        if (!go_on) {
            co_return Err(std::move(go_on).error());
        }
        if (!*go_on) {
            co_return Result<void, AnyError>{};
        }
    }
    auto params = json::Value::object({{"name", spec->display()}, {"delete_data", args.delete_data}});
    auto done = co_await request(client, "uninstall_service", std::move(params));
    if (!done) {
        co_return Err(std::move(done).error());
    }
    if (json) {
        print_done("uninstalled", args.spec);
    } else {
        print(fmt::format("{} Uninstalled {}\n", render::green("ok"), render::bold(args.spec)));
    }
    co_return Result<void, AnyError>{};
}

// start, stop or restart.
rt::Awaitable<Result<void, AnyError>> control(DaemonClient& client, const std::string& typed, std::string method,
                                              std::string_view past, std::string_view word, bool json) {
    auto spec = parse_spec(typed);
    if (!spec) {
        co_return Err(std::move(spec).error());
    }
    const bool starts = method != "stop_service";
    auto done = co_await client.call_value(std::move(method), named(spec->display()));
    if (!done) {
        // A start the daemon's end took reads as every other start's does.
        if (starts && tolvex::daemon::daemon_ended(done.error())) {
            co_return Err(start::daemon_stopped_before(typed));
        }
        co_return Err(AnyError(std::move(done).error()));
    }
    if (json) {
        print_done(past, typed);
    } else {
        print(fmt::format("{} {} {}\n", render::green("ok"), word, render::bold(typed)));
    }
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> info(DaemonClient& client, const std::string& typed, bool json) {
    auto spec = parse_spec(typed);
    if (!spec) {
        co_return Err(std::move(spec).error());
    }
    auto record = co_await request(client, "service_info", named(spec->display()));
    if (!record) {
        co_return Err(std::move(record).error());
    }
    if (json) {
        print_pretty(service_record(*record));
    } else {
        print(render_info(*record));
    }
    co_return Result<void, AnyError>{};
}

void print_set(std::string_view key, std::string_view updated, std::string_view value) {
    auto document = json::OrderedValue::object();
    document["key"] = key;
    document["updated"] = updated;
    document["value"] = value;
    print_pretty(document);
}

rt::Awaitable<Result<void, AnyError>> set(DaemonClient& client, const cli::ServiceCommand::Set& args, bool json) {
    auto spec = parse_spec(args.spec);
    if (!spec) {
        co_return Err(std::move(spec).error());
    }
    if (args.key == "default-version") {
        const bool clear = args.value == "-";
        auto params = clear ? named(spec->name)
                            : json::Value::object({{"name", spec->name}, {"version", args.value}});
        auto done = co_await request(client, clear ? "unset_default_version" : "set_default_version",
                                     std::move(params));
        if (!done) {
            co_return Err(std::move(done).error());
        }
        if (json) {
            print_set(args.key, spec->name, args.value);
        } else if (clear) {
            print(fmt::format("{} Cleared default version for {}\n", render::green("ok"), render::bold(spec->name)));
        } else {
            print(fmt::format("{} Default version for {} is now {}\n", render::green("ok"), render::bold(spec->name),
                              args.value));
        }
        co_return Result<void, AnyError>{};
    }
    auto record = co_await request(client, "service_info", named(spec->display()));
    if (!record) {
        co_return Err(std::move(record).error());
    }
    auto config = updated_config(ports_of(*record), flag_member(*record, "auto_start"), args.key, args.value,
                                 args.spec);
    if (!config) {
        co_return Err(std::move(config).error());
    }
    auto params = json::Value::object({{"name", spec->display()}, {"config", std::move(*config)}});
    auto done = co_await request(client, "update_service_config", std::move(params));
    if (!done) {
        co_return Err(std::move(done).error());
    }
    if (json) {
        print_set(args.key, args.spec, args.value);
    } else {
        print(fmt::format("{} Set {} {} = {}\n", render::green("ok"), render::bold(args.spec), args.key, args.value));
    }
    co_return Result<void, AnyError>{};
}

} // namespace

Result<services::ServiceSpec, AnyError> parse_spec(std::string_view text) {
    auto spec = services::ServiceSpec::parse(text);
    if (!spec) {
        return Err(AnyError::message(fmt::format("invalid service identifier '{}': {}", text, spec.error())));
    }
    return std::move(*spec);
}

Result<std::optional<std::string>, AnyError> install_version(const services::ServiceSpec& spec,
                                                             const std::optional<std::string>& option) {
    if (spec.version.is_any()) {
        return option;
    }
    if (option && spec.version.text() != *option) {
        return Err(AnyError::message(
            fmt::format("conflicting version: spec carries '@{}' but --version is '{}'", spec.version.text(), *option)));
    }
    return std::optional<std::string>(spec.version.text());
}

std::string format_ports(const std::map<std::string, std::uint16_t>& ports) {
    if (ports.empty()) {
        return "-";
    }
    if (ports.size() == 1) {
        return std::to_string(ports.begin()->second);
    }
    std::string out;
    for (const auto& [role, port] : ports) {
        out += fmt::format("{}{}={}", out.empty() ? "" : ",", role, port);
    }
    return out;
}

Result<json::Value, AnyError> updated_config(std::map<std::string, std::uint16_t> ports, bool auto_start,
                                             std::string_view key, std::string_view value, std::string_view typed) {
    if (key.substr(0, 5) == "port.") {
        const auto port = TRY(port_value(value));
        const std::string role(key.substr(5));
        const auto found = ports.find(role);
        if (found == ports.end()) {
            return Err(AnyError::message(fmt::format("unknown port role: {} (available: {})", role, sorted_roles(ports))));
        }
        found->second = port;
    } else if (key == "port") {
        const auto port = TRY(port_value(value));
        if (ports.empty()) {
            return Err(AnyError::message(
                fmt::format("service {} has no configured ports; the registry may be corrupt", typed)));
        }
        if (ports.size() > 1) {
            return Err(AnyError::message(fmt::format("service {} has multiple ports; use port.<role> (available: {})",
                                                     typed, sorted_roles(ports))));
        }
        ports.begin()->second = port;
    } else if (key == "auto-start") {
        if (value == "true" || value == "yes" || value == "on" || value == "1") {
            auto_start = true;
        } else if (value == "false" || value == "no" || value == "off" || value == "0") {
            auto_start = false;
        } else {
            return Err(AnyError::message(fmt::format("invalid value for auto-start: {} (use true/false)", value)));
        }
    } else {
        return Err(AnyError::message(
            fmt::format("unknown setting: {} (available: port, port.<role>, auto-start, default-version)", key)));
    }
    auto port_map = json::Value::object();
    for (const auto& [role, port] : ports) {
        port_map[role] = port;
    }
    return json::Value::object({{"auto_start", auto_start}, {"ports", std::move(port_map)}});
}

std::string render_catalog(const json::Value& catalog) {
    const bool has_services = catalog.is_object() && catalog.contains("services") && catalog["services"].is_object() &&
                              !catalog["services"].empty();
    if (!has_services) {
        return render::dim("No services available in catalog.") + "\n";
    }
    // Group name -> the lines of its services, in the catalog's order.
    std::map<std::string, std::string> groups;
    for (const auto& [name, entry] : catalog["services"].items()) {
        std::string group = "other";
        if (entry.is_object() && entry.contains("categories") && entry["categories"].is_array() &&
            !entry["categories"].empty() && entry["categories"][0].is_string()) {
            group = entry["categories"][0].get<std::string>();
        }
        for (auto& c : group) {
            if (c >= 'a' && c <= 'z') {
                c = static_cast<char>(c - 'a' + 'A');
            }
        }
        std::string versions;
        if (entry.is_object() && entry.contains("versions") && entry["versions"].is_array()) {
            for (const auto& version : entry["versions"]) {
                versions += (versions.empty() ? "" : ", ") + text_member(version, "version");
            }
        }
        groups[group] += fmt::format("  {} — {} (versions: {})\n", render::bold(name),
                                     render::dim(text_member(entry, "description")), versions);
    }
    std::string out;
    for (const auto& [group, lines] : groups) {
        out.append("\n").append(render::bold(group)).append("\n").append(lines);
    }
    return out + "\n";
}

std::string render_info(const json::Value& info) {
    std::string out = render::bold(text_member(info, "display_name")) + "\n";
    out += fmt::format("  Ref:        {}{}\n", text_member(info, "service_ref"),
                       flag_member(info, "is_default") ? " (default)" : "");
    out += fmt::format("  Version:    {}\n", shown_version(info));
    out += fmt::format("  Status:     {}\n", text_member(info, "state"));
    // A running server keeps the ports it was started with until it is
    // restarted: those are the ones to connect to.
    const auto ports = ports_of(info);
    const auto running = ports_of(info, "running_ports");
    const auto shown = [&](const std::string& role, std::uint16_t configured) {
        const auto now = running.find(role);
        if (now == running.end() || now->second == configured) {
            return std::to_string(configured);
        }
        return fmt::format("{} ({} after a restart)", now->second, configured);
    };
    if (ports.size() == 1) {
        out += fmt::format("  Port:       {}\n", shown(ports.begin()->first, ports.begin()->second));
    } else {
        out += "  Ports:\n";
        for (const auto& [role, port] : ports) {
            out += fmt::format("    {}:  {}\n", role, shown(role, port));
        }
    }
    out += fmt::format("  Auto-start: {}\n", flag_member(info, "auto_start") ? "yes" : "no");
    out += fmt::format("  Data:       {}\n", text_member(info, "data_dir"));
    out += fmt::format("  Binary:     {}\n", text_member(info, "install_dir"));
    if (auto connection = optional_text(info, "connection_string")) {
        out += fmt::format("  Connection: {}\n", render::cyan(*connection));
    }
    if (info.is_object() && info.contains("env_vars") && info["env_vars"].is_array() && !info["env_vars"].empty()) {
        out += "  Env:\n";
        for (const auto& var : info["env_vars"]) {
            out += fmt::format("    {}={}\n", text_member(var, "key"), text_member(var, "value"));
        }
    }
    if (auto web_ui = optional_text(info, "web_ui_url")) {
        out += fmt::format("  Web UI:     {}\n", render::cyan(*web_ui));
    }
    return out;
}

rt::Awaitable<Result<void, AnyError>> execute(DaemonClient& client, cli::ServiceCommand command, bool json) {
    using S = cli::ServiceCommand;
    if (std::holds_alternative<S::Catalog>(command.value)) {
        auto catalog = co_await request(client, "service_catalog", json::Value::object());
        if (!catalog) {
            co_return Err(std::move(catalog).error());
        }
        if (json) {
            print_pretty(catalog_document(*catalog));
        } else {
            print(render_catalog(*catalog));
        }
        co_return Result<void, AnyError>{};
    }
    if (const auto* args = std::get_if<S::Install>(&command.value)) {
        co_return co_await install(client, *args, json);
    }
    if (const auto* args = std::get_if<S::Uninstall>(&command.value)) {
        co_return co_await uninstall(client, *args, json);
    }
    if (const auto* args = std::get_if<S::Start>(&command.value)) {
        co_return co_await control(client, args->spec, "start_service", "started", "Started", json);
    }
    if (const auto* args = std::get_if<S::Stop>(&command.value)) {
        co_return co_await control(client, args->spec, "stop_service", "stopped", "Stopped", json);
    }
    if (const auto* args = std::get_if<S::Restart>(&command.value)) {
        co_return co_await control(client, args->spec, "restart_service", "restarted", "Restarted", json);
    }
    if (const auto* args = std::get_if<S::Info>(&command.value)) {
        co_return co_await info(client, args->spec, json);
    }
    if (const auto* args = std::get_if<S::Set>(&command.value)) {
        co_return co_await set(client, *args, json);
    }
    co_return co_await list(client, json);
}

} // namespace tolvex::commands::service
