/*
 * Runs the logs command in one of four modes: a query, a live follow, a list of snapshots or the
 * content of one snapshot. execute picks the mode; the query and the follow both start from
 * open_logs, which turns a selector into a unit and the arguments into filters, and then ask the
 * daemon through query_logs. The search text is not part of those filters: it is matched here, on
 * lowercased messages. Results are printed through output::print and side notes through
 * output::eprint, while failures travel up to the caller as an AnyError.
 */
#include "cli/commands/logs.hpp"

#include "cli/error.hpp"
#include "cli/output.hpp"
#include "cli/render/snapshots.hpp"
#include "cli/render/style.hpp"
#include "cli/resolve.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/base/terminal_text.hpp"
#include "core/base/text.hpp"
#include "core/daemon/client.hpp"
#include "core/logs/snapshots.hpp"
#include "core/stacks/info.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tolvex::commands::logs {

namespace {

using ::tolvex::daemon::DaemonClient;
using ::tolvex::daemon::ListedUnit;
using ::tolvex::logs::LogEntry;
using Entries = std::vector<LogEntry>;

// The backlog a follow starts from when no --tail is given.
constexpr std::size_t kFollowBacklog = 50;

AnyError client_error(::tolvex::daemon::ClientError error) { return AnyError(std::move(error)); }

// `lowered_search` must already be lowercased with the same function; only the message is lowered
// here. An empty search text is found in every message.
bool message_contains(const LogEntry& entry, const std::string& lowered_search) {
    return units::unicode_lowercase(entry.message).find(lowered_search) != std::string::npos;
}

void keep_matching(Entries& entries, const std::optional<std::string>& search) {
    if (!search) {
        return;
    }
    const auto wanted = units::unicode_lowercase(*search);
    std::erase_if(entries, [&](const LogEntry& entry) { return !message_contains(entry, wanted); });
}

// Keeps the end of the list, so the newest entries remain only if the list runs from old to new.
// The size check keeps the iterator arithmetic inside the vector: 3 entries with a count of 5 stay
// as they are, while a count of 0 clears the list.
void keep_last(Entries& entries, std::size_t count) {
    if (entries.size() > count) {
        entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(count));
    }
}

void print_pretty_entries(const Entries& entries) {
    output::print(json::to_pretty(json::write<json::OrderedValue>(entries)) + "\n");
}

// One entry of a follow: a compact JSON line, or the log-line form. A
// follow never ends by itself: output that cannot be written ends it here.
void print_followed(const LogEntry& entry, bool json) {
    if (!output::print(json ? entry.to_json_line() + "\n" : output::render_log_entry(entry))) {
        output::end_if_write_failed();
    }
}

// The key is a parameter because the daemon methods name the unit differently: "stack_id" for
// get_stack_info, "unit_id" for list_snapshots.
json::Value unit_params(std::string_view key, const units::UnitId& id) {
    return json::Value::object({{std::string(key), id.to_string()}});
}

json::Value filter_params(const app::QueryUnitLogsFilters& filters) {
    return json::write<json::Value>(filters);
}

std::string not_found_message(std::string_view selector, const std::optional<std::string>& suggestion) {
    return suggestion ? fmt::format("No unit matches \"{}\". Did you mean {}?\nRun `tolvex status` to see every unit.",
                                    selector, *suggestion)
                      : fmt::format("No unit matches \"{}\". Run `tolvex status` to see every unit.", selector);
}

LogTarget target_of(const ListedUnit& row) { return LogTarget{row.unit.display_name, row.unit.id, row.unit.kind}; }

// The listing travels with the target so that note_stack_expansion can turn ids into names without
// asking the daemon a second time.
struct Resolved {
    LogTarget target;
    std::vector<ListedUnit> listing;
};

