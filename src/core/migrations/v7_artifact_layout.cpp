#include "core/migrations/v7_artifact_layout.hpp"

#include "core/base/stderr_sink.hpp"

namespace tolvex::migrations::v7_artifact_layout {

namespace {

// The older layout's directory moves only while it holds nothing but what
// Tolvex put there: a user's files in a directory of that name stay where
// they are.
Result<bool, IoError> move_if_tolvexs(const std::filesystem::path& data_dir, std::string_view name,
                                      const std::filesystem::path& to, const HoldsOnlyTolvexs& holds_only_tolvexs,
                                      const util::FileOps& ops) {
    if (!holds_only_tolvexs(name)) {
        return false;
    }
    return util::move_directory_if_present(data_dir / name, to, ops);
}

} // namespace

void run_all(const std::filesystem::path& data_dir, const HoldsOnlyTolvexs& holds_only_tolvexs,
             const util::FileOps& ops) {
    auto node = move_if_tolvexs(data_dir, "node", data_dir / "runtimes" / "node", holds_only_tolvexs, ops);
    if (!node) {
        eprint_line("[Tolvex] node-runtime layout migration failed: " + node.error().display() +
                    ". Will retry on next boot.");
    }
    auto cloudflared = move_if_tolvexs(data_dir, "cloudflared", data_dir / "apps" / "cloudflared", holds_only_tolvexs, ops);
    if (!cloudflared) {
        eprint_line("[Tolvex] cloudflared-app layout migration failed: " + cloudflared.error().display() +
                    ". Will retry on next boot.");
    }
}

} // namespace tolvex::migrations::v7_artifact_layout
