#include "core/app/data_dir.hpp"

#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/private_dir.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

namespace tolvex::app {

namespace fs = std::filesystem;

namespace {

// "g-w", "o-w" or "go-w": the permission others hold taken away.
std::string taken_away(mode_t others_write) {
    std::string who;
    if ((others_write & S_IWGRP) != 0) {
        who += 'g';
    }
    if ((others_write & S_IWOTH) != 0) {
        who += 'o';
    }
    return who + "-w";
}

// Why the root is not the user's alone, in one line that names the
// directory at fault and what mends it; none when it is.
std::optional<std::string> privacy_refusal(const fs::path& root) {
    const auto found = persistence::not_private(root);
    if (!found) {
        return std::nullopt;
    }
    const std::string data = lossy_path(root);
    const std::string dir = lossy_path(found->dir);
    using Kind = persistence::NotPrivate::Kind;
    switch (found->kind) {
    case Kind::FileSystemRoot:
        return fmt::format("{} cannot be Tolvex's data directory: choose a directory of your own", data);
    case Kind::SharedSticky:
        return fmt::format("{} is shared by every user of this machine, so it cannot be Tolvex's data directory: "
                           "choose a directory inside it, such as {}",
                           data, lossy_path(root / "tolvex"));
    case Kind::OwnedByOther:
        if (found->itself) {
            return fmt::format("{} belongs to another user (uid {}), so it cannot be your Tolvex data directory: "
                               "choose a directory of your own",
                               data, found->owner);
        }
        return fmt::format("{} belongs to another user (uid {}), who could replace the data directory {} inside it "
                           "with one of their own: choose a data directory inside a directory of your own",
                           dir, found->owner, data);
    case Kind::LinkOfOther:
        return fmt::format("{} is a link that belongs to another user (uid {}), who could point it, and so the data "
                           "directory {}, at a directory of their own: choose a data directory on a path of your own",
                           dir, found->owner, data);
    case Kind::WritableByOthers:
        if (found->itself) {
            return fmt::format("{} can be written by other users, so they could put programs of their own in the "
                               "data directory: make it yours alone with `chmod {} {}`",
                               data, taken_away(found->others_write), units::quote_for_shell(dir));
        }
        return fmt::format("{} can be written by other users, so they could replace the data directory {} inside it "
                           "with one of their own: make it yours alone with `chmod {} {}`, or choose another data "
                           "directory",
                           dir, data, taken_away(found->others_write), units::quote_for_shell(dir));
    }
    return std::nullopt;
}

} // namespace

Result<AppDataDir, AppError> AppDataDir::open(std::filesystem::path root) {
    if (auto refusal = daemon::adoption_refusal(root)) {
        return Err(AppError::data_dir(std::move(*refusal)));
    }
    if (auto refusal = privacy_refusal(root)) {
        return Err(AppError::data_dir(std::move(*refusal)));
    }
    return AppDataDir(std::move(root));
}

Result<AppDataDir, AppError> AppDataDir::create(std::filesystem::path root) {
    // Judged before anything is made: a refused directory stays as it is.
    auto judged = TRY(open(std::move(root)));
    if (auto made = persistence::ensure_secure_dir(judged.root_); !made) {
        return Err(AppError::data_dir("failed to create data directory " + lossy_path(judged.root_) + ": " +
                                      made.error().display()));
    }
    // The levels just made were judged only as their nearest existing
    // parent: judged again before anything is written into them, so one
    // that could not be made private (a file system that keeps no modes)
    // is refused with its mend.
    if (auto refusal = privacy_refusal(judged.root_)) {
        return Err(AppError::data_dir(std::move(*refusal)));
    }
    return judged;
}

bool DataDirCandidate::is_data_dir() const {
    return daemon::is_data_dir(root_);
}

DataDirContents DataDirCandidate::contents() const {
    return daemon::data_dir_contents(root_);
}

DataDirContents DataDirCandidate::contents_of(const fs::path& relative) const {
    return daemon::data_dir_contents_of(root_, relative);
}

std::optional<std::string> DataDirCandidate::adoption_refusal() const {
    return daemon::adoption_refusal(root_);
}

} // namespace tolvex::app
