/*
 * Forwards both lookups to the Wrangler configuration functions and drops the reason when a file
 * cannot be parsed.
 */
#include "core/wrangler/project_reader.hpp"

#include "core/wrangler/config.hpp"

namespace tolvex::wrangler {

std::optional<std::filesystem::path> WranglerFileReader::find_config_file(const std::filesystem::path& dir) const {
    // Qualified, since the bare name would find this method and recurse forever.
    return wrangler::find_config_file(dir);
}

std::optional<std::string> WranglerFileReader::worker_name(const std::filesystem::path& file) const {
    auto config = wrangler::parse_wrangler_config(file);
    if (!config) {
        return std::nullopt;
    }
    return std::move(config->name);
}

} // namespace tolvex::wrangler
