/*
 * Reads a project's web app manifest and picks its best icon and theme colour. parse_first walks a
 * fixed list of places, and read_manifest turns each file into a ManifestRaw through the
 * decode_json overloads or gives nothing. The icons are then ranked by score, and only the
 * winner's src goes through validate_src. Nothing is kept between calls except the decoding
 * tables.
 */
#include "core/project_appearance/manifest.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace tolvex::project_appearance::manifest {

namespace fs = std::filesystem;

namespace {

// Manifests set no size of their own; a larger one is not a manifest.
constexpr std::size_t kManifestCap = 1024 * 1024;

// The casts matter: std::tolower is undefined for negative values, which a plain char may hold.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The icon path relative to the root, when `src` is a safe relative path.
std::optional<fs::path> validate_src(std::string_view src, const fs::path& manifest_dir) {
    const std::string_view t = trim(src);
    if (t.empty() || t.find("://") != std::string_view::npos || t.rfind("data:", 0) == 0 || t.front() == '/' ||
        t.front() == '\\') {
        return std::nullopt;
    }
    const fs::path rel{std::string(t)};
    // A ".." is refused wherever it stands, even in "a/../b.png", which would stay inside the
    // directory.
    for (const auto& part : rel) {
        if (part == "..") {
            return std::nullopt;
        }
    }
    // The caller passes "public" or "static", so "icons/a.png" becomes "public/icons/a.png",
    // relative to the project root.
    return manifest_dir / rel;
}

// Each failure gives the same empty result, which parse_first takes as a sign to try the next
// candidate.
std::optional<ManifestRaw> read_manifest(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        return std::nullopt;
    }
    // One byte more than the cap is requested, so a file of exactly 1 MiB passes and a longer one
    // shows itself.
    auto bytes = bounded_read::read_bytes_capped(file, kManifestCap + 1);
    if (!bytes || bytes->size() > kManifestCap || !is_valid_utf8(*bytes)) {
        return std::nullopt;
    }
    auto value = json::parse(*bytes, {json::Duplicates::Reject});
    if (!value) {
        return std::nullopt;
    }
    auto raw = json::read<ManifestRaw>(*value);
    if (!raw) {
        return std::nullopt;
    }
    return std::move(*raw);
}

} // namespace

Result<IconEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<IconEntry>) {
    // Built on the first call and reused afterwards.
    static const auto record = json::Record<IconEntry>("IconEntry")
                                   .required("src", &IconEntry::src)
                                   .optional("sizes", &IconEntry::sizes)
                                   .optional("purpose", &IconEntry::purpose)
                                   .optional("type", &IconEntry::type);
    return record.read(v);
}

Result<ManifestRaw, json::DecodeError> decode_json(const json::Value& v, json::Tag<ManifestRaw>) {
    static const auto record = json::Record<ManifestRaw>("ManifestRaw")
                                   .optional("icons", &ManifestRaw::icons)
                                   .optional("theme_color", &ManifestRaw::theme_color);
    return record.read(v);
}

// "48x48 192x192" gives 192. A token without an x is tried whole, so "any" is skipped while "512"
// counts as 512.
std::uint32_t parse_largest_size(std::string_view sizes) {
    std::uint32_t best = 0;
    for (auto token : split_white_space(sizes)) {
        const auto x = token.find_first_of("xX");
        const std::string_view width = token.substr(0, x);
        if (const auto v = parse_u32(width)) {
            best = std::max(best, *v);
        }
    }
    return best;
}

// A PNG without a purpose at 192x192 scores 10192; a maskable SVG at 512x512 scores -1000 + 5000 +
// 512 = 4512. "any maskable" counts as any, because that test comes first.
std::int64_t score(const IconEntry& e) {
    std::int64_t s = 0;
    const auto tokens = e.purpose ? split_white_space(*e.purpose) : std::vector<std::string_view>{};
    if (!e.purpose || tokens.empty() || std::find(tokens.begin(), tokens.end(), "any") != tokens.end()) {
        s += 10000;
    } else if (std::find(tokens.begin(), tokens.end(), "maskable") != tokens.end()) {
        s -= 1000;
    }
    const auto dot = e.src.rfind('.');
    // Without a dot the whole src is compared with "svg".
    const std::string_view ext = dot == std::string::npos ? std::string_view(e.src) : std::string_view(e.src).substr(dot + 1);
    if ((e.type && ascii_iequals(*e.type, "image/svg+xml")) || ascii_iequals(ext, "svg")) {
        s += 5000;
    }
    if (e.sizes) {
        s += parse_largest_size(*e.sizes);
    }
    return s;
}

std::optional<std::pair<std::optional<fs::path>, std::optional<std::string>>> parse_first(const fs::path& root) {
    static const std::pair<const char*, const char*> kCandidates[] = {
        {"public", "manifest.webmanifest"}, {"public", "manifest.json"},
        {"static", "manifest.webmanifest"}, {"static", "manifest.json"}};
    // The first manifest that reads ends the search, even if it yields neither icon nor colour.
    for (const auto& [dir, name] : kCandidates) {
        auto raw = read_manifest(root / dir / name);
        if (!raw) {
            continue;
        }
        std::optional<fs::path> icon;
        if (raw->icons && !raw->icons->empty()) {
            const IconEntry* best = nullptr;
            std::int64_t best_score = std::numeric_limits<std::int64_t>::min();
            for (const auto& e : *raw->icons) {
                const auto sc = score(e);
                // With >= the later of two equal scores wins.
                if (best == nullptr || sc >= best_score) {
                    best = &e;
                    best_score = sc;
                }
            }
            // A refused src leaves the icon empty, but the colour is still returned.
            icon = validate_src(best->src, dir);
        }
        std::optional<std::string> color;
        if (raw->theme_color && !trim(*raw->theme_color).empty()) {
            color = raw->theme_color;
        }
        return std::pair{std::move(icon), std::move(color)};
    }
    return std::nullopt;
}

} // namespace tolvex::project_appearance::manifest
