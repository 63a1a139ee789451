#pragma once

// The install record of a managed npm tool (".tolvex-tool.json" in its
// install directory) and the error of installing one. The record says which
// package was installed and how to run it; a directory counts as installed
// only with a record. Every reader of records goes through read_record.

#include "core/base/result.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::npm {

inline constexpr std::string_view kRecordFile = ".tolvex-tool.json";

struct InstalledTool {
    std::string tool;
    std::string package;
    std::string version;
    // Relative to the install directory (it begins with "node_modules"), or
    // absolute when the program lay outside it.
    std::filesystem::path program;
    // Run `program` as the first argument of the runtime's node.
    bool runs_on_node = false;
    std::optional<std::string> engines_node;
    std::optional<std::string> integrity;

    // The program joined to `install_dir` (an absolute program unchanged).
    std::filesystem::path program_path(const std::filesystem::path& install_dir) const;

    friend bool operator==(const InstalledTool&, const InstalledTool&) = default;
};

class InstallError {
public:
    struct NpmFailed {
        // npm's joined output, redacted.
        std::string output;
        // None when npm was ended by a signal.
        std::optional<int> code;
        friend bool operator==(const NpmFailed&, const NpmFailed&) = default;
    };
    struct Io {
        std::string message;
        friend bool operator==(const Io&, const Io&) = default;
    };
    struct NothingRunnable {
        std::vector<std::string> tried;
        friend bool operator==(const NothingRunnable&, const NothingRunnable&) = default;
    };
    struct MissingPlatformBuild {
        std::vector<std::string> packages;
        friend bool operator==(const MissingPlatformBuild&, const MissingPlatformBuild&) = default;
    };
    struct TimedOut {
        std::string package;
        std::string version;
        std::chrono::milliseconds limit{0};
        friend bool operator==(const TimedOut&, const TimedOut&) = default;
    };
    using Kind = std::variant<NpmFailed, Io, NothingRunnable, MissingPlatformBuild, TimedOut>;

    explicit InstallError(Kind kind) : kind_(std::move(kind)) {}
    static InstallError io(std::string message) { return InstallError(Io{std::move(message)}); }

    const Kind& kind() const { return kind_; }
    // "npm install failed: {}", "{}", "nothing runnable was installed (tried
    // {})", "{} was installed without a build for this machine", "npm install
    // {}@{} did not finish within {}s".
    std::string display() const;

    friend bool operator==(const InstallError&, const InstallError&) = default;

private:
    Kind kind_;
};

// The record in `install_dir`, or none when the file is missing,
// unreadable, not UTF-8, over 64 KiB, malformed, has a key twice or lacks a
// required key. Also reads the seven values as an array in field order.
// Never blocks on a special file.
std::optional<InstalledTool> read_record(const std::filesystem::path& install_dir);

// The record in `install_dir` when the program it names exists (links
// followed): the test every reader that means to run the tool applies.
std::optional<InstalledTool> read_valid_record(const std::filesystem::path& install_dir);

// The record's bytes: two-space JSON, keys in field order, both optional
// texts as null when absent, no trailing newline. Fails (Io "failed to
// encode the install record: {}") when `program` is not UTF-8.
Result<std::string, InstallError> encode_record(const InstalledTool& record);

// Replaces the record in `install_dir` atomically. Fails with Io "failed to
// encode the install record: {}" or "failed to write the install record: {}".
Result<void, InstallError> write_record(const std::filesystem::path& install_dir, const InstalledTool& record);

} // namespace tolvex::npm
