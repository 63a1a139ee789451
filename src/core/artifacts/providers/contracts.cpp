/*
 * Gives each stage its fixed text and supplies the answers a provider inherits when it does not
 * override them: no update, unknown size, and the path from the common layout.
 */
#include "core/artifacts/providers/contracts.hpp"

namespace tolvex::artifacts::providers {

std::string_view stage_text(ArtifactStage stage) {
    switch (stage) {
    case ArtifactStage::Resolving: return "resolving";
    case ArtifactStage::CatalogFetch: return "catalog_fetch";
    case ArtifactStage::Downloading: return "downloading";
    case ArtifactStage::Verifying: return "verifying";
    case ArtifactStage::Extracting: return "extracting";
    case ArtifactStage::Installing: return "installing";
    case ArtifactStage::Init: return "init";
    case ArtifactStage::Complete: return "complete";
    }
    // Reached only by a value outside the enumeration. The switch has no default label, so
    // compilers can warn when a new stage lacks a text.
    return "complete";
}

rt::Awaitable<Result<std::optional<std::string>, units::UnitFailure>>
DownloadProvider::check_for_update(const ArtifactKind&) const {
    co_return std::optional<std::string>{};
}

rt::Awaitable<std::optional<std::uint64_t>> DownloadProvider::expected_artifact_bytes(const ArtifactKind&) const {
    co_return std::nullopt;
}

std::filesystem::path InstallProvider::install_path(const ArtifactLayout& layout, const ArtifactKind& kind) const {
    return layout.install_path(kind);
}

} // namespace tolvex::artifacts::providers
