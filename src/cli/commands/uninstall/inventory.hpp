#pragma once

// What `tolvex uninstall` removes, in which order and under which label, and
// where those things are on this machine. Every machine-wide location lies
// below one root prefix ("/" for real runs, a temporary tree in tests), and
// the per-user ones follow the XDG variables of the environment given.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::commands::uninstall::inventory {

// The places of one machine: the machine root, the home directory and the
// user's XDG base directories (each only when set to an absolute path).
struct Places {
    std::filesystem::path root = "/";
    std::filesystem::path home;
    std::optional<std::filesystem::path> xdg_data_home;
    std::optional<std::filesystem::path> xdg_cache_home;
    std::optional<std::filesystem::path> xdg_config_home;
    std::optional<std::filesystem::path> xdg_state_home;

    // The XDG variables read from the process environment.
    static Places from_env(std::filesystem::path root, std::filesystem::path home);

    // `absolute` ("/etc/...") below the root.
    std::filesystem::path system(std::string_view absolute) const;
    std::filesystem::path data_home() const;   // ~/.local/share unless set
    std::filesystem::path cache_home() const;  // ~/.cache unless set
    std::filesystem::path config_home() const; // ~/.config unless set
    std::filesystem::path state_home() const;  // ~/.local/state unless set
};

// Machine-wide locations (below the root).
inline constexpr std::string_view kCaStoreDir = "/usr/local/share/ca-certificates/tolvex";
inline constexpr std::string_view kResolverDir = "/etc/systemd/resolved.conf.d";
inline constexpr std::string_view kCliSymlink = "/usr/local/bin/tolvex";
inline constexpr std::string_view kInstalledCliDir = "/usr/local/lib/tolvex";
inline constexpr std::string_view kInstalledCliBinDir = "/usr/local/lib/tolvex/bin";
inline constexpr std::string_view kAppRoot = "/opt/tolvex";
inline constexpr std::string_view kHelperUnitDir = "/etc/systemd/system";
// The login agent's unit, which the system install puts there.
inline constexpr std::string_view kUserUnitDir = "/usr/lib/systemd/user";
// Written by the system install when it stopped and disabled the caddy
// package's own service (which holds port 80).
inline constexpr std::string_view kCaddyServiceDisabledMarker = "/opt/tolvex/caddy.service-disabled";
inline constexpr std::string_view kAppDomain = "com.brisvandel.Tolvex";
// What the system install adds besides the application root and the
// command-line program: the helper's log and socket directories, and the
// group whose members may call the helper.
inline constexpr std::string_view kHelperLogDir = "/var/log/tolvex";
inline constexpr std::string_view kHelperRunDir = "/run/tolvex";
inline constexpr std::string_view kHelperGroup = "tolvex";

struct PathTarget {
    std::filesystem::path path;
    friend bool operator==(const PathTarget&, const PathTarget&) = default;
};
struct TrashBundle {
    std::filesystem::path path;
    friend bool operator==(const TrashBundle&, const TrashBundle&) = default;
};
struct CliSymlink {
    std::filesystem::path path;
    friend bool operator==(const CliSymlink&, const CliSymlink&) = default;
};
struct ResolverFiles {
    friend bool operator==(const ResolverFiles&, const ResolverFiles&) = default;
};
struct AppDefaults {
    std::string domain;
    friend bool operator==(const AppDefaults&, const AppDefaults&) = default;
};
// The local root in the system's certificate store.
struct KeychainTrust {
    std::filesystem::path certificate;
    friend bool operator==(const KeychainTrust&, const KeychainTrust&) = default;
};
// The user's login agent (the systemd user unit), disabled.
struct LoginAgent {
    friend bool operator==(const LoginAgent&, const LoginAgent&) = default;
};
// The local root in the browsers' NSS databases of the user's.
struct BrowserTrust {
    friend bool operator==(const BrowserTrust&, const BrowserTrust&) = default;
};
struct ShellProfileBlock {
    friend bool operator==(const ShellProfileBlock&, const ShellProfileBlock&) = default;
};
// A system group (removed with `sudo groupdel`).
struct SystemGroup {
    std::string name;
    friend bool operator==(const SystemGroup&, const SystemGroup&) = default;
};

using ArtifactTarget = std::variant<PathTarget, TrashBundle, CliSymlink, ResolverFiles, AppDefaults, KeychainTrust,
                                    ShellProfileBlock, SystemGroup, BrowserTrust, LoginAgent>;

struct Artifact {
    ArtifactTarget target;
    std::string label;
    // The privileged helper removes this item itself when the app clears it.
    bool privileged = false;
    friend bool operator==(const Artifact&, const Artifact&) = default;
};

enum class RemovalMode { Everything, KeepData };

// `path` as a label shows it: below the home directory as "~/...".
std::string shown_path(const std::filesystem::path& path, const Places& places);

// The main inventory, in removal order.
std::vector<Artifact> build_inventory(const std::filesystem::path& data_dir, const Places& places, RemovalMode mode);

// Items removed only once the app and the helper are gone, in order.
std::vector<Artifact> gated_artifacts(const Places& places);

// Whether a link target belongs to Tolvex: it lies (component-wise) in the
// data directory, the machine-wide program directory or the app root, or
// one of its components is "Tolvex.app".
bool dest_is_tolvex_owned(const std::filesystem::path& target, const std::filesystem::path& data_dir,
                          const Places& places);

// Whether `path` is `dir` or lies below it, component by component.
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& dir);

} // namespace tolvex::commands::uninstall::inventory
