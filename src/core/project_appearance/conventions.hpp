#pragma once

// Conventional icon file names in a project tree.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::project_appearance::conventions {

// In order: for "nextjs", app/icon.{svg,png,jpg,jpeg,ico}, app/icon0..9.*,
// app/apple-icon.{png,jpg,jpeg}, app/favicon.ico, pages/favicon.ico; then
// for every project {public,static}/{favicon,icon,logo}.{svg,png,ico,jpg,jpeg}.
std::vector<std::string> candidates(std::string_view framework_id);

// The first candidate that is a regular file under `root` (links followed).
std::optional<std::string> find(const std::filesystem::path& root, std::string_view framework_id);

} // namespace tolvex::project_appearance::conventions
