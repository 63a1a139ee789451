/*
 * Builds the table that maps a method's exact name to its handler and to the parameters it takes.
 * The request loop gets the table by reference and calls the handler it finds there.
 */
#include "core/daemon/server/inline_methods.hpp"

#include "core/daemon/server/dependency_methods.hpp"
#include "core/daemon/server/node_install.hpp"
#include "core/daemon/server/service_install.hpp"
#include "core/daemon/server/share.hpp"
#include "core/daemon/server/start.hpp"
#include "core/daemon/server/subscriptions.hpp"

namespace tolvex::daemon {

namespace {

// Contains no co_await, so it is a plain function that passes on the inner handler's awaitable;
// the call is moved into that handler.
rt::Awaitable<InlineOutcome> unit_event_stream(InlineCall call) {
    return handle_unit_event_stream(std::move(call));
}

} // namespace

const InlineMethods& daemon_inline_methods() {
    // Built once, on the first call, and kept until the program ends, so callers may hold on to
    // the reference. A method missing here is not served inline. `host` is declared Boolean; the
    // other parameters keep the default kind.
    static const InlineMethods table = {
        {"subscribe_logs", {&handle_log_stream, {{"unit_id"}}}},
        {"subscribe_unit_events", {&unit_event_stream, {}}},
        {"subscribe_binding_data", {&handle_binding_data_stream, {{"project_id"}, {"query"}}}},
        {"subscribe_network_events", {&handle_network_event_stream, {{"project_id"}}}},
        {"start_project", {&handle_start_project, {{"id"}, {"host", ParamKind::Boolean}}}},
        {"restart_project", {&handle_restart_project, {{"id"}, {"host", ParamKind::Boolean}}}},
        {"start_share", {&handle_start_share, {{"id"}}}},
        {"install_package_manager", {&handle_install_package_manager, {{"id"}}}},
        {"project_dependencies", {&handle_project_dependencies, {{"id"}}}},
        {"project_outdated_count", {&handle_project_outdated_count, {{"id"}}}},
        {"update_dependencies_to_wanted", {&handle_update_dependencies_to_wanted, {{"id"}, {"packages"}}}},
        {"update_dependencies_to_latest", {&handle_update_dependencies_to_latest, {{"id"}, {"packages"}, {"dev"}}}},
        {"pin_dependency", {&handle_pin_dependency, {{"id"}, {"name"}}}},
        {"install_service", {&handle_install_service, {{"name"}, {"version"}}}},
        {"install_node", {&handle_install_node, {{"version"}}}},
    };
    return table;
}

} // namespace tolvex::daemon
