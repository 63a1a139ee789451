// What a file-watched feed reads and where it looks for changes.

#include "core/bindings/feeds.hpp"

#include "core/base/json.hpp"
#include "core/wrangler/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

namespace tolvex::bindings {

namespace fs = std::filesystem;
using Kind = BindingDataQuery::Kind;

namespace {

// Returns a pointer into the given vector, or null if nothing matches. It stays valid only while
// the configuration lives and that vector is not changed. If two bindings share a name, the first
// one listed wins.
template <class Binding, class Name>
const Binding* find_named(const std::vector<Binding>& bindings, std::string_view name, Name name_of) {
    const auto found =
        std::find_if(bindings.begin(), bindings.end(), [&](const Binding& b) { return name_of(b) == name; });
    return found == bindings.end() ? nullptr : &*found;
}

const wrangler::KvBinding* lookup_kv_binding(const wrangler::WranglerConfig& config, std::string_view name) {
    // The written return type matters: with plain deduction the lambda would return a copy of the
    // string for every binding compared.
    return find_named(config.kv_namespaces, name, [](const auto& b) -> const std::string& { return b.binding; });
}

const wrangler::R2Binding* lookup_r2_binding(const wrangler::WranglerConfig& config, std::string_view name) {
    return find_named(config.r2_buckets, name, [](const auto& b) -> const std::string& { return b.binding; });
}

// {"kind": ..., then the record's own fields}.
json::OrderedValue snapshot_of(Kind kind, const json::OrderedValue& fields) {
    json::OrderedValue out = json::OrderedValue::object();
    // Written before the record's fields so that it leads the output. The loop assigns by key, so
    // a record must not have a field called "kind" of its own.
    out["kind"] = kind_name(kind);
    for (const auto& [key, value] : fields.items()) {
        out[key] = value;
    }
    return out;
}

// Turns a record into JSON and hands it to the overload above. That call does not come back here,
// because a non-template function is preferred over a template that matches equally well.
template <class T>
json::OrderedValue snapshot_of(Kind kind, const T& record) {
    return snapshot_of(kind, to_json<json::OrderedValue>(record));
}

// Gives a bare list a key, so that every snapshot is an object: an empty list under "tables"
// becomes {"kind": ..., "tables": []}. The key has to be the same in read_query and
// empty_snapshot, or a reader would see the shape change once data appears.
json::OrderedValue list_snapshot(Kind kind, std::string_view key, json::OrderedValue list) {
    json::OrderedValue fields = json::OrderedValue::object();
    fields[std::string(key)] = std::move(list);
    return snapshot_of(kind, fields);
}

// What the kind shows before the dev server wrote its state.
json::OrderedValue empty_snapshot(Kind kind) {
    switch (kind) {
    case Kind::D1Tables:
        return list_snapshot(kind, "tables", json::OrderedValue::array());
    case Kind::D1Rows:
        // A default-constructed record goes through the same writer as a real one, so empty and
        // filled snapshots have the same fields.
        return snapshot_of(kind, D1QueryResult{});
    case Kind::KvKeys:
        return snapshot_of(kind, KvListResult{});
    case Kind::R2Objects:
        return snapshot_of(kind, R2ListResult{});
    case Kind::DoInstances:
    case Kind::WorkflowInstances:
        return list_snapshot(kind, "instances", json::OrderedValue::array());
    case Kind::DoStorage:
        return snapshot_of(kind, DoStorageListResult{});
    case Kind::Secrets:
        return snapshot_of(kind, SecretsListResult{});
    case Kind::QueueDeliveries:
    case Kind::WorkflowDetail:
        // query_snapshot_blocking asks for neither of these kinds: it excludes WorkflowDetail by
        // name, and lists_binding is false for QueueDeliveries.
        break;
    }
    json::OrderedValue fields = json::OrderedValue::object();
    return snapshot_of(kind, fields);
}

// The read of one query kind, before empty state is turned into an empty
// snapshot.
Result<json::OrderedValue, BindingsError> read_query(const fs::path& project, const wrangler::WranglerConfig& config,
                                                     const BindingDataQuery& q) {
    // An unlisted binding gets the same error kind as a listed one without state.
    // query_snapshot_blocking therefore has to call lists_binding to tell them apart.
    const auto unlisted = [&] { return Err(BindingsError::no_local_data(q.binding_name)); };
    switch (q.kind) {
    case Kind::D1Tables:
    case Kind::D1Rows: {
        const auto* binding = lookup_d1_binding(config, q.binding_name);
        if (binding == nullptr) {
            return unlisted();
        }
        if (q.kind == Kind::D1Tables) {
            // TRY leaves read_query with the error if the listing fails, so a snapshot is built
            // only from a complete read.
            return list_snapshot(q.kind, "tables",
                                 json::write<json::OrderedValue>(TRY(LocalBindings::d1_list_tables(project, *binding))));
        }
        return snapshot_of(q.kind, TRY(LocalBindings::d1_query_table(project, *binding, q.table, q.offset, q.limit)));
    }
    case Kind::KvKeys: {
        const auto* binding = lookup_kv_binding(config, q.binding_name);
        if (binding == nullptr) {
            return unlisted();
        }
        return snapshot_of(q.kind, TRY(LocalBindings::kv_list_keys(project, *binding, q.prefix, q.offset, q.limit)));
    }
    case Kind::R2Objects: {
        const auto* binding = lookup_r2_binding(config, q.binding_name);
        if (binding == nullptr) {
            return unlisted();
        }
        return snapshot_of(q.kind,
                           TRY(LocalBindings::r2_list_objects(project, *binding, q.prefix, q.offset, q.limit)));
    }
    case Kind::DoInstances:
    case Kind::DoStorage: {
        const auto* binding = lookup_do_binding(config, q.binding_name);
        if (binding == nullptr) {
            return unlisted();
        }
        if (q.kind == Kind::DoInstances) {
            // The configuration's own name is passed as the worker name, which lets find_do_dir
            // try the "{worker}-{class}" directory before the plain one.
            return list_snapshot(q.kind, "instances",
                                 json::write<json::OrderedValue>(
                                     TRY(LocalBindings::do_list_instances(project, *binding, config.name))));
        }
        return snapshot_of(q.kind, TRY(LocalBindings::do_list_storage(project, *binding, config.name, q.instance_id,
                                                                      q.offset, q.limit)));
    }
    // Secrets are addressed by store id, not by binding name, so there is no lookup that could
    // fail first.
    case Kind::Secrets:
        return snapshot_of(q.kind, TRY(LocalBindings::secrets_store_list(project, q.store_id, q.offset, q.limit)));
    case Kind::WorkflowInstances:
    case Kind::WorkflowDetail: {
        const auto* binding = lookup_workflow_binding(config, q.binding_name);
        if (binding == nullptr) {
            return unlisted();
        }
        if (q.kind == Kind::WorkflowInstances) {
            return list_snapshot(q.kind, "instances",
                                 json::write<json::OrderedValue>(
                                     TRY(LocalBindings::workflow_list_instances(project, *binding)).instances));
        }
        // The detail sits under its own key instead of being merged beside "kind", so its fields
        // cannot collide with that one.
        json::OrderedValue fields = json::OrderedValue::object();
        fields["detail"] =
            to_json<json::OrderedValue>(TRY(LocalBindings::workflow_instance_detail(project, *binding, q.instance_id)));
        return snapshot_of(q.kind, fields);
    }
    // Deliveries have no read here, so the query ends in the no-local-data error below and, since
    // lists_binding is false for them, stays an error.
    case Kind::QueueDeliveries:
        break;
    }
    return Err(BindingsError::no_local_data(q.binding_name));
}

// Must use the same lookup per kind as read_query. If the two differed, an unlisted binding could
// show as empty, or missing state as a failure.
bool lists_binding(const wrangler::WranglerConfig& config, const BindingDataQuery& q) {
    switch (q.kind) {
    case Kind::D1Tables:
    case Kind::D1Rows:
        return lookup_d1_binding(config, q.binding_name) != nullptr;
    case Kind::KvKeys:
        return lookup_kv_binding(config, q.binding_name) != nullptr;
    case Kind::R2Objects:
        return lookup_r2_binding(config, q.binding_name) != nullptr;
    case Kind::DoInstances:
    case Kind::DoStorage:
        return lookup_do_binding(config, q.binding_name) != nullptr;
    case Kind::WorkflowInstances:
    case Kind::WorkflowDetail:
        return lookup_workflow_binding(config, q.binding_name) != nullptr;
    case Kind::Secrets:
        // No binding has to be listed for a secrets store, so a store without local data always
        // shows as an empty list.
        return true;
    case Kind::QueueDeliveries:
        break;
    }
    return false;
}

} // namespace

const wrangler::D1Binding* lookup_d1_binding(const wrangler::WranglerConfig& config, std::string_view name) {
    return find_named(config.d1_databases, name, [](const auto& b) -> const std::string& { return b.binding; });
}

const wrangler::DurableObjectBinding* lookup_do_binding(const wrangler::WranglerConfig& config,
                                                        std::string_view name) {
    // The durable objects section is optional, and leaving it out gives the same answer as a name
    // that is not in it. These bindings are matched on name, where the other kinds use binding.
    if (!config.durable_objects) {
        return nullptr;
    }
    return find_named(config.durable_objects->bindings, name, [](const auto& b) -> const std::string& { return b.name; });
}

const wrangler::WorkflowBinding* lookup_workflow_binding(const wrangler::WranglerConfig& config,
                                                         std::string_view name) {
    return find_named(config.workflows, name, [](const auto& b) -> const std::string& { return b.binding; });
}

// Lists the directories where a change may alter the query's result. The paths are built from the
// configuration alone and not checked for existence, so the caller must cope with ones that are
// not there yet.
std::vector<fs::path> query_watch_paths(const fs::path& project, const wrangler::WranglerConfig& config,
                                        const BindingDataQuery& q) {
    const fs::path root = project / ".wrangler" / "state" / "v3";
    std::vector<fs::path> paths;
    // Adds the directory of the whole kind and, if the binding is known, its own directory below
    // it. A D1 binding with database_id "abc" gives d1 and d1/abc; an unlisted one passes a null
    // name and gives only d1.
    const auto with_binding = [&](std::string_view dir, const std::string* name, std::string_view format) {
        paths.push_back(root / dir);
        // The check covers the formatted name, since that is what becomes the path component.
        // fmt::runtime is needed because the pattern arrives as a parameter and cannot be checked
        // at compile time.
        if (name != nullptr && is_safe_component(fmt::format(fmt::runtime(format), *name))) {
            paths.push_back(root / dir / fmt::format(fmt::runtime(format), *name));
        }
    };
    switch (q.kind) {
    case Kind::D1Tables:
    case Kind::D1Rows: {
        const auto* b = lookup_d1_binding(config, q.binding_name);
        with_binding("d1", b ? &b->database_id : nullptr, "{}");
        break;
    }
    case Kind::KvKeys:
        paths.push_back(root / "kv");
        break;
    case Kind::R2Objects: {
        const auto* b = lookup_r2_binding(config, q.binding_name);
        with_binding("r2", b ? &b->bucket_name : nullptr, "{}");
        break;
    }
    case Kind::DoInstances:
    case Kind::DoStorage: {
        const auto* b = lookup_do_binding(config, q.binding_name);
        with_binding("do", b ? &b->class_name : nullptr, "{}");
        break;
    }
    case Kind::Secrets:
        paths.push_back(root / "secrets-store");
        break;
    case Kind::WorkflowInstances:
    case Kind::WorkflowDetail: {
        const auto* b = lookup_workflow_binding(config, q.binding_name);
        // A workflow's directory carries a fixed prefix, so the name "orders" leads to
        // workflows/miniflare-workflows-orders.
        with_binding("workflows", b ? &b->name : nullptr, "miniflare-workflows-{}");
        break;
    }
    // An empty result means there is no directory to watch for this kind.
    case Kind::QueueDeliveries:
        break;
    }
    return paths;
}

Result<json::OrderedValue, BindingsError> query_snapshot_blocking(const fs::path& project,
                                                                 const wrangler::WranglerConfig& config,
                                                                 const BindingDataQuery& query) {
    auto read = read_query(project, config, query);
    if (read) {
        return read;
    }
    // The error kind alone does not decide. For a listed D1 binding with no database, NoLocalData
    // becomes a D1Rows snapshot with no rows and a total of 0; the same error for an unlisted name
    // is returned as it is. WorkflowDetail is left out, so a missing instance remains an error.
    const auto kind = read.error().kind();
    // State the dev server has not written yet, or a class that another
    // Worker keeps, shows as empty; a binding the configuration does not
    // list stays a failure.
    const bool empty = query.kind != Kind::WorkflowDetail && lists_binding(config, query) &&
                       (kind == BindingsError::Kind::NoLocalData ||
                        (kind == BindingsError::Kind::DefinedInAnotherWorker &&
                         (query.kind == Kind::DoInstances || query.kind == Kind::DoStorage)));
    if (empty) {
        return empty_snapshot(query.kind);
    }
    // Other failures, such as a SQLite error or a table that does not exist, reach the caller
    // unchanged and are not shown as empty data.
    return read;
}

rt::Awaitable<Result<json::OrderedValue, BindingsError>> query_snapshot(
    rt::BlockingPool& pool, fs::path project, std::shared_ptr<const wrangler::WranglerConfig> config,
    BindingDataQuery query) {
    // The job owns all it uses: the path and query are moved in, and the shared pointer keeps the
    // configuration alive while the pool runs it, even if the caller has since switched to a newer
    // one.
    auto job = [project = std::move(project), config = std::move(config),
                query = std::move(query)]() -> Result<json::OrderedValue, BindingsError> {
        // An exception is turned into an ordinary error result, so whoever awaits the query has
        // one way of failing to handle.
        try {
            return query_snapshot_blocking(project, *config, query);
        } catch (...) {
            return Err(BindingsError::io(IoError::other(
                fmt::format("subscription query panic: {}", rt::detail::describe_exception(std::current_exception())))));
        }
    };
    // File and SQLite reads block, so they run on the pool while this coroutine is suspended.
    co_return co_await rt::run_blocking(pool, std::move(job));
}

} // namespace tolvex::bindings
