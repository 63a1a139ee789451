/*
 * Holds the behaviour of the capture records: which PATH and HOME apply, how failures read to a
 * user, how a file's state is observed, and how records travel as JSON. path() and home() prefer
 * captured values and fall back to the daemon's, which is what makes a degraded record usable. The
 * JSON half pairs each writer with a reader built from static tables, and the tags on both sides
 * must stay equal. The daemon's variables are not part of the JSON.
 */
#include "core/environment/records.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/environment/shell.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <string_view>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tolvex::environment {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackTail = ", so Tolvex is using the environment it was started with";

// Every ":"-separated piece, empty ones included; no entries for a missing
// or empty value.
std::vector<fs::path> split_path_value(const std::string* value) {
    std::vector<fs::path> out;
    if (value == nullptr || value->empty()) {
        return out;
    }
    std::string_view rest(*value);
    // "/bin::/usr/bin" gives "/bin", "" and "/usr/bin", and a trailing colon gives an empty last
    // entry. Without a further colon, substr takes all that is left, and the loop ends after that
    // piece is stored.
    for (;;) {
        const auto colon = rest.find(':');
        out.emplace_back(std::string(rest.substr(0, colon)));
        if (colon == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(colon + 1);
    }
    return out;
}

// Returns a pointer into the map, so it holds as long as that entry does. Null means the variable
// is absent, which callers can tell from a variable set to an empty string.
const std::string* find_var(const VarMap& map, const char* name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

} // namespace

// The text is shown to the user as the summary of the diagnostics. It leaves out the spawn message
// and the exit code, which stay available in the record's JSON.
std::string DegradedReason::describe() const {
    switch (kind) {
    case Kind::NoShell:
        return "your account names no login shell" + std::string(kFallbackTail);
    case Kind::SpawnFailed:
        return "your login shell could not be run" + std::string(kFallbackTail);
    case Kind::TimedOut: {
        // Rounded to whole seconds: 8000 ms reads as "8s", 400 ms as "0s".
        const double seconds = static_cast<double>(after_ms) / 1000.0;
        return fmt::format("your login shell did not finish within {:.0f}s{}", seconds, kFallbackTail);
    }
    case Kind::NoMarkers:
    case Kind::ExitedWithoutMarkers:
        return "your login shell printed nothing Tolvex could read, so it is using the environment it was started "
               "with";
    case Kind::OutputTooLarge:
        // Integer division rounds down, so a limit below 1048576 bytes would read as 0 MB.
        return fmt::format("your login shell printed more than {} MB{}", limit_bytes / 1048576, kFallbackTail);
    }
    return {};
}

// stat follows symbolic links, so editing the target of a linked startup file is noticed. Any
// failure counts as absent, a denied directory as much as a missing file.
ProfileState ProfileState::of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return absent();
    }
    // Seconds are widened to 64 bits before the multiplication; 2 s and 5 ns become 2,000,000,005.
    // The sub-second part lets two edits within one second be told apart where the file system
    // records it.
    const auto nanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return of_present(UtcTime::from_unix_nanos(nanos), static_cast<std::uint64_t>(st.st_size));
}

path_env::PathList ResolvedEnvironment::path() const {
    const std::string* value = nullptr;
    if (outcome.kind == CaptureOutcome::Kind::Captured) {
        value = find_var(captured, "PATH");
    }
    // Covers both a capture that did not succeed and a successful one in which the shell exported
    // no PATH. A captured PATH that is set but empty is not null, so it is kept and gives an empty
    // list.
    if (value == nullptr) {
        value = find_var(daemon, "PATH");
    }
    std::optional<fs::path> home_dir;
    if (auto h = home()) {
        home_dir = fs::path(*h);
    }
    path_env::PathList list(split_path_value(value), std::move(home_dir));
    list.dedupe();
    return list;
}

// Unlike path(), this does not look at the outcome: a captured HOME wins whenever there is one.
// Records made by degraded() have no captured variables and so get the daemon's.
std::optional<std::string> ResolvedEnvironment::home() const {
    if (const auto* h = find_var(captured, "HOME")) {
        return *h;
    }
    if (const auto* h = find_var(daemon, "HOME")) {
        return *h;
    }
    return std::nullopt;
}

