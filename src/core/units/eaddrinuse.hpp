#pragma once

// Port-in-use recognition in captured output.
//
// Dev servers and the infrastructure programs the daemon runs report a port
// clash only in their own output. These functions read such text and tell
// whether it reports "address already in use" at all, which port a dev
// server failed to take (a fixed, ordered list of patterns for the dev-server
// tools in use), and which loopback port the reverse proxy could not bind.
// Callers then report a PortInUse failure instead of a plain crash and probe
// the holder of that port (process/port_probe.hpp).
//
// The patterns are compiled once per process, on first use, and shared
// read-only afterwards; every function is pure and may run on any thread.

#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvex::units {

// True when `text`, with ASCII letters lower-cased, contains
// "address already in use".
bool matches_address_in_use(std::string_view text);

// The port a dev server reported as taken: the patterns are tried in their
// fixed order (not by position in the text); for each, the leftmost match
// counts, and a port that is not a u16 moves on to the next pattern.
std::optional<std::uint16_t> match_port(std::string_view text);

// The loopback port (127.0.0.1:N or [::1]:N, anywhere in the text) of a
// text that reports "address already in use"; none otherwise.
std::optional<std::uint16_t> caddy_loopback_bind_conflict_port(std::string_view text);

} // namespace tolvex::units
