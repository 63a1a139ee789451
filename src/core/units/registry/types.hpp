#pragma once

// The registry's value types that its handle's users name, without the
// runtime's channels: the channel types are only declared here (whoever
// sends or receives on them includes core/runtime/channel.hpp).

#include "core/base/result.hpp"
#include "core/units/edge.hpp"
#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/kind.hpp"
#include "core/units/registry/outcome.hpp"
#include "core/units/unit_table.hpp"

#include <map>
#include <memory>

namespace tolvex::rt {
template <class T>
class Sender;
template <class T>
class UnboundedSender;
} // namespace tolvex::rt

namespace tolvex::logs {
struct LogEntry;
} // namespace tolvex::logs

namespace tolvex::units {

struct CascadeEvent;
class UnitController;

using SharedController = std::shared_ptr<const UnitController>;
using ControllerResult = Result<void, UnitFailure>;

// The empty acknowledgement.
struct Ack {};

using UnitMap = UnitTable;
using KindMap = std::map<UnitId, UnitKind>;
using DriveResult = Result<DriveOutcome, UnitFailure>;
using LogSink = rt::Sender<logs::LogEntry>;
using CascadeSink = rt::UnboundedSender<CascadeEvent>;

namespace cmd {

// One edge of a derived stack's wiring.
struct DerivedEdge {
    UnitId from;
    UnitId to;
    EdgeKind kind;
};

} // namespace cmd

} // namespace tolvex::units
