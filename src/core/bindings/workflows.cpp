// Workflows: one SQLite file per instance in the workflow's directory, its
// `states` table holding one row per recorded event.

#include "core/bindings/reading.hpp"

#include "core/base/time.hpp"
#include "core/base/utf8.hpp"
#include "core/wrangler/config.hpp"

#include <algorithm>
#include <numeric>

namespace tolvex::bindings {

namespace fs = std::filesystem;
using namespace reading;

std::string_view variant_name(WorkflowInstanceStatus status) noexcept {
    switch (status) {
    case WorkflowInstanceStatus::Running: return "Running";
    case WorkflowInstanceStatus::Completed: return "Completed";
    default: return "Created";
    }
}
std::string_view variant_name(WorkflowStepType type) noexcept {
    return type == WorkflowStepType::Sleep ? "Sleep" : "Do";
}
std::string_view variant_name(WorkflowStepStatus status) noexcept {
    switch (status) {
    case WorkflowStepStatus::Running: return "Running";
    case WorkflowStepStatus::Completed: return "Completed";
    default: return "Pending";
    }
}

template <json::JsonType J>
J to_json(const WorkflowInstanceInfo& r) {
    return fields_json<J>(field("instance_id", r.instance_id), field("status", variant_name(r.status)),
                          field("step_count", r.step_count), field("created_at", r.created_at),
                          field("params_summary", r.params_summary), field("db_size_bytes", r.db_size_bytes));
}

template <json::JsonType J>
J to_json(const WorkflowListResult& r) {
    return fields_json<J>(field("instances", r.instances), field("total_count", r.total_count));
}

template <json::JsonType J>
J to_json(const WorkflowStepInfo& r) {
    return fields_json<J>(field("step_name", r.step_name), field("step_type", variant_name(r.step_type)),
                          field("status", variant_name(r.status)), field("config", r.config),
                          field("result", r.result), field("started_at_ms", r.started_at_ms),
                          field("ended_at_ms", r.ended_at_ms));
}

template <json::JsonType J>
J to_json(const WorkflowInstanceDetail& r) {
    return fields_json<J>(field("instance_id", r.instance_id), field("status", variant_name(r.status)),
                          field("params", r.params), field("trigger", r.trigger), field("steps", r.steps));
}

TOLVEX_BINDINGS_WRITERS(WorkflowInstanceInfo)
TOLVEX_BINDINGS_WRITERS(WorkflowListResult)
TOLVEX_BINDINGS_WRITERS(WorkflowStepInfo)
TOLVEX_BINDINGS_WRITERS(WorkflowInstanceDetail)

std::optional<std::int64_t> parse_states_timestamp_ms(std::string_view text) {
    // "YYYY-MM-DD HH:MM:SS" with an optional ".fraction", read as UTC.
    if (text.size() < 19 || text[10] != ' ') {
        return std::nullopt;
    }
    std::string iso(text);
    iso[10] = 'T';
    if (iso.size() > 19 && iso[19] != '.') {
        return std::nullopt;
    }
    auto at = UtcTime::parse_rfc3339(iso + "Z");
    if (!at) {
        return std::nullopt;
    }
    return at->unix_millis();
}

fs::path workflow_dir(const StateRoot& root, const wrangler::WorkflowBinding& binding) {
    return root.path() / "workflows" / ("miniflare-workflows-" + binding.name);
}

namespace {

// The workflow's directory when its name makes one plain directory name.
std::optional<fs::path> safe_workflow_dir(const StateRoot& root, const wrangler::WorkflowBinding& binding) {
    if (!is_safe_component(binding.name)) {
        return std::nullopt;
    }
    return workflow_dir(root, binding);
}

Result<WorkflowInstanceStatus, BindingsError> workflow_status(sqlite::Database& db) {
    auto statement = TRY(from_sqlite(db.prepare("SELECT DISTINCT event FROM states WHERE event IN (?1, ?2, ?3)")));
    for (int i = 0; i < 3; ++i) {
        TRY(from_sqlite(statement.bind(i + 1, std::int64_t{i})));
    }
    bool running = false;
    bool completed = false;
    each_row(statement, [&](const sqlite::Statement& s) {
        if (auto event = s.column_int64(0)) {
            running = running || *event == 1;
            completed = completed || *event == 2;
        }
    });
    return completed ? WorkflowInstanceStatus::Completed
                     : running ? WorkflowInstanceStatus::Running : WorkflowInstanceStatus::Created;
}

// The metadata of the instance's first event-0 row, parsed; none on any failure.
std::optional<json::Value> start_metadata(sqlite::Database& db) {
    auto statement = db.prepare("SELECT metadata FROM states WHERE event = ?1 LIMIT 1");
    if (!statement || !statement->bind(1, std::int64_t{0})) {
        return std::nullopt;
    }
    auto row = statement->step();
    if (!row || !*row) {
        return std::nullopt;
    }
    auto text = statement->column_text(0);
    if (!text) {
        return std::nullopt;
    }
    auto parsed = json::parse(*text);
    if (!parsed) {
        return std::nullopt;
    }
    return std::move(*parsed);
}

// Compact JSON cut after 100 bytes, at a character boundary, with "...".
std::string params_summary_of(const json::Value& params) {
    std::string text = json::to_compact(params);
    if (text.size() <= 100) {
        return text;
    }
    std::size_t cut = 100;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
        --cut;
    }
    return text.substr(0, cut) + "...";
}

Result<WorkflowInstanceInfo, BindingsError> instance_info(const fs::path& path, const wrangler::WorkflowBinding& binding) {
    WorkflowInstanceInfo info;
    const auto stem = path.stem().string();
    info.instance_id = is_valid_utf8(stem) ? stem : std::string();
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    info.db_size_bytes = ec ? 0 : size;
    auto db = TRY(open_readonly(path, binding.binding));
    info.status = TRY(workflow_status(db));
    info.step_count = count_or_zero(db, "SELECT COUNT(DISTINCT groupKey) FROM states WHERE groupKey IS NOT NULL");
    if (auto created = db.prepare("SELECT created_on FROM priority_queue ORDER BY id LIMIT 1")) {
        auto row = created->step();
        if (row && *row) {
            if (auto text = created->column_text(0)) {
                info.created_at = std::move(*text);
            }
        }
    }
    const auto metadata = start_metadata(db);
    if (metadata && metadata->is_object() && metadata->contains("params")) {
        info.params_summary = params_summary_of((*metadata)["params"]);
    }
    return info;
}

struct Event {
    std::int64_t code;
    std::string metadata;
    std::string timestamp;
};

struct Group {
    std::string key;
    std::string target;
    std::vector<Event> events;
};

WorkflowStepInfo step_of(const Group& group) {
    const auto first = [&](std::initializer_list<std::int64_t> codes) -> const Event* {
        for (const auto& event : group.events) {
            if (std::find(codes.begin(), codes.end(), event.code) != codes.end()) {
                return &event;
            }
        }
        return nullptr;
    };
    const auto member = [](const Event* event, const char* key) -> json::Value {
        if (event == nullptr) {
            return nullptr;
        }
        auto parsed = json::parse(event->metadata);
        return parsed ? member_or_null(std::optional<json::Value>(std::move(*parsed)), key) : json::Value(nullptr);
    };
    const auto time_of = [](const Event* event) -> std::optional<std::int64_t> {
        return event != nullptr ? parse_states_timestamp_ms(event->timestamp) : std::nullopt;
    };
    WorkflowStepInfo step;
    const auto dash = group.target.rfind('-');
    step.step_name = dash == std::string::npos ? group.target : group.target.substr(0, dash);
    const bool sleep = first({8, 9}) != nullptr;
    step.step_type = sleep ? WorkflowStepType::Sleep : WorkflowStepType::Do;
    if (sleep) {
        step.status = first({9}) != nullptr ? WorkflowStepStatus::Completed : WorkflowStepStatus::Running;
        step.started_at_ms = time_of(first({8}));
        step.ended_at_ms = time_of(first({9}));
    } else {
        step.status = first({6}) != nullptr        ? WorkflowStepStatus::Completed
                      : first({10, 11}) != nullptr ? WorkflowStepStatus::Running
                                                   : WorkflowStepStatus::Pending;
        step.started_at_ms = time_of(first({10}));
        step.ended_at_ms = time_of(first({6}));
    }
    step.config = member(first({5}), "config");
    step.result = member(first({6}), "result");
    return step;
}

// The instance's file: <id>.sqlite, or else the file the dev server names
// by the object id of the instance id within the workflow's namespace.
std::optional<fs::path> instance_file(const fs::path& dir, const wrangler::WorkflowBinding& binding,
                                      std::string_view instance_id) {
    if (!is_safe_component(instance_id)) {
        return std::nullopt;
    }
    auto direct = dir / (std::string(instance_id) + ".sqlite");
    if (has_metadata(direct)) {
        return direct;
    }
    const auto derived =
        dir / (durable_object_id_hex("miniflare-workflows-" + binding.name, instance_id) + ".sqlite");
    if (has_metadata(derived)) {
        return derived;
    }
    return std::nullopt;
}

std::optional<std::vector<fs::path>> workflow_instance_files(const fs::path& project,
                                                             const wrangler::WorkflowBinding& binding) {
    auto root = StateRoot::of(project);
    if (!root) {
        return std::nullopt;
    }
    auto dir = safe_workflow_dir(*root, binding);
    if (!dir) {
        return std::nullopt;
    }
    auto files = instance_files_in(*dir);
    if (!files) {
        return std::nullopt;
    }
    return std::move(*files);
}

// Whether "an event `code` was recorded" holds; none when it cannot be asked.
std::optional<bool> has_workflow_event(sqlite::Database& db, std::int64_t code) {
    auto statement = db.prepare("SELECT EXISTS(SELECT 1 FROM states WHERE event = ?1)");
    if (!statement || !statement->bind(1, code)) {
        return std::nullopt;
    }
    auto row = statement->step();
    if (!row || !*row) {
        return std::nullopt;
    }
    auto answer = statement->column_int64(0);
    if (!answer) {
        return std::nullopt;
    }
    return *answer != 0;
}

} // namespace

