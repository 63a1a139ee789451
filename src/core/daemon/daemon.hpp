#pragma once

// The daemon's RPC vocabulary: every method a client may call, known at build
// time. A method is either a row of the daemon's handler table or one of the
// methods its connection loop serves itself (long-running methods that
// stream progress, and the subscriptions). Notification methods are not
// methods: progress is "{method}.progress", and the four streams are
// "logs.entry", "units.event", "binding_data.event" and "network.event".

#include <set>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::daemon {

// The method names of the handler table, by handler module in the table's
// order (misc, projects, lifecycle, nodes, logs, units, services, infra,
// settings, dependencies, reports, stacks, network, sidecar, queues).
std::span<const std::string_view> handler_table_method_names();

// The methods the connection loop serves itself, in this order: the eleven
// long-running ones, the four subscriptions, then server_info,
// release_global_resources, ping and shutdown (the last four are also
// table rows).
std::span<const std::string_view> connection_loop_method_names();

// The union of both, ordered by byte-wise comparison; each name once.
std::set<std::string> all_rpc_method_names();

} // namespace tolvex::daemon
