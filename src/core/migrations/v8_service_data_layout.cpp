#include "core/migrations/v8_service_data_layout.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/path_env/path_env.hpp"
#include "core/services/registry.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tolvex::migrations::v8_service_data_layout {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "[Tolvex] service data-layout migration";

// `inner` lies inside `outer`, by whole components (equality included).
bool inside(const fs::path& inner, const fs::path& outer) {
    const auto a = path_env::path_components(inner);
    const auto b = path_env::path_components(outer);
    return a.size() >= b.size() && std::equal(b.begin(), b.end(), a.begin());
}

// A name or version that can stand as one directory name: the new place
// must stay inside services/.
bool plain_component(const std::string& s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos;
}

bool holds_entries(const fs::path& dir) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // Anything but a readable, empty directory counts as holding data.
    return ec || it != fs::directory_iterator();
}

void could_not_relocate(const services::ServiceRef& ref, const std::string& error) {
    // g++ 12 at -O2 reports -Warray-bounds and -Wstringop-overflow inside
    // std::string's inlined moves for this chain (a known false alarm of its
    // string inlining); the code is a plain concatenation.
#pragma GCC diagnostic push
#ifndef __clang__
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#endif
    eprint_line(std::string(kPrefix) + ": could not relocate " + ref.display() + "'s data dir: " + error +
                ". Leaving it in place; will retry on next boot.");
#pragma GCC diagnostic pop
}

} // namespace

void run_all(const fs::path& data_dir, const util::FileOps& ops) {
    const fs::path registry_path = data_dir / "services" / "registry.json";
    auto loaded = services::ServiceRegistry::load(registry_path);
    if (!loaded) {
        eprint_line(std::string(kPrefix) + " failed: " + loaded.error().display() + ". Will retry on next boot.");
        return;
    }
    services::ServiceRegistry registry = std::move(*loaded);

    struct Planned {
        services::ServiceRef ref;
        fs::path old_dir;
        fs::path new_dir;
    };
    std::vector<Planned> plan;
    for (const auto& s : registry.services) {
        if (!inside(s.data_dir, s.install_dir)) {
            continue;
        }
        if (path_env::paths_equal(s.data_dir, s.install_dir)) {
            eprint_line(std::string(kPrefix) + ": " + s.service_ref().display() + "'s data dir is its install dir (" +
                        lossy_path(s.data_dir) + "); leaving it in place.");
            continue;
        }
        if (!plain_component(s.name) || !plain_component(s.version)) {
            could_not_relocate(s.service_ref(), "service name or version is not a plain directory name");
            continue;
        }
        plan.push_back(Planned{s.service_ref(), s.data_dir,
                               data_dir / "services" / s.name / "data" / s.version});
    }

    std::vector<std::pair<fs::path, fs::path>> moved; // (old, new), for a rollback
    bool changed = false;
    for (const auto& p : plan) {
        auto outcome = util::move_directory(p.old_dir, p.new_dir, ops);
        if (!outcome) {
            could_not_relocate(p.ref, outcome.error().display());
            continue;
        }
        if (*outcome == util::MoveOutcome::TargetExists && holds_entries(p.old_dir)) {
            eprint_line(std::string(kPrefix) + ": " + p.ref.display() + "'s data is at " + lossy_path(p.old_dir) +
                        " but " + lossy_path(p.new_dir) +
                        " already exists; leaving both in place and the registry unchanged.");
            continue;
        }
        // Also when nothing moved: the old place was missing or empty (an
        // earlier run got this far), so the new place is where data goes.
        if (auto* entry = registry.get_by_ref_mut(p.ref)) {
            entry->data_dir = p.new_dir;
            changed = true;
        }
        if (*outcome == util::MoveOutcome::Moved) {
            moved.emplace_back(p.old_dir, p.new_dir);
        }
    }
    if (!changed) {
        return;
    }
    auto saved = registry.save(registry_path);
    if (saved) {
        return;
    }
    eprint_line(std::string(kPrefix) + ": registry save failed (" + saved.error().display() + "); rolling back " +
                std::to_string(moved.size()) +
                " relocated data dir(s) to stay consistent. Will retry on next boot.");
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
        const auto& [old_dir, new_dir] = *it;
        auto back = util::move_directory_if_present(new_dir, old_dir, ops);
        std::string error;
        if (!back) {
            error = back.error().display();
        } else if (!*back) {
            // The old place is taken again (or the data vanished): the
            // registry still names it, so this is a failed rollback too.
            error = IoError::from_errno(EEXIST).display();
        } else {
            continue;
        }
        eprint_line(std::string(kPrefix) + ": ROLLBACK FAILED (" + error + ") — data is at " + lossy_path(new_dir) +
                    " but the registry expects " + lossy_path(old_dir) + "; manual recovery may be needed.");
    }
}

} // namespace tolvex::migrations::v8_service_data_layout