// The unit `text` names among a fresh listing; a bare name shared with other
// units picks the project of that name, with a note on standard error.
rt::Awaitable<Result<Resolved, AnyError>> resolve_log_target(DaemonClient& client, std::string text) {
    auto listed = co_await client.call_collection<ListedUnit>("list_units", json::Value::object());
    if (!listed) {
        co_return Err(client_error(std::move(listed).error()));
    }
    // The selector is parsed only after the listing has arrived, so with a daemon that cannot
    // answer, the user sees that error even when the selector is malformed too.
    auto selector = units::UnitSelector::parse(text);
    if (!selector) {
        co_return Err(AnyError(std::move(selector).error()));
    }
    const auto& listing = *listed;
    auto found = units::resolve(*selector, listing);
    if (const auto* match = found.match()) {
        // The target is built before the listing is moved into the result, because the row it
        // reads belongs to that listing. The same order holds in the ambiguous case below.
        auto target = target_of(*match->item);
        co_return Resolved{std::move(target), std::move(*listed)};
    }
    if (const auto* ambiguous = found.ambiguous()) {
        auto chosen = resolve::project_default(*selector, ambiguous->candidates);
        if (!chosen) {
            co_return Err(AnyError(error::AmbiguousSelector{text, "unit", ambiguous->candidates}));
        }
        // The note must stay off standard output, where it would break the JSON that a script
        // reads.
        output::eprint(resolve::project_default_note(chosen->chosen->name, chosen->others) + "\n");
        // The chosen candidate has a bare id and no full row, so its row is looked up again by
        // uuid to get the display name and the kind.
        const auto row = std::find_if(listing.begin(), listing.end(),
                                      [&](const ListedUnit& r) { return r.unit.id.uuid() == chosen->chosen->id; });
        if (row == listing.end()) {
            co_return Err(AnyError::message("resolved unit vanished from the listing"));
        }
        auto target = target_of(*row);
        co_return Resolved{std::move(target), std::move(*listed)};
    }
    co_return Err(AnyError::message(not_found_message(text, found.not_found()->suggestion)));
}

// For a stack that drives other units, which ones its logs come from.
rt::Awaitable<void> note_stack_expansion(DaemonClient& client, const Resolved& resolved) {
    if (resolved.target.kind != units::UnitKind::Stack) {
        co_return;
    }
    auto params = unit_params("stack_id", resolved.target.id);
    auto info = co_await client.call<stacks::StackInfo>("get_stack_info", std::move(params));
    // The note is only an extra, so a failed request is dropped and the logs are shown without it.
    // A closure of one unit or none leaves nothing to explain.
    if (!info || info->closure.size() <= 1) {
        co_return;
    }
    std::vector<std::string> names;
    for (const auto& id : info->closure) {
        const auto row = std::find_if(resolved.listing.begin(), resolved.listing.end(),
                                      [&](const ListedUnit& r) { return r.unit.id == id; });
        // A unit of the closure that is absent from the listing still counts and is shown by its
        // id, which keeps the number in the note equal to the size of the closure.
        names.push_back(row != resolved.listing.end() ? row->unit.display_name : id.to_string());
    }
    output::eprint(expansion_note(info->name, names) + "\n");
}

// The entries the daemon has for `target` (every unit without one). The
// daemon answers null when it could read no log source at all, which is a
// failure to say as such, not an empty answer.
rt::Awaitable<Result<Entries, AnyError>> query_logs(DaemonClient& client, const std::optional<LogTarget>& target,
                                                     const app::QueryUnitLogsFilters& filters) {
    auto params = json::Value::object({{"filters", filter_params(filters)}});
    // The "id" parameter and the method name chosen below go together: query_unit_logs gets an id,
    // query_all_logs gets none.
    if (target) {
        params["id"] = target->id.to_string();
    }
    auto answer = co_await client.call_value(target ? "query_unit_logs" : "query_all_logs", std::move(params));
    if (!answer) {
        co_return Err(client_error(std::move(answer).error()));
    }
    if (answer->is_null()) {
        co_return Err(
            AnyError::message(target ? fmt::format("the logs of {} could not be read", terminal::field(target->name))
                                     : std::string("the logs could not be read")));
    }
    // Null was dealt with above, so what is left here is an answer of the wrong shape, reported as
    // a decoding error of the client.
    if (!answer->is_array()) {
        co_return Err(client_error(
            ::tolvex::daemon::ClientError::json(json::DecodeError::invalid_type(*answer, "a sequence"))));
    }
    co_return ::tolvex::daemon::decode_collection_tolerant<LogEntry>(*answer).items;
}

// The selector's target (and its listing), with the stack note; none
// without a selector.
rt::Awaitable<Result<std::optional<Resolved>, AnyError>> resolve_optional(DaemonClient& client,
                                                                          const std::optional<std::string>& selector) {
    if (!selector) {
        co_return std::optional<Resolved>{};
    }
    auto resolved = co_await resolve_log_target(client, *selector);
    if (!resolved) {
        co_return Err(std::move(resolved).error());
    }
    // The note goes out as soon as the unit is known, so it comes before any entries and also
    // before an error found later, such as an unknown --level.
    co_await note_stack_expansion(client, *resolved);
    co_return std::optional<Resolved>(std::move(*resolved));
}

