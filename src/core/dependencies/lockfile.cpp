/*
 * Reads a lockfile into a map from package name to installed version, with one reader per package
 * manager. parse_lock_file picks the file, loads it through read_lockfile and hands the text to
 * the matching reader. Readers collect entries with keep_first; those for yarn and pnpm also build
 * a second map of the project's own dependencies, which prefer_direct lays over the first. The
 * asynchronous entry point runs all this on the blocking pool and asks the bun program only when
 * the text lockfile is absent and the binary one is there.
 */
#include "core/dependencies/lockfile.hpp"

#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/base/jsonc.hpp"
#include "core/frameworks/lockfile.hpp"
#include "core/persistence/yaml_scalar.hpp"
#include "core/process/child.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime_thread.hpp"

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include <limits>
#include <set>
#include <system_error>
#include <vector>

namespace tolvex::dependencies {

namespace fs = std::filesystem;
using frameworks::PackageManager;

namespace {

// The file's text; none when it does not exist (or its metadata cannot be
// read).
Result<std::optional<std::string>, DependencyError> read_lockfile(const fs::path& file) {
    // status follows symbolic links, so a link whose target is gone counts as a missing file, not
    // as an error.
    std::error_code ec;
    const auto st = fs::status(file, ec);
    if (ec || !fs::exists(st)) {
        return std::optional<std::string>{};
    }
    // Opened without blocking, regular files only: a FIFO named like a
    // lockfile must not hang the caller.
    auto read = bounded_read::read_file_capped(file, std::numeric_limits<std::size_t>::max() - 1);
    if (!read) {
        return Err(DependencyError::io(read.error()));
    }
    auto& text = *read;
    // A read that succeeds but yields no text is reported with the same error as bytes that are
    // not UTF-8.
    if (!text || !is_valid_utf8(*text)) {
        return Err(DependencyError::io(IoError::invalid_data("stream did not contain valid UTF-8")));
    }
    return std::optional<std::string>(std::move(*text));
}

// emplace leaves an existing entry alone, so the order in which a reader visits entries decides
// which version a name gets.
void keep_first(InstalledVersions& out, std::string name, std::string version) {
    out.emplace(std::move(name), std::move(version));
}

std::optional<std::string> string_member(const json::Value& object, const char* key) {
    if (!object.is_object()) {
        return std::nullopt;
    }
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Two layouts are understood: "packages", keyed by install path, and "dependencies", keyed by
// name. The second is consulted only when the first gave nothing, so the two are never mixed.
Result<InstalledVersions, DependencyError> read_npm(const std::string& text) {
    auto doc = json::parse(text);
    if (!doc) {
        return Err(DependencyError::json(doc.error()));
    }
    InstalledVersions out;
    if (!doc->is_object()) {
        return out;
    }
    constexpr std::string_view prefix = "node_modules/";
    if (const auto packages = doc->find("packages"); packages != doc->end() && packages->is_object()) {
        for (const auto& [key, entry] : packages->items()) {
            // Keys outside node_modules, such as the empty key of the project itself, are not
            // installed packages.
            if (!key.starts_with(prefix)) {
                continue;
            }
            std::string name = key.substr(prefix.size());
            // A second "node_modules/" marks a nested copy: "node_modules/a/node_modules/b" leaves
            // "a/node_modules/b" and is skipped, while "node_modules/@s/a" leaves "@s/a" and is
            // kept.
            if (name.find(prefix) != std::string::npos) {
                continue;
            }
            if (auto version = string_member(entry, "version")) {
                keep_first(out, std::move(name), std::move(*version));
            }
        }
    }
    if (!out.empty()) {
        return out;
    }
    if (const auto deps = doc->find("dependencies"); deps != doc->end() && deps->is_object()) {
        for (const auto& [name, entry] : deps->items()) {
            if (auto version = string_member(entry, "version")) {
                keep_first(out, name, std::move(*version));
            }
        }
    }
    return out;
}

// The dependencies the project declares itself, as the "name@range"
// descriptors yarn keys its lockfile entries by. When a name has several
// entries, the one the project asked for is the one installed at the top of
// node_modules; the others belong to packages below it. A manifest that
// cannot be read declares nothing.
std::set<std::string> declared_descriptors(const fs::path& project_dir) {
    std::set<std::string> out;
    // package.json goes through the same reader as the lockfiles, so it gets the same regular-file
    // and UTF-8 checks. Its errors are dropped: with an empty set the yarn readers simply keep the
    // first entry of each name.
    auto text = read_lockfile(project_dir / "package.json");
    if (!text || !*text) {
        return out;
    }
    auto doc = json::parse(**text);
    if (!doc || !doc->is_object()) {
        return out;
    }
    for (const char* section : {"dependencies", "devDependencies", "optionalDependencies"}) {
        const auto deps = doc->find(section);
        if (deps == doc->end() || !deps->is_object()) {
            continue;
        }
        for (const auto& [name, range] : deps->items()) {
            if (range.is_string()) {
                out.insert(name + "@" + range.get<std::string>());
            }
        }
    }
    return out;
}

// The descriptors of a yarn.lock entry key ("a@^1, a@^1.2" or, quoted in
// classic, "\"a@^1\", \"a@^1.2\""), each trimmed and unquoted.
std::vector<std::string> key_descriptors(std::string_view key) {
    std::vector<std::string> out;
    // Each turn cuts one piece up to the next comma. Without a comma, substr takes the rest and
    // the key is then emptied, which ends the loop; a trailing comma adds no empty descriptor.
    while (!key.empty()) {
        const auto comma = key.find(',');
        std::string_view one = trim(key.substr(0, comma));
        if (one.size() >= 2 && one.front() == '"' && one.back() == '"') {
            one = one.substr(1, one.size() - 2);
        }
        out.emplace_back(one);
        key = comma == std::string_view::npos ? std::string_view{} : key.substr(comma + 1);
    }
    return out;
}

// Whether one of an entry's descriptors is a range the project declares;
// Berry writes a plain range with its default "npm:" protocol.
bool declared_by_project(std::string_view key, const std::set<std::string>& declared) {
    for (std::string descriptor : key_descriptors(key)) {
        // The descriptor is tried as written first, because a manifest range may itself contain
        // "npm:", as an alias does.
        if (declared.contains(descriptor)) {
            return true;
        }
        // For "react@npm:^18" the match is at 5, and erasing four characters from 6 leaves
        // "react@^18", the form built from package.json. The search starts at 1 so that the "@" of
        // a scope is not taken for the separator.
        if (const auto at = descriptor.find("@npm:", 1); at != std::string::npos) {
            descriptor.erase(at + 1, 4);
            if (declared.contains(descriptor)) {
                return true;
            }
        }
    }
    return false;
}

// A key missing from a node read through a const reference gives a node
// that throws when asked its type.
bool is_yaml_map(const YAML::Node& node) { return node.IsDefined() && node.IsMap(); }

bool is_yaml_string(const YAML::Node& node) {
    return node.IsDefined() && node.IsScalar() && yaml_scalar::is_string(node.Tag(), node.Scalar());
}

// The first entry of each name, except that a name the project declares
// keeps the entry it declared.
InstalledVersions prefer_direct(InstalledVersions first, InstalledVersions direct) {
    // insert_or_assign also adds names the first map lacks, so a dependency found only among the
    // direct ones is still reported.
    for (auto& [name, version] : direct) {
        first.insert_or_assign(name, std::move(version));
    }
    return first;
}

std::optional<std::string> yaml_version(const YAML::Node& entry) {
    if (!entry.IsMap()) {
        return std::nullopt;
    }
    const YAML::Node version = entry["version"];
    // A missing "version" gives an undefined node, which is_yaml_string turns down before asking
    // for its type.
    if (!is_yaml_string(version)) {
        return std::nullopt;
    }
    return version.Scalar();
}

// Turns the parser's exceptions into an error result. Only loading is covered, so the readers must
// check a node's type before they use it.
Result<YAML::Node, DependencyError> load_yaml(const std::string& text) {
    try {
        return YAML::Load(text);
    } catch (const YAML::Exception& e) {
        return Err(DependencyError::yaml(e.what()));
    }
}

// The package a Berry descriptor names: react@npm:^18 gives react.
std::optional<std::string> berry_name(std::string_view descriptor) {
    // The first "@npm:" is the separator, so the alias "x@npm:y@^1" gives x, the name it is
    // installed under, and not y.
    if (const auto at = descriptor.find("@npm:"); at != std::string_view::npos) {
        return std::string(descriptor.substr(0, at));
    }
    if (const auto at = descriptor.find("@workspace:"); at != std::string_view::npos) {
        return std::string(descriptor.substr(0, at));
    }
    // Steps over the "@" of a scope: in "@s/a@^1" the search from 1 stops at 4 and gives "@s/a".
    // Searching from 0 would give an empty name.
    const std::size_t from = descriptor.starts_with("@") ? 1 : 0;
    const auto at = descriptor.find('@', from);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    return std::string(descriptor.substr(0, at));
}

Result<InstalledVersions, DependencyError> read_yarn_berry(const std::string& text,
                                                          const std::set<std::string>& declared) {
    auto doc = TRY(load_yaml(text));
    InstalledVersions out;
    InstalledVersions direct;
    if (!doc.IsMap()) {
        return out;
    }
    for (const auto& item : doc) {
        // "__metadata" is the lockfile's own header, not a package.
        if (!is_yaml_string(item.first) || item.first.Scalar() == "__metadata") {
            continue;
        }
        const std::string& key = item.first.Scalar();
        // The descriptors of one key share a resolution, so the first is enough for the name. The
        // whole key is still passed to declared_by_project, as the range the project asked for may
        // be a later one.
        const std::string_view first = trim(std::string_view(key).substr(0, key.find(',')));
        auto name = berry_name(first);
        if (!name) {
            continue;
        }
        if (auto version = yaml_version(item.second)) {
            if (declared_by_project(key, declared)) {
                // Copies go into the direct map first, because the next call moves both strings
                // away.
                keep_first(direct, *name, *version);
            }
            keep_first(out, std::move(*name), std::move(*version));
        }
    }
    return prefer_direct(std::move(out), std::move(direct));
}

InstalledVersions read_yarn_classic(const std::string& text, const std::set<std::string>& declared) {
    // Group 1 is the whole key, group 2 the name in its first descriptor and group 3 the version,
    // which must be the first field below the key. For the key "a@^1, a@^1.2" followed by version
    // "1.2.3", the groups are that key, a and 1.2.3. Quotes may stay in group 1, since
    // key_descriptors removes them.
    static const RE2 pattern(R"re((?m)^("?(@?[^@"\s,]+)@[^:\n]+):\s*\n\s+version\s+"([^"]+)")re");
    InstalledVersions out;
    InstalledVersions direct;
    // One slot for the whole match and three for the groups.
    re2::StringPiece groups[4];
    std::size_t pos = 0;
    while (pos <= text.size() &&
           pattern.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 4)) {
        if (declared_by_project(std::string_view(groups[1].data(), groups[1].size()), declared)) {
            keep_first(direct, std::string(groups[2]), std::string(groups[3]));
        }
        keep_first(out, std::string(groups[2]), std::string(groups[3]));
        // The groups point into text, so the pointer difference is an offset in it. The next
        // search starts right after this match, and pos grows on every turn, so the loop ends.
        const auto end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
        pos = end > pos ? end : pos + 1;
    }
    return prefer_direct(std::move(out), std::move(direct));
}

// The versions pnpm records for the project's own dependencies: under
// importers["."] (version 6 and later), else at the top of the file. A value
// is the version itself or a mapping holding it; peer suffixes ("(react@18)"
// or, in the older layout, "_react@18") are cut, and links to local
// directories are not versions.
InstalledVersions pnpm_direct(const YAML::Node& doc) {
    InstalledVersions direct;
    const YAML::Node importers = doc["importers"];
    const bool by_importer = is_yaml_map(importers) && is_yaml_map(importers["."]);
    // Only the importer "." is used; those of other workspace members do not count as the
    // project's own dependencies.
    const YAML::Node root = by_importer ? importers["."] : doc;
    // The order matters for a name listed in several sections: keep_first keeps the one from the
    // earlier section.
    for (const char* section : {"dependencies", "devDependencies", "optionalDependencies"}) {
        const YAML::Node deps = root[section];
        if (!is_yaml_map(deps)) {
            continue;
        }
        for (const auto& item : deps) {
            if (!is_yaml_string(item.first)) {
                continue;
            }
            const YAML::Node value = is_yaml_map(item.second) ? item.second["version"] : item.second;
            if (!is_yaml_string(value)) {
                continue;
            }
            const std::string& version = value.Scalar();
            const std::string cut = version.substr(0, version.find_first_of("(_"));
            if (cut.empty() || cut.find_first_of(":/") != std::string::npos) {
                continue;
            }
            keep_first(direct, item.first.Scalar(), cut);
        }
    }
    return direct;
}

Result<InstalledVersions, DependencyError> read_pnpm(const std::string& text) {
    auto doc = TRY(load_yaml(text));
    InstalledVersions out;
    if (!doc.IsMap()) {
        return out;
    }
    const YAML::Node packages = doc["packages"];
    if (!packages.IsMap()) {
        return out;
    }
    for (const auto& item : packages) {
        if (!is_yaml_string(item.first) || item.first.Scalar().empty()) {
            continue;
        }
        const std::string& key = item.first.Scalar();
        std::string name;
        std::string version;
        if (key.starts_with("/")) {
            const std::string_view rest = std::string_view(key).substr(1);
            // In the layout with a leading slash, the slash after the name separates the version,
            // and a scoped name contains one slash of its own. "/@s/a/1.0.0_react@18" first finds
            // the slash at 2 of the rest, then the one at 4, which gives the name "@s/a" and, cut
            // at the underscore, the version "1.0.0".
            std::size_t split = rest.find('/');
            if (rest.starts_with("@") && split != std::string_view::npos) {
                split = rest.find('/', split + 1);
            }
            if (split == std::string_view::npos) {
                continue;
            }
            name = std::string(rest.substr(0, split));
            const std::string_view tail = rest.substr(split + 1);
            version = std::string(tail.substr(0, tail.find('_')));
        } else {
            const auto at = key.find('@', 1);
            if (at == std::string::npos) {
                continue;
            }
            name = key.substr(0, at);
            version = key.substr(at + 1);
        }
        // A version field in the entry takes precedence over the one cut from the key.
        if (auto recorded = yaml_version(item.second)) {
            version = std::move(*recorded);
        }
        keep_first(out, std::move(name), std::move(version));
    }
    return prefer_direct(std::move(out), pnpm_direct(doc));
}

Result<InstalledVersions, DependencyError> read_bun(const std::string& text) {
    // bun.lock is JSON with comments, which the JSON parser is not given, so they are stripped
    // first.
    auto doc = json::parse(jsonc::strip_json_comments(text));
    if (!doc) {
        return Err(DependencyError::lock_file_parse("bun.lock: " + doc.error().display()));
    }
    InstalledVersions out;
    if (!doc->is_object()) {
        return out;
    }
    const auto packages = doc->find("packages");
    if (packages == doc->end() || !packages->is_object()) {
        return out;
    }
    for (const auto& [key, entry] : packages->items()) {
        if (!entry.is_array() || entry.empty() || !entry.front().is_string()) {
            continue;
        }
        const auto& ident = entry.front().get_ref<const std::string&>();
        const auto at = ident.rfind('@');
        if (at == std::string::npos || at == 0) {
            continue;
        }
        std::string version = ident.substr(at + 1);
        // A colon or slash means a reference to a directory, workspace or address, such as
        // "workspace:packages/a", and not a version.
        if (version.find_first_of(":/") != std::string::npos) {
            continue;
        }
        keep_first(out, key, std::move(version));
    }
    return out;
}

} // namespace

Result<InstalledVersions, DependencyError> parse_lock_file(const fs::path& project_dir, PackageManager pm) {
    rt::blocking_step("read a lockfile");
    switch (pm) {
    case PackageManager::Npm: {
        auto text = TRY(read_lockfile(project_dir / "package-lock.json"));
        return text ? read_npm(*text) : InstalledVersions{};
    }
    case PackageManager::Yarn: {
        auto text = TRY(read_lockfile(project_dir / "yarn.lock"));
        if (!text) {
            return InstalledVersions{};
        }
        // Only yarn needs package.json here, because its keys hold ranges and do not tell which
        // entry belongs to the project. It is read only once a yarn.lock has been found.
        const auto declared = declared_descriptors(project_dir);
        return frameworks::is_yarn_berry_text(*text) ? read_yarn_berry(*text, declared)
                                                     : read_yarn_classic(*text, declared);
    }
    case PackageManager::Pnpm: {
        auto text = TRY(read_lockfile(project_dir / "pnpm-lock.yaml"));
        return text ? read_pnpm(*text) : InstalledVersions{};
    }
    case PackageManager::Bun: {
        auto text = TRY(read_lockfile(project_dir / "bun.lock"));
        return text ? read_bun(*text) : InstalledVersions{};
    }
    }
    return InstalledVersions{};
}

InstalledVersions parse_bun_pm_ls_text(std::string_view text) {
    static const RE2 pattern("^[├└]── (@?[^@\\s]+)@(\\S+)$");
    InstalledVersions out;
    for (std::string_view line : split_lines(text)) {
        // The pattern allows nothing after the version, so trailing blanks or the carriage return
        // of a Windows line ending would make the line fail.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.remove_suffix(1);
        }
        std::string name;
        std::string version;
        if (!RE2::FullMatch(line, pattern, &name, &version)) {
            continue;
        }
        if (version.find_first_of(":/") != std::string::npos) {
            continue;
        }
        // Unlike in the lockfile readers, a repeated name takes the version of its last line.
        out.insert_or_assign(std::move(name), std::move(version));
    }
    return out;
}

rt::Awaitable<Result<InstalledVersions, DependencyError>> parse_lock_file_with_fallback(
    rt::BlockingPool& pool, fs::path project_dir, PackageManager pm, std::optional<fs::path> bun,
    std::map<std::string, std::string> env, std::chrono::milliseconds limit) {
    struct Parsed {
        Result<InstalledVersions, DependencyError> versions;
        // Only the binary bun.lockb is there: bun itself must list them.
        bool binary_only = false;
    };
    // The job holds its own copies, as it runs on a pool thread and project_dir is needed again
    // below for the bun program.
    auto parse = [project_dir, pm] {
        Parsed out{parse_lock_file(project_dir, pm)};
        // The file checks are made within the same job because they block too. A bun.lock that
        // exists but lists nothing is taken as the answer, and with the error code a failed check
        // does not throw.
        if (out.versions && out.versions->empty() && pm == PackageManager::Bun) {
            std::error_code ec;
            out.binary_only = fs::exists(project_dir / "bun.lockb", ec) && !fs::exists(project_dir / "bun.lock", ec);
        }
        return out;
    };
    Parsed parsed = co_await rt::run_blocking(pool, std::move(parse));
    // Parse errors leave here as well, since binary_only is set only after a successful, empty
    // parse.
    if (!parsed.binary_only || !bun) {
        co_return std::move(parsed.versions);
    }
    process::ChildCommand command;
    command.program = bun->string();
    command.args = {"pm", "ls"};
    command.env = std::move(env);
    command.cwd = project_dir;
    process::RunLimits limits;
    limits.time_limit = limit;
    auto run = co_await process::run_to_completion(std::move(command), limits);
    if (!run || run->status.code != 0) {
        co_return InstalledVersions{};
    }
    // Invalid bytes in the output are replaced instead of failing the listing; the pattern works
    // on UTF-8.
    co_return parse_bun_pm_ls_text(into_lossy_utf8(std::move(run->stdout_text)));
}

} // namespace tolvex::dependencies