// The daemon's PATH as it stands, for comparison: duplicates and empty entries are kept and no
// home directory is attached.
path_env::PathList ResolvedEnvironment::daemon_path() const {
    return path_env::PathList(split_path_value(find_var(daemon, "PATH")), std::nullopt);
}

// Stores functions instead of values, so the shell and the variables are looked up anew for each
// capture. Replacing the two providers gives a source that does not depend on the real account.
EnvironmentSource EnvironmentSource::real() {
    EnvironmentSource source;
    source.login_shell_provider = [] { return login_shell_from_passwd(); };
    source.daemon_environment_provider = [] { return process_environment(); };
    source.capture_timeout = std::chrono::seconds(8);
    return source;
}

std::optional<fs::path> EnvironmentSource::login_shell() const {
    // Calling an empty std::function would throw, so a source without a provider reports no shell,
    // and capture() turns that into a no_shell record.
    return login_shell_provider ? login_shell_provider() : std::nullopt;
}

VarMap EnvironmentSource::daemon_environment() const {
    return daemon_environment_provider ? daemon_environment_provider() : VarMap{};
}

// Copies the process's variables. An entry that is not valid UTF-8 is left out whole, as is one
// without a name or "=". The array must not be changed by setenv or putenv in another thread
// during the walk.
VarMap process_environment() {
    VarMap env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0 || !is_valid_utf8(entry)) {
            continue;
        }
        // emplace keeps the first of a repeated name, whereas parse_capture keeps the last.
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

// Builds the record for a failed capture. Captured variables and profiles stay empty, so path()
// and home() fall back to the daemon's values and profiles_moved finds nothing to compare. The
// time of the attempt is recorded, but took_ms is not set.
ResolvedEnvironment degraded(VarMap daemon, std::optional<fs::path> shell, DegradedReason reason) {
    ResolvedEnvironment env;
    env.daemon = std::move(daemon);
    env.outcome = CaptureOutcome::degraded(std::move(reason));
    env.shell = std::move(shell);
    env.captured_at = UtcTime::now();
    return env;
}

// ---------------------------------------------------------------------------
// JSON