// What a query and a follow both start from: the selector's target (none
// without a selector) and the filters the arguments ask for.
struct LogsOpening {
    std::optional<LogTarget> target;
    app::QueryUnitLogsFilters filters;
};

rt::Awaitable<Result<LogsOpening, AnyError>> open_logs(DaemonClient& client, const cli::LogsArgs& args) {
    auto resolved = co_await resolve_optional(client, args.selector);
    if (!resolved) {
        co_return Err(std::move(resolved).error());
    }
    auto filters = build_filters(args);
    if (!filters) {
        co_return Err(std::move(filters).error());
    }
    // The outer Result has been checked; the inner optional is empty when no selector was given,
    // and the empty target then means every unit. The listing is dropped here, since the note that
    // needed it is already printed.
    co_return LogsOpening{*resolved ? std::optional<LogTarget>((*resolved)->target) : std::nullopt,
                          std::move(*filters)};
}

rt::Awaitable<Result<void, AnyError>> run_query(std::filesystem::path data_dir, DaemonClient& client,
                                                cli::LogsArgs args, bool json) {
    auto opening = co_await open_logs(client, args);
    if (!opening) {
        co_return Err(std::move(opening).error());
    }
    const auto& target = opening->target;
    // A query that fails is the command's failure: an empty answer here
    // would tell the user there is nothing to see.
    auto entries = co_await query_logs(client, target, opening->filters);
    if (!entries) {
        co_return Err(std::move(entries).error());
    }
    // The search runs before the cut, so --tail counts matching entries. With 100 entries of which
    // 12 match, --tail 5 prints the last 5 of the 12; the other order would print only matches
    // that happen to be among the last 5 entries.
    keep_matching(*entries, args.search);
    if (args.tail) {
        keep_last(*entries, static_cast<std::size_t>(*args.tail));
    }
    // JSON is tested first, so a script gets an empty list when nothing matches and never the
    // sentence meant for people.
    if (json) {
        print_pretty_entries(*entries);
    } else if (entries->empty()) {
        output::print(empty_answer(target ? &*target : nullptr, data_dir) + "\n");
    } else {
        // The text is gathered first and written with a single print call.
        std::string text;
        for (const auto& entry : *entries) {
            text += output::render_log_entry(entry);
        }
        output::print(text);
    }
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> run_follow(std::filesystem::path data_dir, DaemonClient& client,
                                                 cli::LogsArgs args, bool json) {
    auto opening = co_await open_logs(client, args);
    if (!opening) {
        co_return Err(std::move(opening).error());
    }
    const auto& target = opening->target;
    // The backlog is a courtesy before the live lines: without it the
    // follow still shows everything from now on.
    auto backlog = co_await query_logs(client, target, opening->filters);
    if (backlog) {
        keep_last(*backlog, args.tail ? static_cast<std::size_t>(*args.tail) : kFollowBacklog);
        for (const auto& entry : *backlog) {
            if (should_show(entry, args.search, opening->filters)) {
                print_followed(entry, json);
            }
        }
    }
    // The handler is moved into the stream, so it captures its own copies of the search text and
    // the filters and holds no reference into `args` or `opening`.
    auto consume = [search = args.search, filters = opening->filters,
                    json](::tolvex::daemon::RpcNotification notification) {
        // Notifications of other methods are ignored, and an entry that does not decode is
        // skipped, so neither of them ends the follow.
        if (notification.method != "logs.entry") {
            return;
        }
        auto entry = LogEntry::from_json_value(notification.params);
        if (entry && should_show(*entry, search, filters)) {
            print_followed(*entry, json);
        }
    };
    auto observer = std::make_shared<FollowObserver>();
    const auto policy =
        ::tolvex::daemon::ReconnectPolicy::backoff(10, std::chrono::milliseconds(500), std::chrono::seconds(10));
    // The stream is narrowed by unit only. Level, context and time bounds are not part of the
    // request, which is why the handler puts each live entry through should_show.
    auto kind = ::tolvex::daemon::StreamKind::logs(target ? std::optional<units::UnitId>(target->id) : std::nullopt);
    // `data_dir` is given away here, so nothing after this line may use it.
    auto strategy = ::tolvex::daemon::ConnectStrategy::connect_or_start(std::move(data_dir));
    auto ended = co_await ::tolvex::daemon::run_reconnecting_stream(std::move(strategy), std::move(kind), policy,
                                                                    std::move(observer), std::move(consume));
    if (!ended) {
        co_return Err(AnyError::message(fmt::format("log stream lost: {}", ended.error().display())));
    }
    co_return Result<void, AnyError>{};
}

rt::Awaitable<Result<void, AnyError>> run_snapshot_list(DaemonClient& client, std::optional<std::string> selector,
                                                        bool json) {
    auto resolved = co_await resolve_optional(client, selector);
    if (!resolved) {
        co_return Err(std::move(resolved).error());
    }
    // An empty parameter object asks for the snapshots of all units; with a selector the request
    // names one unit.
    auto params = *resolved ? unit_params("unit_id", (*resolved)->target.id) : json::Value::object();
    auto snapshots = co_await client.call_collection<units::SnapshotRef>("list_snapshots", std::move(params));
    if (!snapshots) {
        co_return Err(client_error(std::move(snapshots).error()));
    }
    // JSON output returns before the second request, because the listing serves only to put names
    // into the table.
    if (json) {
        output::print(json::to_pretty(json::write<json::OrderedValue>(*snapshots)) + "\n");
        co_return Result<void, AnyError>{};
    }
    // The table only names the units: without a listing it shows ids.
    std::vector<ListedUnit> units;
    auto listed = co_await client.call_collection<ListedUnit>("list_units", json::Value::object());
    if (listed) {
        units = std::move(*listed);
    }
    output::print(render::snapshots::render_snapshot_table(*snapshots, units));
    co_return Result<void, AnyError>{};
}

// The snapshot a deep link names: the one of the unit captured at that
// instant.
rt::Awaitable<Result<units::SnapshotRef, AnyError>> find_linked_snapshot(DaemonClient& client,
                                                                         SnapshotAddress::DeepLink link) {
    auto resolved = co_await resolve_log_target(client, link.selector);
    if (!resolved) {
        co_return Err(std::move(resolved).error());
    }
    auto params = unit_params("unit_id", resolved->target.id);
    auto snapshots = co_await client.call_collection<units::SnapshotRef>("list_snapshots", std::move(params));
    if (!snapshots) {
        co_return Err(client_error(std::move(snapshots).error()));
    }
    for (const auto& snapshot : *snapshots) {
        // The instants must be equal; there is no nearest match. Comparing instants and not texts
        // lets a link typed with any offset find its snapshot: 12:00:00+02:00 and 10:00:00Z are
        // the same moment.
        if (snapshot.captured_at == link.at) {
            co_return snapshot;
        }
    }
    // A unit without snapshots gets its own message, since the one below would end in an empty
    // list after "Available:".
    if (snapshots->empty()) {
        co_return Err(AnyError::message(fmt::format("{} has no captured snapshots.", link.selector)));
    }
    std::string available;
    for (const auto& snapshot : *snapshots) {
        if (!available.empty()) {
            available += "\n";
        }
        available += "  " + snapshot.captured_at.to_rfc3339();
    }
    co_return Err(
        error::laid_out(fmt::format("No snapshot for {} at {}. Available:\n{}", terminal::field(link.selector),
                                    terminal::field(link.at_text), available)));
}

rt::Awaitable<Result<void, AnyError>> run_snapshot_read(DaemonClient& client, std::string text,
                                                        std::optional<std::string> search, bool json) {
    auto address = parse_snapshot_address(text);
    if (!address) {
        co_return Err(std::move(address).error());
    }
    std::optional<units::SnapshotRef> picked;
    // Both branches end with `picked` set or with a return, so it can be dereferenced without a
    // check afterwards.
    if (auto* link = std::get_if<SnapshotAddress::DeepLink>(&address->value)) {
        auto found = co_await find_linked_snapshot(client, std::move(*link));
        if (!found) {
            co_return Err(std::move(found).error());
        }
        picked = std::move(*found);
    } else {
        // An id prefix says nothing about the unit, so the snapshots of all units are fetched and
        // matched here.
        auto snapshots = co_await client.call_collection<units::SnapshotRef>("list_snapshots", json::Value::object());
        if (!snapshots) {
            co_return Err(client_error(std::move(snapshots).error()));
        }
        auto found = pick_snapshot_by_id(std::get<SnapshotAddress::Id>(address->value).prefix, *snapshots);
        if (!found) {
            co_return Err(std::move(found).error());
        }
        picked = std::move(*found);
    }
    // The snapshot id alone is not enough: several entries may share it, as pick_snapshot_by_id
    // shows, and the unit id tells which of them to read.
    auto params = json::Value::object(
        {{"snapshot_id", picked->snapshot_id.to_string()}, {"unit_id", picked->unit_id.to_string()}});
    auto answer = co_await client.call_value("query_snapshot", std::move(params));
    if (!answer) {
        co_return Err(client_error(std::move(answer).error()));
    }
    Entries entries;
    if (answer->is_array()) {
        entries = ::tolvex::daemon::decode_collection_tolerant<LogEntry>(*answer).items;
    } else if (!answer->is_null()) {
        // Null passes as a snapshot without entries, unlike in query_logs, where it is an error.
        // Any other answer that is not an array is refused.
        co_return Err(client_error(
            ::tolvex::daemon::ClientError::json(json::DecodeError::invalid_type(*answer, "a sequence"))));
    }
    keep_matching(entries, search);
    if (json) {
        print_pretty_entries(entries);
    } else if (entries.empty()) {
        output::print("Snapshot is empty (after search filter).\n");
    } else {
        std::string out;
        for (const auto& entry : entries) {
            out += output::render_log_entry(entry);
        }
        output::print(out);
    }
    co_return Result<void, AnyError>{};
}

// `at` as typed: shifted by the offset that ends `text` ("Z" counts as
// +00:00) and written with it.
std::string with_typed_offset(std::string_view text, const UtcTime& at) {
    std::int64_t offset_minutes = 0;
    std::string suffix = "+00:00";
    // A text ending in "Z" has a digit six places from its end ("00:00Z"), so it falls through and
    // keeps the offset of zero.
    if (text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-')) {
        suffix = std::string(text.substr(text.size() - 6));
        // The digits are read by position without a check, which relies on the caller having
        // parsed `text` as RFC 3339 first. For "-05:30" this gives 5 and 30, and the sign makes it
        // -330 minutes.
        const int hours = (suffix[1] - '0') * 10 + (suffix[2] - '0');
        const int minutes = (suffix[4] - '0') * 10 + (suffix[5] - '0');
        offset_minutes = (suffix[0] == '-' ? -1 : 1) * (hours * 60 + minutes);
    }
    const auto shifted = at.checked_add(std::chrono::minutes(offset_minutes));
    // Near the ends of the time range the shift may not be representable; the instant is then
    // written in UTC with a numeric offset.
    if (!shifted) {
        return at.to_rfc3339_numeric_offset();
    }
    auto written = shifted->to_rfc3339();
    written.pop_back(); // the "Z"
    return written + suffix;
}

} // namespace

