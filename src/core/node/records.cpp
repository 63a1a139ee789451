/*
 * Turns JSON into the manager's records and back, and reads and writes each runtime's metadata
 * file. Each record has a decode_json overload, chosen by its Tag argument, while the matching
 * writers are templates in the header. Index rows become install facts through from_release, which
 * write_metadata can store and read_metadata loads again. Reading falls back to an empty record on
 * failure, whereas writing reports its error.
 */
#include "core/node/records.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/node/error.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/bounded_read.hpp"

#include <system_error>

namespace tolvex::node {

namespace {

// A metadata file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMetadataCap = 64 * 1024;

} // namespace

// Gives the header's to_json template for InstalledNode its path text without that header having
// to include the conversion itself.
std::string path_text(const std::filesystem::path& path) { return lossy_path(path); }

// Parses the version text anew on each call and turns a parse error into a NodeError; the row
// itself is not changed.
Result<NodeVersion, NodeError> NodeRelease::parsed_version() const {
    auto v = NodeVersion::from_str(version);
    if (!v) {
        return Err(NodeError(v.error()));
    }
    return *v;
}

// Empty texts become absent, so a backfill can still fill them later. For example, npm "" with lts
// false and a date sets only release_date and lts_resolved.
NodeInstallMetadata NodeInstallMetadata::from_release(const NodeRelease& release) {
    NodeInstallMetadata m;
    if (const auto* c = release.lts.codename()) {
        m.lts_codename = *c;
    }
    if (!release.npm.empty()) {
        m.npm_version = release.npm;
    }
    if (!release.date.empty()) {
        m.release_date = release.date;
    }
    // Set even without a codename: it records that the index was consulted, so "not LTS" differs
    // from "not known".
    m.lts_resolved = true;
    return m;
}

std::filesystem::path InstalledNode::node_binary() const { return path / "bin" / "node"; }

std::filesystem::path InstalledNode::npm_binary() const { return path / "bin" / "npm"; }

bool InstalledNode::is_valid() const {
    std::error_code ec;
    // This overload answers false on an error, so a bin/node that cannot be examined counts as
    // missing.
    return std::filesystem::exists(node_binary(), ec);
}

// The JSON type picks the variant's alternative. Null, numbers, arrays and objects are decode
// errors, not false.
Result<LtsStatus, json::DecodeError> decode_json(const json::Value& v, json::Tag<LtsStatus>) {
    if (v.is_boolean()) {
        return LtsStatus{v.get<bool>()};
    }
    if (v.is_string()) {
        return LtsStatus{v.get<std::string>()};
    }
    return Err(json::DecodeError::custom("data did not match any variant of untagged enum LtsStatus"));
}

// Accepts the same two JSON types as LtsStatus, but here the text is a date, and only that
// alternative reaches the end-of-life map.
Result<NodeEolValue, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeEolValue>) {
    if (v.is_string()) {
        return NodeEolValue{v.get<std::string>()};
    }
    if (v.is_boolean()) {
        return NodeEolValue{v.get<bool>()};
    }
    return Err(json::DecodeError::custom("data did not match any variant of untagged enum NodeEolValue"));
}

Result<NodeRelease, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeRelease>) {
    // The field table is static, so it is built once, on the first call, and shared by later ones;
    // C++ makes that initialisation thread-safe.
    static const auto record = json::Record<NodeRelease>("NodeRelease")
                                   .required("version", &NodeRelease::version)
                                   .required("date", &NodeRelease::date)
                                   .defaulted("files", &NodeRelease::files)
                                   .defaulted("npm", &NodeRelease::npm)
                                   .defaulted("lts", &NodeRelease::lts)
                                   .defaulted("security", &NodeRelease::security);
    return record.read(v);
}

Result<NodeEolEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeEolEntry>) {
    static const auto record = json::Record<NodeEolEntry>("NodeEolEntry")
                                   .required("cycle", &NodeEolEntry::cycle)
                                   .required("eol", &NodeEolEntry::eol);
    return record.read(v);
}

Result<InstalledNode, json::DecodeError> decode_json(const json::Value& v, json::Tag<InstalledNode>) {
    static const auto record =
        json::Record<InstalledNode>("InstalledNode")
            .required("version", &InstalledNode::version)
            .field("path", json::Presence::Required,
                   [](InstalledNode& n, const json::Value& p) -> Result<void, json::DecodeError> {
                       auto text = json::read_string(p);
                       if (!text) {
                           return Err(text.error());
                       }
                       n.path = *text;
                       return {};
                   })
            .optional("lts_codename", &InstalledNode::lts_codename)
            .optional("npm_version", &InstalledNode::npm_version)
            .optional("release_date", &InstalledNode::release_date)
            .defaulted("lts_resolved", &InstalledNode::lts_resolved);
    return record.read(v);
}

Result<NodeInstallMetadata, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeInstallMetadata>) {
    // No field is required, so metadata that holds only some of the facts can still be read.
    static const auto record = json::Record<NodeInstallMetadata>("NodeInstallMetadata")
                                   .optional("lts_codename", &NodeInstallMetadata::lts_codename)
                                   .optional("npm_version", &NodeInstallMetadata::npm_version)
                                   .optional("release_date", &NodeInstallMetadata::release_date)
                                   .defaulted("lts_resolved", &NodeInstallMetadata::lts_resolved);
    return record.read(v);
}

NodeInstallMetadata read_metadata(const std::filesystem::path& runtime_dir) {
    auto bytes = bounded_read::read_file_capped(runtime_dir / kMetadataFileName, kMetadataCap);
    // Two separate misses: the read failed, or it succeeded without giving any bytes. Both yield
    // the empty record, whose lts_resolved is false, so a backfill treats the runtime as lacking
    // facts.
    if (!bytes || !*bytes) {
        return {};
    }
    auto parsed = json::parse(**bytes);
    if (!parsed) {
        return {};
    }
    auto read = json::read<NodeInstallMetadata>(*parsed);
    return read ? *read : NodeInstallMetadata{};
}

Result<void, IoError> write_metadata(const std::filesystem::path& runtime_dir, const NodeInstallMetadata& metadata) {
    // Absent facts are left out of the text, so a record with none of them is written with
    // lts_resolved alone.
    return persistence::atomic_write_to_target(runtime_dir / kMetadataFileName,
                                               json::to_pretty(json::write<json::OrderedValue>(metadata)));
}

} // namespace tolvex::node