namespace {

// Writes the kind's tag plus the fields that belong to that kind; read_reason expects the same
// tags and field names.
template <json::JsonType J>
J reason_to_json(const DegradedReason& r) {
    J out = J::object();
    switch (r.kind) {
    case DegradedReason::Kind::NoShell:
        out["reason"] = "no_shell";
        break;
    case DegradedReason::Kind::SpawnFailed:
        out["reason"] = "spawn_failed";
        // An empty message is left out, which is why the reader marks the field as defaulted and
        // not as required.
        if (!r.message.empty()) {
            out["message"] = r.message;
        }
        break;
    case DegradedReason::Kind::TimedOut:
        out["reason"] = "timed_out";
        out["after_ms"] = r.after_ms;
        break;
    case DegradedReason::Kind::NoMarkers:
        out["reason"] = "no_markers";
        break;
    case DegradedReason::Kind::ExitedWithoutMarkers:
        out["reason"] = "exited_without_markers";
        out["code"] = r.code;
        break;
    case DegradedReason::Kind::OutputTooLarge:
        out["reason"] = "output_too_large";
        out["limit_bytes"] = r.limit_bytes;
        break;
    }
    return out;
}

template <json::JsonType J>
J outcome_to_json(const CaptureOutcome& o) {
    J out = J::object();
    switch (o.kind) {
    case CaptureOutcome::Kind::Captured:
        out["state"] = "captured";
        out["exit_code"] = o.exit_code ? J(*o.exit_code) : J(nullptr);
        break;
    case CaptureOutcome::Kind::Degraded:
        out["state"] = "degraded";
        // The tagged object is nested under a key of the same name: a timeout gives
        // {"state":"degraded","reason":{"reason":"timed_out","after_ms":8000}}.
        out["reason"] = reason_to_json<J>(o.reason);
        break;
    case CaptureOutcome::Kind::NeverAttempted:
        out["state"] = "never_attempted";
        break;
    }
    return out;
}

template <json::JsonType J>
J profile_to_json(const ProfileFile& p) {
    J state = J::object();
    // Time and length are written for a present file alone, since they carry no meaning for an
    // absent one. The state nests like the reason above:
    // {"path":"/home/u/.zshrc","state":{"state":"absent"}}.
    if (p.state.present) {
        state["state"] = "present";
        state["mtime"] = json::write<J>(p.state.mtime);
        state["len"] = p.state.len;
    } else {
        state["state"] = "absent";
    }
    J out = J::object();
    out["path"] = lossy_path(p.path);
    out["state"] = std::move(state);
    return out;
}

Result<fs::path, json::DecodeError> read_path(const json::Value& v) {
    auto s = json::read<std::string>(v);
    if (!s) {
        return Err(std::move(s).error());
    }
    return fs::path(std::move(*s));
}

// The reader of a variant with fields: its record, then the member that
// tells the variants apart set to `value`.
template <class T, class M>
auto with_kind(json::Record<T> rec, M T::*member, M value) {
    // The record is moved into the returned closure, so the reader owns what it needs and can live
    // in a static table. The record fills just the listed fields; without the assignment below,
    // the result would keep the default kind. A decoding error passes through unchanged.
    return [rec = std::move(rec), member, value](const json::Value& obj) -> Result<T, json::DecodeError> {
        auto r = rec.read(obj);
        if (r) {
            (*r).*member = value;
        }
        return r;
    };
}

Result<DegradedReason, json::DecodeError> read_reason(const json::Value& v) {
    using R = DegradedReason;
    using Rec = json::Record<R>;
    // The lambda is called at once, and its table is built on the first call; the language makes
    // that initialisation safe between threads. Kinds without fields are registered as finished
    // values, the others go through with_kind. A new kind needs an entry here, a case in
    // reason_to_json and a text in describe().
    static const auto table = [] {
        json::InternalEnum<R> e("DegradedReason", "reason");
        e.unit("no_shell", R::no_shell());
        e.variant("spawn_failed",
                  with_kind(Rec::struct_variant("DegradedReason::SpawnFailed").defaulted("message", &R::message),
                            &R::kind, R::Kind::SpawnFailed));
        e.variant("timed_out",
                  with_kind(Rec::struct_variant("DegradedReason::TimedOut").required("after_ms", &R::after_ms),
                            &R::kind, R::Kind::TimedOut));
        e.unit("no_markers", R::no_markers());
        e.variant("exited_without_markers",
                  with_kind(Rec::struct_variant("DegradedReason::ExitedWithoutMarkers").required("code", &R::code),
                            &R::kind, R::Kind::ExitedWithoutMarkers));
        e.variant("output_too_large",
                  with_kind(Rec::struct_variant("DegradedReason::OutputTooLarge")
                                .required("limit_bytes", &R::limit_bytes),
                            &R::kind, R::Kind::OutputTooLarge));
        return e;
    }();
    return table.read(v);
}

Result<CaptureOutcome, json::DecodeError> read_outcome(const json::Value& v) {
    using O = CaptureOutcome;
    using Rec = json::Record<O>;
    static const auto table = [] {
        json::InternalEnum<O> e("CaptureOutcome", "state");
        // exit_code is optional because the writer puts null when the shell gave no code.
        e.variant("captured",
                  with_kind(Rec::struct_variant("CaptureOutcome::Captured").optional("exit_code", &O::exit_code),
                            &O::kind, O::Kind::Captured));
        e.variant("degraded",
                  with_kind(Rec::struct_variant("CaptureOutcome::Degraded").required("reason", &O::reason, read_reason),
                            &O::kind, O::Kind::Degraded));
        e.unit("never_attempted", O::never_attempted());
        return e;
    }();
    return table.read(v);
}

Result<ProfileState, json::DecodeError> read_state(const json::Value& v) {
    using S = ProfileState;
    static const auto table = [] {
        json::InternalEnum<S> e("ProfileState", "state");
        e.unit("absent", S::absent());
        // The discriminating member here is a bool, so with_kind sets `present` to true where the
        // other tables set a Kind.
        e.variant("present", with_kind(json::Record<S>::struct_variant("ProfileState::Present")
                                           .required("mtime", &S::mtime)
                                           .required("len", &S::len),
                                       &S::present, true));
        return e;
    }();
    return table.read(v);
}

Result<ProfileFile, json::DecodeError> read_profile(const json::Value& v) {
    static const auto rec = json::Record<ProfileFile>("ProfileFile")
                                .required("path", &ProfileFile::path, read_path)
                                .required("state", &ProfileFile::state, read_state);
    return rec.read(v);
}

} // namespace

