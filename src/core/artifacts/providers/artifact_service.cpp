/*
 * Takes a catalog service from its published archive to a registered version in two halves: the
 * download provider resolves the entry and stages a digest-checked file, and the install provider
 * unpacks that file, prepares data directory and ports, and registers the record. The transfer and
 * the registration run on the source's blocking pool while the coroutines wait. Errors of the
 * service layer become unit failures in map_service_error. Guards delete partial files and
 * directories until disarmed, so the order of arming and disarming decides what a failed or
 * aborted task leaves behind.
 */
#include "core/artifacts/providers/artifact_service.hpp"

#include "core/artifact_controllers/cancellation.hpp"
#include "core/artifact_controllers/extraction.hpp"
#include "core/artifacts/providers/node_runtime.hpp"
#include "core/net/http_client.hpp"
#include "core/net/net.hpp"
#include "core/runtime/blocking.hpp"
#include "core/services/manager.hpp"
#include "core/services/providers/provider.hpp"
#include "core/services/runtime/controller.hpp"
#include "core/services/runtime/ports.hpp"
#include "core/units/failure_kind.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace tolvex::artifacts::providers {

namespace {

namespace fs = std::filesystem;
namespace svc = tolvex::services;
using namespace std::chrono_literals;

// Registration attempts when ports are taken meanwhile.
constexpr int kRegistrationAttempts = 3;

// A wrong kind is a caller's mistake and throws instead of becoming a unit failure. The reference
// points into `kind`, which must outlive it.
const Service& require_service(const ArtifactKind& kind) {
    const auto* service = std::get_if<Service>(&kind);
    if (service == nullptr) {
        throw std::logic_error("Service provider invoked with non-Service ArtifactKind");
    }
    return *service;
}

units::UnitFailure failure(units::FailureKind kind) {
    return units::UnitFailure(std::move(kind));
}

// Without a dot, find gives npos and substr takes the whole text: "16.4" and "16" both give "16".
std::string first_component(std::string_view version) {
    return std::string(version.substr(0, version.find('.')));
}

} // namespace

Result<void, svc::ServiceError> download_verified_archive(const std::string& url, const fs::path& staged,
                                                         const std::string& expected_sha256,
                                                         const node::DownloadProgress& progress) {
    // A slow mirror may take minutes for the largest services; the transfer
    // as a whole is bounded by time, not by size.
    auto client = net::system_trust_builder().connect_timeout(30s).timeout(600s).build();
    if (!client) {
        return Err(svc::ServiceError(svc::ServiceError::Download{AnyError(std::move(client).error())}));
    }
    artifact_controllers::Sha256Stream digest;
    auto on_bytes = [&progress](std::uint64_t written, std::optional<std::uint64_t> total) {
        // Both callbacks are optional; the default argument leaves them unset.
        if (progress.on_progress) {
            progress.on_progress(written, total);
        }
    };
    // The limit is the largest 64-bit value, so no size cap applies. Hashing each chunk on its way
    // to the file saves a second read of the archive.
    auto got = client->download_to_file(net::HttpRequest{url, {}}, staged, std::numeric_limits<std::uint64_t>::max(),
                                        on_bytes, [&digest](std::string_view chunk) { digest.update(chunk); });
    if (!got) {
        // A local write error is kept apart from a failed request, since map_service_error turns
        // Io into an extraction failure and Download into a network failure.
        if (got.error().kind() == net::HttpError::Kind::Io) {
            return Err(svc::ServiceError::io(IoError::other(got.error().display())));
        }
        return Err(svc::ServiceError(svc::ServiceError::Download{AnyError(std::move(got).error())}));
    }
    // Stage 2 belongs to verifying, so it is reported before the digests are compared and also
    // precedes a mismatch.
    if (progress.on_stage) {
        progress.on_stage(2);
    }
    std::string actual = digest.finish_hex();
    if (!artifact_controllers::sha256_hex_eq(actual, expected_sha256)) {
        return Err(svc::ServiceError(svc::ServiceError::ChecksumMismatch{expected_sha256, std::move(actual)}));
    }
    return {};
}

