#pragma once

// Values of this build that no setting changes. Tests pass their own values
// to the objects that use them.

#include <cstdint>
#include <string_view>

namespace tolvex::app::build_config {

// Where the packaged application keeps the programs it ships (the reverse
// proxy, the DNS resolver); searched before the user's PATH.
inline constexpr std::string_view kBundleBinDir = "/opt/tolvex/resources/bin";

// Directories outside a user's PATH where the distribution installs system
// daemons (Debian's dnsmasq is /usr/sbin/dnsmasq); searched after PATH.
inline constexpr std::string_view kSystemBinDirs[] = {"/usr/sbin", "/sbin"};

// The address a UDP socket is connected to in order to learn which local
// address the default route uses (a documentation address; connecting a
// UDP socket sends nothing).
inline constexpr std::string_view kLanProbeAddress = "192.0.2.1";
inline constexpr std::uint16_t kLanProbePort = 80;

// Whether this build may install, refresh or remove the machine-wide copy of
// the command-line program: release builds only. A development build shares
// the machine with a production install it must not rewrite.
#ifdef NDEBUG
inline constexpr bool kManagesSystemCli = true;
#else
inline constexpr bool kManagesSystemCli = false;
#endif

// Whether this program was built from a source tree rather than shipped as
// a signed release (whose build defines TOLVEX_SIGNED_RELEASE): a source
// build has no signed release to update to.
#ifdef TOLVEX_SIGNED_RELEASE
inline constexpr bool kSourceBuild = false;
#else
inline constexpr bool kSourceBuild = true;
#endif

} // namespace tolvex::app::build_config
