#include "cli/output.hpp"

#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/utf8.hpp"
#include "core/frameworks/package_manager.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace tolvex::output {

using render::dim;

std::string format_state(process::ProcessState state) {
    switch (state) {
    case process::ProcessState::Stopped:
        return dim("stopped");
    case process::ProcessState::Starting:
        return render::yellow("starting");
    case process::ProcessState::Running:
        return render::green("running");
    case process::ProcessState::Stopping:
        return render::yellow("stopping");
    case process::ProcessState::Errored:
        return render::red("errored");
    }
    return dim("stopped");
}

std::string render_settings(const settings::AppSettings& s) {
    auto line = [](std::string_view label, std::string_view value) {
        return fmt::format("  {:<24} {}\n", label, terminal::field(value));
    };
    std::string out;
    out += line("TLD:", s.tld);
    out += line("Auto-start:", s.auto_start ? "yes" : "no");
    out += line("Default Node version:", s.default_node_version ? *s.default_node_version : "(not set)");
    out += line("Port range start:", std::to_string(s.port_range_start));
    out += line("Default pkg manager:",
                s.default_package_manager ? frameworks::package_manager_name(*s.default_package_manager)
                                          : std::string_view("(not set)"));
    out += line("Preferred browser:", s.preferred_browser ? *s.preferred_browser : "(system default)");
    return out;
}

void print_settings(const settings::AppSettings& settings) {
    print(render_settings(settings));
}

std::string render_infrastructure(const app::InfrastructureState& state) {
    const auto component = [](process::ProcessState s, bool available) {
        return available ? format_state(s) : dim("not installed");
    };
    return fmt::format("{}\n  DNS (dnsmasq):   {}\n  Proxy (Caddy):   {}\n", render::bold("Infrastructure"),
                       component(state.dns, state.dns_available), component(state.proxy, state.proxy_available));
}

void print_infrastructure(const app::InfrastructureState& state) {
    print(render_infrastructure(state));
}

std::string format_utc_seconds(const UtcTime& time) {
    // fmt's time_point formatting is local time; the listing is in UTC.
    return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(static_cast<std::time_t>(time.unix_seconds())));
}

namespace {

// Tolvex writes all of its own lines on standard error, informational ones
// included, and a browser console line has the console's level: both are
// coloured by that level. A captured process line has no level of its own
// (capture gives every line `Info`), so its stream decides.
std::string coloured_log_message(const logs::LogEntry& entry, std::string_view text) {
    const bool level_known = entry.origin == logs::LogOrigin::Tolvex || entry.origin == logs::LogOrigin::Browser;
    if (!level_known) {
        return entry.stream == logs::LogStream::Stderr ? render::red(text) : std::string(text);
    }
    if (entry.level >= logs::LogLevel::Error) {
        return render::red(text);
    }
    if (entry.level == logs::LogLevel::Warn) {
        return render::yellow(text);
    }
    return std::string(text);
}

} // namespace

std::string render_log_entry(const logs::LogEntry& entry) {
    // A browser console line carries its project's id but not its name.
    std::string source = "[tolvex]";
    if (entry.project_name) {
        source = *entry.project_name;
    } else if (entry.origin == logs::LogOrigin::Browser) {
        source = "[browser]";
    }
    // The field is counted in characters, like the terminal shows them.
    const std::string prefix =
        fmt::format("[{}] {} | ", format_utc_seconds(entry.timestamp), render::pad_right(source, 16));
    // A message of several lines (a browser console's may hold them) is
    // shown as lines, each under the entry's own time and source, so that
    // none of them reads as an entry of another source.
    std::string out;
    std::string_view rest = entry.message;
    while (true) {
        const auto end = rest.find('\n');
        out += prefix + coloured_log_message(entry, rest.substr(0, end)) + "\n";
        if (end == std::string_view::npos || end + 1 == rest.size()) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return out;
}

void print_log_entry(const logs::LogEntry& entry) {
    print(render_log_entry(entry));
}

std::string render_projects_table(std::span<const projects::Project> projects,
                                  const std::map<Uuid, std::string>& states,
                                  const std::map<Uuid, std::string>& addresses) {
    if (projects.empty()) {
        return dim("No projects registered.") + "\n";
    }
    std::vector<std::vector<std::string>> rows;
    for (const auto& p : projects) {
        const auto state = states.find(p.id);
        const auto address = addresses.find(p.id);
        rows.push_back({
            p.name,
            lossy_path(p.path),
            p.settings.custom_subdomain ? *p.settings.custom_subdomain : p.subdomain,
            p.settings.auto_start ? std::string("yes") : dim("no"),
            state != states.end() ? state->second : dim("stopped"),
            address != addresses.end() ? address->second : dim("—"),
        });
    }
    return render::render_table({"NAME", "PATH", "SUBDOMAIN", "AUTO-START", "STATUS", "URL"}, rows) + "\n";
}

void print_projects_table(std::span<const projects::Project> projects, const std::map<Uuid, std::string>& states,
                          const std::map<Uuid, std::string>& addresses) {
    print(render_projects_table(projects, states, addresses));
}

} // namespace tolvex::output
