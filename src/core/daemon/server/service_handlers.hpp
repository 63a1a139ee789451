#pragma once

// The handler rows about installed backing services: listing, describing,
// starting, stopping and restarting them (through the unit registry, which
// drives each service's unit), the catalog and port proposals before an
// install, default versions, configuration changes, disk usage and removal.
//
// A service is named by a spec: `name` ("postgres" or "postgres@16") and an
// optional `version`; it resolves to one installed version (the only match,
// the newest match of a requested version, or the default of a bare name).

#include "core/base/result.hpp"
#include "core/daemon/server/handlers.hpp"
#include "core/services/errors.hpp"
#include "core/services/reference.hpp"

namespace tolvex::daemon {

// Reads the service spec of a request: `name` must be a string ("missing
// param: name"); a non-empty string `version` is taken, anything else
// ignored. A name holding "@" is parsed whole ("invalid service spec: {}"),
// and a `version` beside it must equal the version it carries
// ("conflicting version: name carries '@{}' but version param is '{}'").
// Errors are -32602 responses with id 0.
Result<services::ServiceSpec, RpcResponse> extract_service_spec(const json::Value& params);

// The error response of a service error: its text, and the code by kind
// (-32050 not installed or no match, -32051 already running, -32052 not
// running, -32054 already installed or port in use, -32602 bad ports and
// ambiguous versions, -32000 otherwise). An ambiguous version carries
// `data` {"candidates", "kind": "AmbiguousVersion", "name"}.
RpcResponse service_error_response(std::uint64_t id, const services::ServiceError& error);

} // namespace tolvex::daemon

namespace tolvex::daemon::handlers::service_rpc {

// Every installed version as the service manager shows it, each with the
// projects that link it; the application object stays locked throughout.
rt::Awaitable<RpcResponse> list_services(HandlerContext ctx);
// One version's record as list_services shows it; -32050 "service not
// found: {ref}" when the resolved version has no record.
rt::Awaitable<RpcResponse> service_info(HandlerContext ctx);
// The registry's start, stop or restart of the resolved version's unit:
// null, a unit failure, or -32050 "service not registered as unit: {ref}".
rt::Awaitable<RpcResponse> start_service(HandlerContext ctx);
rt::Awaitable<RpcResponse> stop_service(HandlerContext ctx);
rt::Awaitable<RpcResponse> restart_service(HandlerContext ctx);

// The services catalog (the cache while it is under an hour old).
rt::Awaitable<RpcResponse> service_catalog(HandlerContext ctx);
// Free ports for every role of a catalog service (nothing is reserved).
rt::Awaitable<RpcResponse> preview_install_ports(HandlerContext ctx);
// "name@version" of the version a spec resolves to.
rt::Awaitable<RpcResponse> resolve_service_spec(HandlerContext ctx);
// {"binary", "data"}: bytes of the program files and of the data.
rt::Awaitable<RpcResponse> service_disk_usage(HandlerContext ctx);
rt::Awaitable<RpcResponse> set_default_version(HandlerContext ctx);
rt::Awaitable<RpcResponse> unset_default_version(HandlerContext ctx);
// Stores a new configuration; a running service keeps its ports until it
// is restarted and lists the changes as pending.
rt::Awaitable<RpcResponse> update_service_config(HandlerContext ctx);
// Stops (when running) and removes one version, then deletes its unit.
rt::Awaitable<RpcResponse> uninstall_service(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::service_rpc
