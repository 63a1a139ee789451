#include "core/shims/shims.hpp"

namespace tolvex::shims {

Result<std::size_t, AnyError> reconcile_installed_shims(const std::filesystem::path&) {
    return std::size_t{0};
}

Result<std::filesystem::path, AnyError> UnavailableShimOps::detect_shell_profile() const {
    return Err(AnyError::message("shim installer is not available"));
}

bool UnavailableShimOps::profile_is_patched(const std::filesystem::path&) const {
    return false;
}

Result<migrations::v9_shim_layout::ShimInstallReport, AnyError> UnavailableShimOps::install_and_configure_at(
    const std::filesystem::path&, const std::filesystem::path&) const {
    return Err(AnyError::message("shim installer is not available"));
}

} // namespace tolvex::shims