Result<WorkflowListResult, BindingsError> LocalBindings::workflow_list_instances(
    const fs::path& project, const wrangler::WorkflowBinding& binding) {
    const auto dir = safe_workflow_dir(TRY(StateRoot::of(project)), binding);
    if (!dir || !has_metadata(*dir)) {
        return Err(BindingsError::no_local_data(binding.binding));
    }
    WorkflowListResult result;
    for (const auto& path : TRY(instance_files_in(*dir))) {
        result.instances.push_back(TRY(instance_info(path, binding)));
    }
    result.total_count = result.instances.size();
    return result;
}

Result<WorkflowInstanceDetail, BindingsError> LocalBindings::workflow_instance_detail(
    const fs::path& project, const wrangler::WorkflowBinding& binding, std::string_view instance_id) {
    const auto root = TRY(StateRoot::of(project));
    const auto dir = safe_workflow_dir(root, binding);
    const auto missing = fmt::format("{}:{}", binding.binding, instance_id);
    const auto path = dir ? instance_file(*dir, binding, instance_id) : std::nullopt;
    if (!path) {
        return Err(BindingsError::no_local_data(missing));
    }
    auto db = TRY(open_readonly(*path, missing));
    WorkflowInstanceDetail detail;
    detail.instance_id = std::string(instance_id);
    detail.status = TRY(workflow_status(db));
    const auto metadata = start_metadata(db);
    detail.params = member_or_null(metadata, "params");
    detail.trigger = member_or_null(metadata, "trigger");

    std::vector<Group> groups;
    auto statement = TRY(from_sqlite(db.prepare(
        "SELECT groupKey, target, metadata, event, timestamp FROM states WHERE groupKey IS NOT NULL ORDER BY id")));
    each_row(statement, [&](const sqlite::Statement& s) {
        auto key = s.column_text(0);
        auto target = s.column_text(1);
        auto event_metadata = s.column_text(2);
        auto code = s.column_int64(3);
        if (!key || !target || !event_metadata || !code) {
            return;
        }
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == *key; });
        if (group == groups.end()) {
            groups.push_back({*key, *target, {}});
            group = groups.end() - 1;
        }
        group->events.push_back({*code, std::move(*event_metadata), s.column_text(4).value_or("")});
    });
    for (const auto& group : groups) {
        detail.steps.push_back(step_of(group));
    }
    return detail;
}

