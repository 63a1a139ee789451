#pragma once

// The daemon's way to the privileged helper, which does the work that needs
// root. The helper and its socket protocol are built by their own module;
// until then the only bridge is one that answers that the helper is not
// installed, so everything that needs it degrades the way a machine without
// the helper does.

#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tolvex::helper_bridge {

class HelperBridgeError {
public:
    enum class Kind { Unavailable, Refused };

    // "helper unavailable: privileged helper is not installed"
    static HelperBridgeError unavailable() { return HelperBridgeError(Kind::Unavailable, {}); }
    // "helper refused: {reason}"
    static HelperBridgeError refused(std::string reason) { return HelperBridgeError(Kind::Refused, std::move(reason)); }

    Kind kind() const noexcept { return kind_; }
    std::string display() const;

private:
    HelperBridgeError(Kind kind, std::string reason) : kind_(kind), reason_(std::move(reason)) {}

    Kind kind_;
    std::string reason_;
};

// Shared (std::shared_ptr<const HelperBridge>); calls may run concurrently.
class HelperBridge {
public:
    virtual ~HelperBridge() = default;

    // Gives `dir` (recursively) to `uid`; completes with the helper's answer.
    virtual rt::Awaitable<Result<void, HelperBridgeError>> chown_tolvex_data_dir(std::filesystem::path dir,
                                                                                 uid_t uid) const = 0;
};

// The bridge of a machine without the helper: every call fails with
// HelperBridgeError::unavailable().
class UnavailableHelperBridge final : public HelperBridge {
public:
    rt::Awaitable<Result<void, HelperBridgeError>> chown_tolvex_data_dir(std::filesystem::path dir,
                                                                         uid_t uid) const override;
};

// The bridge boot uses when it is given none.
std::shared_ptr<const HelperBridge> default_bridge();

} // namespace tolvex::helper_bridge
