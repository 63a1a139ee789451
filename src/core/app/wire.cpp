#include "core/app/wire.hpp"

#include "core/base/json.hpp"
#include "core/units/failure_record.hpp"
#include "core/units/uuid_field.hpp"

namespace tolvex::app {

Result<RunningProjectInfo, json::DecodeError> decode_json(const json::Value& v, json::Tag<RunningProjectInfo>) {
    using R = RunningProjectInfo;
    static const auto record = json::Record<R>("RunningProjectInfo")
                                   .required("project_id", &R::project_id, units::read_uuid_field)
                                   .required("project_name", &R::project_name)
                                   .required("subdomain", &R::subdomain)
                                   .optional("port", &R::port)
                                   .defaulted("upstream_https", &R::upstream_https)
                                   .required("node_version", &R::node_version)
                                   .required("framework_id", &R::framework_id)
                                   .required("framework_name", &R::framework_name)
                                   .required("tool_version", &R::tool_version)
                                   .required("state", &R::state)
                                   .required("network_host", &R::network_host)
                                   .optional("lan_ip", &R::lan_ip)
                                   .optional("share_url", &R::share_url)
                                   .optional("share_status", &R::share_status)
                                   .defaulted("capture_active", &R::capture_active)
                                   .defaulted("sidecar_active", &R::sidecar_active);
    return record.read(v);
}

Result<InfrastructureState, json::DecodeError> decode_json(const json::Value& v, json::Tag<InfrastructureState>) {
    using R = InfrastructureState;
    static const auto record = json::Record<R>("InfrastructureState")
                                   .required("dns", &R::dns)
                                   .required("dns_available", &R::dns_available)
                                   .required("proxy", &R::proxy)
                                   .required("proxy_available", &R::proxy_available);
    return record.read(v);
}

Result<IconSource, json::DecodeError> decode_json(const json::Value& v, json::Tag<IconSource>) {
    static const auto source_tree = json::Record<IconSource::SourceTree>::struct_variant("IconSource::SourceTree")
                                        .required("path", &IconSource::SourceTree::path);
    static const auto user = json::Record<IconSource::User>::struct_variant("IconSource::User")
                                 .required("source_display", &IconSource::User::source_display);
    static const auto table =
        json::ExternalEnum<IconSource>()
            .struct_variant("SourceTree",
                            [](const json::Value& p) -> Result<IconSource, json::DecodeError> {
                                auto r = source_tree.read(p);
                                if (!r) {
                                    return Err(std::move(r).error());
                                }
                                return IconSource{std::move(*r)};
                            })
            .struct_variant("User",
                            [](const json::Value& p) -> Result<IconSource, json::DecodeError> {
                                auto r = user.read(p);
                                if (!r) {
                                    return Err(std::move(r).error());
                                }
                                return IconSource{std::move(*r)};
                            })
            .unit("Fallback", IconSource{IconSource::Fallback{}});
    return table.read(v);
}

Result<QueryUnitLogsFilters, json::DecodeError> decode_json(const json::Value& v,
                                                            json::Tag<QueryUnitLogsFilters>) {
    using R = QueryUnitLogsFilters;
    static const auto record = json::Record<R>("QueryUnitLogsFilters")
                                   .optional("level_min", &R::level_min)
                                   .optional("since", &R::since, units::read_utc_time)
                                   .optional("until", &R::until, units::read_utc_time)
                                   .optional("context_kind", &R::context_kind)
                                   .optional("max_entries", &R::max_entries);
    return record.read(v);
}

bool QueryUnitLogsFilters::matches(const logs::LogEntry& entry) const {
    if (level_min && entry.level < *level_min) {
        return false;
    }
    if (since && entry.timestamp < *since) {
        return false;
    }
    if (until && entry.timestamp >= *until) {
        return false;
    }
    if (!context_kind) {
        return true;
    }
    return entry.context && entry.context->kind() == *context_kind;
}

template <json::JsonType J>
J to_json(const RunningProjectInfo& info) {
    J out = J::object();
    out["project_id"] = info.project_id.to_string();
    out["project_name"] = info.project_name;
    out["subdomain"] = info.subdomain;
    out["port"] = json::write<J>(info.port);
    out["upstream_https"] = info.upstream_https;
    out["node_version"] = info.node_version;
    out["framework_id"] = info.framework_id;
    out["framework_name"] = info.framework_name;
    out["tool_version"] = info.tool_version;
    out["state"] = json::write<J>(info.state);
    out["network_host"] = info.network_host;
    out["lan_ip"] = json::write<J>(info.lan_ip);
    out["share_url"] = json::write<J>(info.share_url);
    out["share_status"] = json::write<J>(info.share_status);
    out["capture_active"] = info.capture_active;
    out["sidecar_active"] = info.sidecar_active;
    return out;
}

template <json::JsonType J>
J to_json(const InfrastructureState& state) {
    J out = J::object();
    out["dns"] = json::write<J>(state.dns);
    out["dns_available"] = state.dns_available;
    out["proxy"] = json::write<J>(state.proxy);
    out["proxy_available"] = state.proxy_available;
    return out;
}

template <json::JsonType J>
J to_json(const IconSource& icon) {
    if (const auto* tree = std::get_if<IconSource::SourceTree>(&icon.value)) {
        J payload = J::object();
        payload["path"] = tree->path;
        return json::external_variant<J>("SourceTree", std::move(payload));
    }
    if (const auto* user = std::get_if<IconSource::User>(&icon.value)) {
        J payload = J::object();
        payload["source_display"] = user->source_display;
        return json::external_variant<J>("User", std::move(payload));
    }
    return J("Fallback");
}

template <json::JsonType J>
J to_json(const ProjectNodeResolution& resolution) {
    J out = J::object();
    out["project_id"] = resolution.project_id.to_string();
    out["project_name"] = resolution.project_name;
    out["resolved_version"] = json::write<J>(resolution.resolved_version);
    return out;
}

template <json::JsonType J>
J to_json(const UninstallStepOutcome& outcome) {
    J out = J::object();
    std::visit(
        [&out](const auto& v) {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<V, UninstallStepOutcome::Done>) {
                out["state"] = "done";
            } else if constexpr (std::same_as<V, UninstallStepOutcome::Skipped>) {
                out["state"] = "skipped";
                out["reason"] = v.reason;
            } else if constexpr (std::same_as<V, UninstallStepOutcome::Failed>) {
                out["state"] = "failed";
                out["error"] = v.error;
            } else {
                out["state"] = "unknown";
            }
        },
        outcome.value);
    return out;
}

