#pragma once

// The web app manifest of a project: its best icon and its theme colour.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::project_appearance::manifest {

struct IconEntry {
    std::string src;
    std::optional<std::string> sizes;
    std::optional<std::string> purpose;
    std::optional<std::string> type;
};

struct ManifestRaw {
    std::optional<std::vector<IconEntry>> icons;
    std::optional<std::string> theme_color;
};

Result<IconEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<IconEntry>);
Result<ManifestRaw, json::DecodeError> decode_json(const json::Value& v, json::Tag<ManifestRaw>);

// The first of public/manifest.webmanifest, public/manifest.json,
// static/manifest.webmanifest and static/manifest.json that reads (at most
// 1 MiB of UTF-8 strict JSON of the right shape): its best icon, relative to
// the root, when that icon's src is a safe relative path, and its theme
// colour text when not blank. None when no candidate reads.
std::optional<std::pair<std::optional<std::filesystem::path>, std::optional<std::string>>>
parse_first(const std::filesystem::path& root);

// Preference of an icon: purpose any (or none) 10000, maskable -1000; an
// SVG 5000 more; plus its largest width.
std::int64_t score(const IconEntry& entry);

// The largest width among the "WxH" tokens of `sizes`, 0 when none.
std::uint32_t parse_largest_size(std::string_view sizes);

} // namespace tolvex::project_appearance::manifest
