#include "core/wrangler/manager.hpp"

namespace tolvex::wrangler {

Result<WranglerManager, IoError> WranglerManager::create(std::filesystem::path wrangler_dir,
                                                         std::filesystem::path tools_node_dir) {
    std::error_code ec;
    std::filesystem::create_directories(wrangler_dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return WranglerManager(std::move(wrangler_dir), std::move(tools_node_dir));
}

} // namespace tolvex::wrangler
