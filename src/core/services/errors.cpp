/*
 * Builds the text and the cause that callers read from a service error, and turns archive
 * extraction failures into service errors. Both readers dispatch on the held variant with
 * std::visit, and the text relies on two helpers, one joining candidate versions and one printing
 * durations. Nothing here keeps state, so a result depends only on the arguments and the error
 * object.
 */
#include "core/services/errors.hpp"

#include "core/artifact_controllers/extraction.hpp"
#include "core/base/text.hpp"

#include <fmt/format.h>

namespace tolvex::services {

namespace {

// Merges several lambdas into one callable whose overload is picked by argument type, which is the
// shape std::visit needs. The using declaration is required: call operators inherited from
// different bases would otherwise be ambiguous.
template <class... F>
struct ErrorOverloads : F... {
    using F::operator()...;
};
template <class... F>
ErrorOverloads(F...) -> ErrorOverloads<F...>;

std::string join_candidates(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& v : list) {
        // The separator goes in front of each later item, so "16.4" and "15.8" give "16.4, 15.8"
        // and an empty list gives an empty string.
        if (!out.empty()) {
            out += ", ";
        }
        out += v;
    }
    return out;
}

} // namespace

std::string format_elapsed(std::chrono::nanoseconds d) {
    // Negative durations count as zero, so the unsigned cast cannot wrap to a huge value.
    const auto total = static_cast<std::uint64_t>(d.count() < 0 ? 0 : d.count());
    std::uint64_t unit = 1;
    const char* suffix = "ns";
    if (total >= 1'000'000'000ULL) {
        unit = 1'000'000'000ULL;
        suffix = "s";
    } else if (total >= 1'000'000ULL) {
        unit = 1'000'000ULL;
        suffix = "ms";
    } else if (total >= 1'000ULL) {
        unit = 1'000ULL;
        suffix = "µs";
    }
    std::string out = std::to_string(total / unit);
    std::uint64_t rest = total % unit;
    // A total below 1'000 keeps unit 1, where the remainder is always 0 and no fraction is
    // printed.
    if (rest != 0) {
        std::string digits;
        // Starting at a tenth of the unit writes one digit per decimal place, leading zeros
        // included. For 1'050'000'000 ns the rest is 50'000'000, which gives "050000000", then
        // "05" after trimming, and finally "1.05s".
        for (std::uint64_t place = unit / 10; place > 0; place /= 10) {
            digits += static_cast<char>('0' + (rest / place) % 10);
        }
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        out += '.';
        out += digits;
    }
    return out + suffix;
}

ServiceError ServiceError::from_extract(const artifact_controllers::ExtractError& e) {
    using K = artifact_controllers::ExtractError::Kind;
    switch (e.kind()) {
    case K::UnsafePath:
        return ServiceError(PathTraversal{e.entry()});
    case K::Io:
        // An Io kind without an attached error leaves the switch and ends as invalid data, like
        // the two kinds below.
        if (e.io_error()) {
            return io(*e.io_error());
        }
        break;
    case K::EntryNotFound:
    case K::WorkerPanicked:
        break;
    }
    return io(IoError::invalid_data(e.display()));
}

// Each alternative has its own lambda and there is no generic one, so a new variant does not
// compile until it gets a text here. The exit code of InitFailed and the output tail of
// ExitedBeforeReady stay out of the text; a caller that wants them reads the variant itself.
std::string ServiceError::display() const {
    return std::visit(
        ErrorOverloads{
            [](const NotInstalled& e) { return "service not installed: " + e.ref.display(); },
            [](const ServiceNotInstalled& e) { return fmt::format("no versions of service '{}' are installed", e.name); },
            [](const AmbiguousVersion& e) {
                return fmt::format("ambiguous: multiple '{}' versions installed ({}); use '{}@<version>' or set a "
                                   "default with 'tolvex service set {} default-version <version>'",
                                   e.name, join_candidates(e.candidates), e.name, e.name);
            },
            [](const VersionNotFound& e) {
                return fmt::format("no installed version of '{}' matches '{}'", e.name, e.spec);
            },
            [](const AlreadyInstalled& e) { return "service already installed: " + e.ref.display(); },
            [](const AlreadyRunning& e) { return "service already running: " + e.ref.display(); },
            [](const NotRunning& e) { return "service not running: " + e.ref.display(); },
            [](const NoProvider& e) { return "no provider for service: " + e.name; },
            [](const PortInUse& e) {
                // Without a known holder the sentence simply ends after "in use".
                return fmt::format("{} port {} is already in use{}", e.role, e.port,
                                   e.by_ref ? " by " + e.by_ref->display() : std::string());
            },
            [](const ChecksumMismatch& e) {
                return fmt::format("checksum mismatch: expected {}, got {}", e.expected, e.actual);
            },
            [](const BinaryNotFound& e) { return "binary not found after extraction: " + e.path; },
            [](const InvalidPort& e) {
                return fmt::format("invalid port for role {}: {} (must be >= 1024)", e.role, e.port);
            },
            [](const MissingPortRole& e) { return "missing required port role: " + e.role; },
            [](const DuplicatePort& e) {
                return fmt::format("port {} is assigned to both {} and {}", e.port, e.first_role, e.second_role);
            },
            [](const ReadinessFailed& e) {
                return fmt::format("readiness check failed ({}) after {}: {}", e.check, format_elapsed(e.elapsed),
                                   e.reason);
            },
            [](const InitFailed& e) {
                return fmt::format("service initialization failed at phase '{}': {}", e.phase, e.reason);
            },
            [](const ExitedBeforeReady& e) {
                // A signal takes precedence when both fields are set; with neither, the text says
                // so instead of inventing a code.
                const std::string how = e.signal      ? "signal " + *e.signal
                                        : e.exit_code ? "exit code " + std::to_string(*e.exit_code)
                                                      : std::string("no exit status");
                return fmt::format("the server ended after {} before it was ready ({})", format_elapsed(e.elapsed),
                                   how);
            },
            [](const Catalog& e) { return "catalog error: " + e.source.display(); },
            [](const Registry& e) { return "registry error: " + e.source.display(); },
            [](const Process& e) { return "process error: " + e.source.display(); },
            [](const Download& e) { return "download error: " + e.source.display(); },
            [](const Io& e) { return "IO error: " + e.source.display(); },
            [](const Json& e) { return "JSON error: " + e.source.display(); },
            [](const PathTraversal& e) { return "unsafe path in archive (traversal attempt): " + debug_quote(e.entry); },
        },
        v_);
}

// The typed lambdas win over the generic one, because overload resolution prefers a non-template
// on an equal match. A new wrapping variant without a lambda here would still compile and report
// no cause. The returned pointer leads into this object, so it holds only while the error lives
// and is not reassigned.
const AnyError* ServiceError::cause() const {
    return std::visit(ErrorOverloads{
                          [](const Catalog& e) -> const AnyError* { return &e.source; },
                          [](const Registry& e) -> const AnyError* { return &e.source; },
                          [](const Process& e) -> const AnyError* { return &e.source; },
                          [](const Download& e) -> const AnyError* { return &e.source; },
                          [](const Io& e) -> const AnyError* { return &e.source; },
                          [](const Json& e) -> const AnyError* { return &e.source; },
                          [](const auto&) -> const AnyError* { return nullptr; },
                      },
                      v_);
}

} // namespace tolvex::services
