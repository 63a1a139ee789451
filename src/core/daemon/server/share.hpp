#pragma once

// Sharing a project on a public URL through the daemon. `start_share`
// makes sure the tunnel program is installed (driving its Install unit),
// starts the project when it is not running, starts one tunnel, waits for
// its public URL and registers the share as a TunnelShare unit. Two
// detached tasks then look after a live share: the monitor, which cleans
// up when the tunnel process ends, and the connectivity probe, which asks
// the public URL every 15 seconds whether it answers.

#include "core/base/uuid.hpp"
#include "core/daemon/server/connection.hpp"
#include "core/daemon/server/shared.hpp"
#include "core/process/types.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/watch.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace tolvex::daemon {

inline constexpr rt::Duration kTunnelUrlTimeout = std::chrono::seconds(30);
inline constexpr rt::Duration kShareProbePeriod = std::chrono::seconds(15);

// The inline method `start_share` (params {id}). Progress texts, in order
// and only on their paths: "Preparing cloudflared...", the installer's own
// lines, "Starting project..." with the project start's lines, "Creating
// tunnel...". Answers {url}.
rt::Awaitable<InlineOutcome> handle_start_share(InlineCall call);

// The tunnel's public URL, once its process prints one; nothing when the
// process goes away first or `deadline` passes.
rt::Awaitable<std::optional<std::string>> await_tunnel_url(rt::WatchReceiver<std::optional<std::string>> url_rx,
                                                           const rt::Clock& clock,
                                                           rt::Duration deadline = kTunnelUrlTimeout);

// Turns the freshly spawned share `session` into a live one: its phase
// becomes Verifying, its TunnelShare unit is registered, the monitor and
// the probe start. False when that share was stopped or replaced meanwhile.
rt::Awaitable<bool> wire_up_started_share(SharedApp app, Uuid project, Uuid session, std::string url);

// After a shared project restarted: a new tunnel, its URL awaited and the
// share wired up. The new public URL; none when the project was shared again
// meanwhile by another request; a failure's reason (also logged) when the
// share could not be resumed.
rt::Awaitable<Result<std::optional<std::string>, std::string>> reshare_after_restart(SharedApp app, Uuid project);

// Watches the tunnel process of `session` until it ends, then reports a
// crash for the share's unit (Errored only), forgets the unit and clears
// the session. Detached.
void spawn_share_monitor(SharedApp app, Uuid project, Uuid session, rt::WatchReceiver<process::ProcessState> state);

// Whether a public URL answers. The daemon passes real_prober.
using ShareProber = std::function<rt::Awaitable<bool>(std::string url)>;
ShareProber real_prober(rt::BlockingPool& pool);

// Probes `url` at once and then every `period`, records Reachable or
// Unreachable on the share, and logs each change of the answer. Ends when
// the share is no longer `session`.
rt::Awaitable<void> run_share_probe_loop(SharedApp app, Uuid project, Uuid session, std::string url,
                                         rt::Duration period, ShareProber prober);

// Lets the tunnel-share controller stop shares through the application
// object (a stop of a share unit from the registry). Holds the object
// weakly.
void bind_share_host(const SharedApp& app);

} // namespace tolvex::daemon
