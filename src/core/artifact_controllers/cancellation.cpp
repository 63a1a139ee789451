/*
 * Destructors and move constructors of the two clean-up guards: one removes a single file, the
 * other a whole tree, unless disarmed first. Removal errors are dropped, as a destructor has
 * nobody to report them to.
 */
#include "core/artifact_controllers/cancellation.hpp"

#include <system_error>

namespace tolvex::artifact_controllers {

PartialDownloadGuard::PartialDownloadGuard(std::filesystem::path path) : path_(std::move(path)) {}

PartialDownloadGuard::PartialDownloadGuard(PartialDownloadGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(other.armed_) {
    // Without this the moved-from guard would also delete on destruction.
    other.armed_ = false;
}

PartialDownloadGuard::~PartialDownloadGuard() {
    if (armed_) {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
}

StagingDirGuard::StagingDirGuard(std::filesystem::path path) : path_(std::move(path)) {}

StagingDirGuard::StagingDirGuard(StagingDirGuard&& other) noexcept
    : path_(std::move(other.path_)), armed_(other.armed_) {
    other.armed_ = false;
}

StagingDirGuard::~StagingDirGuard() {
    if (armed_) {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
}

} // namespace tolvex::artifact_controllers
