#pragma once

// Which image format a source holds, judged by its leading bytes.

#include "core/project_appearance/appearance.hpp"

#include <optional>
#include <string_view>

namespace tolvex::project_appearance::sniff {

// The MIME type named by the file's signature ("image/png", "image/bmp",
// ...), or none. SVG has no signature and is never named here.
std::optional<std::string_view> content_type(std::string_view bytes);

// PNG, JPEG, ICO, WebP and GIF by signature; SVG by its text ("<svg", or
// "<?xml" with "<svg" within the first 2048 bytes, no document type
// declaration); anything else is UnsupportedFormat.
Result<IconFormat, AppearanceError> detect(std::string_view bytes);

} // namespace tolvex::project_appearance::sniff
