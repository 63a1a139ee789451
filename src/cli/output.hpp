#pragma once

// Text renderings several commands share. Used in text mode only; under
// --json commands print JSON instead. The render_ functions build the text;
// the print_ functions write it to standard output.

#include "core/app/wire.hpp"
#include "core/logs/types.hpp"
#include "core/process/types.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"

#include <map>
#include <span>
#include <string>

namespace tolvex::output {

// "stopped" dim, "starting" and "stopping" yellow, "running" green,
// "errored" red.
std::string format_state(process::ProcessState state);

// Six lines "  {label:<24} {value}\n": TLD, auto-start, default Node
// version, port range start, default package manager, preferred browser.
std::string render_settings(const settings::AppSettings& settings);
void print_settings(const settings::AppSettings& settings);

// "Infrastructure" in bold, then "  DNS (dnsmasq):   {}" and "  Proxy
// (Caddy):   {}", each the component's state, or a dim "not installed".
std::string render_infrastructure(const app::InfrastructureState& state);
void print_infrastructure(const app::InfrastructureState& state);

// "[{%Y-%m-%d %H:%M:%S UTC}] {source:<16} | {message}\n"; the source is the
// project name, else "[browser]" for a browser console line and "[tolvex]"
// for the rest (never cut). The message of a line whose level is known
// (Tolvex's own, the browser console's) is red from `Error` up and yellow at
// `Warn`; any other line's is red when it came on standard error. Each line
// of a message of several lines is shown under the same time and source.
std::string render_log_entry(const logs::LogEntry& entry);
void print_log_entry(const logs::LogEntry& entry);

// NAME, PATH, SUBDOMAIN, AUTO-START, STATUS (the project's state word from
// `states`, as `status` shows its unit; a dim "stopped" without one), URL
// (the project's address from `addresses`, a dim dash without one); or the
// dim notice "No projects registered." when there are none. Ends with a
// line break.
std::string render_projects_table(std::span<const projects::Project> projects,
                                  const std::map<Uuid, std::string>& states,
                                  const std::map<Uuid, std::string>& addresses);
void print_projects_table(std::span<const projects::Project> projects, const std::map<Uuid, std::string>& states,
                          const std::map<Uuid, std::string>& addresses);

// "%Y-%m-%d %H:%M:%S" of `time` in UTC.
std::string format_utc_seconds(const UtcTime& time);

} // namespace tolvex::output
