#pragma once

// The projects' view of a Worker's Wrangler configuration, read through the
// Wrangler configuration reader.

#include "core/projects/registry.hpp"

namespace tolvex::wrangler {

class WranglerFileReader final : public projects::WranglerConfigReader {
public:
    // The first of wrangler.toml, wrangler.json, wrangler.jsonc present.
    std::optional<std::filesystem::path> find_config_file(const std::filesystem::path& dir) const override;
    // The configuration's `name` when the file reads, parses and validates.
    std::optional<std::string> worker_name(const std::filesystem::path& file) const override;
};

} // namespace tolvex::wrangler
