#pragma once

// The package manager a project says it expects: the "packageManager" field
// of package.json, the "packageManager" entry of its "devEngines", and the
// "yarnPath" of .yarnrc.yml (a yarn release committed to the repository).
// Found by walking up from the project directory to the repository root,
// parsed into a small structured form; nothing here decides anything.

#include "core/frameworks/package_manager.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::toolchain {

using frameworks::PackageManager;

// Which field a declaration came from.
struct DeclarationField {
    enum class Kind { PackageManager, DevEngines, YarnPath };
    Kind kind = Kind::PackageManager;
    // DevEngines only: the entry's "onFail" says to ignore a mismatch.
    bool on_fail_ignore = false;

    static DeclarationField package_manager() { return {Kind::PackageManager, false}; }
    static DeclarationField dev_engines(bool ignore) { return {Kind::DevEngines, ignore}; }
    static DeclarationField yarn_path() { return {Kind::YarnPath, false}; }
    friend bool operator==(const DeclarationField&, const DeclarationField&) = default;
};

// The parsed meaning of a declaration.
struct DeclaredSpec {
    // A known manager, with or without a version and hash.
    struct Named {
        std::optional<std::string> version;
        std::optional<std::string> hash;
        PackageManager manager = PackageManager::Npm;
        friend bool operator==(const Named&, const Named&) = default;
    };
    // A known manager to be fetched from an http or https address.
    struct Url {
        std::string url;
        PackageManager manager = PackageManager::Npm;
        friend bool operator==(const Url&, const Url&) = default;
    };
    // A committed release file that exists.
    struct ReleaseFile {
        std::filesystem::path path;
        std::optional<std::string> version;
        friend bool operator==(const ReleaseFile&, const ReleaseFile&) = default;
    };
    // A committed release file that is named but is not there.
    struct ReleaseMissing {
        std::filesystem::path path;
        friend bool operator==(const ReleaseMissing&, const ReleaseMissing&) = default;
    };
    // A release path that is absolute (`relative` false) or climbs out with
    // ".." (`relative` true).
    struct ReleaseOutside {
        std::filesystem::path path;
        bool relative = false;
        friend bool operator==(const ReleaseOutside&, const ReleaseOutside&) = default;
    };
    // A manager other than npm, yarn, pnpm or bun, as written.
    struct UnknownManager {
        std::string name;
        friend bool operator==(const UnknownManager&, const UnknownManager&) = default;
    };
    // No name could be read, or the file could not be read.
    struct Unreadable {
        friend bool operator==(const Unreadable&, const Unreadable&) = default;
    };

    std::variant<Named, Url, ReleaseFile, ReleaseMissing, ReleaseOutside, UnknownManager, Unreadable> value;

    template <class T>
    const T* as() const {
        return std::get_if<T>(&value);
    }
    // The manager a Named or Url value names.
    std::optional<PackageManager> manager() const;
    // The version a Named or ReleaseFile value gives.
    std::optional<std::string> declared_version() const;

    friend bool operator==(const DeclaredSpec&, const DeclaredSpec&) = default;
};

struct Declaration {
    // The declaring package.json or .yarnrc.yml (absolute when the project
    // directory is).
    std::filesystem::path file;
    // The text as written (for "devEngines": name, or name@version).
    std::string raw;
    DeclaredSpec spec;
    DeclarationField field;

    // How the declaring file is named from `dir`: its name when it lies in
    // `dir`, "../" repeated per level climbed when it lies above, otherwise
    // its full path.
    std::string display_from(const std::filesystem::path& dir) const;

    friend bool operator==(const Declaration&, const Declaration&) = default;
};

struct Declarations {
    // package.json: from "packageManager" or, failing that, "devEngines".
    std::optional<Declaration> manifest;
    // .yarnrc.yml "yarnPath".
    std::optional<Declaration> yarn_path;

    // Never fails: missing files mean no declaration; an unreadable or
    // invalid package.json is an Unreadable declaration that ends the walk;
    // an unreadable or invalid .yarnrc.yml is skipped.
    static Declarations read(const std::filesystem::path& project_dir,
                             const std::optional<std::filesystem::path>& home);

    // The declarations present, manifest first.
    std::vector<const Declaration*> all() const;

    friend bool operator==(const Declarations&, const Declarations&) = default;
};

// The package.json of a project is read up to this size.
inline constexpr std::size_t kMaxManifestBytes = 4 * 1024 * 1024;
// A .yarnrc.yml is read up to this size.
inline constexpr std::size_t kMaxYarnrcBytes = 256 * 1024;

// The directories searched, nearest first: the project directory, then its
// parents up to the first one holding `.git`, never the home directory
// (unless it is the project directory), at most eight in all.
std::vector<std::filesystem::path> search_roots(const std::filesystem::path& project_dir,
                                                const std::optional<std::filesystem::path>& home);

// "pnpm@9.1.0+sha512.abc" and the like: Named, Url, UnknownManager or
// Unreadable. Versions and hashes are not judged here.
DeclaredSpec parse_spec(std::string_view text);

} // namespace tolvex::toolchain