node::DownloadProgress service_progress_adapter(ArtifactProgress& progress) {
    return node_progress_adapter(progress);
}

// Tests the error's alternatives one by one and carries over their details. Those without a case
// of their own, such as AlreadyInstalled and PortInUse, end as Other with only their display text.
units::UnitFailure map_service_error(const svc::ServiceError& error, const std::string& base_url) {
    if (const auto* e = error.as<svc::ServiceError::ChecksumMismatch>()) {
        return failure(units::FailureKind(units::FailureKind::ChecksumMismatch{e->expected, e->actual}));
    }
    if (const auto* e = error.as<svc::ServiceError::BinaryNotFound>()) {
        return failure(units::FailureKind(units::FailureKind::BinaryMissing{e->path}));
    }
    if (const auto* e = error.as<svc::ServiceError::Download>()) {
        std::string url = base_url;
        std::optional<std::uint16_t> status;
        // The source is type-erased; only an HttpError can supply an address and a status. Any
        // other source keeps `base_url` and no status.
        if (const auto* http = e->source.as<net::HttpError>()) {
            if (!http->url().empty()) {
                url = http->url();
            }
            // The range check comes before the narrowing cast, which would turn 65537 into 1.
            if (http->kind() == net::HttpError::Kind::Status && http->status() > 0 && http->status() <= 0xffff) {
                status = static_cast<std::uint16_t>(http->status());
            }
        }
        return failure(units::FailureKind(units::FailureKind::NetworkFailure{std::move(url), status, std::nullopt}));
    }
    // Covers more than unpacking: a write error during the download or a directory that cannot be
    // created arrives here too.
    if (const auto* e = error.as<svc::ServiceError::Io>()) {
        return failure(units::FailureKind::extraction_failed(e->source.display()));
    }
    if (const auto* e = error.as<svc::ServiceError::PathTraversal>()) {
        return failure(units::FailureKind(units::FailureKind::PathTraversal{e->entry}));
    }
    return failure(units::FailureKind::other(error.display()));
}

rt::Awaitable<Result<std::pair<svc::ServiceCatalogEntry, svc::CatalogPlatformEntry>, units::UnitFailure>>
resolve_entries(const ServiceSource& source, const std::string& name, const std::string& version) {
    using Out = Result<std::pair<svc::ServiceCatalogEntry, svc::CatalogPlatformEntry>, units::UnitFailure>;
    // Each call asks the catalog manager again, so a download and the install after it may see
    // different catalogs.
    const svc::CatalogManager catalogs(source.manager->services_dir(), source.base_url);
    auto catalog = co_await catalogs.fetch(*source.pool);
    if (!catalog) {
        co_return Out(Err(failure(units::FailureKind(units::FailureKind::NetworkFailure{
            fmt::format("{}: {}", source.base_url, catalog.error().display()), std::nullopt, std::nullopt}))));
    }
    const auto found = catalog->services.find(name);
    if (found == catalog->services.end()) {
        co_return Out(Err(failure(units::FailureKind::other(fmt::format("unknown service {}", name)))));
    }
    auto platform = svc::resolve_platform_entry(found->second, version, source.platform);
    if (!platform) {
        co_return Out(Err(failure(units::FailureKind::other(
            fmt::format("couldn't resolve {}@{}: {}", name, version, platform.error().display())))));
    }
    // Copies both entries: the originals live in the local catalog, which is gone once the
    // coroutine finishes.
    co_return Out(std::pair{found->second, *platform->second});
}

std::string ServiceDownloadProvider::display_name(const ArtifactKind& kind) const {
    const Service& service = require_service(kind);
    return fmt::format("{} {}", service.name, service.version);
}

rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> ServiceDownloadProvider::download(
    const ArtifactKind& kind, const ArtifactLayout&, ArtifactProgress& progress) const {
    using Out = Result<DownloadOutcome, units::UnitFailure>;
    // The layout argument is unused; the paths come from the manager's services directory.
    const Service& service = require_service(kind);
    progress.on_stage(ArtifactStage::Resolving);
    auto entries = co_await resolve_entries(source_, service.name, service.version);
    if (!entries) {
        co_return Out(Err(std::move(entries).error()));
    }
    const svc::CatalogPlatformEntry archive = entries->second;

    const fs::path service_dir = source_.manager->services_dir() / service.name;
    // The pid and the drawn number set staged files of the same version apart, for example
    // ".download-16.4-4321-7".
    const fs::path staged =
        service_dir / fmt::format(".download-{}-{}", service.version,
                                  fmt::format("{}-{}", ::getpid(), svc::next_temp_name_value()));
    std::error_code ec;
    // On a service's first download its directory may not exist yet, and the transfer needs it to
    // create the file.
    fs::create_directories(service_dir, ec);
    if (ec) {
        co_return Out(Err(map_service_error(svc::ServiceError::io(IoError::from_errno(ec.value())), source_.base_url)));
    }
    // From here on every way out but success deletes the file, an aborted
    // task's unwinding included.
    artifact_controllers::PartialDownloadGuard guard(staged);
    const node::DownloadProgress adapter = service_progress_adapter(progress);
    // The transfer itself reports only bytes and stage 2, so the start is announced here.
    adapter.on_stage(0);
    // The first eight digest characters go into the query, so a republished archive with another
    // digest gets another address and a cache keyed by URL does not serve the old one. A digest
    // starting "9f86d081" gives "?v=9f86d081".
    const std::string url = fmt::format("{}/{}?v={}", source_.base_url, archive.path,
                                        archive.checksum_sha256.substr(0, 8));
    // The strings and the path are copied into the job. The adapter is captured by reference and
    // lives in this coroutine's frame, which must stay alive until the job ends.
    auto fetch = [url, staged, sha = archive.checksum_sha256, &adapter] {
        return download_verified_archive(url, staged, sha, adapter);
    };
    auto fetched = co_await rt::run_blocking(*source_.pool, std::move(fetch));
    if (!fetched) {
        co_return Out(Err(map_service_error(fetched.error(), source_.base_url)));
    }
    // Only a file whose digest matched gets here. Deleting it now falls to whoever receives the
    // outcome; install guards it again.
    guard.disarm();
    co_return Out(DownloadOutcome{staged, service.version, false});
}

rt::Awaitable<Result<std::optional<std::string>, units::UnitFailure>>
ServiceDownloadProvider::check_for_update(const ArtifactKind& kind) const {
    using Out = Result<std::optional<std::string>, units::UnitFailure>;
    const Service& service = require_service(kind);
    const svc::CatalogManager catalogs(source_.manager->services_dir(), source_.base_url);
    auto catalog = co_await catalogs.fetch(*source_.pool);
    if (!catalog) {
        // An unreachable catalog, like an unlisted service below, reads as "no update" and not as
        // a failure.
        co_return Out(std::optional<std::string>());
    }
    const auto found = catalog->services.find(service.name);
    if (found == catalog->services.end()) {
        co_return Out(std::optional<std::string>());
    }
    const std::string major = first_component(service.version);
    std::optional<std::string> newest;
    for (const auto& candidate : found->second.versions) {
        // The comparison sorts newer versions first, so a negative result means the first argument
        // is newer. With 16.4 installed and 16.5, 16.6 and 17.0 listed, 17.0 fails the major test,
        // the other two pass, and the next test keeps 16.6. The installed version itself compares
        // as zero and is skipped.
        if (first_component(candidate.version) != major ||
            svc::compare_versions_desc(candidate.version, service.version) >= 0) {
            continue;
        }
        if (!newest || svc::compare_versions_desc(candidate.version, *newest) < 0) {
            newest = candidate.version;
        }
    }
    co_return Out(std::move(newest));
}

