#pragma once

// The daemon's teardown over the application object: what the server runs,
// with the application mutex held, once it has stopped accepting and the
// open connections have had their time.

#include "core/daemon/server/server.hpp"
#include "core/daemon/server/shared.hpp"

namespace tolvex::daemon {

class AppTeardown final : public ServerTeardown {
public:
    // `app.object` must be set.
    explicit AppTeardown(SharedApp app) : app_(std::move(app)) {}

    // In order: a fast teardown first kills every recorded child process
    // group at once; an upgrade restart records the running units in the
    // restart marker (nothing when the registry cannot be read); then the
    // application object's own orderly shutdown (app::shutdown). Afterwards
    // the object holds no task or thread.
    boost::asio::awaitable<void, boost::asio::any_io_executor> run(bool fast, bool upgrade) override;

private:
    SharedApp app_;
};

} // namespace tolvex::daemon
