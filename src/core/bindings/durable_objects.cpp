// Durable Objects: one SQLite file per object instance in the class
// directory, named by the instance id; metadata.sqlite beside them holds
// the class's alarms.

#include "core/bindings/reading.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/units/selector.hpp"
#include "core/wrangler/config.hpp"

#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>

namespace tolvex::bindings {

namespace fs = std::filesystem;
using namespace reading;

template <json::JsonType J>
J to_json(const DoInstance& r) {
    // A path may hold bytes that are not valid UTF-8, which JSON text cannot carry, so it is
    // converted before writing.
    return fields_json<J>(field("id", r.id), field("db_path", lossy_utf8(r.db_path.string())),
                          field("size_bytes", r.size_bytes), field("last_activity_at", r.last_activity_at),
                          field("name", r.name), field("alarm_at", r.alarm_at));
}

template <json::JsonType J>
J to_json(const DoStorageEntry& r) {
    return fields_json<J>(field("key", r.key), field("value", r.value));
}

template <json::JsonType J>
J to_json(const DoStorageListResult& r) {
    return fields_json<J>(field("entries", r.entries), field("total_count", r.total_count));
}

TOLVEX_BINDINGS_WRITERS(DoInstance)
TOLVEX_BINDINGS_WRITERS(DoStorageEntry)
TOLVEX_BINDINGS_WRITERS(DoStorageListResult)

std::optional<fs::path> find_do_dir(const fs::path& state_root, const wrangler::DurableObjectBinding& binding,
                                    std::string_view worker_name) {
    // The class name comes from the configuration and becomes part of a path, so it is checked
    // before any path is built from it.
    if (!is_safe_component(binding.class_name)) {
        return std::nullopt;
    }
    // The directory that includes the worker's name wins over the plain one. For worker "api" and
    // class "Counter" the order is do/api-Counter, then do/Counter; an empty worker name goes
    // straight to the second.
    if (!worker_name.empty() && is_safe_component(fmt::format("{}-{}", worker_name, binding.class_name))) {
        auto named = state_root / "do" / fmt::format("{}-{}", worker_name, binding.class_name);
        if (has_metadata(named)) {
            return named;
        }
    }
    auto plain = state_root / "do" / binding.class_name;
    if (has_metadata(plain)) {
        return plain;
    }
    return std::nullopt;
}

namespace {

using Alarms = std::map<std::string, std::int64_t>;

// Opened for a quick look: a dev server holding the file makes the reads
// give up after 50 ms rather than wait. One read transaction for all that
// is read from it.
std::optional<sqlite::ReadSnapshot> open_glance(const fs::path& path) {
    // SQLITE_OPEN_NOMUTEX leaves out SQLite's own lock on the connection, so one connection must
    // not be used from two threads at once. Each call here opens its own.
    auto db = sqlite::Database::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    if (!db) {
        return std::nullopt;
    }
    // Set before the snapshot begins, so that the reads which start the transaction are already
    // bound by the short wait.
    sqlite3_busy_timeout(db->raw(), 50);
    // The connection moves into the snapshot, and callers prepare their statements through that,
    // so the values they read belong to one state of the file.
    auto snapshot = sqlite::ReadSnapshot::begin(std::move(*db));
    if (!snapshot) {
        return std::nullopt;
    }
    return std::move(*snapshot);
}

// Instance id -> alarm (ms) from the class's metadata.sqlite; empty on any failure.
Alarms do_alarms_for_class(const fs::path& class_dir) {
    Alarms alarms;
    if (!has_metadata(class_dir / "metadata.sqlite")) {
        return alarms;
    }
    auto db = open_glance(class_dir / "metadata.sqlite");
    if (!db) {
        return alarms;
    }
    auto statement = db->prepare("SELECT actor_id, scheduled_time FROM _cf_ALARM");
    if (!statement) {
        return alarms;
    }
    each_row(*statement, [&](const sqlite::Statement& s) {
        auto id = s.column_text(0);
        auto at = s.column_int64(1);
        if (id && at) {
            // Integer division drops the part below a millisecond: 1'700'000'000'123'456'789 is
            // kept as 1'700'000'000'123. If an id occurs twice, the later row replaces the
            // earlier.
            alarms[*id] = *at / 1'000'000;
        }
    });
    return alarms;
}

// stat counts from the Unix epoch, the same origin as system_clock, so the value needs no
// conversion between clocks. A file that cannot be examined gives no time.
std::optional<std::chrono::system_clock::time_point> modified_at(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // Seconds and nanoseconds are added first and then cast to the clock's own tick, which cuts
    // off precision the clock cannot hold.
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Whole seconds since the epoch; none before it.
std::optional<std::int64_t> epoch_seconds(std::optional<std::chrono::system_clock::time_point> at) {
    // The sign is tested before the cast because duration_cast rounds toward zero: half a second
    // before the epoch would otherwise come out as 0. A time of 1.9 s gives 1.
    if (!at || at->time_since_epoch().count() < 0) {
        return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::seconds>(at->time_since_epoch()).count();
}

// Gathers what can be learned about one object without ever reporting an error: a part that cannot
// be read stays unset, so a locked or damaged file still appears in the list with its id and path.
DoInstance do_instance_at(const fs::path& path, const Alarms& alarms) {
    DoInstance instance;
    // The stem is the file name without its last extension, so "abc.sqlite" gives the id "abc".
    // The alarm lookup below needs this to equal the actor_id in the class's metadata.
    instance.id = lossy_utf8(path.stem().string());
    instance.db_path = path;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (!ec) {
        instance.size_bytes = size;
        instance.last_activity_at = epoch_seconds(modified_at(path));
    }
    std::optional<std::int64_t> own_alarm;
    if (auto db = open_glance(path)) {
        if (auto statement = db->prepare("SELECT value FROM _cf_METADATA WHERE key = 1")) {
            auto row = statement->step();
            // The step must succeed and also yield a row. The type test keeps a NULL or text cell
            // from being taken for an alarm time; such a cell leaves own_alarm unset.
            if (row && *row && statement->column_type(0) == sqlite::ColumnType::Integer) {
                own_alarm = statement->column_int64(0).value() / 1'000'000;
            }
        }
        if (auto statement = db->prepare("SELECT name FROM __miniflare_do_name WHERE id = 1")) {
            auto row = statement->step();
            if (row && *row) {
                auto name = statement->column_text(0);
                // A name made only of whitespace counts as no name. Otherwise the text is kept as
                // stored, with any surrounding spaces, and do_list_instances trims it again for
                // sorting.
                if (name && !trim(*name).empty()) {
                    instance.name = std::move(*name);
                }
            }
        }
    }
    // The alarm in the object's own file takes precedence; the class-wide map is asked only when
    // that file gave none.
    if (own_alarm) {
        instance.alarm_at = own_alarm;
    } else if (const auto found = alarms.find(instance.id); found != alarms.end()) {
        instance.alarm_at = found->second;
    }
    return instance;
}

Result<fs::path, BindingsError> do_class_dir(const fs::path& project, const wrangler::DurableObjectBinding& binding,
                                             std::string_view worker_name) {
    // Tested before any directory is looked up, so a binding that belongs to another Worker gets
    // this error even if no local state exists. query_snapshot_blocking relies on the difference
    // between the two error kinds.
    if (binding.script_name) {
        return Err(BindingsError::defined_in_another_worker(binding.name, *binding.script_name));
    }
    auto root = TRY(StateRoot::of(project));
    auto dir = find_do_dir(root.path(), binding, worker_name);
    if (!dir) {
        return Err(BindingsError::no_local_data(binding.name));
    }
    return std::move(*dir);
}

// The instance files of the binding's class directory; none when there is
// no directory or it cannot be listed.
std::optional<std::vector<fs::path>> do_instance_files(const StateRoot& root,
                                                       const wrangler::DurableObjectBinding& binding,
                                                       std::string_view worker_name) {
    auto dir = find_do_dir(root.path(), binding, worker_name);
    if (!dir) {
        return std::nullopt;
    }
    // An empty directory passes through as an empty vector, so a caller's 0 means "no instances"
    // and a missing value means "not known".
    auto files = instance_files_in(*dir);
    if (!files) {
        return std::nullopt;
    }
    return std::move(*files);
}

} // namespace

Result<std::vector<DoInstance>, BindingsError> LocalBindings::do_list_instances(
    const fs::path& project, const wrangler::DurableObjectBinding& binding, std::string_view worker_name) {
    const auto dir = TRY(do_class_dir(project, binding, worker_name));
    const auto files = TRY(instance_files_in(dir));
    // Read once for the whole class, before the files are split into chunks. The chunks share the
    // map by reference and only look things up in it.
    const auto alarms = do_alarms_for_class(dir);
    // Tuples compare field by field and false sorts before true, so named instances come first,
    // then order goes by lowercased name, exact name and id. "beta", "Alpha" and an unnamed object
    // come out as Alpha, beta, unnamed.
    struct Keyed {
        std::tuple<bool, std::string, std::string, std::string> key;
        DoInstance instance;
    };
    const auto parts = in_chunks<std::vector<Keyed>>(files, [&alarms](std::span<const fs::path> part) {
        std::vector<Keyed> keyed;
        for (const auto& path : part) {
            auto instance = do_instance_at(path, alarms);
            const std::string trimmed = instance.name ? std::string(trim(*instance.name)) : std::string();
            // Members in a braced list are initialised from left to right, so the key copies the
            // name and id before the instance is moved. Swapping the two members would build the
            // key from a moved-from instance.
            keyed.push_back({{!instance.name.has_value(), units::unicode_lowercase(trimmed), trimmed, instance.id},
                             std::move(instance)});
        }
        return keyed;
    });
    // Sorts pointers instead of whole instances. They point into parts, which must stay alive and
    // unchanged until the copies below are made.
    std::vector<const Keyed*> order;
    for (const auto& part : parts) {
        for (const auto& keyed : part) {
            order.push_back(&keyed);
        }
    }
    std::sort(order.begin(), order.end(), [](const Keyed* a, const Keyed* b) { return a->key < b->key; });
    std::vector<DoInstance> out;
    out.reserve(order.size());
    for (const Keyed* keyed : order) {
        out.push_back(keyed->instance);
    }
    return out;
}

Result<DoStorageListResult, BindingsError> LocalBindings::do_list_storage(
    const fs::path& project, const wrangler::DurableObjectBinding& binding, std::string_view worker_name,
    std::string_view instance_id, std::uint64_t offset, std::uint64_t limit) {
    const auto dir = TRY(do_class_dir(project, binding, worker_name));
    // An instance id is a file name in the class directory and nothing else.
    if (!is_safe_component(instance_id)) {
        return Err(BindingsError::no_local_data(binding.name));
    }
    auto db = TRY(open_readonly(dir / (std::string(instance_id) + ".sqlite"), binding.name));
    // The entries live in one of two tables. _cf_KV is used if it exists, and a probe that fails
    // or finds nothing leaves this default. Both names are fixed here, so they can be joined into
    // the SQL unquoted.
    std::string table = "_mf_entries";
    if (auto probe = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name='_cf_KV'")) {
        auto row = probe->step();
        if (row && *row) {
            table = "_cf_KV";
        }
    }
    DoStorageListResult result;
    result.total_count = count_or_zero(db, "SELECT COUNT(*) FROM " + table);
    // If neither table exists, this prepare is what fails and reports the SQLite error, since the
    // count above does not go through TRY. ORDER BY key keeps entries in the same order from one
    // page to the next.
    auto statement =
        TRY(from_sqlite(db.prepare("SELECT key, value FROM " + table + " ORDER BY key" + page_clause(offset, limit))));
    each_row(statement, [&](const sqlite::Statement& s) {
        // A row whose key does not read as text is left out, so a page can hold fewer entries than
        // its limit while total_count still includes that row.
        if (auto key = s.column_text(0)) {
            result.entries.push_back({std::move(*key), sqlite_to_json(s, 1)});
        }
    });
    return result;
}

bool do_data_exists(const fs::path& project, const wrangler::DurableObjectBinding& binding,
                    std::string_view worker_name) {
    // Follows the rule in do_class_dir: data of a class defined by another Worker does not count
    // as this binding's.
    if (binding.script_name) {
        return false;
    }
    auto root = StateRoot::of(project);
    return root && find_do_dir(root->path(), binding, worker_name).has_value();
}

std::optional<std::uint64_t> do_count_instances(const StateRoot& root, const wrangler::DurableObjectBinding& binding,
                                                std::string_view worker_name) {
    auto files = do_instance_files(root, binding, worker_name);
    if (!files) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(files->size());
}

std::optional<std::uint64_t> do_count_active(const StateRoot& root, const wrangler::DurableObjectBinding& binding,
                                             std::string_view worker_name) {
    auto files = do_instance_files(root, binding, worker_name);
    if (!files) {
        return std::nullopt;
    }
    using Clock = std::chrono::system_clock;
    // The time is taken once, so all files are measured against the same cutoff.
    const auto now = Clock::now();
    const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(60));
    // Active means modified within the last 60 seconds, limit included: with now at 1000 s the
    // cutoff is 940 s, so a file from 940 counts and one from 939 does not. A clock less than 60 s
    // past the epoch uses the epoch itself.
    const auto cutoff = now.time_since_epoch() >= window ? now - window : Clock::time_point();
    return static_cast<std::uint64_t>(std::count_if(files->begin(), files->end(), [&](const fs::path& path) {
        const auto at = modified_at(path);
        // A file whose time cannot be read is not counted as active.
        return at && *at >= cutoff;
    }));
}

std::optional<std::int64_t> do_last_activity_epoch(const StateRoot& root,
                                                   const wrangler::DurableObjectBinding& binding,
                                                   std::string_view worker_name) {
    auto files = do_instance_files(root, binding, worker_name);
    if (!files) {
        return std::nullopt;
    }
    // Stays unset when the directory is empty or no file's time can be read, and epoch_seconds
    // passes that on as no value. Times are compared at full precision and cut to seconds only at
    // the end.
    std::optional<std::chrono::system_clock::time_point> newest;
    for (const auto& path : *files) {
        const auto at = modified_at(path);
        if (at && (!newest || *at > *newest)) {
            newest = at;
        }
    }
    return epoch_seconds(newest);
}

} // namespace tolvex::bindings
