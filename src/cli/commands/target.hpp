#pragma once

// What `start`, `stop` and `restart` act on, and how the selector a user
// typed becomes one: only projects, services and stacks are driven; other
// units are refused with a hint to the command that drives them.

#include "core/base/error.hpp"
#include "core/daemon/listing.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/id.hpp"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::daemon {
class DaemonClient;
} // namespace tolvex::daemon

namespace tolvex::commands::target {

struct TargetKind {
    struct Project {
        friend bool operator==(const Project&, const Project&) = default;
    };
    struct Service {
        // The unit's service reference ("postgres@16"), else its display name.
        std::string service_ref;
        friend bool operator==(const Service&, const Service&) = default;
    };
    struct Stack {
        friend bool operator==(const Stack&, const Stack&) = default;
    };
    std::variant<Project, Service, Stack> value;
    friend bool operator==(const TargetKind&, const TargetKind&) = default;
};

struct Target {
    std::string name;
    TargetKind kind;
    units::UnitId id;
    friend bool operator==(const Target&, const Target&) = default;
};

// The target `text` names among the units of `listing`; `verb` ("start",
// "stop", "restart") goes into the messages. When a bare name picks a project
// over other units of that name, the note saying so is written to `notes`
// (standard error), in text and JSON mode alike.
Result<Target, AnyError> resolve_target_in(std::string_view text, std::string_view verb,
                                           std::span<const ::tolvex::daemon::ListedUnit> listing,
                                           std::FILE* notes = stderr);

// Fetches the listing (`list_units`) on `client`, then resolve_target_in.
// A client error is returned unchanged.
rt::Awaitable<Result<Target, AnyError>> resolve_target(::tolvex::daemon::DaemonClient& client, std::string text,
                                                       std::string verb);

// Refuses --host (first) and --no-wait for a service or stack target.
Result<void, AnyError> reject_project_only_flags(const Target& target, bool host, bool no_wait);

} // namespace tolvex::commands::target
