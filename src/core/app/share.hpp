#pragma once

// Starting and ending a running project's public share: the tunnel program
// runs as a child that forwards a public host name to the project's dev
// server on localhost. The share belongs to the project's running entry and
// lives no longer than it. Both operations run while the caller holds the
// application object's lock.

#include "core/app/app.hpp"
#include "core/app/errors.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/runtime/watch.hpp"

#include <optional>
#include <string>
#include <variant>

namespace tolvex::app {

// The domain of the tunnel service's quick tunnels, whose URL the tunnel
// program prints once the tunnel is up.
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";

// The readiness pattern of the tunnel process: its match is the public URL.
std::string share_url_pattern();

struct ShareSpawnResult {
    // The share already has its public URL.
    struct Existing {
        std::string url;
    };
    // Another request's tunnel is still starting: a receiver of its URL.
    struct Pending {
        rt::WatchReceiver<std::optional<std::string>> url_rx;
    };
    // This call started the tunnel: its share id and a receiver of its URL.
    struct Spawned {
        Uuid share_id;
        rt::WatchReceiver<std::optional<std::string>> url_rx;
    };
    std::variant<Existing, Pending, Spawned> value;
};

// Starts the tunnel for a running project, or reports the share that is
// already there (nothing started then). ProjectNotRunning; Tunnel
// (BinaryNotFound) when the program is absent; Process when it cannot be
// started. A share session in phase Starting is recorded on success.
rt::Awaitable<Result<ShareSpawnResult, AppError>> start_share_spawn(Tolvex& tolvex, Uuid id);

// Takes the share session off the running project and stops its tunnel (an
// error of the stop is ignored). ProjectNotRunning or ProjectNotShared. The
// share's unit in the registry is left to the caller.
rt::Awaitable<Result<void, AppError>> stop_share(Tolvex& tolvex, Uuid id);

} // namespace tolvex::app