// These names are part of the JSON and are matched by read_profile_set_source. Unknown leaves the
// switch for the final return, which also covers a value outside the enumeration.
std::string_view profile_set_source_name(ProfileSetSource s) {
    switch (s) {
    case ProfileSetSource::Traced:
        return "traced";
    case ProfileSetSource::Candidates:
        return "candidates";
    case ProfileSetSource::Unknown:
        break;
    }
    return "unknown";
}

Result<ProfileSetSource, json::DecodeError> read_profile_set_source(const json::Value& v) {
    static const auto table = [] {
        json::ExternalEnum<ProfileSetSource> e;
        e.unit("traced", ProfileSetSource::Traced);
        e.unit("candidates", ProfileSetSource::Candidates);
        e.unit("unknown", ProfileSetSource::Unknown);
        return e;
    }();
    // Checked ahead of the table so that a number or an object is reported as a wrong type; a
    // string that names no source is left to the table.
    if (!v.is_string()) {
        return Err(json::DecodeError::invalid_type(v, "a string"));
    }
    return table.read(v);
}

// env.daemon is not written, but captured values are written in full, so the output can hold
// whatever secrets the user's shell exports.
template <json::JsonType J>
J to_json(const ResolvedEnvironment& env) {
    J out = J::object();
    J captured = J::object();
    for (const auto& [name, value] : env.captured) {
        captured[name] = value;
    }
    out["captured"] = std::move(captured);
    out["outcome"] = outcome_to_json<J>(env.outcome);
    out["shell"] = env.shell ? J(lossy_path(*env.shell)) : J(nullptr);
    out["captured_at"] = json::write<J>(env.captured_at);
    out["took_ms"] = env.took_ms ? J(*env.took_ms) : J(nullptr);
    J profiles = J::array();
    for (const auto& p : env.profiles) {
        profiles.push_back(profile_to_json<J>(p));
    }
    out["profiles"] = std::move(profiles);
    out["profile_set_source"] = std::string(profile_set_source_name(env.profile_set_source));
    return out;
}

template json::Value to_json<json::Value>(const ResolvedEnvironment&);
template json::OrderedValue to_json<json::OrderedValue>(const ResolvedEnvironment&);

// No field is marked required, so a record with missing keys can still be read. The daemon's
// variables are not among the fields: the caller has to fill them in before path() and home() can
// fall back on them.
Result<ResolvedEnvironment, json::DecodeError> decode_json(const json::Value& v, json::Tag<ResolvedEnvironment>) {
    static const auto rec = json::Record<ResolvedEnvironment>("ResolvedEnvironment")
                                .defaulted("captured", &ResolvedEnvironment::captured)
                                .defaulted("outcome", &ResolvedEnvironment::outcome, read_outcome)
                                .optional("shell", &ResolvedEnvironment::shell, read_path)
                                .optional("captured_at", &ResolvedEnvironment::captured_at)
                                .optional("took_ms", &ResolvedEnvironment::took_ms)
                                .defaulted("profiles", &ResolvedEnvironment::profiles, json::vec_of(read_profile))
                                .defaulted("profile_set_source", &ResolvedEnvironment::profile_set_source,
                                           read_profile_set_source);
    return rec.read(v);
}

} // namespace tolvex::environment
