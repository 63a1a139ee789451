#pragma once

// A report for people on the login-shell environment: where children's
// PATH comes from and what it holds, which shell was read and how, whether
// its startup files changed since, and which variables the shell and the
// daemon disagree about (names only: values may be secrets).

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/environment/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::environment {

struct ProfileReport {
    std::string path;
    // The file existed when the capture recorded it.
    bool existed = false;
    // Its state now differs from the recorded one.
    bool changed_since = false;
    friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

struct EnvironmentDiagnostics {
    std::optional<std::string> shell;
    std::string summary;
    bool degraded = false;
    std::optional<std::string> degraded_reason;
    // RFC 3339 with "+00:00".
    std::optional<std::string> captured_at;
    std::optional<std::uint64_t> took_ms;
    std::vector<std::string> path;
    std::vector<std::string> daemon_path;
    std::vector<ProfileReport> profiles;
    ProfileSetSource profile_set_source = ProfileSetSource::Unknown;
    bool stale = false;
    std::vector<std::string> only_in_shell;
    std::vector<std::string> only_in_daemon;
    std::vector<std::string> differing;

    // The report of `env`, with its startup files observed now. Never fails.
    static EnvironmentDiagnostics from(const ResolvedEnvironment& env);

    friend bool operator==(const EnvironmentDiagnostics&, const EnvironmentDiagnostics&) = default;
};

template <json::JsonType J>
J to_json(const EnvironmentDiagnostics& d);
Result<EnvironmentDiagnostics, json::DecodeError> decode_json(const json::Value& v, json::Tag<EnvironmentDiagnostics>);

} // namespace tolvex::environment