// The first bad argument ends the work with an error, in the order level, context, since, until.
// Arguments not given leave their filter at its default.
Result<app::QueryUnitLogsFilters, AnyError> build_filters(const cli::LogsArgs& args) {
    app::QueryUnitLogsFilters filters;
    if (args.level) {
        // The level is accepted in any case, so "WARN" finds "warn". The context below is compared
        // as typed, so "Queue" is refused.
        const auto lowered = units::unicode_lowercase(*args.level);
        static constexpr std::pair<std::string_view, ::tolvex::logs::LogLevel> kLevels[] = {
            {"trace", ::tolvex::logs::LogLevel::Trace}, {"debug", ::tolvex::logs::LogLevel::Debug},
            {"info", ::tolvex::logs::LogLevel::Info},   {"warn", ::tolvex::logs::LogLevel::Warn},
            {"error", ::tolvex::logs::LogLevel::Error}, {"fatal", ::tolvex::logs::LogLevel::Fatal},
        };
        const auto* level = std::find_if(std::begin(kLevels), std::end(kLevels),
                                         [&](const auto& pair) { return pair.first == lowered; });
        if (level == std::end(kLevels)) {
            return Err(AnyError::message(fmt::format("unknown --level: {}", lowered)));
        }
        filters.level_min = level->second;
    }
    if (args.context) {
        static constexpr std::pair<std::string_view, std::string_view> kContexts[] = {
            {"lifecycle", "LifecycleEvent"},
            {"error", "StructuredError"},
            {"progress", "Progress"},
            {"queue", "QueueDelivery"},
        };
        // The short word typed by the user is mapped to the kind name the filter stores: "queue"
        // becomes "QueueDelivery". A new context needs a row in this table before it can be asked
        // for.
        const auto* context = std::find_if(std::begin(kContexts), std::end(kContexts),
                                           [&](const auto& pair) { return pair.first == *args.context; });
        if (context == std::end(kContexts)) {
            return Err(AnyError::message(fmt::format("unknown --context: {}", *args.context)));
        }
        filters.context_kind = std::string(context->second);
    }
    // Each tuple ties an argument to the filter field it sets and to the flag named in its error,
    // so both bounds share one parsing path. The tuples hold pointers, which makes the assignment
    // at the end write straight into `filters`.
    for (const auto& [text, bound, flag] :
         {std::tuple{&args.since, &filters.since, "--since"}, std::tuple{&args.until, &filters.until, "--until"}}) {
        if (!*text) {
            continue;
        }
        auto parsed = UtcTime::parse_rfc3339(**text);
        if (!parsed) {
            return Err(AnyError::message(fmt::format("{}: {}", flag, parsed.error().display())));
        }
        *bound = *parsed;
    }
    return filters;
}

