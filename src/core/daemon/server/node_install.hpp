#pragma once

// `install_node`, served by the request loop itself because it streams
// progress ahead of its one answer.
//
// Params {"version": text}: a full version, a major or major.minor prefix, or
// "lts" (the newest release of an LTS line). The version is resolved against
// the release index and installed as the runtime's artifact: the daemon
// starts its Install unit (which runs its Download unit first) and relays
// both units' progress as notifications {"fraction": number or null,
// "stage": text}. The answer is the installed runtime's record.
//
// Errors: -32602 "missing param: version" or an unparsable version; the
// refusals of resolve_install_target (app/install_target.hpp); a failed
// download or install as its unit failure (the record and the daemon log
// path in `data`); -32000 "node install reported success but version {} is
// not on disk".

#include "core/daemon/server/connection.hpp"

namespace tolvex::daemon {

rt::Awaitable<InlineOutcome> handle_install_node(InlineCall call);

} // namespace tolvex::daemon
