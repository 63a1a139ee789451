#include "core/app/data_dir.hpp"

#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"

namespace tolvex::app {

namespace fs = std::filesystem;

Result<AppDataDir, AppError> AppDataDir::open(std::filesystem::path root) {
    if (auto refusal = daemon::adoption_refusal(root)) {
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
