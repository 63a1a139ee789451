#pragma once

// What the artifact controllers and the installed-artifact scan ask of the
// code that knows one kind of artifact: fetch and stage it (download
// provider), put the staged result in place, say where it lives and check it
// (install provider), reporting progress into a sink the controllers supply.
//
// Providers are shared between tasks and hold no per-call state: installs,
// update checks and the boot scan may call one provider object at once.

#include "core/artifacts/kind.hpp"
#include "core/artifacts/layout.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/failure.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::artifacts::providers {

// What a successful download hands to the install step.
struct DownloadOutcome {
    // The staged file or directory the install consumes (for some providers
    // the installed file itself, see already_present).
    std::filesystem::path staged_path;
    // The version the download actually produced.
    std::string version;
    // Nothing was staged because the artifact is already in place: the staged
    // path must not be deleted and the install's size estimate is skipped.
    bool already_present = false;

    friend bool operator==(const DownloadOutcome&, const DownloadOutcome&) = default;
};

// The stages a provider announces, in the order they happen.
enum class ArtifactStage { Resolving, CatalogFetch, Downloading, Verifying, Extracting, Installing, Init, Complete };

// "resolving", "catalog_fetch", "downloading", "verifying", "extracting",
// "installing", "init", "complete".
std::string_view stage_text(ArtifactStage stage);

// The progress sink: called from one task at a time; never fails.
class ArtifactProgress {
public:
    virtual ~ArtifactProgress() = default;
    virtual void on_bytes(std::uint64_t downloaded, std::optional<std::uint64_t> total) = 0;
    virtual void on_stage(ArtifactStage stage) = 0;
};

using ProviderResult = Result<void, units::UnitFailure>;

class DownloadProvider {
public:
    virtual ~DownloadProvider() = default;

    // The human name used in unit logs, queue lines and disk-space texts.
    virtual std::string display_name(const ArtifactKind& kind) const = 0;
    // Fetches, verifies and stages the artifact; leaves nothing behind on
    // failure.
    virtual rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> download(const ArtifactKind& kind,
                                                                                const ArtifactLayout& layout,
                                                                                ArtifactProgress& progress) const = 0;
    // A newer version than the kind's, when one is available. Default: none.
    virtual rt::Awaitable<Result<std::optional<std::string>, units::UnitFailure>>
    check_for_update(const ArtifactKind& kind) const;
    // The space the artifact will take. Default: unknown.
    virtual rt::Awaitable<std::optional<std::uint64_t>> expected_artifact_bytes(const ArtifactKind& kind) const;
};

class InstallProvider {
public:
    virtual ~InstallProvider() = default;

    virtual std::string display_name(const ArtifactKind& kind) const = 0;
    // The artifact's install directory or file. Default: the common layout.
    virtual std::filesystem::path install_path(const ArtifactLayout& layout, const ArtifactKind& kind) const;
    // Puts the staged result in place. The staged path belongs to the
    // provider from the moment of the call.
    virtual rt::Awaitable<ProviderResult> install(const ArtifactKind& kind, DownloadOutcome outcome,
                                                  const ArtifactLayout& layout, ArtifactProgress& progress) const = 0;
    // Success when installed and sound; otherwise a failure whose user message
    // says what is wrong.
    virtual rt::Awaitable<ProviderResult> verify_installed(const ArtifactKind& kind,
                                                           const ArtifactLayout& layout) const = 0;
};

} // namespace tolvex::artifacts::providers
