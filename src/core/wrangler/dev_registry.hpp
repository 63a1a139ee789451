#pragma once

// Wrangler's dev registry: a directory of small JSON files, one per local
// `wrangler dev` session, which Wrangler writes and this system only reads.
// Each file's name names the session; its "queueConsumers" lists the queues
// the session consumes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::wrangler::dev_registry {

// Session files larger than this are left out.
inline constexpr std::uint64_t kMaxSessionFileSize = 262144;

struct RegistryEntry {
    std::vector<std::string> queue_consumers;
};

struct RegistrySession {
    // The file's name, extension included.
    std::string name;
    std::vector<std::string> queue_consumers;
    friend bool operator==(const RegistrySession&, const RegistrySession&) = default;
};

// By file name, in byte order.
using Sessions = std::map<std::string, RegistrySession>;

// The registry directory from the environment (WRANGLER_REGISTRY_PATH, HOME,
// XDG_CONFIG_HOME), read on every call.
std::optional<std::filesystem::path> registry_dir();
// Wrangler's own rule: a non-empty override wins; else ~/.wrangler/registry
// when ~/.wrangler is a directory; else the configuration home
// (`xdg_config_home` when not empty, else ~/.config) joined with
// .wrangler/registry; none without an override and a home. The directory
// need not exist.
std::optional<std::filesystem::path> resolve_registry_dir(std::optional<std::string_view> override_dir,
                                                          std::optional<std::string_view> home,
                                                          std::optional<std::string_view> xdg_config_home);

// The sessions in `dir`. Never fails: a missing or unreadable directory gives
// none, and a file that is hidden, not UTF-8-named, larger than the cap,
// unreadable or not a JSON object whose "queueConsumers" (when present) is
// an array of strings is left out. Blocking file I/O, small and bounded.
Sessions read_sessions(const std::filesystem::path& dir);

} // namespace tolvex::wrangler::dev_registry
