#include "core/node/manager.hpp"

namespace tolvex::node {

Result<NodeManager, IoError> NodeManager::create(std::filesystem::path runtimes_dir) {
    std::error_code ec;
    std::filesystem::create_directories(runtimes_dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return NodeManager(std::move(runtimes_dir));
}

} // namespace tolvex::node
