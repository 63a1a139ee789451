#pragma once

// Reading what a login shell printed: the fenced environment on standard
// output, the source trace on standard error, and the startup files a shell
// of each kind reads.

#include "core/environment/records.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::environment {

// The two markers of one capture, around the output of `env -0`.
struct Fence {
    std::string begin;
    std::string end;

    // "--tolvex-env-begin-{nonce}--" and "--tolvex-env-end-{nonce}--".
    explicit Fence(std::string_view nonce);

    // The command text for the shell's "-c".
    std::string script() const;
};

// The variables between the first `begin` and the last `end` after it (text
// decoded lossily, NUL-separated NAME=VALUE entries, empty names and entries
// without "=" skipped, the last of a repeated name kept); none when either
// marker is missing.
std::optional<VarMap> parse_capture(std::string_view stdout_bytes, const Fence& fence);

// The absolute paths named by trace lines "+{path}:{line}> {command}", in
// order of first appearance, each once, and only those under `home` when one
// is given.
std::vector<std::filesystem::path> parse_source_trace(std::string_view stderr_text,
                                                      const std::optional<std::filesystem::path>& home);

// The startup files a shell of this kind reads, from the captured HOME (and
// ZDOTDIR or XDG_CONFIG_HOME); empty without HOME.
std::vector<std::filesystem::path> candidate_profiles(const std::filesystem::path& shell, const VarMap& captured);

// Whether any file's state by `probe` differs from the recorded one: the
// variant, or for two Present states the modification time or the length.
bool profiles_moved(const std::vector<ProfileFile>& profiles,
                    const std::function<ProfileState(const std::filesystem::path&)>& probe);

} // namespace tolvex::environment
