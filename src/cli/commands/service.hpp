#pragma once

// `tolvex service ...`: the backing services (databases, caches, object
// stores) the daemon installs and runs. Each subcommand is one or two daemon
// requests and one printed result; `install` shows the daemon's progress on
// a terminal, `uninstall` asks first on a terminal.

#include "cli/cli.hpp"
#include "core/base/error.hpp"
#include "core/base/json_fwd.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/reference.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::service {

// "name" or "name@version"; the error is "invalid service identifier '{}':
// {}" with the text as typed and the parse error.
Result<services::ServiceSpec, AnyError> parse_spec(std::string_view text);

// The version `install` asks for: the one in the service identifier, the
// option's (they must agree when both are given), or none for the catalog's default.
Result<std::optional<std::string>, AnyError> install_version(const services::ServiceSpec& spec,
                                                             const std::optional<std::string>& option);

// "-" without ports, the port alone for one, else "role=port" pairs sorted by
// role and joined by ",".
std::string format_ports(const std::map<std::string, std::uint16_t>& ports);

// The `update_service_config` config for `key` = `value`, starting from the
// service's current ports and auto-start switch. `typed` names the service
// in messages.
Result<json::Value, AnyError> updated_config(std::map<std::string, std::uint16_t> ports, bool auto_start,
                                             std::string_view key, std::string_view value, std::string_view typed);

// The `catalog` text for the daemon's catalog document.
std::string render_catalog(const json::Value& catalog);

// The `info` text for one service record.
std::string render_info(const json::Value& info);

rt::Awaitable<Result<void, AnyError>> execute(::tolvex::daemon::DaemonClient& client, cli::ServiceCommand command,
                                              bool json);

} // namespace tolvex::commands::service
