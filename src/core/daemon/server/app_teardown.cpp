#include "core/daemon/server/app_teardown.hpp"

#include "core/app/boot.hpp"
#include "core/app/data_dir.hpp"
#include "core/process/process_ledger.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/registry/handle.hpp"

namespace tolvex::daemon {

rt::Awaitable<void> AppTeardown::run(bool fast, bool upgrade) {
    app::Tolvex& tolvex = *app_.object;
    if (fast && tolvex.process_ledger()) {
        tolvex.process_ledger()->kill_all_now();
    }
    if (upgrade) {
        // The starts first: one that leaves its wait between the two
        // answers reads running in the snapshot, and is recorded still.
        auto waiting = co_await tolvex.registry().pending_starts();
        auto snapshot = co_await tolvex.registry().snapshot();
        if (snapshot && waiting) {
            write_restart_marker_for_running_units(*snapshot, *waiting, tolvex.data_dir().pending_restart_path());
        }
    }
    co_await app::shutdown(tolvex);
}

} // namespace tolvex::daemon
