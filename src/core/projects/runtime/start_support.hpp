#pragma once

// Small pieces shared by the supplies of a project start and the daemon's
// warm-up of a project's package manager: the log line of a failed tool
// install, and the preference that makes tool resolution run a managed copy.

#include "core/frameworks/package_manager.hpp"
#include "core/logs/types.hpp"
#include "core/pm/pm.hpp"
#include "core/runtime/channel.hpp"
#include "core/toolchain/resolve.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::projects::start_support {

// "[toolchain] could not install {manager} for {project}: {message}" at Warn
// on the daemon's log, belonging to no project; offered without waiting and
// dropped when the queue is full or closed.
void log_install_failure(const rt::Sender<logs::LogEntry>& log, std::string_view project_name,
                         frameworks::PackageManager manager, std::string_view message);

// The managed copy {manager, version} to prefer; none when the version was
// installed because none was there.
std::optional<toolchain::PreferredManaged> preference_for(const pm::ObeyReason& reason,
                                                          frameworks::PackageManager manager,
                                                          std::string_view version);

} // namespace tolvex::projects::start_support
