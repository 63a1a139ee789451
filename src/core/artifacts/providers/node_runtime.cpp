/*
 * Adapts the Node manager to the provider contracts. Each call takes the version from the artifact
 * kind, and the manager's long work (download, release listing, install) runs on the blocking pool
 * while the coroutine waits. Progress flows back through node_progress_adapter, and errors leave
 * through map_node_error. download() hands the staged archive to install(), which passes it to the
 * manager together with any cached release details.
 */
#include "core/artifacts/providers/node_runtime.hpp"

#include "core/node/version.hpp"
#include "core/runtime/blocking.hpp"
#include "core/units/failure_kind.hpp"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <system_error>

namespace tolvex::artifacts::providers {

namespace {

constexpr std::string_view kNodeDistSite = "https://nodejs.org";

// The returned reference points into kind, so it is valid only as long as the caller's kind is.
// Another kind of artifact is a caller's mistake and throws.
const Runtime& require_node(const ArtifactKind& kind) {
    const auto* runtime = std::get_if<Runtime>(&kind);
    if (runtime == nullptr) {
        throw std::logic_error("NodeRuntime provider invoked with non-Node ArtifactKind");
    }
    return *runtime;
}

Result<node::NodeVersion, units::UnitFailure> parse_version(const Runtime& runtime) {
    auto parsed = node::NodeVersion::from_str(runtime.version);
    if (!parsed) {
        return Err(units::UnitFailure(units::FailureKind::other(
            fmt::format("invalid Node version {}: {}", runtime.version, parsed.error().display()))));
    }
    return *parsed;
}

} // namespace

node::DownloadProgress node_progress_adapter(ArtifactProgress& progress) {
    // Both callbacks hold progress by reference, so the adapter must not outlive the sink it was
    // made from.
    node::DownloadProgress adapter;
    adapter.on_progress = [&progress](std::uint64_t written, std::optional<std::uint64_t> total) {
        progress.on_bytes(written, total);
    };
    adapter.on_stage = [&progress](std::uint8_t stage) {
        // Indexed by the manager's stage number: 0 is Downloading, 1 and 2 are Verifying, 3 is
        // Extracting, 4 is Complete, and 5 to 7 are Resolving. The remainder keeps larger numbers
        // inside the table, so 9 becomes 1, Verifying.
        static constexpr std::array<ArtifactStage, 8> kStages = {
            ArtifactStage::Downloading, ArtifactStage::Verifying, ArtifactStage::Verifying, ArtifactStage::Extracting,
            ArtifactStage::Complete,    ArtifactStage::Resolving, ArtifactStage::Resolving, ArtifactStage::Resolving};
        progress.on_stage(kStages[stage % 8]);
    };
    return adapter;
}

units::UnitFailure map_node_error(const node::NodeError& error, std::optional<std::string> url) {
    // The shared classification wins; the switch below sees only the errors it leaves
    // unclassified.
    if (auto kind = node::classify_node_error(error)) {
        return units::UnitFailure(std::move(*kind));
    }
    using K = node::NodeError::Kind;
    switch (error.kind()) {
    case K::ChecksumNotFound: {
        // display(): "checksum not found for {file} in SHASUMS256.txt".
        std::string file = error.display();
        constexpr std::string_view head = "checksum not found for ";
        constexpr std::string_view tail = " in SHASUMS256.txt";
        // Cuts the file name out of the message. For "checksum not found for a.tar.gz in
        // SHASUMS256.txt", 49 characters less 23 for the head and 18 for the tail leaves the 8 of
        // "a.tar.gz". With other wording the whole message is kept.
        if (file.starts_with(head) && file.ends_with(tail)) {
            file = file.substr(head.size(), file.size() - head.size() - tail.size());
        }
        return units::UnitFailure(
            units::FailureKind::other(fmt::format("checksum file did not contain entry for {}", file)));
    }
    case K::DownloadError: {
        std::optional<std::uint16_t> status;
        if (const net::HttpError* http = error.http_error();
            http != nullptr && http->kind() == net::HttpError::Kind::Status && http->status() > 0 &&
            http->status() <= 0xffff) {
            status = static_cast<std::uint16_t>(http->status());
        }
        return units::UnitFailure(units::FailureKind(units::FailureKind::NetworkFailure{
            url.value_or(std::string(kNodeDistSite) + "/dist/"), status, std::nullopt}));
    }
    case K::IoError: {
        const AnyError* cause = error.cause();
        return units::UnitFailure(units::FailureKind::extraction_failed(cause ? cause->display() : error.display()));
    }
    default: break;
    }
    return units::UnitFailure(units::FailureKind::other(error.display()));
}

std::string NodeDownloadProvider::display_name(const ArtifactKind& kind) const {
    return "Node " + require_node(kind).version;
}

rt::Awaitable<std::optional<std::uint64_t>> NodeDownloadProvider::expected_artifact_bytes(const ArtifactKind& kind) const {
    require_node(kind);
    co_return kNodeExpectedBytes;
}

rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> NodeDownloadProvider::download(
    const ArtifactKind& kind, const ArtifactLayout&, ArtifactProgress& progress) const {
    auto version = parse_version(require_node(kind));
    if (!version) {
        co_return Err(std::move(version).error());
    }
    const node::NodeVersion v = *version;
    // Both lookups must succeed; if the installed copy cannot be read back, the version is
    // downloaded again.
    if (manager_.is_installed(v)) {
        if (auto installed = manager_.get_installed(v)) {
            progress.on_stage(ArtifactStage::Complete);
            DownloadOutcome outcome{manager_.version_dir(v), v.to_string(), true};
            co_return outcome;
        }
    }
    progress.on_stage(ArtifactStage::Resolving);
    const node::DownloadProgress adapter = node_progress_adapter(progress);
    // The job owns a copy of the manager but only borrows adapter, which lives in this coroutine's
    // frame. That holds because the job is awaited before the frame ends; install() relies on the
    // same order.
    auto job = [manager = manager_, v, &adapter] { return manager.download_to_staging(v, &adapter); };
    auto staged = co_await rt::run_blocking(*pool_, std::move(job));
    if (!staged) {
        co_return Err(map_node_error(staged.error(), fmt::format("{}/dist/{}/", kNodeDistSite, v.to_string())));
    }
    DownloadOutcome outcome{*staged, v.to_string(), false};
    co_return outcome;
}

rt::Awaitable<Result<std::optional<std::string>, units::UnitFailure>> NodeDownloadProvider::check_for_update(
    const ArtifactKind& kind) const {
    auto installed = node::NodeVersion::from_str(require_node(kind).version);
    if (!installed) {
        // A version that cannot be parsed has nothing to compare with, so it means no update here,
        // whereas download() and install() fail on it.
        co_return std::optional<std::string>{};
    }
    auto job = [manager = manager_] { return manager.list_available(); };
    auto releases = co_await rt::run_blocking(*pool_, std::move(job));
    if (!releases) {
        co_return Err(map_node_error(releases.error(), std::string(kNodeDistSite) + "/dist/index.json"));
    }
    // The first newer release of the same major version ends the search, so the answer is the
    // latest one only if the manager lists releases newest first. Entries with unreadable versions
    // are passed over.
    for (const auto& release : *releases) {
        auto v = node::NodeVersion::from_str(release.version);
        if (!v || v->major != installed->major) {
            continue;
        }
        // Compared as numbers, minor before patch: with 20.9.1 installed, 20.10.0 is newer because
        // 10 > 9, though as text it would sort lower. 20.9.3 is newer by its patch.
        if (v->minor > installed->minor || (v->minor == installed->minor && v->patch > installed->patch)) {
            std::string text = release.version;
            while (text.starts_with('v')) {
                text.erase(0, 1);
            }
            co_return std::optional<std::string>(std::move(text));
        }
    }
    co_return std::optional<std::string>{};
}

std::string NodeInstallProvider::display_name(const ArtifactKind& kind) const {
    return "Node " + require_node(kind).version;
}

std::filesystem::path NodeInstallProvider::install_path(const ArtifactLayout&, const ArtifactKind& kind) const {
    // The directory name is the kind's version text as written, not a parsed form;
    // verify_installed() looks beneath the same path.
    return manager_.runtimes_dir() / require_node(kind).version;
}

rt::Awaitable<ProviderResult> NodeInstallProvider::install(const ArtifactKind& kind, DownloadOutcome outcome,
                                                           const ArtifactLayout&, ArtifactProgress& progress) const {
    auto version = parse_version(require_node(kind));
    if (!version) {
        co_return Err(std::move(version).error());
    }
    if (outcome.already_present) {
        progress.on_stage(ArtifactStage::Complete);
        co_return ProviderResult{};
    }
    const node::NodeVersion v = *version;
    // Without cached release details the install still goes ahead, with empty metadata.
    const node::NodeInstallMetadata metadata = manager_.cached_release_info(v).value_or(node::NodeInstallMetadata{});
    const node::DownloadProgress adapter = node_progress_adapter(progress);
    auto job = [manager = manager_, v, archive = outcome.staged_path, metadata, &adapter] {
        return manager.install_from_staging(v, archive, metadata, &adapter);
    };
    auto installed = co_await rt::run_blocking(*pool_, std::move(job));
    if (!installed) {
        // No address is at hand in this step, so a download error would name the general dist page
        // instead.
        co_return Err(map_node_error(installed.error(), std::nullopt));
    }
    // Complete is not announced here; on this path it reaches the sink only through the adapter,
    // when the manager reports stage 4.
    co_return ProviderResult{};
}

rt::Awaitable<ProviderResult> NodeInstallProvider::verify_installed(const ArtifactKind& kind,
                                                                    const ArtifactLayout& layout) const {
    const std::filesystem::path binary = install_path(layout, kind) / "bin" / "node";
    std::error_code ec;
    if (!std::filesystem::exists(binary, ec)) {
        co_return Err(units::UnitFailure(units::FailureKind(units::FailureKind::BinaryMissing{binary.string()})));
    }
    co_return ProviderResult{};
}

} // namespace tolvex::artifacts::providers
