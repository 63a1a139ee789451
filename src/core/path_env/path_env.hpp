#pragma once

// PATH-style directory lists and program lookup.
//
// Directories in a PATH are compared by identity, not by how they are
// written: the same directory may appear with a trailing slash, through "~",
// or through a symbolic link. Three forms are compared, cheapest first: the
// entry as written, the entry after "~" expansion, and its canonical path
// (only when both sides resolve to existing directories).
//
// Nothing here writes; the file system is touched only by metadata queries
// and canonicalisation (blocking, but cheap). No operation reports an error:
// a path that cannot be examined simply fails the test it was needed for.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::path_env {

// Path equality by components, byte-exact: a leading "/" is a root component;
// repeated and trailing separators are ignored; "." is dropped except at the
// very start; ".." is kept and never resolved. So /usr//bin/ equals /usr/bin
// and /usr/./bin equals /usr/bin, while ./bin differs from bin and
// /usr/lib/../bin from /usr/bin. std::filesystem's own comparison keeps the
// trailing separator, so it is not used.
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// "~" gives `home`; "~/rest" gives home joined with rest; anything else
// (~user/bin, bin/~), any path when there is no home, and a path that is not
// UTF-8 come back unchanged.
std::filesystem::path expand_tilde(const std::filesystem::path& path,
                                   const std::optional<std::filesystem::path>& home);

// A regular file (links followed) with at least one execute bit (0111).
// Whether this user may run it is not asked.
bool is_executable_file(const std::filesystem::path& path);

// The components of a path as paths_equal sees them.
using Components = std::vector<std::string>;
Components path_components(const std::filesystem::path& path);

class PathList;

// A directory to compare entries with, prepared once per query.
class Target {
public:
    // `canonical` is computed here (relative paths against the current
    // directory); none when the expanded path does not resolve.
    Target(const std::filesystem::path& path, std::optional<std::filesystem::path> home);

    // The entry as written equals the path as given; or the expanded entry
    // equals the expanded path; or both resolve to the same canonical path.
    bool matches(const std::filesystem::path& entry) const;

    const Components& literal() const { return literal_; }
    const std::filesystem::path& expanded() const { return expanded_; }
    const std::optional<std::filesystem::path>& canonical() const { return canonical_; }

private:
    Components literal_;
    std::filesystem::path expanded_;
    Components expanded_components_;
    std::optional<std::filesystem::path> canonical_;
    std::optional<std::filesystem::path> home_;
};

// An ordered PATH list. Entries are kept exactly as written (empty ones
// too); `home` only expands "~" when entries are compared.
class PathList {
public:
    PathList() = default;
    PathList(std::vector<std::filesystem::path> dirs, std::optional<std::filesystem::path> home)
        : dirs_(std::move(dirs)), home_(std::move(home)) {}

    // Absent text gives no entries; otherwise every ":"-separated piece is
    // an entry, unchanged ("" gives one empty entry, "a::b" three).
    static PathList parse_with_home(std::optional<std::string_view> text,
                                    std::optional<std::filesystem::path> home);

    // Removes every entry that is the same directory as an earlier kept one
    // (by written, expanded or canonical form); the first occurrence wins and
    // keeps its written form. Returns how many were removed.
    std::size_t dedupe();

    // The entries joined with ":", each converted lossily to UTF-8. No
    // entries give "".
    std::string render() const;

    bool contains_dir(const std::filesystem::path& dir) const;
    // Removes every entry that matches `dir`; returns how many.
    std::size_t remove_dir(const std::filesystem::path& dir);

    const std::vector<std::filesystem::path>& dirs() const { return dirs_; }
    const std::optional<std::filesystem::path>& home() const { return home_; }

private:
    std::vector<std::filesystem::path> dirs_;
    std::optional<std::filesystem::path> home_;
};

// Every executable match of `program`, in order. A name containing "/" is
// one candidate (itself when absolute, else joined to `cwd`) and the list is
// not consulted. Otherwise each entry is tried as written (no "~" expansion,
// no de-duplication): an empty entry means `cwd`, a relative one is joined to
// `cwd`. A list without entries finds nothing: an unset PATH must not turn
// into a search of the working directory, which is typically a project
// checkout that could plant its own `git` or `node`.
std::vector<std::filesystem::path> resolve_program(const std::filesystem::path& program,
                                                   const PathList& list,
                                                   const std::filesystem::path& cwd);

} // namespace tolvex::path_env
