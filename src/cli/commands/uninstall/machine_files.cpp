#include "cli/commands/uninstall/machine_files.hpp"

#include "cli/commands/uninstall/own_files.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/private_dir.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <system_error>

namespace tolvex::commands::uninstall::machine_files {

namespace fs = std::filesystem;

// Root's `rm` resolves every directory on the way, so one another user may
// write (a /usr/local of the staff group's) lets that user put a link there
// that leads root into anyone's files. Where only root and this user can
// change the way, it stays as judged until the removal is done.
std::optional<std::string> way_not_private(const fs::path& path) {
    if (auto found = persistence::not_private_parent(path.parent_path())) {
        return own_files::refusal(*found);
    }
    return std::nullopt;
}

Outcome remove(const fs::path& path, RemovalContext& context, Texts texts) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return Outcome::kept("not found");
    }
    if (auto refused = way_not_private(path)) {
        return Outcome::problem(std::move(*refused), IncompleteReason::Other);
    }
    if (status.type() == fs::file_type::directory) {
        fs::remove_all(path, ec);
    } else {
        fs::remove(path, ec);
    }
    if (!ec) {
        return Outcome::done();
    }
    if (!context.sudo->available()) {
        return context.sudo->unavailable(
            fmt::format(fmt::runtime(texts.stays), ec.message() + " (os error " + std::to_string(ec.value()) + ")"));
    }
    // `rm` removes a link as the link and follows none inside the tree.
    if (context.run({"sudo", "rm", "-rf", lossy_path(path)})) {
        return Outcome::done();
    }
    return Outcome::problem(std::string(texts.failed), IncompleteReason::Other);
}

std::size_t remove_files_as_root(const std::vector<fs::path>& files, const QuietRunner& run) {
    std::size_t removed = 0;
    for (const fs::path& file : files) {
        if (way_not_private(file)) {
            continue;
        }
        removed += run({"sudo", "rm", "-f", lossy_path(file)}) ? 1 : 0;
    }
    return removed;
}

void remove_empty_dir_as_root(const fs::path& dir, const QuietRunner& run) {
    if (way_not_private(dir)) {
        return;
    }
    run({"sudo", "rmdir", lossy_path(dir)});
}

} // namespace tolvex::commands::uninstall::machine_files