bool workflow_data_exists(const fs::path& project, const wrangler::WorkflowBinding& binding) {
    auto root = StateRoot::of(project);
    if (!root) {
        return false;
    }
    const auto dir = safe_workflow_dir(*root, binding);
    return dir && has_metadata(*dir);
}

std::optional<std::uint64_t> workflow_count_total(const fs::path& project, const wrangler::WorkflowBinding& binding) {
    auto files = workflow_instance_files(project, binding);
    if (!files) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(files->size());
}

bool instance_is_running(const fs::path& path) {
    auto db = open_readonly(path, "");
    if (!db) {
        return false;
    }
    if (has_workflow_event(*db, 2) == std::optional<bool>(true)) {
        return false;
    }
    return has_workflow_event(*db, 1) == std::optional<bool>(true);
}

std::optional<std::uint64_t> workflow_count_running(const fs::path& project,
                                                    const wrangler::WorkflowBinding& binding) {
    auto files = workflow_instance_files(project, binding);
    if (!files) {
        return std::nullopt;
    }
    const auto parts = in_chunks<std::uint64_t>(*files, [](std::span<const fs::path> part) {
        return static_cast<std::uint64_t>(std::count_if(part.begin(), part.end(), instance_is_running));
    });
    return std::accumulate(parts.begin(), parts.end(), std::uint64_t{0});
}

} // namespace tolvex::bindings
