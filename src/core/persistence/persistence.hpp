#pragma once

// Persisted JSON documents: one contract, one envelope, one loader.
//
// A document type describes itself with static members:
//
//   struct AppSettings {
//       static constexpr std::string_view NAME = "settings";   // names it in messages
//       static constexpr std::uint32_t SCHEMA_VERSION = 1;
//       ...
//   };
//   decode_json(const json::Value&, json::Tag<AppSettings>)   its reader (json.hpp hook)
//   to_json<J>(const AppSettings&)                            its writer (json.hpp hook)
//
// and optionally:
//   static AppSettings default_document();     the default value (else D{})
//   static std::optional<AppSettings> migrate(std::uint32_t on_disk_version,
//                                             const json::Value& data);
//                                              (else default_migrate: version 0
//                                              decodes with the current shape)
//   static bool reads_member(std::string_view key);
//                                              whether the document's data has
//                                              a member of that name (at this
//                                              version and at every older one
//                                              it migrates); only
//                                              holds_document asks it
//   static constexpr bool REJECT_DUPLICATE_KEYS = true;
//                                              a key repeated in any object of
//                                              the file makes it undecodable
//                                              ("duplicate field `x`"); by
//                                              default the last one counts
//   static constexpr bool OWNER_ONLY = true;   the file is written 0600 (it
//                                              holds secrets); by default a
//                                              replaced file keeps its mode
//   static Result<json::OrderedValue, std::string> encode_document(const AppSettings&);
//                                              a writer that can refuse (its
//                                              message becomes an invalid-data
//                                              I/O error of save_document)
//
// The file holds {"schema_version": N, "data": ...}, pretty-printed with two
// spaces and no trailing newline, replaced by the atomic write.
//
// Loading never lets a damaged file stop its owner: missing -> default,
// silently; unreadable -> default plus "[persistence] {name}: read failed
// ({err}); using defaults", file untouched; unparseable or undecodable ->
// moved aside to "{path}.corrupt-{secs}"; newer -> copied to
// "{path}.future-{secs}" and read leniently; older -> migrate. The loader never
// writes the document back.
//
// The loader reads a document as its own reader does: members it does not
// know are skipped, whatever else they are. Whether a file is Tolvex's at
// all is another question, asked of a directory before any of its files is
// loaded (holds_document): a file is the document when it decodes and holds
// at least one member the document reads; members it does not know neither
// mark it nor unmark it.
//
// Nothing here locks: each document has one owner that serialises its loads
// and saves. All calls are synchronous file I/O (run them on the blocking pool
// from async code).

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/result.hpp"
#include "core/persistence/atomic.hpp"
#include "core/runtime/runtime_thread.hpp"

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tolvex::persistence {

template <class D>
concept Document = requires(const D& d, const json::Value& v) {
    { D::NAME } -> std::convertible_to<std::string_view>;
    { D::SCHEMA_VERSION } -> std::convertible_to<std::uint32_t>;
    { json::read<D>(v) } -> std::same_as<Result<D, json::DecodeError>>;
};

// The error of try_load_document.
class LoadError {
public:
    struct ReadFailed {
        IoError error;
    };
    struct RecoveredFromCorruption {
        std::string reason;
    };

    static LoadError read_failed(IoError error) { return LoadError(ReadFailed{std::move(error)}); }
    static LoadError recovered_from_corruption(std::string reason) {
        return LoadError(RecoveredFromCorruption{std::move(reason)});
    }

    const std::variant<ReadFailed, RecoveredFromCorruption>& kind() const { return kind_; }
    // The I/O error of ReadFailed, else nullptr.
    const IoError* read_error() const;
    // The reason of RecoveredFromCorruption, else nullptr.
    const std::string* reason() const;

    // "read failed: {}" / "recovered from corruption: {}"
    std::string display() const;

private:
    explicit LoadError(std::variant<ReadFailed, RecoveredFromCorruption> kind)
        : kind_(std::move(kind)) {}
    std::variant<ReadFailed, RecoveredFromCorruption> kind_;
};

// "{path}.{suffix}-{unix seconds}" (0 when the clock is before the epoch).
std::filesystem::path sidecar_path(const std::filesystem::path& path, std::string_view suffix);

// Renames a bad file to its "corrupt" sidecar (replacing one of that name)
// and reports on standard error:
//   "[persistence] {name}: unparseable ({reason}); preserved at {sidecar}"
//   "[persistence] {name}: unparseable ({reason}) and failed to preserve corrupt file: {err}"
// In the second case the file stays where it is.
void quarantine_corrupt(const std::filesystem::path& path, std::string_view name,
                        std::string_view reason);

// Copies a file written by a newer schema to its "future" sidecar and reports:
//   "[persistence] {name}: on-disk schema {v} is newer than supported; backed up to {copy} before salvage"
//   "[persistence] {name}: failed to back up newer-schema file before salvage: {err}"
// When the newest existing "future" copy of the path already holds the same
// bytes no new copy is made and that copy is named (a tool that loads the
// file on every run after a downgrade would otherwise pile up copies).
// The copy, or none when it could not be made.
std::optional<std::filesystem::path> backup_future(const std::filesystem::path& path, std::string_view name,
                                                   std::uint32_t on_disk_version);

// What the load of a newer release's file did with it, recorded by the load
// beside the file's "future" copy ("{copy}.outcome") for whoever tells the
// user of the copy: it read the file (keeping what this release knows of
// it), or it could not and went on with the document's default.
struct FutureOutcome {
    bool read = false;
    // What the load kept ("2 projects"; empty when the document does not
    // say), or why it could not read the file.
    std::string detail;

    friend bool operator==(const FutureOutcome&, const FutureOutcome&) = default;
};

// "{copy}.outcome".
std::filesystem::path future_outcome_path(const std::filesystem::path& copy);
// Replaces the record of the copy's load; a failure is reported on standard
// error and the record left as it was.
void record_future_outcome(const std::filesystem::path& copy, const FutureOutcome& outcome);
// The record of the copy's load, or none (an older release made the copy,
// or the record cannot be read).
std::optional<FutureOutcome> read_future_outcome(const std::filesystem::path& copy);

// The bytes of a regular file that is not a link (at most 64 MiB; never
// waiting on a FIFO), or none.
std::optional<std::string> read_plain_file(const std::filesystem::path& path);
// Whether `path` is a plain file holding some document in its envelope
// ({"schema_version": N, "data": ...}), whatever its type.
bool holds_some_document(const std::filesystem::path& path);

namespace detail {

// Whether metadata of the path can be read (links followed).
bool metadata_readable(const std::filesystem::path& path);

struct Envelope {
    std::uint32_t version = 0;
    json::Value payload;
    // Whether the value was the envelope itself ({"schema_version": N,
    // "data": ...}) rather than a bare document.
    bool enveloped = false;
};
// Splits a parsed file into its version and payload (a bare document is the
// whole value at its own "schema_version", else 0).
Envelope open_envelope(json::Value value);

// Whether a bare object `data` has at least one member of `written`, the
// document as this version writes it back.
bool shares_a_member(const json::Value& data, const json::Value& written);

template <class D>
concept NamesItsMembers = requires(std::string_view key) {
    { D::reads_member(key) } -> std::convertible_to<bool>;
};

// Whether `data` (the payload of a file, `enveloped` or not) holds a member
// the document reads: a member of that name in an object (the version of a
// bare document aside), or the first element of the positional form. True
// for a document that does not name its members.
template <class D>
bool holds_a_member(const json::Value& data, bool enveloped) {
    if constexpr (NamesItsMembers<D>) {
        if (data.is_array()) {
            return !data.empty();
        }
        if (!data.is_object()) {
            return false;
        }
        for (auto it = data.begin(); it != data.end(); ++it) {
            if ((enveloped || it.key() != "schema_version") && D::reads_member(it.key())) {
                return true;
            }
        }
        return false;
    } else {
        return true;
    }
}

struct Parsed {
    json::Value value;
    // Set when the document refuses repeated keys and the file has one.
    std::optional<json::DecodeError> duplicate;
};
Result<Parsed, json::ParseError> parse_document_text(std::string_view text,
                                                     json::Duplicates duplicates);

std::string pretty_envelope(std::uint32_t version, json::OrderedValue data);

void report_read_failed(std::string_view name, const IoError& error);

template <class D>
constexpr json::Duplicates duplicates_of() {
    if constexpr (requires { { D::REJECT_DUPLICATE_KEYS } -> std::convertible_to<bool>; }) {
        return D::REJECT_DUPLICATE_KEYS ? json::Duplicates::Reject : json::Duplicates::LastWins;
    } else {
        return json::Duplicates::LastWins;
    }
}

} // namespace detail

template <Document D>
D default_document() {
    if constexpr (requires { { D::default_document() } -> std::convertible_to<D>; }) {
        return D::default_document();
    } else {
        return D{};
    }
}

// The migration of a type without its own: data written at version 0 is
// read with the current shape; nothing migrates from any other version. A
// version-0 object that has none of the document's members is another
// program's file under the same name, not an older copy of this document:
// a tolerant read would take it as the defaults and the next save would
// replace it.
template <Document D>
std::optional<D> default_migrate(std::uint32_t on_disk_version, const json::Value& data) {
    if (on_disk_version != 0) {
        return std::nullopt;
    }
    auto r = json::read<D>(data);
    if (!r || !detail::shares_a_member(data, json::write<json::Value>(*r))) {
        return std::nullopt;
    }
    return std::optional<D>(std::move(*r));
}

template <Document D>
std::optional<D> migrate_document(std::uint32_t on_disk_version, const json::Value& data) {
    if constexpr (requires { { D::migrate(on_disk_version, data) } -> std::same_as<std::optional<D>>; }) {
        return D::migrate(on_disk_version, data);
    } else {
        return default_migrate<D>(on_disk_version, data);
    }
}

// Writes `doc` in its envelope with the pretty layout through
// atomic_write_to_target. A writer that refuses gives an invalid-data error
// and nothing is written.
template <Document D>
Result<void, IoError> save_document(const std::filesystem::path& path, const D& doc) {
    rt::blocking_step("save a document");
    json::OrderedValue data;
    if constexpr (requires { { D::encode_document(doc) } -> std::same_as<Result<json::OrderedValue, std::string>>; }) {
        auto encoded = D::encode_document(doc);
        if (!encoded) {
            return Err(IoError::invalid_data(std::move(encoded).error()));
        }
        data = std::move(*encoded);
    } else {
        data = json::write<json::OrderedValue>(doc);
    }
    const std::string text = detail::pretty_envelope(D::SCHEMA_VERSION, std::move(data));
    FileAccess access = FileAccess::AsBefore;
    if constexpr (requires { { D::OWNER_ONLY } -> std::convertible_to<bool>; }) {
        if (D::OWNER_ONLY) {
            access = FileAccess::OwnerOnly;
        }
    }
    return atomic_write_to_target(path, text, access);
}

// What a load does with a file it cannot use as it stands.
enum class OnDamage {
    // The document's owner loading it: a missing file is the default, an
    // unusable one is quarantined and a newer one backed up, as described at
    // the top.
    SetAside,
    // Reading a file another program may be in the middle of editing: nothing
    // is moved, copied or defaulted. A missing file is a read failure; an
    // unusable one stays where it is and its error's reason says why (the
    // error's kind is still RecoveredFromCorruption).
    LeaveInPlace,
};

namespace detail {

// The document in `text` (read from `path`), judged as try_load_document
// describes.
template <Document D>
Result<D, LoadError> load_document_text(const std::filesystem::path& path, std::string_view text,
                                        OnDamage on_damage) {
    const std::string_view name = D::NAME;
    const std::uint32_t current = D::SCHEMA_VERSION;
    const bool set_aside = on_damage == OnDamage::SetAside;
    auto unusable = [&](std::string reason) {
        if (set_aside) {
            quarantine_corrupt(path, name, reason);
        }
        return LoadError::recovered_from_corruption(std::move(reason));
    };
    auto parsed = parse_document_text(text, duplicates_of<D>());
    if (!parsed) {
        return Err(unusable("unparseable JSON: " + parsed.error().display()));
    }
    const std::optional<json::DecodeError> duplicate = std::move(parsed->duplicate);
    Envelope env = open_envelope(std::move(parsed->value));
    auto decode = [&]() -> Result<D, json::DecodeError> {
        if (duplicate) {
            return Err(*duplicate);
        }
        return json::read<D>(env.payload);
    };
    if (env.version == current) {
        auto doc = decode();
        if (!doc) {
            return Err(unusable("schema " + std::to_string(env.version) +
                                " but data undecodable: " + doc.error().display()));
        }
        return std::move(*doc);
    }
    if (env.version > current) {
        std::optional<std::filesystem::path> copy;
        if (set_aside) {
            copy = backup_future(path, name, env.version);
        }
        auto doc = decode();
        if (!doc) {
            const std::string why = "schema " + std::to_string(env.version) + " newer than supported " +
                                    std::to_string(current) + "; salvage failed: " + doc.error().display();
            if (copy) {
                record_future_outcome(*copy, FutureOutcome{false, why});
            }
            return Err(LoadError::recovered_from_corruption(why + (set_aside ? " (backup preserved)" : "")));
        }
        if (copy) {
            std::string kept;
            if constexpr (requires { { D::kept_summary(*doc) } -> std::convertible_to<std::string>; }) {
                kept = D::kept_summary(*doc);
            }
            record_future_outcome(*copy, FutureOutcome{true, std::move(kept)});
        }
        return std::move(*doc);
    }
    std::optional<D> migrated;
    if (!duplicate) {
        migrated = migrate_document<D>(env.version, env.payload);
    }
    if (!migrated) {
        return Err(unusable("no migration from schema " + std::to_string(env.version) + " to " +
                            std::to_string(current)));
    }
    return std::move(*migrated);
}

} // namespace detail

// The document, or why the file cannot be used (the caller keeps what it
// holds). Never writes the document itself.
template <Document D>
Result<D, LoadError> try_load_document(const std::filesystem::path& path,
                                       OnDamage on_damage = OnDamage::SetAside) {
    if (on_damage == OnDamage::SetAside && !detail::metadata_readable(path)) {
        return default_document<D>();
    }
    auto text = read_whole_file(path);
    if (!text) {
        return Err(LoadError::read_failed(std::move(text).error()));
    }
    return detail::load_document_text<D>(path, *text, on_damage);
}

// Whether `path` is a plain file (not a link) holding D: the loader takes it
// as D, as it stands or migrated from an older form, without setting it
// aside, and it holds a member D reads. Another program's file of the same
// name holds none; one that also holds members D does not know is still
// D. The file is left as it is.
template <Document D>
bool holds_document(const std::filesystem::path& path) {
    auto text = read_plain_file(path);
    if (!text || !detail::load_document_text<D>(path, *text, OnDamage::LeaveInPlace)) {
        return false;
    }
    auto parsed = detail::parse_document_text(*text, json::Duplicates::LastWins);
    if (!parsed) {
        return false;
    }
    const detail::Envelope env = detail::open_envelope(std::move(parsed->value));
    return detail::holds_a_member<D>(env.payload, env.enveloped);
}

// The document, or its default when the file cannot be used. Never fails.
template <Document D>
D load_document(const std::filesystem::path& path) {
    auto r = try_load_document<D>(path);
    if (r) {
        return std::move(*r);
    }
    if (const IoError* e = r.error().read_error()) {
        detail::report_read_failed(D::NAME, *e);
    }
    return default_document<D>();
}

} // namespace tolvex::persistence
