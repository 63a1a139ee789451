#pragma once

// The daemon's own documents that people and other programs also edit while
// the daemon runs (projects.json, config.json). The daemon holds each in
// memory and writes it back after its own changes and at shutdown. So that
// such a write never undoes an edit made on disk meanwhile, every save goes
// through one rule:
//
// 1. When the file changed since the daemon last read or wrote it (its
//    modification time, its size or the digest of its content differs: a
//    restore, `cp -p`, `rsync -t` or `touch -r` puts an old time back on new
//    content), it is read first and the daemon's own
//    changes since then are applied to what it holds (take_disk_edits); the
//    daemon's copy becomes that merge.
// 2. A changed file that cannot be read is left as it is (the user may be in
//    the middle of editing it) and the save fails.
// 3. After a successful write the daemon remembers the file's new stamp
//    and the document as written (DiskCopy::written).

#include "core/base/error.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/base/time.hpp"
#include "core/persistence/persistence.hpp"

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::settings {
struct AppSettings;
class SettingsError;
} // namespace tolvex::settings

namespace tolvex::app {

// The file's modification time, or none when its metadata cannot be read.
std::optional<UtcTime> file_modification_time(const std::filesystem::path& path);

// What tells whether a document's file changed: its modification time, its
// size and the SHA-256 of its content.
struct DocumentStamp {
    UtcTime mtime;
    std::uint64_t size = 0;
    std::string digest;

    friend bool operator==(const DocumentStamp&, const DocumentStamp&) = default;
};

// The file's stamp, or none when it cannot be read.
std::optional<DocumentStamp> document_stamp(const std::filesystem::path& path);

// One value merged from the version the daemon last read or wrote (`base`),
// the daemon's (`mine`) and the file's (`theirs`); null pointers stand for a
// member that is absent. What only one side changed takes that side's
// change; objects both changed are merged member by member; where both
// changed the same value, the daemon's change is the later one and wins.
std::optional<json::Value> merge_json(const json::Value* base, const json::Value* mine, const json::Value* theirs);

// A change of some members of a document, as a client sends it to the
// daemon instead of the whole document: each of `members` with its value in
// `after`, or null when `after` lacks it. Sending only what changed lets two
// clients change different members at once without undoing each other.
json::Value member_changes(const json::Value& after, std::initializer_list<std::string_view> members);

// `document` (an object) with `changes` (an object) applied: a null member
// removes the member, any other value replaces it.
json::Value apply_member_changes(json::Value document, const json::Value& changes);

// What the daemon last read from or wrote to a document's file.
template <class D>
struct DiskCopy {
    // The file's stamp then (none: it could not be read).
    std::optional<DocumentStamp> stamp;
    // The document as it then was: a save tells from it which changes are
    // the daemon's own. None until the first read or write.
    std::optional<D> as_saved;

    // After the daemon read or wrote `held` at `path`.
    void written(const std::filesystem::path& path, const D& held) {
        stamp = document_stamp(path);
        as_saved = held;
    }
};

// Step 1 and 2 of the rule above: `held` becomes merge(as saved, held, the
// file) when the file changed since `disk`; an unchanged or missing file
// leaves it as it is. A changed file that does not load is an invalid-data
// error naming the file and why, and `held` is untouched.
template <class D, class Merge>
Result<void, IoError> take_disk_edits(const std::filesystem::path& path, D& held, const DiskCopy<D>& disk,
                                      Merge merge) {
    const auto on_disk = document_stamp(path);
    if (!on_disk || on_disk == disk.stamp || !disk.as_saved) {
        return {};
    }
    auto current = persistence::try_load_document<D>(path, persistence::OnDamage::LeaveInPlace);
    if (!current) {
        const std::string* reason = current.error().reason();
        return Err(IoError::invalid_data(path.filename().string() +
                                         " was changed by another program and cannot be read (" +
                                         (reason != nullptr ? *reason : current.error().display()) +
                                         "); it is left as it is"));
    }
    held = merge(*disk.as_saved, held, *current);
    return {};
}

// The settings merged as JSON documents (keys absent from the file are the
// defaults); the daemon's version when the merge does not read as settings.
settings::AppSettings merge_settings(const settings::AppSettings& base, const settings::AppSettings& mine,
                                     const settings::AppSettings& theirs);

// Saves `held` to config.json at `path` by the rule above. Blocking file I/O.
Result<void, settings::SettingsError> save_settings(const std::filesystem::path& path, settings::AppSettings& held,
                                                    DiskCopy<settings::AppSettings>& disk);

} // namespace tolvex::app