// Used for the backlog and for the live entries of a follow, so both obey the same rules. An entry
// has to pass the filters and, if a search is given, contain its text; the search may come in any
// case, as it is lowered here.
bool should_show(const LogEntry& entry, const std::optional<std::string>& search,
                 const app::QueryUnitLogsFilters& filters) {
    if (!filters.matches(entry)) {
        return false;
    }
    return !search || message_contains(entry, units::unicode_lowercase(*search));
}

// A null `target` means that no unit was selected. The daemon has its own sentence because its
// output is in a file under `data_dir`, and a plain "no entries" would leave the user without that
// hint.
std::string empty_answer(const LogTarget* target, const std::filesystem::path& data_dir) {
    if (target == nullptr) {
        return "No log entries.";
    }
    if (target->kind == units::UnitKind::Daemon) {
        return fmt::format("No log entries for {}. The daemon writes its own output to {}, not to a unit log.",
                           target->name, (data_dir / "daemon.log").string());
    }
    return fmt::format("No log entries for {}.", terminal::field(target->name));
}

// At most five names are written out, but both counts come from the full list. Seven names give
// the first five, then ", +2 more", and the sentence speaks of 7 units; exactly five names get no
// "more" part.
std::string expansion_note(std::string_view stack_name, std::span<const std::string> names) {
    constexpr std::size_t kShown = 5;
    std::string joined;
    for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
        if (i > 0) {
            joined += ", ";
        }
        joined += terminal::field(names[i]);
    }
    if (names.size() > kShown) {
        joined += fmt::format(", +{} more", names.size() - kShown);
    }
    return fmt::format("{} {} is a stack — showing logs from the {} units it covers ({}).", render::yellow("note:"),
                       render::bold(stack_name), names.size(), joined);
}