rt::Awaitable<std::optional<std::uint64_t>> ServiceDownloadProvider::expected_artifact_bytes(
    const ArtifactKind& kind) const {
    const Service& service = require_service(kind);
    auto entries = co_await resolve_entries(source_, service.name, service.version);
    if (!entries) {
        // A failed lookup only means that no estimate is available; the reason is dropped.
        co_return std::nullopt;
    }
    const svc::CatalogPlatformEntry& archive = entries->second;
    // Zero stands for a size the catalog does not give.
    if (archive.installed_size != 0) {
        co_return archive.installed_size;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    // Dividing the limit first keeps the product from wrapping; a size above a quarter of the
    // range yields the maximum. A download of 50 MiB is estimated at 200 MiB.
    co_return archive.download_size > kMax / 4 ? kMax : archive.download_size * 4;
}

std::string ServiceInstallProvider::display_name(const ArtifactKind& kind) const {
    const Service& service = require_service(kind);
    return fmt::format("{} {}", service.name, service.version);
}

// Ignores the layout and must name the same directory that install builds, since verify_installed
// looks for the program here.
fs::path ServiceInstallProvider::install_path(const ArtifactLayout&, const ArtifactKind& kind) const {
    const Service& service = require_service(kind);
    return source_.manager->services_dir() / service.name / service.version;
}

rt::Awaitable<ProviderResult> ServiceInstallProvider::install(const ArtifactKind& kind, DownloadOutcome outcome,
                                                              const ArtifactLayout&,
                                                              ArtifactProgress& progress) const {
    const Service& service = require_service(kind);
    const std::shared_ptr<svc::ServiceManager>& manager = source_.manager;
    const auto mapped = [this](const svc::ServiceError& e) {
        return ProviderResult(Err(map_service_error(e, source_.base_url)));
    };
    // The archive goes whatever the outcome; the extraction deletes it too.
    artifact_controllers::PartialDownloadGuard archive(outcome.staged_path);
    // The archive guard is already armed, so even the early refusals below delete the staged file.
    progress.on_stage(ArtifactStage::Installing);
    const auto provider = manager->provider_for(service.name);
    if (!provider) {
        co_return ProviderResult(Err(
            failure(units::FailureKind::other(fmt::format("no service provider registered for {}", service.name)))));
    }
    const svc::ServiceRef ref{service.name, service.version};
    const fs::path install_dir = manager->services_dir() / service.name / service.version;
    const fs::path data_dir = manager->data_dir_for(service.name, service.version);
    // A registered version may be running: its files are never unpacked
    // over.
    if (manager->get_installed(ref)) {
        // This return has to come before the directory guard is armed; otherwise the guard would
        // remove the registered version's files on the way out.
        co_return mapped(svc::ServiceError(svc::ServiceError::AlreadyInstalled{ref}));
    }

    // Until the registry holds the version, a task aborted part-way (the
    // extraction or the initialisation runs on, then the task unwinds) takes
    // the unregistered directory with it. Failures keep what was made.
    artifact_controllers::StagingDirGuard unregistered(install_dir);
    // Stays empty unless this call creates the data directory, so data found there is never at
    // risk from an abort.
    std::optional<artifact_controllers::StagingDirGuard> fresh_data;
    // Once the guards are armed, each failure has to return through this helper. A plain co_return
    // would run the guards' destructors and delete the directories.
    const auto kept = [&](ProviderResult result) {
        unregistered.disarm();
        if (fresh_data) {
            fresh_data->disarm();
        }
        return result;
    };
    const node::DownloadProgress adapter = service_progress_adapter(progress);
    // Unpacks the staged archive; its stage numbers pass through the same adapter the download
    // uses.
    auto placed = co_await svc::install_service_from_staging(
        *source_.pool, manager->services_dir(), service.name, service.version, provider, outcome.staged_path,
        svc::StageReporter([&adapter](std::uint8_t stage) { adapter.on_stage(stage); }));
    if (!placed) {
        co_return kept(mapped(placed.error()));
    }

    // The outcome carries no catalog entry, so it is looked up again for the default ports and the
    // display name. If that fails, the unpacked directory stays in place.
    auto entries = co_await resolve_entries(source_, service.name, service.version);
    if (!entries) {
        co_return kept(ProviderResult(Err(std::move(entries).error())));
    }
    const svc::ServiceCatalogEntry& entry = entries->first;
    std::error_code ec;
    // Has to be asked before create_directories, which also succeeds on an existing directory and
    // would hide the difference. symlink_status does not follow a link, so even a dangling one
    // counts as existing.
    const bool data_existed = fs::exists(fs::symlink_status(data_dir, ec));
    fs::create_directories(data_dir, ec);
    if (ec) {
        co_return kept(mapped(svc::ServiceError::io(IoError::from_errno(ec.value()))));
    }
    if (!data_existed) {
        fresh_data.emplace(data_dir);
    }
    // The preview reserves nothing: another service can take these ports before the record is
    // added, which is why the registration below can be refused.
    auto ports = co_await manager->preview_install_ports(*source_.pool, entry.default_ports);
    if (!ports) {
        co_return kept(mapped(ports.error()));
    }
    if (auto valid = svc::validate_config_ports(*ports, *provider); !valid) {
        co_return kept(mapped(valid.error()));
    }
    // Built before initialisation because the provider inspects and initialises the record, but it
    // enters the registry only in the loop below.
    svc::InstalledService record =
        svc::InstalledService::create(svc::service_uuid(service.name, service.version), service.name,
                                      entry.display_name, service.version, install_dir, data_dir,
                                      svc::ServiceConfig{*ports, false});
    // Data already initialised, for instance by an earlier attempt whose directory was kept, is
    // not initialised a second time.
    if (provider->needs_init() && !provider->is_initialized(record)) {
        auto initialized = co_await svc::providers::initialize_on_pool(
            *source_.pool, provider, record, record.config.ports, manager->log_sender(),
            manager->service_environment());
        if (!initialized) {
            co_return kept(mapped(initialized.error()));
        }
    }

    // Each attempt has three outcomes: an error ends the install, true means registered, and false
    // means a port was taken meanwhile and new ones are needed. With the limit of three there are
    // at most three attempts and two new previews.
    for (int attempt = 1;; ++attempt) {
        // The record is copied into the job on each pass, so a retry registers the ports chosen at
        // the end of the previous pass.
        auto job = [manager, record] { return manager->add_installed_unless_ports_taken(record); };
        auto added = co_await rt::run_blocking(*source_.pool, std::move(job));
        if (!added) {
            co_return kept(mapped(added.error()));
        }
        if (*added) {
            break;
        }
        if (attempt == kRegistrationAttempts) {
            // Named by the catalog's defaults: the role first in byte order.
            std::string role;
            // With no default ports the error carries an empty role and port 0.
            std::uint16_t port = 0;
            if (!entry.default_ports.empty()) {
                role = entry.default_ports.begin()->first;
                port = entry.default_ports.begin()->second;
            }
            co_return kept(mapped(svc::ServiceError(svc::ServiceError::PortInUse{role, port, std::nullopt})));
        }
        auto again = co_await manager->preview_install_ports(*source_.pool, entry.default_ports);
        if (!again) {
            co_return kept(mapped(again.error()));
        }
        record.config.ports = std::move(*again);
    }
    // The registry now refers to both directories, so the guards must let go before they are
    // destroyed. The archive guard stays armed and removes the staged file.
    unregistered.disarm();
    if (fresh_data) {
        fresh_data->disarm();
    }
    co_return ProviderResult{};
}

// Checks the files on disk only; whether the version is in the registry is not asked.
rt::Awaitable<ProviderResult> ServiceInstallProvider::verify_installed(const ArtifactKind& kind,
                                                                       const ArtifactLayout& layout) const {
    const Service& service = require_service(kind);
    const fs::path install_dir = install_path(layout, kind);
    const auto provider = source_.manager->provider_for(service.name);
    if (!provider) {
        co_return ProviderResult(Err(
            failure(units::FailureKind::other(fmt::format("no service provider registered for {}", service.name)))));
    }
    const fs::path program = install_dir / provider->binary_relative_path();
    std::error_code ec;
    // With the error_code overload a path that cannot be examined counts as missing instead of
    // throwing.
    if (!fs::exists(program, ec)) {
        co_return ProviderResult(
            Err(failure(units::FailureKind(units::FailureKind::BinaryMissing{program.string()}))));
    }
    co_return ProviderResult{};
}

} // namespace tolvex::artifacts::providers
