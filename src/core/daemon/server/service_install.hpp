#pragma once

// `install_service`, served by the request loop itself because it streams
// progress ahead of its one answer.
//
// Params {"name": catalog name, "version": text (optional)}. The version is
// picked from the services catalog (its default when none is asked for; a
// partial version selects the newest match), its archive for this platform
// is downloaded from the release host, checked against the catalog's
// SHA-256, unpacked into services/<name>/<version>, given free ports for
// every role of the catalog entry, initialised when the service needs it,
// recorded in the services registry and registered as a unit. The answer is
// the new version's service record (stopped, not the default).
//
// Progress: {"message": "Downloading {display name} {version}..."} once,
// then {"fraction": number or null, "stage": text} per step.
//
// Errors: -32602 "missing param: name"; -32054 "service already installed:
// {ref}" and "service is currently being installed: {ref}"; -32000 with the
// catalog error's text; a service error by its kind (service_error_response).
// A failed installation records nothing, and the downloaded archive is
// always deleted.

#include "core/daemon/server/connection.hpp"

namespace tolvex::daemon {

rt::Awaitable<InlineOutcome> handle_install_service(InlineCall call);

} // namespace tolvex::daemon
