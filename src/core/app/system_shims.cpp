#include "core/app/system_shims.hpp"

#include "core/app/data_dir.hpp"
#include "core/environment/records.hpp"
#include "core/environment/store.hpp"

namespace tolvex::app {

namespace {

shims::ShellFacts login_facts_of(const Tolvex& tolvex) { return login_shell_facts(*tolvex.environment()->resolved()); }

} // namespace

shims::ShellFacts login_shell_facts(const environment::ResolvedEnvironment& env) {
    shims::ShellFacts facts;
    facts.path = env.path();
    if (auto home = env.home()) {
        facts.home = std::filesystem::path(std::move(*home));
    }
    if (auto shell = env.captured.find("SHELL"); shell != env.captured.end()) {
        facts.shell = shell->second;
    } else if (auto own = env.daemon.find("SHELL"); own != env.daemon.end()) {
        facts.shell = own->second;
    }
    return facts;
}

shims::ShimStatus system_shim_status(const Tolvex& tolvex) {
    return shims::shim_status(tolvex.data_dir().root(), login_facts_of(tolvex));
}

Result<shims::InstallOutcome, AppError> install_system_shims(const Tolvex& tolvex) {
    auto outcome = shims::install_and_configure_with(tolvex.data_dir().root(), true, login_facts_of(tolvex));
    if (!outcome) {
        return Err(AppError::shim(std::move(outcome).error()));
    }
    return std::move(*outcome);
}

Result<void, AppError> remove_system_shims(const Tolvex& tolvex) {
    if (auto removed = shims::remove_shims(tolvex.data_dir().root()); !removed) {
        return Err(AppError::shim(shims::ShimError::io(std::move(removed).error())));
    }
    // The shims are gone whatever happens to the profiles.
    (void)shims::unpatch_all_shell_profiles();
    return {};
}

} // namespace tolvex::app
