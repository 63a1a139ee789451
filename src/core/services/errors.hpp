#pragma once

// ServiceError: the one error of service management. Every failing operation
// of the service manager and the providers returns it; request handlers send
// its display text to clients and the service unit controller turns it into
// a unit failure. Six variants wrap a lower layer's error and expose it as
// their cause; the others have none.

#include "core/base/error.hpp"
#include "core/services/reference.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tolvex::artifact_controllers {
class ExtractError;
} // namespace tolvex::artifact_controllers

namespace tolvex::services {

class ServiceError {
public:
    struct NotInstalled { ServiceRef ref; };
    struct ServiceNotInstalled { std::string name; };
    // Candidates newest first.
    struct AmbiguousVersion { std::string name; std::vector<std::string> candidates; };
    struct VersionNotFound { std::string name; std::string spec; };
    struct AlreadyInstalled { ServiceRef ref; };
    struct AlreadyRunning { ServiceRef ref; };
    struct NotRunning { ServiceRef ref; };
    struct NoProvider { std::string name; };
    // `by_ref`: the installed service known to hold the port.
    struct PortInUse { std::string role; std::uint16_t port = 0; std::optional<ServiceRef> by_ref; };
    struct ChecksumMismatch { std::string expected; std::string actual; };
    struct BinaryNotFound { std::string path; };
    struct InvalidPort { std::string role; std::uint16_t port = 0; };
    struct MissingPortRole { std::string role; };
    struct DuplicatePort { std::uint16_t port = 0; std::string first_role; std::string second_role; };
    struct ReadinessFailed { std::string check; std::string reason; std::chrono::nanoseconds elapsed{0}; };
    struct InitFailed { std::string reason; std::string phase; std::optional<std::int32_t> exit_code; };
    // The server ended before it passed its readiness checks; `output_tail`
    // is what it printed last, its own account of why.
    struct ExitedBeforeReady {
        std::optional<std::int32_t> exit_code;
        std::optional<std::string> signal;
        std::string output_tail;
        std::chrono::nanoseconds elapsed{0};
    };
    // The wrapping variants: the lower layer's error, unchanged.
    struct Catalog { AnyError source; };
    struct Registry { AnyError source; };
    struct Process { AnyError source; };
    struct Download { AnyError source; };
    // The source is an IoError.
    struct Io { AnyError source; };
    struct Json { AnyError source; };
    struct PathTraversal { std::string entry; };

    using Variant = std::variant<NotInstalled, ServiceNotInstalled, AmbiguousVersion, VersionNotFound,
                                 AlreadyInstalled, AlreadyRunning, NotRunning, NoProvider, PortInUse,
                                 ChecksumMismatch, BinaryNotFound, InvalidPort, MissingPortRole, DuplicatePort,
                                 ReadinessFailed, InitFailed, ExitedBeforeReady, Catalog, Registry, Process, Download, Io, Json,
                                 PathTraversal>;

    ServiceError(Variant v) : v_(std::move(v)) {} // NOLINT(google-explicit-constructor): each variant is one

    // Archive extraction: an unsafe path becomes PathTraversal, an I/O
    // failure Io with the same error, a missing entry or a failed worker Io
    // with an invalid-data error carrying the extraction error's own text.
    static ServiceError from_extract(const artifact_controllers::ExtractError& e);
    static ServiceError io(IoError e) { return ServiceError(Io{AnyError(std::move(e))}); }

    const Variant& variant() const { return v_; }
    template <class T>
    const T* as() const {
        return std::get_if<T>(&v_);
    }

    // The fixed English text of each variant ("service not installed:
    // pg@16", "sql port 3306 is already in use by pg@16.4.0", ...).
    std::string display() const;
    // The wrapped error of Catalog, Registry, Process, Download, Io and Json;
    // nullptr for every other variant.
    const AnyError* cause() const;

private:
    Variant v_;
};

// A duration as the readiness failure shows it: in the largest of s, ms, µs
// and ns in which it is at least 1, with every significant fractional digit
// and no trailing zeros ("30s", "2.5s", "750ms", "0ns").
std::string format_elapsed(std::chrono::nanoseconds d);

} // namespace tolvex::services
