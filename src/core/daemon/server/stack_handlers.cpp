#include "core/daemon/server/stack_handlers.hpp"

#include "core/app/app.hpp"
#include "core/app/derived_stacks.hpp"
#include "core/app/stacks.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/params.hpp"
#include "core/daemon/server/response.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/stacks/info.hpp"
#include "core/stacks/name.hpp"
#include "core/units/registry/handle.hpp"

namespace tolvex::daemon::handlers::stacks {

namespace {

using units::UnitId;
namespace st = ::tolvex::stacks;

constexpr std::int32_t kCodeNotFound = -32050;

RpcResponse ok_true(std::uint64_t id) {
    return RpcResponse::success(id, json::Value::object({{"ok", true}}));
}

RpcResponse new_id(std::uint64_t id, const UnitId& stack) {
    return RpcResponse::success(id, json::Value::object({{"id", stack.to_string()}}));
}

RpcResponse stack_not_found(std::uint64_t id, const UnitId& stack) {
    return RpcResponse::error_response(id, kCodeNotFound, "stack not found: " + stack.debug());
}

RpcResponse registry_error(std::uint64_t id, const units::RegistryError& error) {
    return RpcResponse::error_response(id, kCodeGeneric, error.display());
}

// Stacks live only in the registry's stored snapshot, which the registry
// writes behind its answers: a stack change is answered once it is on disk,
// so a daemon that dies right after answering still has it at the next boot.
// None once it is stored; else the error to answer, after the caller has
// put the change back (the file still holds the stacks as they were).
rt::Awaitable<std::optional<RpcResponse>> unless_stacks_stored(const app::Tolvex& tolvex, std::uint64_t request_id) {
    auto stored = co_await tolvex.registry().flush_persistence();
    if (stored) {
        co_return std::nullopt;
    }
    co_return registry_error(request_id, stored.error());
}

rt::Awaitable<RpcResponse> once_stacks_stored(const app::Tolvex& tolvex, RpcResponse answer) {
    auto failed = co_await unless_stacks_stored(tolvex, answer.id.value_or(0));
    if (failed) {
        co_return std::move(*failed);
    }
    co_return answer;
}

RpcResponse derive_error_response(std::uint64_t id, const app::DerivedStackError& error,
                                  const std::filesystem::path& log) {
    if (const auto* e = std::get_if<app::DerivedStackError::NotAStack>(&error.value)) {
        return stack_not_found(id, e->id);
    }
    if (const auto* e = std::get_if<app::DerivedStackError::NotDerived>(&error.value)) {
        return RpcResponse::error_response(
            id, kCodeInvalidParams,
            "stack " + e->name + " is not Cloudflare-derived; resync / eject apply only to derived stacks");
    }
    return unit_failure_response(id, *std::get<app::DerivedStackError::Registry>(error.value).failure, log);
}

RpcResponse member_edit_error_response(std::uint64_t id, const app::MembershipEditError& error,
                                       const std::filesystem::path& log) {
    if (const auto* e = std::get_if<app::MembershipEditError::NotAStack>(&error.value)) {
        return stack_not_found(id, e->id);
    }
    if (const auto* e = std::get_if<app::MembershipEditError::Derived>(&error.value)) {
        return RpcResponse::error_response(
            id, kCodeInvalidParams,
            "stack " + e->name +
                "'s membership is derived from its workers' wrangler config — edit the config, or run `tolvex stack "
                "eject` to fork a manual copy you can edit");
    }
    return unit_failure_response(id, *std::get<app::MembershipEditError::Registry>(error.value).failure, log);
}

// The proposed name checked against every other stack's name. Without a
// listing the name is only checked for form.
rt::Awaitable<Result<std::string, st::StackNameError>> validated_stack_name(const app::Tolvex& tolvex,
                                                                            std::string proposed,
                                                                            std::optional<UnitId> leave_out) {
    std::vector<std::string> existing;
    auto summaries = co_await app::list_stacks(tolvex);
    if (summaries) {
        for (const auto& s : *summaries) {
            if (!leave_out || units::UnitId(s.id) != *leave_out) {
                existing.push_back(s.name);
            }
        }
    }
    co_return st::validate_stack_name(proposed, existing);
}

// The `members` param: absent is none; else an array of unit-id strings.
Result<std::vector<UnitId>, RpcResponse> read_members(const json::Value& params) {
    std::vector<UnitId> out;
    if (!params.is_object()) {
        return out;
    }
    auto found = params.find("members");
    if (found == params.end()) {
        return out;
    }
    if (!found->is_array()) {
        return Err(RpcResponse::error_response(0, kCodeInvalidParams, "`members` must be an array of unit-id strings"));
    }
    for (const auto& entry : *found) {
        if (!entry.is_string()) {
            return Err(RpcResponse::error_response(0, kCodeInvalidParams, "`members` entries must be unit-id strings"));
        }
        const auto& text = entry.get_ref<const std::string&>();
        auto parsed = Uuid::parse(text);
        if (!parsed) {
            return Err(RpcResponse::error_response(0, kCodeInvalidParams, "invalid member unit-id: " + text));
        }
        out.push_back(UnitId(*parsed));
    }
    return out;
}

// The targets of the stack's Membership edges, in edge order.
std::vector<UnitId> membership_of(const units::UnitTable& units, const UnitId& stack) {
    std::vector<UnitId> out;
    if (const units::Unit* unit = units.get(stack)) {
        for (const auto& edge : unit->depends_on) {
            if (edge.kind == units::EdgeKind::Membership) {
                out.push_back(edge.target);
            }
        }
    }
    return out;
}

rt::Awaitable<RpcResponse> edit_membership(HandlerContext ctx, bool add) {
    auto stack = extract_uuid(ctx.params, "stack_id");
    if (!stack) {
        co_return with_request_id(std::move(stack).error(), ctx.request_id);
    }
    auto member = extract_uuid(ctx.params, "member");
    if (!member) {
        co_return with_request_id(std::move(member).error(), ctx.request_id);
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    const UnitId id(*stack);
    if (auto found = co_await app::require_stack_for_membership_edit(tolvex, id); !found) {
        co_return member_edit_error_response(ctx.request_id, found.error(), ctx.daemon_log_path);
    }
    if (auto manual = co_await app::reject_membership_edit_if_derived(tolvex, id); !manual) {
        co_return member_edit_error_response(ctx.request_id, manual.error(), ctx.daemon_log_path);
    }
    units::ConfigChange change = add ? units::ConfigChange(units::ConfigChange::AddMember{UnitId(*member)})
                                     : units::ConfigChange(units::ConfigChange::RemoveMember{UnitId(*member)});
    auto applied = co_await tolvex.registry().apply_change(id, std::move(change));
    if (!applied) {
        co_return unit_failure_response(ctx.request_id, applied.error(), ctx.daemon_log_path);
    }
    if (auto failed = co_await unless_stacks_stored(tolvex, ctx.request_id)) {
        units::ConfigChange back = add ? units::ConfigChange(units::ConfigChange::RemoveMember{UnitId(*member)})
                                       : units::ConfigChange(units::ConfigChange::AddMember{UnitId(*member)});
        (void)co_await tolvex.registry().apply_change(id, std::move(back));
        co_return std::move(*failed);
    }
    co_return ok_true(ctx.request_id);
}

} // namespace

rt::Awaitable<RpcResponse> list_stacks(HandlerContext ctx) {
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    auto summaries = co_await app::list_stacks(*ctx.app.object);
    if (!summaries) {
        co_return registry_error(ctx.request_id, summaries.error());
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*summaries));
}

rt::Awaitable<RpcResponse> get_stack_info(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "stack_id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    const UnitId id(locked->id);
    auto snapshot = co_await tolvex.registry().snapshot();
    if (!snapshot) {
        co_return registry_error(ctx.request_id, snapshot.error());
    }
    const auto origins = co_await tolvex.registry().stack_origins();
    bool diverged = false;
    if (auto origin = origins.find(id);
        origin != origins.end() && origin->second == st::StackOrigin::CloudflareDerived) {
        diverged = app::stack_config_diverged(tolvex, id, *snapshot);
    }
    std::map<UnitId, std::string> service_refs;
    const auto service_ids = st::service_member_ids(id, *snapshot);
    if (!service_ids.empty() && tolvex.service_manager()) {
        for (const auto& service : tolvex.service_manager()->running_services_info()) {
            if (service_ids.contains(service.resolved_id)) {
                service_refs.emplace(service.resolved_id, service.name + "@" + service.version);
            }
        }
    }
    auto info = st::stack_info_from_snapshot(id, *snapshot, origins, diverged, service_refs);
    if (!info) {
        co_return stack_not_found(ctx.request_id, id);
    }
    co_return RpcResponse::success(ctx.request_id, json::write<json::Value>(*info));
}

rt::Awaitable<RpcResponse> create_stack(HandlerContext ctx) {
    auto name = extract_string(ctx.params, "name");
    if (!name) {
        co_return with_request_id(std::move(name).error(), ctx.request_id);
    }
    auto members = read_members(ctx.params);
    if (!members) {
        co_return with_request_id(std::move(members).error(), ctx.request_id);
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    auto validated = co_await validated_stack_name(tolvex, std::move(*name), std::nullopt);
    if (!validated) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, validated.error().display());
    }
    auto created = co_await app::create_stack(tolvex, std::move(*validated), std::move(*members));
    if (!created) {
        co_return unit_failure_response(ctx.request_id, created.error(), ctx.daemon_log_path);
    }
    if (auto failed = co_await unless_stacks_stored(tolvex, ctx.request_id)) {
        (void)co_await app::delete_stack(tolvex, *created);
        co_return std::move(*failed);
    }
    co_return new_id(ctx.request_id, *created);
}

