/*
 * Builds the ordered lists of what an uninstall removes and decides, from path text alone, whether
 * a link target is Tolvex's own. Places supplies the machine root and the user's base directories,
 * and the paths in both lists derive from it or from the data directory. build_inventory gives the
 * main list and gated_artifacts the later one; both drop entries whose label is empty before
 * returning. The code here removes nothing itself, so the order of the entries and their
 * privileged flags are what it hands on.
 */
#include "cli/commands/uninstall/inventory.hpp"

#include "core/platform/instructions.hpp"
#include "core/base/utf8.hpp"
#include "core/proxy/files.hpp"

#include <cstdlib>

namespace tolvex::commands::uninstall::inventory {

namespace fs = std::filesystem;

namespace {

// An XDG variable counts only when it names an absolute path.
std::optional<fs::path> absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // An empty value fails the same test as a relative one, since its first character is the
    // terminator, so both count as unset and the default below the home directory applies.
    if (value == nullptr || *value != '/') {
        return std::nullopt;
    }
    return fs::path(value);
}

// Items this platform has no label for are not on it.
std::vector<Artifact> without_unlabelled(std::vector<Artifact> items) {
    std::erase_if(items, [](const Artifact& item) { return item.label.empty(); });
    return items;
}

} // namespace

// With home /home/u, /home/u/.cache/tolvex becomes ~/.cache/tolvex, while /var/log gives the
// relative path ../../var/log, whose leading ".." marks it as outside, so it is shown in full. An
// empty home never shortens a path.
std::string shown_path(const fs::path& path, const Places& places) {
    const fs::path relative = path.lexically_relative(places.home);
    if (!places.home.empty() && !relative.empty() && *relative.begin() != "..") {
        return lossy_path(fs::path("~") / relative);
    }
    return lossy_path(path);
}

// Only the XDG variables come from the environment; the root and home are the caller's, so a
// temporary tree can stand in for both.
Places Places::from_env(fs::path root, fs::path home) {
    Places places;
    places.root = std::move(root);
    places.home = std::move(home);
    places.xdg_data_home = absolute_env("XDG_DATA_HOME");
    places.xdg_cache_home = absolute_env("XDG_CACHE_HOME");
    places.xdg_config_home = absolute_env("XDG_CONFIG_HOME");
    places.xdg_state_home = absolute_env("XDG_STATE_HOME");
    return places;
}

fs::path Places::system(std::string_view absolute) const {
    std::string_view rest = absolute;
    // Joining an absolute path with operator/ would discard the root, so the leading slashes go
    // first: root /tmp/m and "/etc/systemd/system" give /tmp/m/etc/systemd/system.
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    return root / fs::path(rest);
}

fs::path Places::data_home() const { return xdg_data_home.value_or(home / ".local" / "share"); }
fs::path Places::cache_home() const { return xdg_cache_home.value_or(home / ".cache"); }
fs::path Places::config_home() const { return xdg_config_home.value_or(home / ".config"); }
fs::path Places::state_home() const { return xdg_state_home.value_or(home / ".local" / "state"); }

