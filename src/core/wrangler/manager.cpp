/*
 * Finds the Wrangler versions installed on disk, in two layouts. Under tools_root_ there is a
 * directory per Node.js version holding wrangler/{version}; under legacy_root_ the versions lie
 * side by side as v{version}. An entry counts once is_valid() finds its program, and the tools
 * layout wins over the legacy one. Lookups scan the directories again on each call, and create()
 * prepares both roots and loads the catalog before a manager exists.
 */
#include "core/wrangler/manager.hpp"

#include "core/base/utf8.hpp"
#include "core/node/version.hpp"
#include "core/npm/record.hpp"
#include "core/runtime/runtime_thread.hpp"
#include "core/semver/semver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace tolvex::wrangler {

namespace fs = std::filesystem;

namespace {

// Metadata readable with links followed; any file type.
bool path_exists(const fs::path& p) {
    // False means that the path can't be reached, not that it is surely absent: a dangling link or
    // a parent without search permission gives false too.
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0;
}

// Directory test without following a link.
bool is_real_dir(const fs::directory_entry& entry, std::error_code& ec) {
    // symlink_status describes the link itself, so a link to a directory is not accepted. On an
    // error the result is false and ec tells the caller why.
    const auto status = entry.symlink_status(ec);
    return !ec && fs::is_directory(status);
}

WranglerError io(const std::error_code& ec) {
    return WranglerError(WranglerError::Io{IoError::from_errno(ec.value())});
}

// A directory that already exists is a success, and missing parents are created along the way.
Result<void, WranglerError> create_root(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return Err(io(ec));
    }
    return {};
}

} // namespace

std::string WranglerError::display() const {
    // There is one overload per alternative of kind_; std::visit doesn't compile if one is
    // missing.
    struct Visit {
        std::string operator()(const VersionNotInstalled& e) const {
            return "wrangler version not installed: " + e.version;
        }
        std::string operator()(const InstallFailed& e) const { return "failed to install wrangler: " + e.message; }
        std::string operator()(const EntryPointNotFound& e) const {
            return "wrangler entry point not found at: " + e.path.string();
        }
        std::string operator()(const NodeError& e) const { return "node error: " + e.source.display(); }
        std::string operator()(const ProcessError& e) const { return "process error: " + e.source.display(); }
        std::string operator()(const Io& e) const { return "IO error: " + e.source.display(); }
    };
    return std::visit(Visit{}, kind_);
}

// Node and process errors carry their cause inside the variant; the other kinds use cause_, which
// may be empty and then gives null. The pointer refers into this object and must not outlive it.
const AnyError* WranglerError::cause() const {
    if (const auto* e = std::get_if<NodeError>(&kind_)) {
        return &e->source;
    }
    if (const auto* e = std::get_if<ProcessError>(&kind_)) {
        return &e->source;
    }
    return cause_ ? &*cause_ : nullptr;
}

fs::path entry_point(const fs::path& dir) {
    return dir / "node_modules" / ".bin" / "wrangler";
}

bool WranglerInstallation::is_valid() const {
    // When there is a record, it alone decides: if its program is gone the installation is
    // invalid, even if the .bin entry exists.
    if (auto record = npm::read_record(path)) {
        return path_exists(record->program_path(path));
    }
    return path_exists(entry_point());
}

Result<WranglerManager, WranglerError> WranglerManager::create(fs::path wrangler_dir, fs::path tools_node_dir) {
    TRY(create_root(wrangler_dir));
    TRY(create_root(tools_node_dir));
    // The catalog is loaded from the parent directory: "tools/node" gives "tools". A bare name
    // such as "node" has no parent path and is used as it is. This has to happen before
    // tools_node_dir is moved below.
    const fs::path tools = tools_node_dir.has_parent_path() ? tools_node_dir.parent_path() : tools_node_dir;
    auto catalog = WranglerCatalog::load(tools);
    return WranglerManager(std::move(wrangler_dir), std::move(tools_node_dir), std::move(catalog));
}

