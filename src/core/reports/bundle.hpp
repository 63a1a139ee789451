#pragma once

// The diagnostics bundle: a gzip-compressed tar archive of the system facts,
// the unit registry document, the failure ledgers, chosen failure
// snapshots, the program's crash reports and the tail of daemon.log, every
// text passed through the secret redaction, kept under a total size budget.
//
// Bundles are written to <data dir>/reports as "tolvex-report-<id>.tar.gz",
// where <id> is derived from the content, so the same content reuses its
// file; the ten newest bundles are kept.

#include "core/base/result.hpp"
#include "core/reports/types.hpp"
#include "core/runtime/blocking.hpp"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tolvex::reports::bundle {

inline constexpr std::uint64_t kDefaultBudget = 12ull * 1024 * 1024;
inline constexpr std::uint64_t kLedgerTailBytes = 256ull * 1024;
inline constexpr std::uint64_t kDaemonLogTailBytes = 2ull * 1024 * 1024;

// One candidate entry before the budget is applied.
struct PendingMember {
    std::string label;
    std::string archive_name;
    std::string data;
    bool truncatable = true;
    bool truncated = false;
    ManifestCategory category = ManifestCategory::Logs;
};

struct TailText {
    std::string text;
    bool truncated = false;
};

// The file's text: whole, or with `tail_only` at most its last `max_bytes`
// bytes less the partial first line (kept whole when that slice holds no
// line feed); invalid UTF-8 replaced; redacted (redact_member_text, by the
// file's name) when `redact` is set. None
// when the file is not a regular file or cannot be opened or read (it is
// opened without blocking, so a FIFO never hangs the report). Blocks.
std::optional<TailText> read_text_tail(const std::filesystem::path& path, bool tail_only, std::uint64_t max_bytes,
                                       bool redact);

// The one redaction of a bundle member's text, chosen by the member's name:
// a JSON document or JSON lines (".json", ".jsonl") string by string, so
// that it stays JSON (logs::redact_json_text); any other text line by line.
std::string redact_member_text(std::string_view name, std::string text);

// The path's last component as text (invalid UTF-8 replaced), or `fallback`
// when it has none.
std::string file_name(const std::filesystem::path& path, std::string_view fallback);

// (archive name, source path) of each failure snapshot to include.
using SnapshotFiles = std::vector<std::pair<std::string, std::filesystem::path>>;

// At most five snapshots of <data dir>/logs, newest first and one per
// snapshot id; the newest of `unit` first when it has one. Blocks.
SnapshotFiles choose_snapshot_files(const std::filesystem::path& data_dir, const std::optional<Uuid>& unit);

// What tests change about an assembly.
struct AssembleHooks {
    // The archive write fails before the entry of this index is written.
    std::optional<std::size_t> fail_before_entry;
};

// Builds the bundle in <data dir>/reports and prunes old ones. Without
// `max_bundle_bytes` the budget is kDefaultBudget. Fails with Io for the
// reports directory, the bundle file or its size, and with Archive for a
// failed entry write; a failed write leaves no file behind. Blocks.
Result<std::pair<std::filesystem::path, ReportManifest>, ReportError> assemble_sync(
    const std::filesystem::path& data_dir, const SystemInfo& system_info, const std::vector<ExtraArtifact>& extras,
    std::optional<std::uint64_t> max_bundle_bytes, const SnapshotFiles& snapshots, const AssembleHooks& hooks = {});

// assemble_sync on the blocking pool. An exception thrown by the assembly is
// the Archive error "bundle assembly task panicked: {}".
rt::Awaitable<Result<std::pair<std::filesystem::path, ReportManifest>, ReportError>> build(
    rt::BlockingPool& pool, std::filesystem::path data_dir, SystemInfo system_info, std::vector<ExtraArtifact> extras,
    std::optional<std::uint64_t> max_bundle_bytes, SnapshotFiles snapshots);

// The size as trimming notes write it: "1.5 MB", "4 KB", "512 B".
std::string format_size(std::uint64_t bytes);

} // namespace tolvex::reports::bundle
