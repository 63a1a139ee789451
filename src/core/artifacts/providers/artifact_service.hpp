#pragma once

// A backing service version as an artifact (Service {name, version}): the
// archive the services catalog lists for this platform is downloaded beside
// the service's directory and checked against the catalog's digest, then
// unpacked into <services>/<name>/<version> and registered with the service
// manager (data directory, free ports, one-time initialisation, registry
// entry), after which the manager can start it like any installed service.

#include "core/artifacts/providers/contracts.hpp"
#include "core/node/manager.hpp"
#include "core/runtime/blocking_fwd.hpp"
#include "core/services/catalog.hpp"
#include "core/services/errors.hpp"

#include <memory>
#include <string>
#include <utility>

namespace tolvex::services {
class ServiceManager;
} // namespace tolvex::services

namespace tolvex::artifacts::providers {

// The daemon's service manager, the pool its blocking work runs on, and
// where the catalog and the archives are published.
struct ServiceSource {
    std::shared_ptr<services::ServiceManager> manager;
    rt::BlockingPool* pool = nullptr;
    // The release host's services directory (tests give a loopback host).
    std::string base_url = std::string(services::kServicesBaseUrl);
    // The catalog's platform key of the builds to install.
    std::string platform = services::current_platform_key();
};

// The catalog entry of a service and the archive of one of its versions for
// the source's platform. Unreachable catalog: NetworkFailure naming the base
// URL and the catalog error; unknown service, version or platform: Other.
rt::Awaitable<Result<std::pair<services::ServiceCatalogEntry, services::CatalogPlatformEntry>, units::UnitFailure>>
resolve_entries(const ServiceSource& source, const std::string& name, const std::string& version);

// GET of a service archive into `staged` (created or truncated), its SHA-256
// taken chunk by chunk as it is written: Download for a failed request or
// status, Io for a write error, ChecksumMismatch {expected, actual} when the
// digest differs from `expected_sha256` (ASCII case ignored). Reports bytes
// and, once the body is in, stage 2 through `progress`. The caller deletes
// the file on failure. Blocking.
Result<void, services::ServiceError> download_verified_archive(const std::string& url,
                                                               const std::filesystem::path& staged,
                                                               const std::string& expected_sha256,
                                                               const node::DownloadProgress& progress = {});

// The service manager's errors as unit failures (no remediations); a download
// error that names no address names `base_url`.
units::UnitFailure map_service_error(const services::ServiceError& error, const std::string& base_url);

// The manager's stage numbers (0 downloading, 1-2 verifying, 3 extracting, 4
// complete) over an artifact progress sink.
node::DownloadProgress service_progress_adapter(ArtifactProgress& progress);

class ServiceDownloadProvider final : public DownloadProvider {
public:
    explicit ServiceDownloadProvider(ServiceSource source) : source_(std::move(source)) {}

    // "{name} {version}".
    std::string display_name(const ArtifactKind& kind) const override;
    // Stages <services>/<name>/.download-{version}-{pid}-{n}, hashed while it
    // streams; nothing is left behind on failure.
    rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> download(const ArtifactKind& kind,
                                                                        const ArtifactLayout& layout,
                                                                        ArtifactProgress& progress) const override;
    // The newest catalog version of the same major that is newer; none when
    // the catalog cannot be had. Never fails.
    rt::Awaitable<Result<std::optional<std::string>, units::UnitFailure>>
    check_for_update(const ArtifactKind& kind) const override;
    // The catalog's installed size, else four times the download size.
    rt::Awaitable<std::optional<std::uint64_t>> expected_artifact_bytes(const ArtifactKind& kind) const override;

private:
    ServiceSource source_;
};

class ServiceInstallProvider final : public InstallProvider {
public:
    explicit ServiceInstallProvider(ServiceSource source) : source_(std::move(source)) {}

    std::string display_name(const ArtifactKind& kind) const override;
    // <services>/<name>/<version>.
    std::filesystem::path install_path(const ArtifactLayout& layout, const ArtifactKind& kind) const override;
    // A version already in the registry is refused before anything is
    // unpacked, so the files of a service that may be running stay as they
    // are. A task aborted part-way leaves neither the unregistered version
    // directory nor a data directory it created.
    rt::Awaitable<ProviderResult> install(const ArtifactKind& kind, DownloadOutcome outcome,
                                          const ArtifactLayout& layout, ArtifactProgress& progress) const override;
    // BinaryMissing unless the provider's program is in the version directory.
    rt::Awaitable<ProviderResult> verify_installed(const ArtifactKind& kind,
                                                   const ArtifactLayout& layout) const override;

private:
    ServiceSource source_;
};

} // namespace tolvex::artifacts::providers