// Tries the text as an id first and as a deep link second, so a text that is a valid id prefix is
// never read as a link. The id is kept as typed, without surrounding white space, and is matched
// later by pick_snapshot_by_id.
Result<SnapshotAddress, AnyError> parse_snapshot_address(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) {
        return Err(AnyError::message("--snapshot needs a snapshot id or a <selector>:<timestamp> deep-link"));
    }
    if (units::normalize_id_prefix(trimmed)) {
        return SnapshotAddress{SnapshotAddress::Id{std::string(trimmed)}};
    }
    // Timestamps contain colons and a selector may too, so each colon is tried as the border, from
    // the left. In "web:2026-05-01T10:00:00Z" the first one already splits into "web" and a full
    // timestamp; with a further colon in front, the first split fails to parse as a time and the
    // next is tried.
    for (auto colon = trimmed.find(':'); colon != std::string_view::npos; colon = trimmed.find(':', colon + 1)) {
        const auto before = trimmed.substr(0, colon);
        const auto after = trimmed.substr(colon + 1);
        if (before.empty() || after.empty()) {
            continue;
        }
        auto at = UtcTime::parse_rfc3339(after);
        // Both halves have to parse, so a valid time behind an unusable selector does not count as
        // a link. The instant is kept for the comparison and the text with its offset for the
        // error message.
        if (at && units::UnitSelector::parse(before)) {
            return SnapshotAddress{SnapshotAddress::DeepLink{std::string(before), *at, with_typed_offset(after, *at)}};
        }
    }
    return Err(error::laid_out(fmt::format(
        "--snapshot didn't understand {}.\nGive it a snapshot id (run `tolvex logs snapshots` to see them), or a "
        "<selector>:<timestamp> deep-link like `web:2026-05-01T10:00:00Z`.",
        debug_quote(trimmed))));
}