rt::Awaitable<RpcResponse> delete_stack(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "stack_id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    const UnitId id(locked->id);
    std::optional<units::Unit> before;
    if (auto snapshot = co_await tolvex.registry().snapshot(); snapshot) {
        if (const units::Unit* unit = snapshot->get(id)) {
            before = *unit;
        }
    }
    auto deleted = co_await app::delete_stack(tolvex, id);
    if (!deleted) {
        if (deleted.error().kind() == units::RegistryError::Kind::UnitNotFound) {
            co_return stack_not_found(ctx.request_id, id);
        }
        co_return registry_error(ctx.request_id, deleted.error());
    }
    if (auto failed = co_await unless_stacks_stored(tolvex, ctx.request_id)) {
        if (before) {
            (void)co_await tolvex.registry().register_or_update_unit(std::move(*before));
        }
        co_return std::move(*failed);
    }
    co_return ok_true(ctx.request_id);
}

rt::Awaitable<RpcResponse> rename_stack(HandlerContext ctx) {
    auto stack = extract_uuid(ctx.params, "stack_id");
    if (!stack) {
        co_return with_request_id(std::move(stack).error(), ctx.request_id);
    }
    auto name = extract_string(ctx.params, "name");
    if (!name) {
        co_return with_request_id(std::move(name).error(), ctx.request_id);
    }
    auto guard = co_await lock_app(ctx);
    if (!guard) {
        co_return std::move(guard).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    const UnitId id(*stack);
    auto validated = co_await validated_stack_name(tolvex, std::move(*name), id);
    if (!validated) {
        co_return RpcResponse::error_response(ctx.request_id, kCodeInvalidParams, validated.error().display());
    }
    auto snapshot = co_await tolvex.registry().snapshot();
    if (!snapshot) {
        co_return registry_error(ctx.request_id, snapshot.error());
    }
    const units::Unit* unit = snapshot->get(id);
    if (unit == nullptr || unit->kind != units::UnitKind::Stack) {
        co_return stack_not_found(ctx.request_id, id);
    }
    const units::Unit before = *unit;
    units::Unit renamed = *unit;
    renamed.display_name = *validated;
    auto updated = co_await tolvex.registry().register_or_update_unit(std::move(renamed));
    if (!updated) {
        if (updated.error().kind() == units::RegistryError::Kind::UnitNotFound) {
            co_return stack_not_found(ctx.request_id, id);
        }
        co_return registry_error(ctx.request_id, updated.error());
    }
    // Remembered for the stack's cluster should the reconciliation ever
    // create it again; a refusal does not undo the rename.
    (void)co_await tolvex.registry().record_derived_rename(id, std::move(*validated));
    if (auto failed = co_await unless_stacks_stored(tolvex, ctx.request_id)) {
        std::string old_name = before.display_name;
        (void)co_await tolvex.registry().register_or_update_unit(before);
        (void)co_await tolvex.registry().record_derived_rename(id, std::move(old_name));
        co_return std::move(*failed);
    }
    co_return ok_true(ctx.request_id);
}

rt::Awaitable<RpcResponse> stack_add_member(HandlerContext ctx) {
    return edit_membership(std::move(ctx), true);
}

rt::Awaitable<RpcResponse> stack_remove_member(HandlerContext ctx) {
    return edit_membership(std::move(ctx), false);
}

// The registry's units, once `id` is known to be a derived stack; the
// refusal to answer otherwise. Called with the application lock held.
rt::Awaitable<Result<units::UnitMap, RpcResponse>> derived_stack_units(const HandlerContext& ctx,
                                                                      const app::Tolvex& tolvex, UnitId id) {
    if (auto derived = co_await app::require_derived_stack(tolvex, id); !derived) {
        co_return Err(derive_error_response(ctx.request_id, derived.error(), ctx.daemon_log_path));
    }
    auto snapshot = co_await tolvex.registry().snapshot();
    if (!snapshot) {
        co_return Err(unit_failure_response(ctx.request_id, app::stack_registry_failure(snapshot.error()),
                                            ctx.daemon_log_path));
    }
    co_return std::move(*snapshot);
}

rt::Awaitable<RpcResponse> resync_stack(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "stack_id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    const UnitId id(locked->id);
    auto snapshot = co_await derived_stack_units(ctx, tolvex, id);
    if (!snapshot) {
        co_return std::move(snapshot).error();
    }
    const auto current = membership_of(*snapshot, id);
    const auto desired = app::desired_derived_topology(tolvex, {current.begin(), current.end()});
    std::vector<units::cmd::DerivedEdge> wiring;
    for (const auto& e : desired.edges) {
        wiring.push_back(units::cmd::DerivedEdge{e.from, e.to, e.kind});
    }
    co_await tolvex.registry().reconcile_derived_stack_topology(id, desired.members, std::move(wiring));
    co_await app::reconcile_cloudflare_stacks(tolvex);
    co_return co_await once_stacks_stored(tolvex, ok_true(ctx.request_id));
}

rt::Awaitable<RpcResponse> eject_stack(HandlerContext ctx) {
    auto locked = co_await uuid_then_lock(ctx, "stack_id");
    if (!locked) {
        co_return std::move(locked).error();
    }
    const app::Tolvex& tolvex = *ctx.app.object;
    const UnitId id(locked->id);
    auto snapshot = co_await derived_stack_units(ctx, tolvex, id);
    if (!snapshot) {
        co_return std::move(snapshot).error();
    }
    const units::Unit* unit = snapshot->get(id);
    if (unit == nullptr) {
        co_return stack_not_found(ctx.request_id, id);
    }
    std::set<std::string> taken;
    for (const auto& [other_id, other] : *snapshot) {
        if (other.kind == units::UnitKind::Stack) {
            taken.insert(other.display_name);
        }
    }
    std::string name = app::unique_stack_name(unit->display_name + "-manual", taken);
    auto created = co_await app::create_stack(tolvex, std::move(name), membership_of(*snapshot, id));
    if (!created) {
        co_return unit_failure_response(ctx.request_id, created.error(), ctx.daemon_log_path);
    }
    if (auto failed = co_await unless_stacks_stored(tolvex, ctx.request_id)) {
        (void)co_await app::delete_stack(tolvex, *created);
        co_return std::move(*failed);
    }
    co_return new_id(ctx.request_id, *created);
}

} // namespace tolvex::daemon::handlers::stacks
