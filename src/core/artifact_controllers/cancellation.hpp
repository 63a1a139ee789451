#pragma once

// Clean-up guards for downloads and staging: whatever path leaves a scope
// early (an error returned, an exception, a cancelled task unwinding), the
// half-made file or directory goes with it.
//
//   PartialDownloadGuard part(dir / ".download-x.tar.gz");
//   TRY(download(part.path()));
//   ... verified ...
//   part.disarm();   // keep it

#include <filesystem>

namespace tolvex::artifact_controllers {

// Deletes its file when destroyed while armed, ignoring errors.
class PartialDownloadGuard {
public:
    explicit PartialDownloadGuard(std::filesystem::path path);
    ~PartialDownloadGuard();
    PartialDownloadGuard(PartialDownloadGuard&& other) noexcept;
    PartialDownloadGuard& operator=(PartialDownloadGuard&&) = delete;
    PartialDownloadGuard(const PartialDownloadGuard&) = delete;
    PartialDownloadGuard& operator=(const PartialDownloadGuard&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The file survives the guard.
    void disarm() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

// Deletes its directory with everything below it when destroyed while armed,
// ignoring errors. Symbolic links inside are removed, never followed.
class StagingDirGuard {
public:
    explicit StagingDirGuard(std::filesystem::path path);
    ~StagingDirGuard();
    StagingDirGuard(StagingDirGuard&& other) noexcept;
    StagingDirGuard& operator=(StagingDirGuard&&) = delete;
    StagingDirGuard(const StagingDirGuard&) = delete;
    StagingDirGuard& operator=(const StagingDirGuard&) = delete;

    const std::filesystem::path& path() const { return path_; }
    void disarm() { armed_ = false; }

private:
    std::filesystem::path path_;
    bool armed_ = true;
};

} // namespace tolvex::artifact_controllers
