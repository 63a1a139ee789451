#pragma once

// A helper bridge that records every call and answers as told: success, or
// the error set with refuse().

#include "core/helper_bridge/bridge.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tolvex::test {

class FakeHelperBridge final : public helper_bridge::HelperBridge {
public:
    // Later calls fail with this error.
    void refuse(helper_bridge::HelperBridgeError error);

    rt::Awaitable<Result<void, helper_bridge::HelperBridgeError>> chown_tolvex_data_dir(std::filesystem::path dir,
                                                                                        uid_t uid) const override;

    // The (directory, uid) of every chown call, in order.
    std::vector<std::pair<std::filesystem::path, uid_t>> chowns() const;

private:
    mutable std::mutex mutex_;
    std::optional<helper_bridge::HelperBridgeError> error_;
    mutable std::vector<std::pair<std::filesystem::path, uid_t>> chowns_;
};

} // namespace tolvex::test
