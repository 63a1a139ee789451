#pragma once

// Turning an install request (install_node, install_service) into an
// artifact ready to install: the version is checked against its source of
// truth (the Node.js release index, the services catalog), the artifact's
// Download and Install units are registered at rest with both artifact
// controllers knowing the kind, and the caller only has to start the Install
// unit and follow its progress.

#include "core/artifacts/install_target.hpp"
#include "core/artifacts/kind.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/services/reference.hpp"
#include "core/units/id.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tolvex::rt {
class Mutex;
} // namespace tolvex::rt

namespace tolvex::app {

class Tolvex;

// The application object with the mutex every task locks before touching it.
struct LockedApp {
    std::shared_ptr<Tolvex> object;
    std::shared_ptr<rt::Mutex> mutex;
};

// While it lives, its service version counts as being installed
// (Tolvex::is_installing_service). Dropping it removes the mark: at once when
// the application lock is free, otherwise from a task that waits for the
// lock. Move-only.
class InstallingGuard {
public:
    // `ref` must already be marked, under the lock.
    InstallingGuard(services::ServiceRef ref, LockedApp app) : ref_(std::move(ref)), app_(std::move(app)) {}
    InstallingGuard(InstallingGuard&& other) noexcept = default;
    InstallingGuard& operator=(InstallingGuard&& other) noexcept;
    InstallingGuard(const InstallingGuard&) = delete;
    InstallingGuard& operator=(const InstallingGuard&) = delete;
    ~InstallingGuard();

    const services::ServiceRef& service_ref() const { return ref_; }

private:
    void release();

    services::ServiceRef ref_;
    LockedApp app_;
};

struct RuntimeTargetSpecifics {};
struct ServiceTargetSpecifics {
    services::ServiceRef service_ref;
    InstallingGuard guard;
};
using InstallTargetSpecifics = std::variant<RuntimeTargetSpecifics, ServiceTargetSpecifics>;

struct ResolvedInstallTarget {
    std::string display_name;
    InstallTargetSpecifics specifics;
    artifacts::ArtifactKind kind;
    units::UnitId install_unit;
    units::UnitId download_unit;
};

// A refusal, sent as the request's error response.
struct InstallTargetError {
    std::int32_t code = 0;
    std::string message;
};

// Resolves and registers the target (see the header comment). Refusals:
//   -32602 an unparsable Node.js version (before any network access), or a
//          service version without a package for this platform
//   -32000 the release index or the catalog cannot be had, other catalog
//          errors
//   -32050 no release or catalog version matches, no service of that name
//   -32054 "service already installed: {}", "service is currently being
//          installed: {}"
// Locks the application object itself, several times, never across a
// network fetch; a failed unit registration does not fail the resolution.
// Runs on the object's executor; blocking work goes to its pool.
rt::Awaitable<Result<ResolvedInstallTarget, InstallTargetError>> resolve_install_target(LockedApp app,
                                                                                      artifacts::InstallParams params);

} // namespace tolvex::app
