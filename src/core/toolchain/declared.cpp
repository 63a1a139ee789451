/*
 * Finds the package manager a project declares in package.json or .yarnrc.yml, looking in the
 * project directory and then its ancestors. Declarations::read takes the directories from
 * search_roots and walks them once per file, so the two results can come from different
 * directories. A reader that returns none sends the search one directory up; any Declaration ends
 * it, even one whose spec is Unreadable. Text from package.json is interpreted by parse_spec,
 * while yarnPath is classified by where it points.
 */
#include "core/toolchain/declared.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/path_env/path_env.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/persistence/yaml_scalar.hpp"
#include "core/semver/semver.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <system_error>

namespace tolvex::toolchain {

namespace fs = std::filesystem;

// Only Named and Url hold a manager; a spec made from yarnPath gives none, although that setting
// belongs to Yarn.
std::optional<PackageManager> DeclaredSpec::manager() const {
    if (const auto* n = as<Named>()) {
        return n->manager;
    }
    if (const auto* u = as<Url>()) {
        return u->manager;
    }
    return std::nullopt;
}

std::optional<std::string> DeclaredSpec::declared_version() const {
    if (const auto* n = as<Named>()) {
        return n->version;
    }
    if (const auto* r = as<ReleaseFile>()) {
        return r->version;
    }
    return std::nullopt;
}

namespace {

bool has_git(const fs::path& dir) {
    std::error_code ec;
    // An entry of any type counts, so the .git file of a worktree or submodule marks a repository
    // too. With the error_code overload a failed lookup does not throw and reads as no .git.
    return fs::exists(fs::status(dir / ".git", ec));
}

// `dir` without a trailing separator, so that parent_path climbs one level.
fs::path without_trailing_separator(fs::path dir) {
    // "/a/b/" has an empty filename and becomes "/a/b"; without this its first parent would be
    // "/a/b" again. A bare "/" has no relative path and stays as it is.
    if (!dir.has_filename() && dir.has_relative_path()) {
        dir = dir.parent_path();
    }
    return dir;
}

std::optional<PackageManager> known_manager(std::string_view name) {
    // Only the input is lowered, so a manager matches only if its table name is in lower case.
    const std::string lower = ascii_lowercase(name);
    for (const auto pm : frameworks::kAllPackageManagers) {
        if (lower == frameworks::package_manager_name(pm)) {
            return pm;
        }
    }
    return std::nullopt;
}

std::optional<std::string> non_empty(std::string_view text) {
    if (text.empty()) {
        return std::nullopt;
    }
    return std::string(text);
}

// The first `max` bytes of `text`, cut back to a character boundary.
std::string shorten(std::string text, std::size_t max) {
    if (text.size() <= max) {
        return text;
    }
    std::size_t end = max;
    // text[end] is the first byte dropped; while it is a UTF-8 continuation byte, the cut would
    // split a character. With max 120 and a character in bytes 119 to 121, end moves to 119.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        --end;
    }
    text.resize(end);
    return text;
}

Declaration unreadable_manifest(const fs::path& file, std::string raw = {}) {
    return Declaration{file, std::move(raw), DeclaredSpec{DeclaredSpec::Unreadable{}},
                       DeclarationField::package_manager()};
}

// The package.json declaration of one root: none to go on with the next root.
std::optional<Declaration> manifest_at(const fs::path& root) {
    const fs::path file = root / "package.json";
    auto read = bounded_read::read_file_capped(file, kMaxManifestBytes);
    if (!read) {
        // Only a missing file lets an ancestor answer instead. Other read errors, absent content,
        // bad UTF-8 and bad JSON stop the search here as Unreadable, so a broken manifest is not
        // silently replaced by one further up.
        if (read.error().is_not_found()) {
            return std::nullopt;
        }
        return unreadable_manifest(file);
    }
    if (!read->has_value() || !is_valid_utf8(**read)) {
        return unreadable_manifest(file);
    }
    auto doc = json::parse(**read);
    if (!doc) {
        return unreadable_manifest(file);
    }
    if (!doc->is_object()) {
        return std::nullopt;
    }
    // Once this key exists, devEngines is not consulted, even if the value is no string: null
    // gives an Unreadable declaration with the raw text "null".
    if (const auto it = doc->find("packageManager"); it != doc->end()) {
        if (it->is_string()) {
            const auto& text = it->get_ref<const std::string&>();
            return Declaration{file, text, parse_spec(text), DeclarationField::package_manager()};
        }
        return unreadable_manifest(file, shorten(json::to_compact(*it), 120));
    }
    const auto engines = doc->find("devEngines");
    if (engines == doc->end() || !engines->is_object()) {
        return std::nullopt;
    }
    const auto entry_it = engines->find("packageManager");
    if (entry_it == engines->end()) {
        return std::nullopt;
    }
    const json::Value* entry = nullptr;
    if (entry_it->is_object()) {
        entry = &*entry_it;
    } else if (entry_it->is_array() && !entry_it->empty()) {
        // Of a list, only the first entry counts; later ones are not tried when it is unusable.
        entry = &entry_it->front();
    }
    if (entry == nullptr || !entry->is_object()) {
        return std::nullopt;
    }
    const auto name = entry->find("name");
    if (name == entry->end() || !name->is_string()) {
        return std::nullopt;
    }
    bool ignore = false;
    if (const auto on_fail = entry->find("onFail"); on_fail != entry->end() && on_fail->is_string()) {
        ignore = ascii_lowercase(on_fail->get_ref<const std::string&>()) == "ignore";
    }
    std::string raw = name->get<std::string>();
    if (const auto version = entry->find("version"); version != entry->end() && version->is_string()) {
        raw += "@" + version->get<std::string>();
    }
    // Parsed before the return, because the initializer moves raw away before it reaches the spec.
    auto spec = parse_spec(raw);
    return Declaration{file, std::move(raw), std::move(spec), DeclarationField::dev_engines(ignore)};
}

// "yarn-4.1.0.cjs" gives 4.1.0.
std::optional<std::string> release_version(const fs::path& file) {
    const std::string stem = file.stem().string();
    if (!is_valid_utf8(stem) || stem.size() < 5 || !stem.starts_with("yarn-")) {
        return std::nullopt;
    }
    const std::string rest = stem.substr(5);
    if (!semver::Version::parse(rest)) {
        return std::nullopt;
    }
    return rest;
}

// The .yarnrc.yml declaration of one root: none to go on with the next root.
std::optional<Declaration> yarn_path_at(const fs::path& root) {
    const fs::path file = root / ".yarnrc.yml";
    auto read = bounded_read::read_file_capped(file, kMaxYarnrcBytes);
    // Unlike with package.json, every failure here counts as no declaration, and the search goes
    // on upward.
    if (!read || !read->has_value() || !is_valid_utf8(**read)) {
        return std::nullopt;
    }
    std::string value;
    // yaml-cpp throws from node access as well as from parsing, so the lookups stay inside the try
    // and only the copied text leaves it.
    try {
        const YAML::Node doc = YAML::Load(**read);
        if (!doc.IsMap()) {
            return std::nullopt;
        }
        const YAML::Node node = doc["yarnPath"];
        if (!node.IsDefined() || !node.IsScalar() || !yaml_scalar::is_string(node.Tag(), node.Scalar())) {
            return std::nullopt;
        }
        value = node.Scalar();
    } catch (const YAML::Exception&) {
        return std::nullopt;
    }
    std::string raw(trim(value));
    const fs::path rel(raw);
    const fs::path path = root / rel;
    bool climbs = false;
    for (const auto& part : rel) {
        // Judged on the components as written: "a/../b.cjs" climbs although it ends up inside,
        // while "a..b.cjs" does not.
        climbs = climbs || part == "..";
    }
    const auto spec = [&]() -> DeclaredSpec {
        if (rel.is_absolute()) {
            // The flag tells the two outside cases apart: false for an absolute path, true for one
            // with "..". Neither is looked up on disk.
            return {DeclaredSpec::ReleaseOutside{path, false}};
        }
        if (climbs) {
            return {DeclaredSpec::ReleaseOutside{path, true}};
        }
        std::error_code ec;
        // Only a regular file passes; a directory or a failed lookup ends as ReleaseMissing. A
        // file whose name yields no version is still a ReleaseFile.
        if (fs::is_regular_file(fs::status(path, ec))) {
            return {DeclaredSpec::ReleaseFile{path, release_version(path)}};
        }
        return {DeclaredSpec::ReleaseMissing{path}};
    }();
    return Declaration{file, std::move(raw), spec, DeclarationField::yarn_path()};
}

} // namespace

