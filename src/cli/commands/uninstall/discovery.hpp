#pragma once

// Where the application is installed. On this platform the application is a
// plain directory tree at the app root; no other copy is ever launched to
// clear the helper, so discovery never yields a launchable bundle.

#include "cli/commands/uninstall/inventory.hpp"

#include <filesystem>
#include <vector>

namespace tolvex::commands::uninstall::discovery {

// The standard location of the application.
std::vector<std::filesystem::path> standard_install_paths(const inventory::Places& places);

// The live tree and its prepared (".new") and retired (".old") update
// siblings at each standard location, those that exist (a link counts as
// itself).
std::vector<std::filesystem::path> standard_install_bundles(const inventory::Places& places);

// Whether `path` is a standard location, compared component by component.
bool is_standard_install_location(const std::filesystem::path& path, const inventory::Places& places);

} // namespace tolvex::commands::uninstall::discovery
