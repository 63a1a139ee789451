/*
 * Reads package documents from JSON and decides in which shape a chosen version runs: a platform
 * package's own program, or an entry run on Node.js. Packument::parse hands the parsed text to
 * read_packument, which reads versions through read_version_entry and the small readers for bin,
 * engines and dist. derive_shape works on those entries and a Host without fetching, so its caller
 * must collect the platform entries first. to_json and decode_json carry the resulting
 * InstallShape to JSON and back, and have to agree on keys and variant names.
 */
#include "core/npm/shape.hpp"

#include "core/base/json.hpp"
#include "core/node/manager.hpp"
#include "core/semver/range.hpp"
#include "core/semver/semver.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace tolvex::npm {

namespace {

// The last "/"-separated segment of a package name.
std::string_view last_segment(std::string_view name) {
    const auto slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// One platform list against the host's value: empty admits; a "!" entry
// naming the host denies at once; the first plain entry naming it admits; a
// list with plain entries none of which matched denies.
bool list_admits(const std::vector<std::string>& list, const std::string& host) {
    // Tells a list of exclusions from a list of permissions once nothing has matched. On "linux",
    // {"!win32"} has no plain entry and admits, while {"darwin"} has one and denies. The first
    // entry naming the host decides, so the order matters only if a list both names and excludes
    // it.
    bool had_allowing = false;
    for (const auto& entry : list) {
        if (entry.starts_with('!')) {
            if (std::string_view(entry).substr(1) == host) {
                return false;
            }
            continue;
        }
        if (entry == host) {
            return true;
        }
        had_allowing = true;
    }
    return !had_allowing;
}

// `bin` comes in two forms: one path as a string, or an object from command name to path. An
// object with a value that is not a string fails the map read and falls through to the same error
// as a number or an array.
Result<Bin, json::DecodeError> read_bin(const json::Value& v) {
    if (v.is_string()) {
        return Bin{v.get<std::string>()};
    }
    if (v.is_object()) {
        auto map = json::read<std::map<std::string, std::string>>(v);
        if (map) {
            return Result<Bin, json::DecodeError>(tl::in_place, std::move(*map));
        }
    }
    return Err(json::DecodeError::custom("data did not match any variant of untagged enum Bin"));
}

Result<Engines, json::DecodeError> read_engines(const json::Value& v) {
    static const auto record = json::Record<Engines>("Engines").optional("node", &Engines::node);
    return record.read(v);
}

Result<Dist, json::DecodeError> read_dist(const json::Value& v) {
    static const auto record = json::Record<Dist>("Dist").optional("integrity", &Dist::integrity);
    return record.read(v);
}

Result<VersionEntry, json::DecodeError> read_version_entry(const json::Value& v) {
    // No key is required here. `version` is the entry's own field, not its key in the versions
    // map, and it is what pins in optionalDependencies are compared with.
    static const auto record = json::Record<VersionEntry>("VersionEntry")
                                   .defaulted("version", &VersionEntry::version)
                                   .optional("bin", &VersionEntry::bin, read_bin)
                                   .defaulted("optionalDependencies", &VersionEntry::optionalDependencies)
                                   .defaulted("os", &VersionEntry::os)
                                   .defaulted("cpu", &VersionEntry::cpu)
                                   .defaulted("hasInstallScript", &VersionEntry::hasInstallScript)
                                   .defaulted("engines", &VersionEntry::engines, read_engines)
                                   .defaulted("dist", &VersionEntry::dist, read_dist);
    return record.read(v);
}

Result<Packument, json::DecodeError> read_packument(const json::Value& v) {
    static const auto record = json::Record<Packument>("Packument")
                                   .defaulted("name", &Packument::name)
                                   .defaulted("dist-tags", &Packument::dist_tags)
                                   .defaulted("versions", &Packument::versions, json::map_of(read_version_entry));
    return record.read(v);
}

// Writes an absent text as an explicit null, so the key is present in the output either way.
template <json::JsonType J>
J opt_text(const std::optional<std::string>& text) {
    return text ? J(*text) : J(nullptr);
}

} // namespace

// A map is searched for the tool by command name. A lone string names no command; it stands for
// the package's last segment, so it counts only if that equals the tool. For package "@scope/foo"
// with bin "cli.js", tool "foo" gets "cli.js" and tool "bar" gets none.
std::optional<std::string> Bin::path_for(std::string_view tool, std::string_view package) const {
    if (const auto* map = std::get_if<std::map<std::string, std::string>>(&value)) {
        const auto it = map->find(std::string(tool));
        if (it != map->end()) {
            return it->second;
        }
        return std::nullopt;
    }
    if (last_segment(package) == tool) {
        return std::get<std::string>(value);
    }
    return std::nullopt;
}

// Both lists must admit the host, and an empty list admits any. An entry with neither list
// therefore passes, which is why derive_shape tests for that case separately.
bool VersionEntry::runs_on(const Host& host) const {
    return list_admits(os, host.os) && list_admits(cpu, host.cpu);
}

bool VersionEntry::runs_on_node_version(const Host& host) const {
    return node_satisfies(engines.node, host.node);
}

Result<Packument, json::DecodeError> Packument::parse(std::string_view text) {
    auto value = json::parse(text);
    if (!value) {
        // Turns a syntax error into the type that the field readers use, so callers handle one
        // kind of error.
        return Err(json::DecodeError::from_parse_error(value.error()));
    }
    return read_packument(*value);
}

Host Host::current(const node::NodeVersion& node) {
    auto platform = node::detect_platform();
    if (!platform) {
        // With an unknown platform, os and cpu stay empty. A list of plain names such as {"linux"}
        // then denies, so such platform packages are passed over, while an entry run on Node.js
        // can still be derived.
        return Host{{}, {}, node};
    }
    return Host{platform->os, platform->cpu, node};
}

// Decides for both pick_version and resolve_shape_from whether the runtime is new enough. An
// absent range and one that does not parse both count as no requirement. With ">=18", version
// 20.11.0 passes and 16.20.0 does not.
bool node_satisfies(const std::optional<std::string>& range, const node::NodeVersion& version) {
    if (!range) {
        return true;
    }
    const auto parsed = semver::Range::parse(*range);
    if (!parsed) {
        return true;
    }
    return parsed->satisfies(semver::Version{version.major, version.minor, version.patch, {}});
}

const std::string& InstallShape::package() const {
    // The explicit return type matters: without it the lambda would return a copy, and the
    // function a reference to a dead temporary. The reference points into this shape and lasts as
    // long as the held alternative does. A further alternative would need a `package` member to
    // compile.
    return std::visit([](const auto& s) -> const std::string& { return s.package; }, value);
}

const std::string& InstallShape::version() const {
    return std::visit([](const auto& s) -> const std::string& { return s.version; }, value);
}

template <json::JsonType J>
J to_json(const InstallShape& shape) {
    J payload = J::object();
    if (const auto* p = std::get_if<InstallShape::PlatformPackage>(&shape.value)) {
        payload["package"] = p->package;
        payload["version"] = p->version;
        payload["integrity"] = opt_text<J>(p->integrity);
        payload["binaries"] = json::write<J>(p->binaries);
        return json::external_variant<J>("PlatformPackage", std::move(payload));
    }
    // Whatever is not a PlatformPackage is taken to be a NodeEntry; std::get throws if it is not.
    const auto& n = std::get<InstallShape::NodeEntry>(shape.value);
    payload["package"] = n.package;
    payload["version"] = n.version;
    payload["integrity"] = opt_text<J>(n.integrity);
    payload["entry"] = n.entry;
    payload["engines_node"] = opt_text<J>(n.engines_node);
    return json::external_variant<J>("NodeEntry", std::move(payload));
}

// The template's body is in this source file, so other source files can link only against the
// instantiations listed here. Another JSON type needs its own line.
template json::Value to_json<json::Value>(const InstallShape&);
template json::OrderedValue to_json<json::OrderedValue>(const InstallShape&);

Result<InstallShape, json::DecodeError> decode_json(const json::Value& v, json::Tag<InstallShape>) {
    using PP = InstallShape::PlatformPackage;
    using NE = InstallShape::NodeEntry;
    // The two field tables must be static and come before `shape`: its lambdas capture nothing,
    // yet use the tables on later calls too.
    static const auto platform = json::Record<PP>::struct_variant("InstallShape::PlatformPackage")
                                     .required("package", &PP::package)
                                     .required("version", &PP::version)
                                     .optional("integrity", &PP::integrity)
                                     .required("binaries", &PP::binaries);
    static const auto entry = json::Record<NE>::struct_variant("InstallShape::NodeEntry")
                                  .required("package", &NE::package)
                                  .required("version", &NE::version)
                                  .optional("integrity", &NE::integrity)
                                  .required("entry", &NE::entry)
                                  .optional("engines_node", &NE::engines_node);
    static const auto shape =
        json::ExternalEnum<InstallShape>()
            .struct_variant("PlatformPackage",
                            [](const json::Value& p) -> Result<InstallShape, json::DecodeError> {
                                auto r = TRY(platform.read(p));
                                return InstallShape{std::move(r)};
                            })
            .struct_variant("NodeEntry", [](const json::Value& p) -> Result<InstallShape, json::DecodeError> {
                auto r = TRY(entry.read(p));
                return InstallShape{std::move(r)};
            });
    return shape.read(v);
}

// Doubled braces print as single ones, and {:?} puts a string in quotes with escapes, as in
// NotManaged { tool: "yarn" }.
std::string NotInstallable::debug() const {
    struct Visit {
        std::string operator()(const NoSuchVersion& e) const {
            return fmt::format("NoSuchVersion {{ want: {:?}, candidates: [{}] }}", e.want,
                               fmt::join(quoted(e.candidates), ", "));
        }
        std::string operator()(const NoRunnableShape& e) const {
            return fmt::format("NoRunnableShape {{ package: {:?} }}", e.package);
        }
        std::string operator()(const NotManaged& e) const {
            return fmt::format("NotManaged {{ tool: {:?} }}", e.tool);
        }
        std::string operator()(const RegistryUnreachable&) const { return "RegistryUnreachable"; }
        std::string operator()(const NodeTooOld& e) const {
            return fmt::format("NodeTooOld {{ tool: {:?}, version: {:?}, needs_node: {:?}, have_node: {:?} }}", e.tool,
                               e.version, e.needs_node, e.have_node);
        }
        // fmt::join under a plain {} would print the names bare, so each is quoted beforehand: the
        // list reads ["yarn", "@yarnpkg/cli-dist"].
        static std::vector<std::string> quoted(const std::vector<std::string>& names) {
            std::vector<std::string> out;
            for (const auto& n : names) {
                out.push_back(fmt::format("{:?}", n));
            }
            return out;
        }
    };
    return std::visit(Visit{}, value);
}

// Looks for a platform package first and falls back to the main package's own bin. Whether the
// host's Node.js is new enough is not tested here; resolve_shape_from does that before it calls.
Result<InstallShape, NotInstallable> derive_shape(std::string_view tool, std::string_view package,
                                                  const VersionEntry& entry,
                                                  const std::map<std::string, VersionEntry>& candidates,
                                                  const Host& host) {
    for (const auto& [name, pinned] : entry.optionalDependencies) {
        // The same test as in fetch_platform_candidates. The two have to stay in step, or packages
        // would be fetched and ignored, or accepted here and not fetched.
        if (pinned != entry.version) {
            continue;
        }
        const auto it = candidates.find(name);
        // A name whose fetch or read failed is absent from `candidates`; it is passed over, and
        // the next dependency or the fallback gets its turn.
        if (it == candidates.end()) {
            continue;
        }
        const VersionEntry& candidate = it->second;
        // Three grounds for passing a package over: it needs an install script, it names no
        // platform at all, or it is for another one. The middle test is needed because runs_on
        // admits empty lists, so an ordinary dependency would pass as a platform build. With os
        // {"linux"} and cpu {"x64"}, a linux host on arm64 passes the first list and fails the
        // second.
        if (candidate.hasInstallScript || (candidate.os.empty() && candidate.cpu.empty()) ||
            !candidate.runs_on(host)) {
            continue;
        }
        std::vector<std::string> binaries;
        std::optional<std::string> bin_path;
        if (candidate.bin) {
            // Takes the candidate's own name, not the main package's, because a lone string bin is
            // matched against the last segment of the package it belongs to.
            bin_path = candidate.bin->path_for(tool, name);
        }
        if (bin_path) {
            binaries.push_back(std::move(*bin_path));
        } else {
            // Without a declared path, two likely places are listed in order: for tool "foo" these
            // are "foo" and "bin/foo".
            binaries.emplace_back(tool);
            binaries.push_back(fmt::format("bin/{}", tool));
        }
        // The first fitting dependency wins and later ones are not compared. Version and integrity
        // are those of the platform package, not of the main one.
        return InstallShape{InstallShape::PlatformPackage{name, candidate.version, candidate.dist.integrity,
                                                          std::move(binaries)}};
    }
    // Reached when no platform package fits. The shape keeps the main package's Node.js range,
    // since that runtime will run the entry.
    if (entry.bin) {
        if (auto path = entry.bin->path_for(tool, package)) {
            return InstallShape{InstallShape::NodeEntry{std::string(package), entry.version, entry.dist.integrity,
                                                        std::move(*path), entry.engines.node}};
        }
    }
    return Err(NotInstallable{NotInstallable::NoRunnableShape{std::string(package)}});
}

} // namespace tolvex::npm