// The roots run from nearest to farthest, at most eight: the project directory, always included,
// and up to seven ancestors. A directory with .git is included and ends the climb; a home
// directory reached by climbing ends it without being included. For "/home/u/w/app" with home
// "/home/u" and no .git, the roots are "/home/u/w/app" and "/home/u/w".
std::vector<fs::path> search_roots(const fs::path& project_dir, const std::optional<fs::path>& home) {
    std::vector<fs::path> roots{project_dir};
    if (has_git(project_dir)) {
        return roots;
    }
    fs::path current = without_trailing_separator(project_dir);
    for (int step = 0; step < 7; ++step) {
        const fs::path parent = current.parent_path();
        // A relative path runs out into an empty parent, and the filesystem root is its own
        // parent; either ends the climb.
        if (parent.empty() || parent == current) {
            break;
        }
        if (home && path_env::paths_equal(parent, *home)) {
            break;
        }
        roots.push_back(parent);
        if (has_git(parent)) {
            break;
        }
        current = parent;
    }
    return roots;
}

DeclaredSpec parse_spec(std::string_view text) {
    const std::string_view whole = trim(text);
    const auto at = whole.find('@');
    const std::string_view name = trim(whole.substr(0, at));
    // Empty both without an '@' and with nothing after it.
    const std::string_view rest = at == std::string_view::npos ? std::string_view() : trim(whole.substr(at + 1));
    const auto manager = known_manager(name);
    if (!manager) {
        if (name.empty()) {
            return DeclaredSpec{DeclaredSpec::Unreadable{}};
        }
        return DeclaredSpec{DeclaredSpec::UnknownManager{std::string(name)}};
    }
    if (rest.empty()) {
        return DeclaredSpec{DeclaredSpec::Named{std::nullopt, std::nullopt, *manager}};
    }
    // Tested before the split at '+', since a URL may contain that character and must stay whole.
    if (rest.starts_with("http://") || rest.starts_with("https://")) {
        return DeclaredSpec{DeclaredSpec::Url{std::string(rest), *manager}};
    }
    const auto plus = rest.find('+');
    const std::string_view version = trim(rest.substr(0, plus));
    std::optional<std::string> hash;
    if (plus != std::string_view::npos) {
        // A '+' always sets the hash, even to an empty string, whereas an empty version becomes
        // none.
        hash = std::string(trim(rest.substr(plus + 1)));
    }
    return DeclaredSpec{DeclaredSpec::Named{non_empty(version), std::move(hash), *manager}};
}

