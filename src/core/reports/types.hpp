#pragma once

// The values a problem report is made of: the system facts, the manifest of
// the diagnostics bundle, what the caller asks for, and what the problem-report
// service answered.

#include "core/base/error.hpp"
#include "core/base/uuid.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::reports {

// Facts about the machine sent with every report; serialised in this field
// order.
struct SystemInfo {
    std::string os;
    std::string os_version;
    std::string arch;
    std::string tolvex_version;

    friend bool operator==(const SystemInfo&, const SystemInfo&) = default;
};

enum class ManifestCategory : std::uint8_t { System = 0, Logs = 1, State = 2, Crashes = 3, Extra = 4 };

// "system", "logs", "state", "crashes" or "extra".
std::string_view category_word(ManifestCategory category);

// One entry that went into the bundle; `bytes` is its size in the archive,
// after any trimming.
struct ManifestItem {
    std::string label;
    std::uint64_t bytes = 0;
    ManifestCategory category = ManifestCategory::System;

    friend bool operator==(const ManifestItem&, const ManifestItem&) = default;
};

// What the user is shown about a bundle. A report without diagnostics
// carries the default (empty) manifest.
struct ReportManifest {
    std::vector<ManifestItem> items;
    std::vector<std::string> notes;
    std::uint64_t bundle_bytes = 0;
    bool included_diagnostics = false;

    friend bool operator==(const ReportManifest&, const ReportManifest&) = default;
};

// A further file a caller asks to add to the bundle.
struct ExtraArtifact {
    std::string label;
    std::filesystem::path path;
    std::string archive_name;
    bool redact = true;
};

class ReportError {
public:
    enum class Kind { EmptyMessage, Io, Archive, Http, Json };

    static ReportError empty_message();
    static ReportError io(IoError error);
    static ReportError archive(std::string text);
    static ReportError http(std::string client_error);
    static ReportError json(std::string json_error);

    Kind kind() const { return kind_; }
    // "report message is empty", "io error building the report bundle: {}",
    // "archive error: {}", "http client construction failed: {}",
    // "failed to serialize report metadata: {}".
    std::string display() const;
    // The I/O, client or JSON error the text quotes (none for EmptyMessage
    // and Archive).
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    Kind kind_ = Kind::Io;
    std::string text_;
    std::optional<AnyError> cause_;
};

struct ReportFields {
    std::string message;
    std::optional<std::string> contact_email;
};

struct ReportOptions {
    std::optional<std::uint64_t> max_bundle_bytes;
    std::vector<ExtraArtifact> extra_artifacts;
    bool include_diagnostics = false;
    std::optional<Uuid> unit;
};

struct PreparedReport {
    ReportManifest manifest;
    SystemInfo system_info;
    std::optional<std::filesystem::path> bundle_path;
};

// The service accepted the report.
struct Sent {
    std::string reference;
};
// The request could not be completed; the bundle stays at `bundle_path`.
struct NetworkFailure {
    std::string message;
    std::optional<std::filesystem::path> bundle_path;
};
// The service answered with a status outside 200 to 299.
struct Rejected {
    std::uint16_t status = 0;
    std::string message;
};
using SubmitOutcome = std::variant<Sent, NetworkFailure, Rejected>;

} // namespace tolvex::reports
