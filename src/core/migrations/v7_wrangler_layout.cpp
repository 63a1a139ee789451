#include "core/migrations/v7_wrangler_layout.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/node/version.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <sys/stat.h>

namespace tolvex::migrations::v7_wrangler_layout {

namespace fs = std::filesystem;

namespace {

void report_failed(const IoError& e) {
    eprint_line("[Tolvex] wrangler layout migration failed: " + e.display() + ". Will retry on next boot.");
}

void report_skipped() {
    eprint_line("[Tolvex] wrangler layout migration skipped — no Node versions installed yet. Will retry on "
                "next boot once Node is installed.");
}

// The directory name of the highest installed runtime, none when there is
// none, or the error of listing them.
Result<std::optional<std::string>, IoError> highest_runtime(const fs::path& runtimes) {
    struct Candidate {
        node::NodeVersion version;
        std::string name;
    };
    std::vector<Candidate> candidates;
    std::error_code ec;
    fs::directory_iterator it(runtimes, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return Err(IoError::from_errno(ec.value()));
        }
        // The entry's own type: a link to a runtime elsewhere is not an
        // installed runtime.
        const fs::file_status status = it->symlink_status(ec);
        if (ec) {
            return Err(IoError::from_errno(ec.value()));
        }
        if (status.type() != fs::file_type::directory) {
            continue;
        }
        std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || name.starts_with('.')) {
            continue;
        }
        auto version = node::NodeVersion::from_str(name);
        if (!version) {
            continue;
        }
        candidates.push_back(Candidate{*version, std::move(name)});
    }
    if (candidates.empty()) {
        return std::optional<std::string>();
    }
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.version < b.version; });
    return std::optional<std::string>(candidates.back().name);
}

} // namespace

void run_all(const fs::path& data_dir, const util::FileOps& ops) {
    const fs::path wrangler = data_dir / "wrangler";
    struct stat st {};
    if (::stat(wrangler.c_str(), &st) != 0) {
        return;
    }
    const fs::path runtimes = data_dir / "runtimes" / "node";
    if (::stat(runtimes.c_str(), &st) != 0) {
        report_skipped();
        return;
    }
    auto runtime = highest_runtime(runtimes);
    if (!runtime) {
        report_failed(runtime.error());
        return;
    }
    if (!*runtime) {
        report_skipped();
        return;
    }
    const fs::path tools = data_dir / "tools" / "node" / **runtime / "wrangler";

    std::error_code ec;
    fs::directory_iterator it(wrangler, ec);
    if (ec) {
        report_failed(IoError::from_errno(ec.value()));
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            report_failed(IoError::from_errno(ec.value()));
            return;
        }
        std::error_code type_ec;
        if (!it->is_directory(type_ec)) {
            continue;
        }
        const std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || !name.starts_with('v')) {
            continue;
        }
        const std::string version = name.substr(1);
        // "v", "v." and "v.." name no version and would point the move at
        // the tool tree itself.
        if (version.empty() || version == "." || version == "..") {
            continue;
        }
        auto moved = util::move_directory_if_present(it->path(), tools / version, ops);
        if (!moved) {
            report_failed(moved.error());
            return;
        }
    }
}

} // namespace tolvex::migrations::v7_wrangler_layout
