/*
 * Condenses a ResolvedEnvironment into a report and converts that report to and from JSON. from()
 * compares the recorded startup files with the disk, compares the captured and daemon maps in both
 * directions, and words the summary by the capture's outcome. The writer and the decoder at the
 * end share their key names, so a field added to one has to be added to the other.
 */
#include "core/environment/diagnostics.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/environment/parse.hpp"

#include <fmt/format.h>

namespace tolvex::environment {

namespace {

std::vector<std::string> texts(const path_env::PathList& list) {
    std::vector<std::string> out;
    for (const auto& d : list.dirs()) {
        out.push_back(lossy_path(d));
    }
    return out;
}

} // namespace

EnvironmentDiagnostics EnvironmentDiagnostics::from(const ResolvedEnvironment& env) {
    EnvironmentDiagnostics d;
    std::size_t changed = 0;
    for (const auto& p : env.profiles) {
        ProfileReport r;
        r.path = lossy_path(p.path);
        r.existed = p.state.present;
        // The file is examined again at this moment and set against the state stored at capture
        // time. A file that was absent then and exists now counts as changed too.
        r.changed_since = ProfileState::of(p.path) != p.state;
        changed += r.changed_since ? 1 : 0;
        d.profiles.push_back(std::move(r));
    }
    // Two passes sort the names into three lists: this one finds names missing from the daemon or
    // holding another value there, the next one finds names the shell lacks. With captured A=1,
    // B=2 and daemon B=3, C=4, A is only in the shell, B differs and C is only in the daemon. A
    // degraded record has no captured variables, so all of the daemon's names land in
    // only_in_daemon.
    for (const auto& [name, value] : env.captured) {
        auto it = env.daemon.find(name);
        if (it == env.daemon.end()) {
            d.only_in_shell.push_back(name);
        } else if (it->second != value) {
            d.differing.push_back(name);
        }
    }
    for (const auto& [name, value] : env.daemon) {
        if (!env.captured.contains(name)) {
            d.only_in_daemon.push_back(name);
        }
    }
    if (env.shell) {
        d.shell = lossy_path(*env.shell);
    }
    // Computed once, so that the entry count in the summary and the list in `path` agree;
    // duplicates are already gone from both.
    const path_env::PathList path = env.path();
    switch (env.outcome.kind) {
    case CaptureOutcome::Kind::Captured: {
        std::string source = env.shell ? lossy_path(env.shell->filename()) : std::string();
        // filename() is empty for a path that ends in a slash, and there may be no shell at all;
        // both get the generic wording.
        if (source.empty()) {
            source = "your login shell";
        }
        d.summary = fmt::format("read {} PATH entries from {}", path.dirs().size(), source);
        if (changed >= 1) {
            // The inserted piece carries both the plural and the verb: 1 gives "; 1 shell startup
            // file has changed since", 2 gives "; 2 shell startup files have changed since".
            d.summary +=
                fmt::format("; {} shell startup file{} changed since", changed, changed == 1 ? " has" : "s have");
        }
        break;
    }
    case CaptureOutcome::Kind::Degraded:
        d.degraded = true;
        d.summary = env.outcome.reason.describe();
        d.degraded_reason = d.summary;
        break;
    // Counts as degraded, but degraded_reason stays empty because no attempt was made that could
    // have failed.
    case CaptureOutcome::Kind::NeverAttempted:
        d.degraded = true;
        d.summary = "no login-shell environment has been read yet";
        break;
    }
    if (env.captured_at) {
        d.captured_at = env.captured_at->to_rfc3339_numeric_offset();
    }
    d.took_ms = env.took_ms;
    d.profile_set_source = env.profile_set_source;
    d.path = texts(path);
    d.daemon_path = texts(env.daemon_path());
    // Anything but a successful capture is stale whatever its files say; the short circuit then
    // skips the file checks.
    d.stale = env.outcome.kind != CaptureOutcome::Kind::Captured || profiles_moved(env.profiles, ProfileState::of);
    return d;
}

template <json::JsonType J>
J to_json(const EnvironmentDiagnostics& d) {
    // An absent value becomes an explicit null, so the key is present in either case. Both
    // branches are wrapped in J because the conditional operator needs a common type.
    auto opt = [](const auto& o) { return o ? J(*o) : J(nullptr); };
    J out = J::object();
    out["shell"] = opt(d.shell);
    out["summary"] = d.summary;
    out["degraded"] = d.degraded;
    out["degraded_reason"] = opt(d.degraded_reason);
    out["captured_at"] = opt(d.captured_at);
    out["took_ms"] = opt(d.took_ms);
    out["path"] = d.path;
    out["daemon_path"] = d.daemon_path;
    J profiles = J::array();
    for (const auto& p : d.profiles) {
        J r = J::object();
        r["path"] = p.path;
        r["existed"] = p.existed;
        r["changed_since"] = p.changed_since;
        profiles.push_back(std::move(r));
    }
    out["profiles"] = std::move(profiles);
    out["profile_set_source"] = std::string(profile_set_source_name(d.profile_set_source));
    out["stale"] = d.stale;
    out["only_in_shell"] = d.only_in_shell;
    out["only_in_daemon"] = d.only_in_daemon;
    out["differing"] = d.differing;
    return out;
}

// The template's body is in this source file, so other units can link against just the types
// instantiated here; a further JSON type needs its own line.
template json::Value to_json<json::Value>(const EnvironmentDiagnostics&);
template json::OrderedValue to_json<json::OrderedValue>(const EnvironmentDiagnostics&);

Result<EnvironmentDiagnostics, json::DecodeError> decode_json(const json::Value& v, json::Tag<EnvironmentDiagnostics>) {
    // Static because the lambda stored in `rec` below uses it without capturing it; both tables
    // are built on the first call and reused.
    static const auto profile = json::Record<ProfileReport>("ProfileReport")
                                    .required("path", &ProfileReport::path)
                                    .required("existed", &ProfileReport::existed)
                                    .required("changed_since", &ProfileReport::changed_since);
    static const auto rec =
        json::Record<EnvironmentDiagnostics>("EnvironmentDiagnostics")
            .optional("shell", &EnvironmentDiagnostics::shell)
            .required("summary", &EnvironmentDiagnostics::summary)
            .required("degraded", &EnvironmentDiagnostics::degraded)
            .optional("degraded_reason", &EnvironmentDiagnostics::degraded_reason)
            .optional("captured_at", &EnvironmentDiagnostics::captured_at)
            .optional("took_ms", &EnvironmentDiagnostics::took_ms)
            .required("path", &EnvironmentDiagnostics::path)
            .required("daemon_path", &EnvironmentDiagnostics::daemon_path)
            .required("profiles", &EnvironmentDiagnostics::profiles,
                      json::vec_of([](const json::Value& p) { return profile.read(p); }))
            .required("profile_set_source", &EnvironmentDiagnostics::profile_set_source, read_profile_set_source)
            .required("stale", &EnvironmentDiagnostics::stale)
            .required("only_in_shell", &EnvironmentDiagnostics::only_in_shell)
            .required("only_in_daemon", &EnvironmentDiagnostics::only_in_daemon)
            .required("differing", &EnvironmentDiagnostics::differing);
    return rec.read(v);
}

} // namespace tolvex::environment