Result<std::vector<WranglerInstallation>, WranglerError> WranglerManager::list_installed() const {
    std::map<std::string, WranglerInstallation> found;
    auto enter = [&found](WranglerInstallation inst) {
        // The first valid entry for a version stays, and the tools layout is scanned first, so it
        // hides a legacy copy. An invalid entry takes no place, which lets a later valid one in.
        if (!found.contains(inst.version) && inst.is_valid()) {
            std::string key = inst.version;
            found.emplace(std::move(key), std::move(inst));
        }
    };
    std::error_code ec;
    if (path_exists(tools_root_)) {
        for (fs::directory_iterator it(tools_root_, ec), end; !ec && it != end; it.increment(ec)) {
            const bool dir = is_real_dir(*it, ec);
            if (ec) {
                return Err(io(ec));
            }
            const fs::path wrangler = it->path() / "wrangler";
            if (!dir || !path_exists(wrangler)) {
                continue;
            }
            // The outer loop's end iterator serves here too, as a default-constructed iterator
            // marks the end of any directory.
            for (fs::directory_iterator inner(wrangler, ec); !ec && inner != end; inner.increment(ec)) {
                // Invalid UTF-8 in a name reads as U+FFFD.
                std::string name = lossy_utf8(inner->path().filename().native());
                if (name.starts_with(".")) {
                    continue;
                }
                enter(WranglerInstallation{std::move(name), inner->path()});
            }
            if (ec) {
                return Err(io(ec));
            }
        }
        if (ec) {
            return Err(io(ec));
        }
    }
    if (path_exists(legacy_root_)) {
        for (fs::directory_iterator it(legacy_root_, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.starts_with("v")) {
                // Dropping the "v" turns "v4.1.0" into "4.1.0", the same key the tools layout
                // uses, so duplicates meet in the map. get_installation() adds it back to find the
                // directory.
                enter(WranglerInstallation{name.substr(1), it->path()});
            }
        }
        if (ec) {
            return Err(io(ec));
        }
    }
    std::vector<WranglerInstallation> out;
    out.reserve(found.size());
    // The map is ordered by text, so "4.10.0" comes before "4.9.0"; installed_versions() sorts by
    // version instead.
    for (auto& [_, inst] : found) {
        out.push_back(std::move(inst));
    }
    return out;
}

std::vector<std::string> WranglerManager::installed_versions() const {
    rt::blocking_step("list installed Wranglers");
    auto listed = list_installed();
    std::vector<std::string> versions;
    // A listing that failed gives an empty result, not an error.
    if (listed) {
        for (auto& inst : *listed) {
            versions.push_back(std::move(inst.version));
        }
    }
    // Sorting as text puts equal strings side by side, as unique needs, and sets the order that
    // the stable sort below keeps for ties.
    std::sort(versions.begin(), versions.end());
    versions.erase(std::unique(versions.begin(), versions.end()), versions.end());
    // Newest first: "4.10.0" comes before "4.9.0". Text that doesn't parse goes after every
    // version that does, and two such texts count as equal, which keeps the comparison consistent.
    std::stable_sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
        const auto va = semver::Version::parse(a);
        const auto vb = semver::Version::parse(b);
        if (va && vb) {
            return *vb < *va;
        }
        return va.has_value() && !vb.has_value();
    });
    return versions;
}

std::optional<WranglerInstallation> WranglerManager::get_installation(const std::string& version) const {
    struct Candidate {
        WranglerInstallation inst;
        std::optional<node::NodeVersion> node;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    for (fs::directory_iterator it(tools_root_, ec), end; !ec && it != end; it.increment(ec)) {
        // A separate error code keeps one unreadable entry from ending the walk, whose condition
        // tests ec. Unlike list_installed(), this method reports no errors and works with the
        // candidates it found.
        std::error_code type_ec;
        if (!is_real_dir(*it, type_ec)) {
            continue;
        }
        WranglerInstallation inst{version, it->path() / "wrangler" / version};
        if (!inst.is_valid()) {
            continue;
        }
        // A directory whose name is not a Node.js version is still a candidate, but it ranks
        // behind those whose name parses.
        auto runtime = node::NodeVersion::from_str(it->path().filename().string());
        candidates.push_back(
            Candidate{std::move(inst), runtime ? std::optional<node::NodeVersion>(*runtime) : std::nullopt});
    }
    if (!candidates.empty()) {
        // The same version may be installed under several Node.js versions; the one under the
        // newest comes first and is returned.
        std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
            if (a.node && b.node) {
                return *b.node < *a.node;
            }
            return a.node.has_value() && !b.node.has_value();
        });
        return std::move(candidates.front().inst);
    }
    // The legacy layout is tried only when the tools layout has no valid copy of this version.
    WranglerInstallation legacy{version, legacy_root_ / ("v" + version)};
    if (legacy.is_valid()) {
        return legacy;
    }
    return std::nullopt;
}

} // namespace tolvex::wrangler