Result<units::SnapshotRef, AnyError> pick_snapshot_by_id(std::string_view prefix,
                                                         std::span<const units::SnapshotRef> snapshots) {
    // `ids` has the same order and length as `snapshots`, duplicates included, so the positions
    // found in one are valid indexes into the other. Leaving entries out here would make the
    // positions point at the wrong snapshots.
    std::vector<Uuid> ids;
    ids.reserve(snapshots.size());
    for (const auto& snapshot : snapshots) {
        ids.push_back(snapshot.snapshot_id);
    }
    const auto found = units::match_id_prefix(prefix, ids);
    if (found.kind == units::IdPrefixMatch::Kind::NoMatch) {
        return Err(AnyError::message(fmt::format(
            "No snapshot id starts with {}. Run `tolvex logs snapshots` to see what exists.", debug_quote(prefix))));
    }
    if (found.kind == units::IdPrefixMatch::Kind::Unique) {
        return snapshots[found.positions.front()];
    }
    const auto& first = snapshots[found.positions.front()];
    // Several matches are not yet an ambiguity: they may all carry the same snapshot id. Only
    // different ids behind one prefix lead to the error below.
    const bool one_snapshot = std::all_of(found.positions.begin(), found.positions.end(), [&](std::size_t i) {
        return snapshots[i].snapshot_id == first.snapshot_id;
    });
    if (one_snapshot) {
        // A snapshot and the copies its dependents keep: the original.
        for (const auto i : found.positions) {
            if (!::tolvex::logs::is_root_cause_copy(snapshots[i].relative_path)) {
                return snapshots[i];
            }
        }
        // Reached when every match is a copy; the first one listed then stands for the snapshot.
        return first;
    }
    std::string lines;
    for (const auto i : found.positions) {
        if (!lines.empty()) {
            lines += "\n";
        }
        // Time and failure kind stand beside each full id so that the user can tell the candidates
        // apart and type a longer prefix.
        lines += fmt::format("  {}  {}  {}", snapshots[i].snapshot_id.to_string(),
                             output::format_utc_seconds(snapshots[i].captured_at), snapshots[i].failure_kind);
    }
    return Err(error::laid_out(fmt::format("{} matches more than one snapshot:\n{}", debug_quote(prefix), lines)));
}

void FollowObserver::on_connected() {
    // The flag is read and cleared in one atomic step, so one loss gives one message, and a
    // connection with no loss before it stays silent.
    if (lost_.exchange(false)) {
        output::write(out_, "tolvex: reconnected to the daemon.\n");
    }
}

// Prints nothing itself; it only sets the flag that on_connected reads. The user hears of the loss
// through the line of on_reconnecting.
void FollowObserver::on_disconnected(std::string_view /*reason*/) { lost_.store(true); }

void FollowObserver::on_reconnecting(std::uint32_t attempt) {
    const auto line =
        fmt::format("tolvex: daemon unavailable — reconnecting (starting it if needed, attempt {})…\n", attempt);
    output::write(out_, line);
}

// The order of the tests is the order of precedence: the snapshots subcommand, then --snapshot,
// then --follow, then the plain query. With both --snapshot and --follow the snapshot is read and
// no follow starts.
rt::Awaitable<Result<void, AnyError>> execute(std::filesystem::path data_dir, DaemonClient& client,
                                              cli::LogsArgs args, bool json) {
    if (args.command) {
        // std::get throws if the command holds another alternative, so a second logs subcommand
        // needs a branch of its own before this line.
        auto selector = std::get<cli::LogsCommand::Snapshots>(args.command->value).selector;
        co_return co_await run_snapshot_list(client, std::move(selector), json);
    }
    if (args.snapshot) {
        auto text = std::move(*args.snapshot);
        // Of the remaining arguments only the search text goes along; a snapshot is read whole and
        // then searched.
        co_return co_await run_snapshot_read(client, std::move(text), std::move(args.search), json);
    }
    if (args.follow) {
        co_return co_await run_follow(std::move(data_dir), client, std::move(args), json);
    }
    co_return co_await run_query(std::move(data_dir), client, std::move(args), json);
}

} // namespace tolvex::commands::logs
