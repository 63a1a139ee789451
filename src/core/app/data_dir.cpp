#include "core/app/data_dir.hpp"

#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"

namespace tolvex::app {

namespace fs = std::filesystem;

Result<AppDataDir, AppError> AppDataDir::create(std::filesystem::path root) {
    if (auto made = persistence::ensure_secure_dir(root); !made) {
        return Err(AppError::data_dir("failed to create data directory " + lossy_path(root) + ": " +
                                      made.error().display()));
    }
    return AppDataDir(std::move(root));
}

bool AppDataDir::is_data_dir() const {
    return daemon::is_data_dir(root_);
}

DataDirContents AppDataDir::contents() const {
    return daemon::data_dir_contents(root_);
}

DataDirContents AppDataDir::contents_of(const fs::path& relative) const {
    return daemon::data_dir_contents_of(root_, relative);
}

std::optional<std::string> AppDataDir::adoption_refusal() const {
    return daemon::adoption_refusal(root_);
}

} // namespace tolvex::app
