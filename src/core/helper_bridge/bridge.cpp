#include "core/helper_bridge/bridge.hpp"

namespace tolvex::helper_bridge {

std::string HelperBridgeError::display() const {
    switch (kind_) {
    case Kind::Unavailable: return "helper unavailable: privileged helper is not installed";
    case Kind::Refused: return "helper refused: " + reason_;
    }
    return {};
}

rt::Awaitable<Result<void, HelperBridgeError>> UnavailableHelperBridge::chown_tolvex_data_dir(std::filesystem::path,
                                                                                              uid_t) const {
    co_return Err(HelperBridgeError::unavailable());
}

std::shared_ptr<const HelperBridge> default_bridge() {
    return std::make_shared<const UnavailableHelperBridge>();
}

} // namespace tolvex::helper_bridge
