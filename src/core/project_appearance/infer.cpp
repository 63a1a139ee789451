/*
 * Chooses a project's icon and colour from its web app manifest, and falls back to conventional
 * file names for the icon alone. A manifest icon counts only if it exists and resolves to a place
 * inside the root.
 */
#include "core/project_appearance/appearance.hpp"
#include "core/project_appearance/conventions.hpp"
#include "core/project_appearance/css_color.hpp"
#include "core/project_appearance/manifest.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

namespace tolvex::project_appearance {

namespace fs = std::filesystem;

namespace {

// Whether `path` lies under `root`, component by component.
bool within(const fs::path& root, const fs::path& path) {
    // Comparing whole components keeps /a/proj2 from counting as under /a/proj.
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *r != *p) {
            return false;
        }
    }
    return true;
}

// Adding one half rounds to nearest: 0.5 becomes 128. The negated test also sends NaN to 0 before
// the conversion to unsigned.
unsigned channel(float c) {
    const float v = c * 255.0f + 0.5f;
    if (!(v > 0)) {
        return 0;
    }
    return std::min(255u, static_cast<unsigned>(v));
}

std::optional<std::string> to_hex(std::string_view text) {
    const auto rgba = parse_css_color(text);
    if (!rgba) {
        return std::nullopt;
    }
    // Alpha is dropped, so "transparent" gives #000000.
    return fmt::format("#{:02x}{:02x}{:02x}", channel(rgba->red), channel(rgba->green), channel(rgba->blue));
}

} // namespace

InferredAppearance infer(const fs::path& root, std::string_view framework_id) {
    InferredAppearance out;
    if (auto found = manifest::parse_first(root)) {
        auto& [icon, color] = *found;
        if (icon) {
            const fs::path joined = root / *icon;
            std::error_code e1;
            std::error_code e2;
            // Resolving links on both sides refuses a link that leads out of the tree.
            const auto canon_root = fs::canonical(root, e1);
            const auto canon_icon = fs::canonical(joined, e2);
            if (!e1 && !e2 && within(canon_root, canon_icon)) {
                out.icon_path = joined;
                out.icon_relative = *icon;
            }
        }
        if (color) {
            out.color_hex = to_hex(trim(*color));
        }
    }
    // Also reached when the manifest's icon was refused; its colour is kept.
    if (!out.icon_path) {
        if (auto candidate = conventions::find(root, framework_id)) {
            out.icon_path = root / *candidate;
            out.icon_relative = fs::path(*candidate);
        }
    }
    return out;
}

} // namespace tolvex::project_appearance