// The trust entries come before the entry for the data directory, because the certificate path
// they carry is derived from that directory. The CLI copy likewise has its own entry ahead of the
// directory that holds it.
std::vector<Artifact> build_inventory(const fs::path& data_dir, const Places& places, RemovalMode mode) {
    const std::string domain(kAppDomain);
    std::vector<Artifact> items{
        {PathTarget{data_dir / "bin" / "tolvex"}, "CLI copy (data dir)", false},
        {KeychainTrust{proxy::root_ca_cert_path(data_dir)}, std::string(platform::instructions().uninstall_trust_label),
         true},
        {BrowserTrust{}, "CA certificate (browsers' databases; ~/.pki/nssdb and the profiles themselves stay)", false},
        {LoginAgent{}, "login agent (tolvex-daemon.service)", false},
        {ResolverFiles{}, "DNS resolver files", true},
        {ShellProfileBlock{}, "shell profile block", false},
    };
    // KeepData names only the program parts inside the data directory, so everything else there
    // stays; the other mode lists the directory as a whole. The data files and caches under the
    // XDG directories are listed in both modes.
    if (mode == RemovalMode::KeepData) {
        items.push_back({PathTarget{data_dir / "shims"}, "exec shims", false});
        items.push_back({PathTarget{data_dir / "bin"}, "alias shims + CLI copy", false});
        items.push_back({PathTarget{data_dir / "libexec"}, "shim fallback script", false});
    } else {
        items.push_back({PathTarget{data_dir}, "data directory", false});
    }
    const fs::path data_files = places.data_home() / "tolvex";
    const fs::path caches = places.cache_home() / "tolvex";
    items.push_back({PathTarget{data_files}, "data files (" + shown_path(data_files, places) + ")", false});
    items.push_back({PathTarget{caches}, "caches (" + shown_path(caches, places) + ")", false});
    items.push_back({PathTarget{places.home / "Library" / "Saved Application State" / (domain + ".savedState")},
                     std::string(platform::instructions().uninstall_saved_state_label), false});
    items.push_back({PathTarget{places.home / "Library" / "HTTPStorages" / domain},
                     std::string(platform::instructions().uninstall_http_storages_label), false});
    return without_unlabelled(std::move(items));
}

// The link is listed before the program directory, and the group comes last, after the units, logs
// and socket directory.
std::vector<Artifact> gated_artifacts(const Places& places) {
    const std::string domain(kAppDomain);
    return without_unlabelled({
        {AppDefaults{domain}, "settings (" + shown_path(places.config_home() / "tolvex", places) + ")", false},
        {PathTarget{places.home / "Library" / "Preferences" / (domain + ".plist")},
         std::string(platform::instructions().uninstall_preferences_file_label), false},
        {CliSymlink{places.system(kCliSymlink)}, "CLI symlink (/usr/local/bin)", true},
        {PathTarget{places.system(kInstalledCliDir)}, std::string(platform::instructions().uninstall_installed_cli_label),
         true},
        {PathTarget{places.system(kHelperUnitDir) / "tolvex-helper.socket"}, "helper socket unit", true},
        {PathTarget{places.system(kHelperUnitDir) / "tolvex-helper.service"}, "helper service unit", true},
        {PathTarget{places.system(kUserUnitDir) / "tolvex-daemon.service"}, "login agent unit", true},
        {PathTarget{places.system(kHelperLogDir)}, "helper logs", true},
        {PathTarget{places.system(kHelperRunDir)}, "helper socket directory", true},
        {SystemGroup{std::string(kHelperGroup)}, "tolvex group", true},
    });
}

// Comparing whole components keeps /opt/tolvex-old from counting as below /opt/tolvex, which a
// comparison of characters would allow. An empty dir has no components and so matches every path.
bool starts_with_components(const fs::path& path, const fs::path& dir) {
    auto p = path.begin();
    for (auto d = dir.begin(); d != dir.end(); ++d) {
        // A trailing separator shows as an empty last component.
        if (d->empty() && std::next(d) == dir.end()) {
            break;
        }
        if (p == path.end() || *p != *d) {
            return false;
        }
        ++p;
    }
    return true;
}

// The target is compared as written and no link is resolved, so a relative target can match only
// through a "Tolvex.app" component, or through a data directory that is relative too.
bool dest_is_tolvex_owned(const fs::path& target, const fs::path& data_dir, const Places& places) {
    if (starts_with_components(target, data_dir) ||
        starts_with_components(target, places.system(kInstalledCliBinDir)) ||
        starts_with_components(target, places.system(kAppRoot))) {
        return true;
    }
    // Normalising first drops a component that a later ".." cancels: /x/Tolvex.app/../y is read as
    // /x/y and does not count.
    for (const fs::path& part : target.lexically_normal()) {
        if (part.stem() == "Tolvex" && part.extension() == ".app") {
            return true;
        }
    }
    return false;
}

} // namespace tolvex::commands::uninstall::inventory
