#pragma once

// The contract between the unit registry and the objects that do a unit
// kind's real work. The registry owns every unit's state and lifecycle but
// never starts or stops anything itself: it calls the controller of the
// unit's kind and records what the operation reports.
//
// Four operations are required (start, stop, dry_run_change, apply_change);
// the other six have defaults:
//   restart                stop, then start when the stop succeeded
//   reload                 restart
//   dry_run_start          no findings
//   validator              the shared NoopValidator
//   validator_context_for  the empty context
//   ports_for              no ports
//
// Every operation but `validator` returns pending work (a coroutine) that
// the caller awaits or abandons; abandoning stops the work at the step it
// had reached, so an abandoned default restart that is still stopping never
// starts the unit. Operations are const: the registry runs several of them at
// once from different tasks, and a controller that keeps mutable state
// guards it itself. The pending work refers to the controller, so whoever
// awaits it keeps the controller alive (the registry holds it by shared
// pointer) until the work completes or is abandoned.
//
// The registry holds controllers of every kind behind this one interface, so
// the abstract class is also the type-erased form (UnitControllerDyn).

#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"
#include "core/units/change.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/validator.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvex::units {

// Success, or the failure that explains why the operation did not happen.
using ControllerResult = Result<void, UnitFailure>;
// Port role name -> port.
using PortMap = std::map<std::string, std::uint16_t>;

class UnitController {
public:
    virtual ~UnitController() = default;

    // Brings the unit up; completes once it is up.
    virtual rt::Awaitable<ControllerResult> start(UnitId id) const = 0;
    // Takes the unit down; completes once it is down.
    virtual rt::Awaitable<ControllerResult> stop(UnitId id) const = 0;
    // Default: this controller's stop; a failed stop is passed on and start
    // is not called; otherwise start's result unchanged.
    virtual rt::Awaitable<ControllerResult> restart(UnitId id) const;
    // Default: this controller's restart.
    virtual rt::Awaitable<ControllerResult> reload(UnitId id) const;
    // The failures applying `change` would cause; empty when none.
    virtual rt::Awaitable<std::vector<UnitFailure>> dry_run_change(UnitId id,
                                                                  ConfigChange change) const = 0;
    // The failures starting the unit would meet. Default: none.
    virtual rt::Awaitable<std::vector<UnitFailure>> dry_run_start(UnitId id) const;
    // The validator for changes to this kind of unit, owned by the
    // controller. Default: the shared NoopValidator.
    virtual const ConfigChangeValidator& validator() const;
    // The facts the validator needs to judge `change`. Default: the empty
    // context. The pending work may refer to `change` until it completes.
    virtual rt::Awaitable<OwnedValidatorContext> validator_context_for(UnitId id,
                                                                       const ConfigChange& change) const;
    // The ports the unit holds, by role. Default: none.
    virtual rt::Awaitable<PortMap> ports_for(UnitId id) const;
    // Carries out the change.
    virtual rt::Awaitable<ControllerResult> apply_change(UnitId id, ConfigChange change) const = 0;
};

// The form the registry stores: one shared, read-only controller per kind.
using UnitControllerDyn = UnitController;
using SharedController = std::shared_ptr<const UnitController>;

} // namespace tolvex::units
