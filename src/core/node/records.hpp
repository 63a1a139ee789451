#pragma once

// The records of the Node.js runtime manager: rows of the release index and
// of the end-of-life data, an installed runtime, and the facts kept beside
// each install in ".metadata.json".

#include "core/base/error.hpp"
#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/node/version.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::node {

struct VersionParseError;
class NodeError;

// The index's "lts" value: false (or true) for a release outside an LTS
// line, else the line's codename. Only a codename makes a release LTS.
struct LtsStatus {
    std::variant<bool, std::string> value = false;

    const std::string* codename() const { return std::get_if<std::string>(&value); }
    friend bool operator==(const LtsStatus&, const LtsStatus&) = default;
};

// One row of the release index.
struct NodeRelease {
    // As the index writes it, with its leading "v".
    std::string version;
    std::string date;
    std::vector<std::string> files;
    std::string npm;
    LtsStatus lts;
    bool security = false;

    Result<NodeVersion, NodeError> parsed_version() const;
    friend bool operator==(const NodeRelease&, const NodeRelease&) = default;
};

// The end-of-life value of a release line: a date text or a boolean.
struct NodeEolValue {
    std::variant<std::string, bool> value = false;
    friend bool operator==(const NodeEolValue&, const NodeEolValue&) = default;
};

// One row of the end-of-life data.
struct NodeEolEntry {
    // The release line ("20", "22").
    std::string cycle;
    NodeEolValue eol;
    friend bool operator==(const NodeEolEntry&, const NodeEolEntry&) = default;
};

// Facts about one install, kept in the runtime's ".metadata.json".
struct NodeInstallMetadata {
    std::optional<std::string> lts_codename{};
    std::optional<std::string> npm_version{};
    std::optional<std::string> release_date{};
    // The facts came from the release index.
    bool lts_resolved = false;

    // The facts of an index row (an empty npm or date is absent); always
    // resolved.
    static NodeInstallMetadata from_release(const NodeRelease& release);
    friend bool operator==(const NodeInstallMetadata&, const NodeInstallMetadata&) = default;
};

inline constexpr const char* kMetadataFileName = ".metadata.json";

// The metadata of the runtime in `runtime_dir`. Never fails: a file that is
// missing, unreadable, too large or not a JSON object reads as nothing known.
NodeInstallMetadata read_metadata(const std::filesystem::path& runtime_dir);
// Replaces the runtime's ".metadata.json" atomically.
Result<void, IoError> write_metadata(const std::filesystem::path& runtime_dir, const NodeInstallMetadata& metadata);

// One installed runtime.
struct InstalledNode {
    NodeVersion version;
    // The runtime's directory, named by the printed version.
    std::filesystem::path path;
    std::optional<std::string> lts_codename{};
    std::optional<std::string> npm_version{};
    std::optional<std::string> release_date{};
    bool lts_resolved = false;

    // <path>/bin/node and <path>/bin/npm.
    std::filesystem::path node_binary() const;
    std::filesystem::path npm_binary() const;
    // Something exists at bin/node (links followed; never opened).
    bool is_valid() const;

    friend bool operator==(const InstalledNode&, const InstalledNode&) = default;
};

Result<LtsStatus, json::DecodeError> decode_json(const json::Value& v, json::Tag<LtsStatus>);
Result<NodeRelease, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeRelease>);
Result<NodeEolValue, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeEolValue>);
Result<NodeEolEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeEolEntry>);
Result<InstalledNode, json::DecodeError> decode_json(const json::Value& v, json::Tag<InstalledNode>);
Result<NodeInstallMetadata, json::DecodeError> decode_json(const json::Value& v, json::Tag<NodeInstallMetadata>);

// The writers keep the field order above and leave absent texts out.
template <class J>
J to_json(const LtsStatus& s) {
    if (const auto* c = s.codename()) {
        return J(*c);
    }
    return J(std::get<bool>(s.value));
}

template <class J>
J to_json(const NodeEolValue& v) {
    if (const auto* d = std::get_if<std::string>(&v.value)) {
        return J(*d);
    }
    return J(std::get<bool>(v.value));
}

template <class J>
J to_json(const NodeEolEntry& e) {
    J out = J::object();
    out["cycle"] = e.cycle;
    out["eol"] = to_json<J>(e.eol);
    return out;
}

template <class J>
J to_json(const NodeRelease& r) {
    J out = J::object();
    out["version"] = r.version;
    out["date"] = r.date;
    J files = J::array();
    for (const auto& f : r.files) {
        files.push_back(J(f));
    }
    out["files"] = std::move(files);
    out["npm"] = r.npm;
    out["lts"] = to_json<J>(r.lts);
    out["security"] = r.security;
    return out;
}

std::string path_text(const std::filesystem::path& path);

template <class J>
void write_facts(J& out, const std::optional<std::string>& codename, const std::optional<std::string>& npm,
                 const std::optional<std::string>& date, bool resolved) {
    if (codename) {
        out["lts_codename"] = *codename;
    }
    if (npm) {
        out["npm_version"] = *npm;
    }
    if (date) {
        out["release_date"] = *date;
    }
    out["lts_resolved"] = resolved;
}

template <class J>
J to_json(const InstalledNode& n) {
    J out = J::object();
    out["version"] = to_json<J>(n.version);
    out["path"] = path_text(n.path);
    write_facts(out, n.lts_codename, n.npm_version, n.release_date, n.lts_resolved);
    return out;
}

template <class J>
J to_json(const NodeInstallMetadata& m) {
    J out = J::object();
    write_facts(out, m.lts_codename, m.npm_version, m.release_date, m.lts_resolved);
    return out;
}

} // namespace tolvex::node
