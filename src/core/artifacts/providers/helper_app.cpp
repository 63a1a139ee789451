#include "core/artifacts/providers/helper_app.hpp"

#include "core/base/utf8.hpp"
#include "core/units/failure_kind.hpp"

#include <stdexcept>
#include <system_error>

namespace tolvex::artifacts::providers {

namespace {

namespace fs = std::filesystem;

// The registry routes app names without regard to case; so does this check.
void require_helper(const ArtifactKind& kind) {
    if (!std::holds_alternative<App>(kind) || canonical_key(kind) != "app:helper") {
        throw std::logic_error("Helper provider invoked with non-helper App kind");
    }
}

fs::path helper_path_or_null(const HelperConfig& config) {
    return config.helper_path.value_or(fs::path("/dev/null"));
}

} // namespace

std::string HelperDownloadProvider::display_name(const ArtifactKind&) const {
    return "System helper";
}

rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> HelperDownloadProvider::download(
    const ArtifactKind& kind, const ArtifactLayout&, ArtifactProgress& progress) const {
    require_helper(kind);
    progress.on_stage(ArtifactStage::Resolving);
    progress.on_stage(ArtifactStage::Complete);
    // The helper is built and shipped with this program, so its version is
    // this build's. Nothing is staged: the path handed on is the helper
    // itself (or /dev/null), which the controllers must never delete when
    // the outcome is dropped untaken.
    DownloadOutcome outcome{helper_path_or_null(*config_), TOLVEX_VERSION, true};
    co_return outcome;
}

std::string HelperInstallProvider::display_name(const ArtifactKind&) const {
    return "System helper";
}

fs::path HelperInstallProvider::install_path(const ArtifactLayout&, const ArtifactKind& kind) const {
    require_helper(kind);
    return helper_path_or_null(*config_);
}

rt::Awaitable<ProviderResult> HelperInstallProvider::install(const ArtifactKind& kind, DownloadOutcome,
                                                             const ArtifactLayout&, ArtifactProgress& progress) const {
    require_helper(kind);
    // The staged path is the helper itself (or nothing): never touched.
    progress.on_stage(ArtifactStage::Installing);
    progress.on_stage(ArtifactStage::Complete);
    co_return ProviderResult{};
}

rt::Awaitable<ProviderResult> HelperInstallProvider::verify_installed(const ArtifactKind& kind,
                                                                      const ArtifactLayout&) const {
    require_helper(kind);
    if (!config_->helper_path) {
        co_return ProviderResult{};
    }
    std::error_code ec;
    if (!fs::exists(*config_->helper_path, ec)) {
        co_return Err(units::UnitFailure(
            units::FailureKind(units::FailureKind::BinaryMissing{lossy_path(*config_->helper_path)})));
    }
    co_return ProviderResult{};
}

} // namespace tolvex::artifacts::providers
