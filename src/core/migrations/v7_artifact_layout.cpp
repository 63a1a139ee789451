#include "core/migrations/v7_artifact_layout.hpp"

#include "core/base/stderr_sink.hpp"

namespace tolvex::migrations::v7_artifact_layout {

void run_all(const std::filesystem::path& data_dir, const util::FileOps& ops) {
    auto node = util::move_directory_if_present(data_dir / "node", data_dir / "runtimes" / "node", ops);
    if (!node) {
        eprint_line("[Tolvex] node-runtime layout migration failed: " + node.error().display() +
                    ". Will retry on next boot.");
    }
    auto cloudflared =
        util::move_directory_if_present(data_dir / "cloudflared", data_dir / "apps" / "cloudflared", ops);
    if (!cloudflared) {
        eprint_line("[Tolvex] cloudflared-app layout migration failed: " + cloudflared.error().display() +
                    ". Will retry on next boot.");
    }
}

} // namespace tolvex::migrations::v7_artifact_layout
