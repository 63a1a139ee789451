#include "cli/commands/uninstall/machine_files.hpp"

#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tolvex::commands::uninstall::machine_files {

namespace fs = std::filesystem;

Outcome remove(const fs::path& path, RemovalContext& context, Texts texts) {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
        return Outcome::kept("not found");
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
        removed += run({"sudo", "rm", "-f", lossy_path(file)}) ? 1 : 0;
    }
    return removed;
}

void remove_empty_dir_as_root(const fs::path& dir, const QuietRunner& run) {
    run({"sudo", "rmdir", lossy_path(dir)});
}

} // namespace tolvex::commands::uninstall::machine_files
