#pragma once

// The error of the application object and of the daemon's boot.
//
// Variants that wrap another module's error keep it type-erased (AnyError)
// as their cause, so the command line prints it again as a "Caused by:" line
// and the owning modules can plug their own error types in unchanged. The
// other variants state one of the application's own conditions.
//
// rpc_error_code gives the JSON-RPC code a responder answers with. A
// UnitFailure must never reach it: the responder answers that variant with
// the unit-failure reply, whose `data` carries the failure record; asking for
// its code is the caller's mistake and is reported as an internal error.

#include "core/base/error.hpp"
#include "core/base/result.hpp"
#include "core/base/uuid.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::units {
struct UnitFailure;
class RegistryError;
} // namespace tolvex::units

namespace tolvex::app {

class AppError {
public:
    // In declaration order.
    enum class Kind {
        Settings,
        Project,
        Node,
        Wrangler,
        Process,
        Dns,
        Proxy,
        ProjectNotRunning,
        ProjectAlreadyRunning,
        ProjectNotFound,
        InfrastructureNotAvailable,
        DataDir,
        Shim,
        Framework,
        UnsupportedFramework,
        Dependencies,
        Tunnel,
        ProjectNotShared,
        Service,
        Appearance,
        Log,
        Other,
        UnitFailure,
        Timeout,
    };

    // The variants that wrap an underlying error (`source`).
    static AppError settings(AnyError source) { return wrap(Kind::Settings, std::move(source)); }
    static AppError project(AnyError source) { return wrap(Kind::Project, std::move(source)); }
    static AppError node(AnyError source) { return wrap(Kind::Node, std::move(source)); }
    static AppError wrangler(AnyError source) { return wrap(Kind::Wrangler, std::move(source)); }
    static AppError process(AnyError source) { return wrap(Kind::Process, std::move(source)); }
    static AppError dns(AnyError source) { return wrap(Kind::Dns, std::move(source)); }
    static AppError proxy(AnyError source) { return wrap(Kind::Proxy, std::move(source)); }
    static AppError shim(AnyError source) { return wrap(Kind::Shim, std::move(source)); }
    static AppError framework(AnyError source) { return wrap(Kind::Framework, std::move(source)); }
    static AppError dependencies(AnyError source) { return wrap(Kind::Dependencies, std::move(source)); }
    static AppError tunnel(AnyError source) { return wrap(Kind::Tunnel, std::move(source)); }
    static AppError service(AnyError source) { return wrap(Kind::Service, std::move(source)); }
    static AppError appearance(AnyError source) { return wrap(Kind::Appearance, std::move(source)); }
    static AppError log(AnyError source) { return wrap(Kind::Log, std::move(source)); }

    // The project conditions, each about one project id.
    static AppError project_not_running(Uuid id) { return about(Kind::ProjectNotRunning, id); }
    static AppError project_already_running(Uuid id) { return about(Kind::ProjectAlreadyRunning, id); }
    static AppError project_not_found(Uuid id) { return about(Kind::ProjectNotFound, id); }
    static AppError project_not_shared(Uuid id) { return about(Kind::ProjectNotShared, id); }

    static AppError infrastructure_not_available(std::string message) {
        return text(Kind::InfrastructureNotAvailable, std::move(message));
    }
    static AppError data_dir(std::string message) { return text(Kind::DataDir, std::move(message)); }
    static AppError unsupported_framework(std::string framework_id) {
        return text(Kind::UnsupportedFramework, std::move(framework_id));
    }
    // Displays as the text alone.
    static AppError other(std::string message) { return text(Kind::Other, std::move(message)); }
    static AppError timeout(std::string operation, std::uint64_t seconds);
    // The failure is kept on the heap; displays as its user message.
    static AppError unit_failure(units::UnitFailure failure);

    Kind kind() const noexcept { return kind_; }
    // The project id of the four project conditions (nil otherwise).
    const Uuid& id() const noexcept { return id_; }
    // The message, framework id or operation of the text variants.
    const std::string& message() const noexcept { return text_; }
    std::uint64_t seconds() const noexcept { return seconds_; }
    // The failure of the UnitFailure variant, else nullptr.
    const units::UnitFailure* failure() const noexcept { return failure_.get(); }

    std::string display() const;
    // The wrapped error of the variants with a source; nullptr otherwise.
    const AnyError* cause() const { return source_ ? &*source_ : nullptr; }

    // -32050 project not found or unsupported framework, -32051 already
    // running, -32052 not running or not shared, -32000 otherwise. For
    // UnitFailure: the internal error text (see the top of this file).
    Result<std::int32_t, std::string> rpc_error_code() const;

    // The variant's name, as in the debug form ("ProjectNotFound").
    static std::string_view kind_name(Kind kind) noexcept;

private:
    explicit AppError(Kind kind) : kind_(kind) {}
    static AppError wrap(Kind kind, AnyError source);
    static AppError about(Kind kind, Uuid id);
    static AppError text(Kind kind, std::string text);

    Kind kind_;
    std::optional<AnyError> source_;
    Uuid id_;
    std::string text_;
    std::uint64_t seconds_ = 0;
    std::shared_ptr<const units::UnitFailure> failure_;
};

// A registry request that failed during a boot step or a registration:
// "{what}: {error}".
AppError registry_failure(std::string_view what, const units::RegistryError& error);

} // namespace tolvex::app