template <json::JsonType J>
J to_json(const UninstallSummary& summary) {
    J out = J::object();
    out["proxy_stop"] = to_json<J>(summary.proxy_stop);
    out["dns_stop"] = to_json<J>(summary.dns_stop);
    out["resolver_remove"] = to_json<J>(summary.resolver_remove);
    out["ca_remove"] = to_json<J>(summary.ca_remove);
    out["installed_cli_remove"] = to_json<J>(summary.installed_cli_remove);
    return out;
}

template <json::JsonType J>
J to_json(const QueryUnitLogsFilters& filters) {
    J out = J::object();
    out["level_min"] = json::write<J>(filters.level_min);
    out["since"] = filters.since ? J(filters.since->to_rfc3339()) : J(nullptr);
    out["until"] = filters.until ? J(filters.until->to_rfc3339()) : J(nullptr);
    out["context_kind"] = json::write<J>(filters.context_kind);
    out["max_entries"] = json::write<J>(filters.max_entries);
    return out;
}

#define TOLVEX_APP_WIRE_WRITERS(T)                                                                   \
    template json::Value to_json<json::Value>(const T&);                                             \
    template json::OrderedValue to_json<json::OrderedValue>(const T&);
TOLVEX_APP_WIRE_WRITERS(RunningProjectInfo)
TOLVEX_APP_WIRE_WRITERS(InfrastructureState)
TOLVEX_APP_WIRE_WRITERS(IconSource)
TOLVEX_APP_WIRE_WRITERS(ProjectNodeResolution)
TOLVEX_APP_WIRE_WRITERS(UninstallStepOutcome)
TOLVEX_APP_WIRE_WRITERS(UninstallSummary)
TOLVEX_APP_WIRE_WRITERS(QueryUnitLogsFilters)
#undef TOLVEX_APP_WIRE_WRITERS

} // namespace tolvex::app
