#pragma once

// The one way `tolvex uninstall` removes what the system install put on the
// machine: the application tree, the machine-wide program and its link, the
// helper's units, logs and socket directory, the resolver drop-ins and the
// local roots in the system store. Each path is fixed below the machine
// root or found in one of root's directories there, never one the user's
// environment names (the user's own files go through own_files, as the
// user). What the user may remove (a test's machine root) goes without
// administrator access; the rest with it. Nothing is removed, by the user
// or by root, where a directory or link on the way to it is another
// user's or writable by another (the data directory's rule for a parent):
// such a way could be turned into anyone's files.
//
// Plain blocking calls; the programs are run through the context's runner.

#include "cli/commands/uninstall/uninstall.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::commands::uninstall::machine_files {

// What the step says when the path stays: without administrator access
// (`stays`, where "{}" is the error of the user's own attempt), and when
// even root could not remove it (`failed`).
struct Texts {
    std::string_view stays = "permission denied: {}";
    std::string_view failed = "failed to remove (even with sudo)";
};

// Why the machine's `path` is not to be removed ("left: ..."): a directory
// or link on the way to it that someone other than root and this user can
// change. None when the way is root's and this user's alone.
std::optional<std::string> way_not_private(const std::filesystem::path& path);

// Removes the machine's `path` (a whole tree for a directory, a link as the
// link); "not found" when nothing is there.
Outcome remove(const std::filesystem::path& path, RemovalContext& context, Texts texts = {});

// Removes the machine's `files` with administrator access; how many went
// (one on a way another user can change stays).
std::size_t remove_files_as_root(const std::vector<std::filesystem::path>& files, const QuietRunner& run);

// Removes the machine's directory `dir` with administrator access when it is
// empty.
void remove_empty_dir_as_root(const std::filesystem::path& dir, const QuietRunner& run);

} // namespace tolvex::commands::uninstall::machine_files
