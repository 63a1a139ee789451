/*
 * Works out where Wrangler keeps its dev session files and loads them, passing over what it can't
 * use. registry_dir() gathers the environment for resolve_registry_dir(), which gets it as
 * arguments and looks at the file system itself; read_sessions() runs a directory's files through
 * parse_entry(). Nothing found is kept between calls.
 */
#include "core/wrangler/dev_registry.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"

#include <cstdlib>
#include <sys/stat.h>

namespace tolvex::wrangler::dev_registry {

namespace fs = std::filesystem;

namespace {

// The view points into the process environment, so it must not be held across a change to that
// variable.
std::optional<std::string_view> env(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string_view(value);
}

std::optional<RegistryEntry> parse_entry(const std::string& text) {
    // A key given twice fails the file.
    auto value = json::parse(text, {json::Duplicates::Reject});
    if (!value) {
        return std::nullopt;
    }
    static const auto record =
        json::Record<RegistryEntry>("RegistryEntry").defaulted("queueConsumers", &RegistryEntry::queue_consumers);
    auto entry = record.read(*value);
    if (!entry) {
        return std::nullopt;
    }
    return std::move(*entry);
}

} // namespace

std::optional<fs::path> resolve_registry_dir(std::optional<std::string_view> override_dir,
                                             std::optional<std::string_view> home,
                                             std::optional<std::string_view> xdg_config_home) {
    if (override_dir && !override_dir->empty()) {
        return fs::path(*override_dir);
    }
    if (!home) {
        return std::nullopt;
    }
    const fs::path home_dir(*home);
    struct stat st{};
    // stat follows links, so a link to a directory counts as well.
    if (::stat((home_dir / ".wrangler").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        return home_dir / ".wrangler" / "registry";
    }
    const fs::path config =
        xdg_config_home && !xdg_config_home->empty() ? fs::path(*xdg_config_home) : home_dir / ".config";
    return config / ".wrangler" / "registry";
}

std::optional<fs::path> registry_dir() {
    auto override_dir = env("WRANGLER_REGISTRY_PATH");
    // An override that is not valid UTF-8 is treated as unset, which leaves the choice to the home
    // directory rules.
    if (override_dir && !is_valid_utf8(*override_dir)) {
        override_dir.reset();
    }
    return resolve_registry_dir(override_dir, env("HOME"), env("XDG_CONFIG_HOME"));
}

Sessions read_sessions(const fs::path& dir) {
    Sessions sessions;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return sessions;
    }
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        // A failure partway ends the walk but keeps the sessions gathered so far.
        if (ec) {
            break;
        }
        std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || name.starts_with(".")) {
            continue;
        }
        // Opened without blocking; only a regular file of at most the cap
        // (counted on the bytes read) is used.
        auto bytes = bounded_read::read_file_capped(it->path(), kMaxSessionFileSize);
        if (!bytes || !*bytes || !is_valid_utf8(**bytes)) {
            continue;
        }
        auto entry = parse_entry(**bytes);
        if (!entry) {
            continue;
        }
        // The key needs its own copy: name is moved into the session within the same call, and the
        // order in which arguments are evaluated is not fixed.
        std::string key = name;
        sessions.emplace(std::move(key), RegistrySession{std::move(name), std::move(entry->queue_consumers)});
    }
    return sessions;
}

} // namespace tolvex::wrangler::dev_registry
