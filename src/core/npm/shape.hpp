#pragma once

// The records read from an npm package document, the host a tool is
// installed for, and how a chosen version runs here (its install shape).
//
// Everything here is a plain value or a pure function; nothing blocks.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/node/version.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::npm {

// A version's "bin": one path (the package's one program) or program name
// to path.
struct Bin {
    std::variant<std::string, std::map<std::string, std::string>> value;

    // The path of `tool`: the map's entry of that name, or the one path when
    // the last "/"-separated segment of `package` equals `tool`.
    std::optional<std::string> path_for(std::string_view tool, std::string_view package) const;

    friend bool operator==(const Bin&, const Bin&) = default;
};

struct Engines {
    std::optional<std::string> node;
    friend bool operator==(const Engines&, const Engines&) = default;
};

struct Dist {
    std::optional<std::string> integrity;
    friend bool operator==(const Dist&, const Dist&) = default;
};

struct Host;

// One published version. Every key may be absent (the defaults below).
struct VersionEntry {
    std::string version;
    std::optional<Bin> bin;
    std::map<std::string, std::string> optionalDependencies;
    std::vector<std::string> os;
    std::vector<std::string> cpu;
    bool hasInstallScript = false;
    Engines engines;
    Dist dist;

    // Whether the "os" and "cpu" lists admit the host.
    bool runs_on(const Host& host) const;
    // node_satisfies of engines.node and the host's Node.js version.
    bool runs_on_node_version(const Host& host) const;

    friend bool operator==(const VersionEntry&, const VersionEntry&) = default;
};

// The abbreviated document of one package.
struct Packument {
    std::string name;
    std::map<std::string, std::string> dist_tags;
    std::map<std::string, VersionEntry> versions;

    // One malformed version makes the whole document unreadable. A key given
    // twice keeps its later value (records included).
    static Result<Packument, json::DecodeError> parse(std::string_view text);

    friend bool operator==(const Packument&, const Packument&) = default;
};

// The machine a tool is installed for, as npm names platforms.
struct Host {
    std::string os;
    std::string cpu;
    node::NodeVersion node;

    // This machine (from uname: "linux", "x64" or "arm64") with the runtime
    // the tool will run on. An unsupported machine gives empty texts, which
    // no platform package admits.
    static Host current(const node::NodeVersion& node);

    friend bool operator==(const Host&, const Host&) = default;
};

// True without a range and for a range that does not parse; otherwise
// whether major.minor.patch satisfies it.
bool node_satisfies(const std::optional<std::string>& range, const node::NodeVersion& version);

// How an installed tool runs.
struct InstallShape {
    // A platform package holding a native program.
    struct PlatformPackage {
        std::string package;
        std::string version;
        std::optional<std::string> integrity;
        // Paths inside the package to try, in order.
        std::vector<std::string> binaries;
        friend bool operator==(const PlatformPackage&, const PlatformPackage&) = default;
    };
    // A JavaScript entry file of the package, run by Node.js.
    struct NodeEntry {
        std::string package;
        std::string version;
        std::optional<std::string> integrity;
        std::string entry;
        std::optional<std::string> engines_node;
        friend bool operator==(const NodeEntry&, const NodeEntry&) = default;
    };
    std::variant<PlatformPackage, NodeEntry> value;

    const std::string& package() const;
    const std::string& version() const;

    friend bool operator==(const InstallShape&, const InstallShape&) = default;
};

// {"PlatformPackage": {...}} or {"NodeEntry": {...}}, keys in declaration
// order, "integrity" and "engines_node" written as null when absent.
template <json::JsonType J>
J to_json(const InstallShape& shape);
Result<InstallShape, json::DecodeError> decode_json(const json::Value& v, json::Tag<InstallShape>);

// Why a tool request cannot be installed.
struct NotInstallable {
    struct NoSuchVersion {
        std::string want;
        std::vector<std::string> candidates;
        friend bool operator==(const NoSuchVersion&, const NoSuchVersion&) = default;
    };
    struct NoRunnableShape {
        std::string package;
        friend bool operator==(const NoRunnableShape&, const NoRunnableShape&) = default;
    };
    struct NotManaged {
        std::string tool;
        friend bool operator==(const NotManaged&, const NotManaged&) = default;
    };
    struct RegistryUnreachable {
        friend bool operator==(const RegistryUnreachable&, const RegistryUnreachable&) = default;
    };
    struct NodeTooOld {
        std::string tool;
        std::string version;
        std::string needs_node;
        std::string have_node;
        friend bool operator==(const NodeTooOld&, const NodeTooOld&) = default;
    };
    std::variant<NoSuchVersion, NoRunnableShape, NotManaged, RegistryUnreachable, NodeTooOld> value;

    // The variant name and its named fields, for logs.
    std::string debug() const;

    friend bool operator==(const NotInstallable&, const NotInstallable&) = default;
};

// How `package`'s `entry` runs on `host` for the program `tool`: the first
// platform package (an optional dependency pinned to the entry's own
// version, present in `candidates`, without an install script, naming an os
// or cpu, admitting the host; by name), else the entry's own bin for the
// tool, else NoRunnableShape.
Result<InstallShape, NotInstallable> derive_shape(std::string_view tool, std::string_view package,
                                                  const VersionEntry& entry,
                                                  const std::map<std::string, VersionEntry>& candidates,
                                                  const Host& host);

} // namespace tolvex::npm