Declarations Declarations::read(const fs::path& project_dir, const std::optional<fs::path>& home) {
    Declarations out;
    const auto roots = search_roots(project_dir, home);
    for (const auto& root : roots) {
        if (auto found = manifest_at(root)) {
            out.manifest = std::move(found);
            break;
        }
    }
    for (const auto& root : roots) {
        if (auto found = yarn_path_at(root)) {
            out.yarn_path = std::move(found);
            break;
        }
    }
    return out;
}

// The manifest comes first. The pointers refer into this object, so they dangle once it is
// destroyed or its fields are reset.
std::vector<const Declaration*> Declarations::all() const {
    std::vector<const Declaration*> out;
    if (manifest) {
        out.push_back(&*manifest);
    }
    if (yarn_path) {
        out.push_back(&*yarn_path);
    }
    return out;
}

// Gives the path relative to `dir` when the file lies in it or in an ancestor: "/w/package.json"
// seen from "/w/a/b" is "../../package.json". Otherwise the climb reaches the top and the full
// path is returned.
std::string Declaration::display_from(const fs::path& dir) const {
    const std::string name = file.filename().string();
    const fs::path parent = file.parent_path();
    if (!is_valid_utf8(name) || parent.empty()) {
        return lossy_path(file);
    }
    if (path_env::paths_equal(parent, dir)) {
        return name;
    }
    std::string up;
    fs::path current = without_trailing_separator(dir);
    while (true) {
        const fs::path next = current.parent_path();
        if (next.empty() || next == current) {
            return lossy_path(file);
        }
        up += "../";
        if (path_env::paths_equal(next, parent)) {
            return up + name;
        }
        current = next;
    }
}

} // namespace tolvex::toolchain
