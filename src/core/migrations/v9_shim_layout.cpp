#include "core/migrations/v9_shim_layout.hpp"

#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"

#include <sys/stat.h>

namespace tolvex::migrations::v9_shim_layout {

namespace fs = std::filesystem;

bool ShimOps::legacy_shims_present(const fs::path& data_dir) const {
    for (const char* name : {"node", "npm", "npx"}) {
        struct stat st {};
        if (::stat((data_dir / "bin" / name).c_str(), &st) == 0) {
            return true;
        }
    }
    return false;
}

void run_all(const fs::path& data_dir, const ShimOps& shims) {
    if (!shims.legacy_shims_present(data_dir)) {
        return;
    }
    auto failed = [](const AnyError& e) {
        eprint_line("[Tolvex] shim layout migration failed: " + e.display() +
                    ". The existing shims keep working; will retry on next boot.");
    };
    auto profile = shims.detect_shell_profile();
    if (!profile) {
        failed(profile.error());
        return;
    }
    if (!shims.legacy_shims_present(data_dir)) {
        return;
    }
    if (!shims.profile_is_patched(*profile)) {
        eprint_line("[Tolvex] shell shims are in the old location (" + lossy_path(data_dir / "bin") +
                    "), but Tolvex doesn't manage a PATH entry in your shell profile — leaving them alone. Run "
                    "`tolvex install-shims --patch-profile` to move them.");
        return;
    }
    auto report = shims.install_and_configure_at(data_dir, *profile);
    if (!report) {
        failed(report.error());
        return;
    }
    const std::string shim_dir = lossy_path(data_dir / "shims");
    if (report->legacy_removed > 0) {
        eprint_line("[Tolvex] moved shell shims to " + shim_dir + " and updated your shell profile.");
    } else {
        eprint_line("[Tolvex] wrote the new shell shims but could not confirm your shell profile now names " +
                    shim_dir + " — leaving the old copies in place. They keep working; will retry on next boot.");
    }
}

} // namespace tolvex::migrations::v9_shim_layout
