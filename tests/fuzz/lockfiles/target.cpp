// The lockfile readers: package-lock.json, yarn.lock (classic and Berry),
// pnpm-lock.yaml and bun.lock, and the listing `bun pm ls` prints. The first
// byte picks the package manager; the rest is the lockfile's text, then,
// after fuzz::kPartSeparator, the project's package.json (yarn and pnpm
// prefer the entries the project declares).

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/dependencies/lockfile.hpp"
#include "core/frameworks/lockfile.hpp"
#include "core/frameworks/package_manager.hpp"

TOLVEX_FUZZ_TARGET(lockfiles) {
    using namespace tolvex;
    using frameworks::PackageManager;
    const auto pm = frameworks::kAllPackageManagers[fuzz::selector_byte(data) % 4];
    const auto parts = fuzz::split_parts(fuzz::after_selector(data), 2);
    const auto& dir = fuzz::fresh_scratch_dir();
    const char* name = pm == PackageManager::Npm    ? "package-lock.json"
                       : pm == PackageManager::Yarn ? "yarn.lock"
                       : pm == PackageManager::Pnpm ? "pnpm-lock.yaml"
                                                    : "bun.lock";
    fuzz::write_file(dir / name, parts[0]);
    fuzz::write_file(dir / "package.json", parts[1]);

    auto versions = dependencies::parse_lock_file(dir, pm);
    if (!versions) {
        (void)versions.error().display();
    }
    (void)frameworks::detect_lockfile_with_name(dir);
    (void)frameworks::is_yarn_berry_text(parts[0]);
    (void)dependencies::parse_bun_pm_ls_text(parts[0]);
}
