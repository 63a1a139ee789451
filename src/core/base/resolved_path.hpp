#pragma once

// A path as the kernel resolves it. Text-only normalisation is wrong for a
// path that may hold links: for "lnk/../x" the kernel goes to the parent of
// what "lnk" points to, while dropping "lnk/.." by text names another
// directory. Every check, removal and message about a directory named by the
// user (the data directory above all) works on this one resolution.

#include <filesystem>

namespace tolvex {

class ResolvedPath {
public:
    // `given` made absolute against `cwd`, then walked component by
    // component as the kernel walks it: each existing link is followed
    // before a following "..", and "." steps go. The last component is kept
    // as named (a link there stays the link, never its target), and trailing
    // separators are dropped ("dir/" names "dir"). From the first component
    // that does not exist (or is no directory) on, the rest is kept as given,
    // ".." included: the kernel cannot go through it either, so such a path
    // names nothing. A relative path without a working directory stays as
    // given.
    static ResolvedPath resolve(const std::filesystem::path& given, const std::filesystem::path& cwd);
    // The same against this process's working directory.
    static ResolvedPath resolve(const std::filesystem::path& given);

    const std::filesystem::path& path() const noexcept { return path_; }
    operator const std::filesystem::path&() const noexcept { return path_; }

    friend bool operator==(const ResolvedPath&, const ResolvedPath&) = default;

private:
    explicit ResolvedPath(std::filesystem::path path) : path_(std::move(path)) {}

    std::filesystem::path path_;
};

} // namespace tolvex
