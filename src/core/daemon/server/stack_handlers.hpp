#pragma once

// The handler rows about stacks: listing and describing them, creating,
// renaming and deleting them, editing a manual stack's members, and
// re-deriving or forking a stack derived from Worker wiring. Each holds the
// application lock from after its parameters are read until its answer is
// built, so stack requests apply one at a time.

#include "core/daemon/server/handlers.hpp"

namespace tolvex::daemon::handlers::stacks {

rt::Awaitable<RpcResponse> list_stacks(HandlerContext ctx);
rt::Awaitable<RpcResponse> get_stack_info(HandlerContext ctx);
rt::Awaitable<RpcResponse> create_stack(HandlerContext ctx);
rt::Awaitable<RpcResponse> delete_stack(HandlerContext ctx);
rt::Awaitable<RpcResponse> rename_stack(HandlerContext ctx);
rt::Awaitable<RpcResponse> stack_add_member(HandlerContext ctx);
rt::Awaitable<RpcResponse> stack_remove_member(HandlerContext ctx);
rt::Awaitable<RpcResponse> resync_stack(HandlerContext ctx);
rt::Awaitable<RpcResponse> eject_stack(HandlerContext ctx);

} // namespace tolvex::daemon::handlers::stacks
