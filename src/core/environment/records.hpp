#pragma once

// What the daemon learned from the user's login shell: the variables it
// printed, how the attempt ended, the startup files the result depends on,
// and the daemon's own variables for comparison and fallback.
//
// Records are plain values: holders share them read-only and replace them
// whole. The JSON form is the "resolved" member of environment.json; the
// daemon's own variables are never written (a record read back carries an
// empty `daemon` map until its owner fills it).

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/path_env/path_env.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::environment {

// Variables by name, in ascending byte order of the name.
using VarMap = std::map<std::string, std::string>;

// Why a capture fell back to the daemon's own environment. Only the member
// of the kind's payload is meaningful.
struct DegradedReason {
    enum class Kind { NoShell, SpawnFailed, TimedOut, NoMarkers, ExitedWithoutMarkers, OutputTooLarge };

    Kind kind = Kind::NoShell;
    // SpawnFailed: the operating system's error text.
    std::string message;
    // TimedOut: from the start of the run until the shell was given up.
    std::uint64_t after_ms = 0;
    // ExitedWithoutMarkers: the exit status, never 0.
    std::int32_t code = 0;
    // OutputTooLarge: the output cap in bytes.
    std::uint64_t limit_bytes = 0;

    static DegradedReason no_shell() { return of(Kind::NoShell); }
    static DegradedReason spawn_failed(std::string message) {
        auto r = of(Kind::SpawnFailed);
        r.message = std::move(message);
        return r;
    }
    static DegradedReason timed_out(std::uint64_t after_ms) {
        auto r = of(Kind::TimedOut);
        r.after_ms = after_ms;
        return r;
    }
    static DegradedReason no_markers() { return of(Kind::NoMarkers); }
    static DegradedReason exited_without_markers(std::int32_t code) {
        auto r = of(Kind::ExitedWithoutMarkers);
        r.code = code;
        return r;
    }
    static DegradedReason output_too_large(std::uint64_t limit_bytes) {
        auto r = of(Kind::OutputTooLarge);
        r.limit_bytes = limit_bytes;
        return r;
    }

    // The one-sentence text shown to the user. The message of SpawnFailed
    // and the code of ExitedWithoutMarkers stay out of it.
    std::string describe() const;

    friend bool operator==(const DegradedReason&, const DegradedReason&) = default;

private:
    static DegradedReason of(Kind kind) {
        DegradedReason r;
        r.kind = kind;
        return r;
    }
};

struct CaptureOutcome {
    enum class Kind { Captured, Degraded, NeverAttempted };

    Kind kind = Kind::NeverAttempted;
    // Captured: the shell's exit status; none when a signal ended it.
    std::optional<std::int32_t> exit_code;
    // Degraded: why.
    DegradedReason reason;

    static CaptureOutcome captured(std::optional<std::int32_t> exit_code) {
        CaptureOutcome o;
        o.kind = Kind::Captured;
        o.exit_code = exit_code;
        return o;
    }
    static CaptureOutcome degraded(DegradedReason reason) {
        CaptureOutcome o;
        o.kind = Kind::Degraded;
        o.reason = std::move(reason);
        return o;
    }
    static CaptureOutcome never_attempted() { return {}; }

    friend bool operator==(const CaptureOutcome&, const CaptureOutcome&) = default;
};

// A shell startup file as observed at one moment.
struct ProfileState {
    bool present = false;
    // Present: last modification, to the nanosecond, and size in bytes.
    UtcTime mtime;
    std::uint64_t len = 0;

    static ProfileState absent() { return {}; }
    static ProfileState of_present(UtcTime mtime, std::uint64_t len) {
        ProfileState s;
        s.present = true;
        s.mtime = mtime;
        s.len = len;
        return s;
    }

    // The file now, links followed. Any failure (missing file, broken link,
    // no permission) is Absent.
    static ProfileState of(const std::filesystem::path& path);

    friend bool operator==(const ProfileState&, const ProfileState&) = default;
};

struct ProfileFile {
    std::filesystem::path path;
    ProfileState state;
    friend bool operator==(const ProfileFile&, const ProfileFile&) = default;
};

// How the list of startup files was obtained.
enum class ProfileSetSource { Traced, Candidates, Unknown };

struct ResolvedEnvironment {
    // What the login shell printed; empty unless the outcome is Captured.
    VarMap captured;
    CaptureOutcome outcome;
    // The login shell that was run (or was to be run).
    std::optional<std::filesystem::path> shell;
    std::optional<UtcTime> captured_at;
    // How long the successful shell run took.
    std::optional<std::uint64_t> took_ms;
    // The startup files the result depends on, with their state at capture.
    std::vector<ProfileFile> profiles;
    ProfileSetSource profile_set_source = ProfileSetSource::Unknown;
    // The daemon process's own variables (never persisted).
    VarMap daemon;

    // The PATH children get: the captured one after a successful capture
    // that printed PATH, else the daemon's; split at ":" (empty pieces kept),
    // carrying the effective home for "~", de-duplicated.
    path_env::PathList path() const;
    // The captured HOME (whatever the outcome), else the daemon's.
    std::optional<std::string> home() const;
    // The daemon's own PATH split at ":", no home, not de-duplicated.
    path_env::PathList daemon_path() const;

    friend bool operator==(const ResolvedEnvironment&, const ResolvedEnvironment&) = default;
};

// Where captures get their inputs; each provider is called anew for every
// capture and must be safe to call from any thread.
struct EnvironmentSource {
    std::function<std::optional<std::filesystem::path>()> login_shell_provider;
    std::function<VarMap()> daemon_environment_provider;
    std::chrono::milliseconds capture_timeout{8000};

    // This machine: the shell of the user database entry, the variables of
    // this process, 8 seconds.
    static EnvironmentSource real();

    std::optional<std::filesystem::path> login_shell() const;
    VarMap daemon_environment() const;
};

// The variables of this process; a name or value that is not valid UTF-8 is
// left out (its text could not be handed on unchanged).
VarMap process_environment();

// The record of a failed capture, made now.
ResolvedEnvironment degraded(VarMap daemon, std::optional<std::filesystem::path> shell, DegradedReason reason);

// "traced", "candidates", "unknown", and their reader (strings only).
std::string_view profile_set_source_name(ProfileSetSource source);
Result<ProfileSetSource, json::DecodeError> read_profile_set_source(const json::Value& v);

// JSON: the persisted members in declaration order; see the top of the file.
template <json::JsonType J>
J to_json(const ResolvedEnvironment& env);
Result<ResolvedEnvironment, json::DecodeError> decode_json(const json::Value& v, json::Tag<ResolvedEnvironment>);

} // namespace tolvex::environment
