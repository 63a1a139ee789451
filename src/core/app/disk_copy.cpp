/*
 * Carries out the stamping, merging and saving of documents that are also edited on disk.
 * save_settings lets take_disk_edits bring outside edits into the held settings through
 * merge_settings, which converts them to JSON for merge_json, and only then writes the file and
 * records its new state. The member-change functions stand apart from this path: one builds a
 * small change object, the other applies it.
 */
#include "core/app/disk_copy.hpp"

#include "core/persistence/bounded_read.hpp"
#include "core/settings/settings.hpp"

#include <openssl/evp.h>

#include <sys/stat.h>

#include <set>

namespace tolvex::app {

namespace fs = std::filesystem;

std::optional<UtcTime> file_modification_time(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    // The seconds are widened to 64 bits before the multiplication; 2 s and 5 ns give
    // 2,000,000,005.
    return UtcTime::from_unix_nanos(std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec);
}

std::optional<DocumentStamp> document_stamp(const fs::path& path) {
    const auto mtime = file_modification_time(path);
    if (!mtime) {
        return std::nullopt;
    }
    // The daemon's documents are small; a file larger than this is compared
    // by its size and the digest of its beginning.
    auto bytes = bounded_read::read_bytes_capped(path, std::size_t{64} << 20);
    if (!bytes) {
        return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    if (EVP_Digest(bytes->data(), bytes->size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        return std::nullopt;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(std::size_t{length} * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0x4F becomes "4f".
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0xF];
    }
    struct stat st {};
    // Taken from the metadata rather than from the bytes read, which stop at the cap, so growth
    // beyond the cap still changes the stamp. The count of bytes read serves only when this second
    // stat fails.
    const std::uint64_t size = ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : bytes->size();
    return DocumentStamp{*mtime, size, std::move(hex)};
}

// With base {a:1, b:2}, mine {a:5, b:2} and theirs {a:1}, `a` changed only in mine and gives 5,
// `b` was removed only in theirs and is dropped, so the result is {a:5}. An empty result means the
// value is absent, not null.
std::optional<json::Value> merge_json(const json::Value* base, const json::Value* mine, const json::Value* theirs) {
    auto same = [](const json::Value* a, const json::Value* b) {
        return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
    };
    auto value = [](const json::Value* v) { return v != nullptr ? std::optional<json::Value>(*v) : std::nullopt; };
    if (same(mine, base)) {
        return value(theirs);
    }
    if (same(theirs, base)) {
        return value(mine);
    }
    // Both sides changed the value. Unless all three are objects, mine is taken whole, arrays
    // included; if mine removed the value, the removal wins.
    if (base == nullptr || mine == nullptr || theirs == nullptr || !base->is_object() || !mine->is_object() ||
        !theirs->is_object()) {
        return value(mine);
    }
    json::Value merged = json::Value::object();
    auto member = [](const json::Value& object, const std::string& key) -> const json::Value* {
        const auto found = object.find(key);
        return found != object.end() ? &*found : nullptr;
    };
    std::set<std::string> keys;
    for (const auto* side : {base, mine, theirs}) {
        for (const auto& [key, _] : side->items()) {
            keys.insert(key);
        }
    }
    for (const auto& key : keys) {
        if (auto v = merge_json(member(*base, key), member(*mine, key), member(*theirs, key))) {
            merged[key] = std::move(*v);
        }
    }
    return merged;
}

// For the members x and y, an `after` of {x:1} gives {x:1, y:null}, and apply_member_changes then
// sets x and removes y. A member whose own value is null looks the same as an absent one and is
// removed too.
json::Value member_changes(const json::Value& after, std::initializer_list<std::string_view> members) {
    json::Value changes = json::Value::object();
    for (const std::string_view member : members) {
        const std::string key(member);
        const auto found = after.is_object() ? after.find(key) : after.end();
        changes[key] = after.is_object() && found != after.end() ? *found : json::Value(nullptr);
    }
    return changes;
}

json::Value apply_member_changes(json::Value document, const json::Value& changes) {
    if (!document.is_object() || !changes.is_object()) {
        return document;
    }
    for (const auto& [key, value] : changes.items()) {
        if (value.is_null()) {
            document.erase(key);
        } else {
            document[key] = value;
        }
    }
    return document;
}

settings::AppSettings merge_settings(const settings::AppSettings& base, const settings::AppSettings& mine,
                                     const settings::AppSettings& theirs) {
    const auto base_json = json::write<json::Value>(base);
    const auto mine_json = json::write<json::Value>(mine);
    const auto theirs_json = json::write<json::Value>(theirs);
    const auto merged_json = merge_json(&base_json, &mine_json, &theirs_json);
    if (!merged_json) {
        return mine;
    }
    auto merged = json::read<settings::AppSettings>(*merged_json);
    if (!merged) {
        return mine;
    }
    return std::move(*merged);
}

Result<void, settings::SettingsError> save_settings(const fs::path& path, settings::AppSettings& held,
                                                    DiskCopy<settings::AppSettings>& disk) {
    if (auto taken = take_disk_edits(path, held, disk, merge_settings); !taken) {
        return Err(settings::SettingsError::read_error(std::move(taken).error()));
    }
    // A failed write returns before the stamp is recorded. `held` keeps the merged edits, and the
    // next save still compares the file with the older stamp.
    TRY(held.save(path));
    disk.written(path, held);
    return {};
}

} // namespace tolvex::app
