/*
 * Builds the application's error values and turns them into text and JSON-RPC codes. Each factory
 * fills the one payload its kinds need, and display() picks the payload by kind alone, so a kind
 * has to be built with the factory that matches it. Unit failures are the exception on the way
 * out: they have a text here but no code.
 */
#include "core/app/errors.hpp"

#include "core/units/failure.hpp"
#include "core/units/registry/error.hpp"

namespace tolvex::app {

// Meant for the kinds whose text ends in the source's own. With another kind the source is stored,
// but display() does not show it.
AppError AppError::wrap(Kind kind, AnyError source) {
    AppError e(kind);
    e.source_.emplace(std::move(source));
    return e;
}

AppError AppError::about(Kind kind, Uuid id) {
    AppError e(kind);
    e.id_ = id;
    return e;
}

AppError AppError::text(Kind kind, std::string text) {
    AppError e(kind);
    e.text_ = std::move(text);
    return e;
}

// The operation should read as the subject of a sentence: "proxy start" with 30 gives "proxy start
// did not complete within 30s".
AppError AppError::timeout(std::string operation, std::uint64_t seconds) {
    AppError e = text(Kind::Timeout, std::move(operation));
    e.seconds_ = seconds;
    return e;
}

// Held through a shared pointer to const, so copies of the error share one failure that cannot be
// changed through them.
AppError AppError::unit_failure(units::UnitFailure failure) {
    AppError e(Kind::UnitFailure);
    e.failure_ = std::make_shared<const units::UnitFailure>(std::move(failure));
    return e;
}

std::string AppError::display() const {
    // Empty when no source was set; the text is then the bare prefix, such as "node error: ".
    const std::string inner = source_ ? source_->display() : std::string();
    // There is no default label here or in kind_name, so a compiler that warns about unhandled
    // enumerators can point out a new kind. The return after the switch covers values outside the
    // list.
    switch (kind_) {
    case Kind::Settings: return "settings error: " + inner;
    case Kind::Project: return "project error: " + inner;
    case Kind::Node: return "node error: " + inner;
    case Kind::Wrangler: return "wrangler error: " + inner;
    case Kind::Process: return "process error: " + inner;
    case Kind::Dns: return "dns error: " + inner;
    case Kind::Proxy: return "proxy error: " + inner;
    case Kind::ProjectNotRunning: return "project not running: " + id_.to_string();
    case Kind::ProjectAlreadyRunning: return "project already running: " + id_.to_string();
    case Kind::ProjectNotFound: return "project not found: " + id_.to_string();
    case Kind::InfrastructureNotAvailable: return "infrastructure not available: " + text_;
    case Kind::DataDir: return "data directory error: " + text_;
    case Kind::Shim: return "shim error: " + inner;
    case Kind::Framework: return "framework error: " + inner;
    case Kind::UnsupportedFramework: return "unsupported framework: " + text_;
    case Kind::Dependencies: return "dependency error: " + inner;
    case Kind::Tunnel: return "tunnel error: " + inner;
    case Kind::ProjectNotShared: return "project not shared: " + id_.to_string();
    case Kind::Service: return "service error: " + inner;
    case Kind::Appearance: return "appearance error: " + inner;
    case Kind::Log: return "log pipeline error: " + inner;
    case Kind::Other: return text_;
    case Kind::UnitFailure: return failure_ ? failure_->user_message : std::string();
    case Kind::Timeout: return text_ + " did not complete within " + std::to_string(seconds_) + "s";
    }
    return {};
}

// The error side is used for UnitFailure alone, so a caller has to deal with that kind first.
// Several kinds share a code: -32052 covers both a project that is not running and one that is not
// shared, and only the message tells them apart.
Result<std::int32_t, std::string> AppError::rpc_error_code() const {
    switch (kind_) {
    case Kind::ProjectNotFound:
    case Kind::UnsupportedFramework: return -32050;
    case Kind::ProjectAlreadyRunning: return -32051;
    case Kind::ProjectNotRunning:
    case Kind::ProjectNotShared: return -32052;
    case Kind::UnitFailure:
        return Err(std::string(
            "AppError::UnitFailure must be intercepted by unit_failure_response before reaching "
            "rpc_error_code; route through it instead so the JSON-RPC `data` payload survives"));
    // A new kind lands here without notice, so one that clients must tell apart by code needs its
    // own case above.
    default: return -32000;
    }
}

std::string_view AppError::kind_name(Kind kind) noexcept {
    switch (kind) {
    case Kind::Settings: return "Settings";
    case Kind::Project: return "Project";
    case Kind::Node: return "Node";
    case Kind::Wrangler: return "Wrangler";
    case Kind::Process: return "Process";
    case Kind::Dns: return "Dns";
    case Kind::Proxy: return "Proxy";
    case Kind::ProjectNotRunning: return "ProjectNotRunning";
    case Kind::ProjectAlreadyRunning: return "ProjectAlreadyRunning";
    case Kind::ProjectNotFound: return "ProjectNotFound";
    case Kind::InfrastructureNotAvailable: return "InfrastructureNotAvailable";
    case Kind::DataDir: return "DataDir";
    case Kind::Shim: return "Shim";
    case Kind::Framework: return "Framework";
    case Kind::UnsupportedFramework: return "UnsupportedFramework";
    case Kind::Dependencies: return "Dependencies";
    case Kind::Tunnel: return "Tunnel";
    case Kind::ProjectNotShared: return "ProjectNotShared";
    case Kind::Service: return "Service";
    case Kind::Appearance: return "Appearance";
    case Kind::Log: return "Log";
    case Kind::Other: return "Other";
    case Kind::UnitFailure: return "UnitFailure";
    case Kind::Timeout: return "Timeout";
    }
    return "Unknown";
}

// Puts the failed step in front of the registry's text: "register dns unit" and an error reading
// "closed" give "register dns unit: closed".
AppError registry_failure(std::string_view what, const units::RegistryError& error) {
    return AppError::other(std::string(what) + ": " + error.display());
}

} // namespace tolvex::app
