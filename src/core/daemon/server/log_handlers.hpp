#pragma once

// The handler rows about the unit logs: the newest entries of a unit (a
// stack's with those of every unit it starts) or of every unit, a text
// search, and a unit's recorded failures and failure snapshots. The
// application lock is held only to clone what a request needs; the files
// are read on the blocking pool, and a missing or unreadable file only
// makes an answer smaller.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::unit_logs {

// `id` (a unit or a stack) and the optional `filters` (level_min, since,
// until, context_kind, max_entries): after a best-effort flush of the log
// writer, the newest max_entries (1 at least; 10 000 without it) matching
// entries of the unit's log sources, oldest first; null when every source's
// load failed.
rt::Awaitable<RpcResponse> query_unit_logs(HandlerContext ctx);
// The optional `filters`: the newest matching entries of every unit, up to
// the limit per unit, oldest first.
rt::Awaitable<RpcResponse> query_all_logs(HandlerContext ctx);
// `query`: the entries among every unit's newest 10 000 whose message holds
// it, ignoring case, oldest first.
rt::Awaitable<RpcResponse> search_logs(HandlerContext ctx);

// `unit_id`: the unit's failure-ledger entries in file order; empty when the
// ledger is missing or unreadable.
rt::Awaitable<RpcResponse> list_failures(HandlerContext ctx);
// The optional `unit_id`: the snapshots of that unit's log sources, each
// once, or of every unit; newest first.
rt::Awaitable<RpcResponse> list_snapshots(HandlerContext ctx);
// `snapshot_id`, and `unit_id` to look there first when it holds a UUID:
// the snapshot's entries in file order, or null.
rt::Awaitable<RpcResponse> query_snapshot(HandlerContext ctx);
// `unit_id`: removes the unit's ledger entries (through the registry's
// persistence writer), then its snapshots and root_cause directories; a
// directory that cannot be removed is logged as a warning. Null, or -32000
// "clear_unit_failures: {registry error}" when the purge failed.
rt::Awaitable<RpcResponse> clear_unit_failures(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::unit_logs
