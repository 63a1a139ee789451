#pragma once

// The failure model of units, in three headers:
//   failure_kind.hpp    FailureKind (the cause, with its JSON-RPC code),
//                       WireDuration, PortHolder
//   failure_record.hpp  UnitFailure, FailureTrigger, SnapshotRef,
//                       WireFailureEnvelope, read_utc_time
//   failure_ledger.hpp  LedgerEntry and the ledger line
// This header brings all three. The user-facing texts of a failure are in
// failure_copy.hpp; the JSON-RPC error that carries one is built by the
// daemon (daemon/failure_reply.hpp).
//
// UnitFailure is the one structured record of a unit failure: controllers and
// the registry build it, the registry keeps it (a unit's last failure, the
// Failed lifecycle), appends it to the failure ledger, pushes it to event
// subscribers and returns it inside JSON-RPC errors; front ends render it.
// A repeated key can only be seen in text: the ledger reader refuses it
// while parsing (parse_ledger_line).

#include "core/units/failure_kind.hpp"
#include "core/units/failure_ledger.hpp"
#include "core/units/failure_record.hpp"
