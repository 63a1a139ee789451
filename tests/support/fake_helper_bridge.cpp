#include "support/fake_helper_bridge.hpp"

namespace tolvex::test {

void FakeHelperBridge::refuse(helper_bridge::HelperBridgeError error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

rt::Awaitable<Result<void, helper_bridge::HelperBridgeError>> FakeHelperBridge::chown_tolvex_data_dir(
    std::filesystem::path dir, uid_t uid) const {
    std::optional<helper_bridge::HelperBridgeError> error;
    {
        std::lock_guard lock(mutex_);
        chowns_.emplace_back(std::move(dir), uid);
        error = error_;
    }
    if (error) {
        co_return Err(std::move(*error));
    }
    co_return Result<void, helper_bridge::HelperBridgeError>{};
}

std::vector<std::pair<std::filesystem::path, uid_t>> FakeHelperBridge::chowns() const {
    std::lock_guard lock(mutex_);
    return chowns_;
}

} // namespace tolvex::test
