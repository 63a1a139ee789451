#include "core/app/data_dir.hpp"

#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"

namespace tolvex::app {

Result<AppDataDir, AppError> AppDataDir::create(std::filesystem::path root) {
    if (auto made = persistence::ensure_secure_dir(root); !made) {
        return Err(AppError::data_dir("failed to create data directory " + lossy_path(root) + ": " +
                                      made.error().display()));
    }
    return AppDataDir(std::move(root));
}

} // namespace tolvex::app
