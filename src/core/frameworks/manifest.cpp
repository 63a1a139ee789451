/*
 * Reads package.json into a PackageJson and answers the questions detection asks of it.
 * parse_package_json goes from capped read to UTF-8 check, JSON parse, duplicate check and typed
 * record, and gives none at the first step that fails. The package manager comes from the lockfile
 * alone, not from the manifest.
 */
#include "core/frameworks/manifest.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/frameworks/lockfile.hpp"
#include "core/persistence/bounded_read.hpp"

#include <algorithm>
#include <array>

namespace tolvex::frameworks {

namespace {

constexpr std::array<std::string_view, 4> kReadKeys = {"name", "scripts", "dependencies", "devDependencies"};

// Whether the outermost object gave a read key twice. Keys the manifest
// record skips may repeat, as may keys inside the maps (the last one wins
// there, as in the parsed value).
bool has_outer_duplicate(const json::NotedValue& doc) {
    // Only repeats noted for the outermost object are asked for. Two "name" keys make this true;
    // two "version" keys do not.
    for (const auto& key : doc.repeated.of(doc.value)) {
        if (std::find(kReadKeys.begin(), kReadKeys.end(), key) != kReadKeys.end()) {
            return true;
        }
    }
    return false;
}

} // namespace

bool PackageJson::has_script(std::string_view script) const {
    return scripts && scripts->find(std::string(script)) != scripts->end();
}

std::optional<PackageJson> parse_package_json(const std::filesystem::path& dir) {
    static const auto record = json::Record<PackageJson>("struct PackageJson")
                                   .optional("name", &PackageJson::name)
                                   .optional("scripts", &PackageJson::scripts)
                                   .optional("dependencies", &PackageJson::dependencies)
                                   .optional("devDependencies", &PackageJson::dev_dependencies);
    auto read = bounded_read::read_file_capped(dir / "package.json", kMaxPackageJsonBytes);
    // There are two layers to test: the read itself may fail, or it may succeed and hold no
    // content.
    if (!read || !read->has_value() || !is_valid_utf8(**read)) {
        return std::nullopt;
    }
    const std::string& text = **read;
    auto doc = json::parse_noting_repeats(text);
    // Has to look at the parsed document before the record is read, because the record shows one
    // value per key and no trace of a repeat.
    if (!doc || has_outer_duplicate(*doc)) {
        return std::nullopt;
    }
    auto manifest = record.read(doc->value);
    if (!manifest) {
        return std::nullopt;
    }
    return std::move(*manifest);
}

bool has_dependency(const PackageJson& manifest, std::string_view package) {
    // The maps compare std::string keys only, so the view is copied once for both lookups.
    const std::string key(package);
    return (manifest.dependencies && manifest.dependencies->contains(key)) ||
           (manifest.dev_dependencies && manifest.dev_dependencies->contains(key));
}

PackageManager detect_package_manager(const std::filesystem::path& dir) {
    if (auto lockfile = detect_lockfile_with_name(dir)) {
        return lockfile->manager;
    }
    return PackageManager::Npm;
}

} // namespace tolvex::frameworks
