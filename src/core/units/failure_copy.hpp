#pragma once

// The words of failures: every sentence and title the user reads about a unit
// that failed or waits comes from here.
//
// Titles (render_short) have no final period; sentences (render_long) end
// with one, and a free-text reason gets exactly one final period (trailing
// "." removed, one added). Every function is pure and may run on any thread;
// the only outside input is the environment variable USER, read by the
// port-in-use sentence to tell whether the holder runs as another user.
// Text that is not valid UTF-8 (a path, a command name) is shown with U+FFFD
// in place of the bad bytes.

#include "core/units/failure.hpp"
#include "core/units/id.hpp"
#include "core/units/lifecycle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::units {

// The host name of the product's web site, where a rejected download can be
// fetched again.
inline constexpr std::string_view kProductWebsiteHost = "tolvex.dev";

// The sentence for a kind ("Crashed after 1m 5s (exit code 1).").
std::string render_long(const FailureKind& kind);

// The title for a kind ("Crashed").
std::string render_short(const FailureKind& kind);

// The sentence of a pending state ("Not started yet.").
std::string render_pending_long(PendingReason reason);

// The port-in-use sentence. A registered holder (`by`) wins over a probed
// `holder`; `by_display_name` names that unit when the caller knows it.
std::string render_port_in_use_long(std::string_view role, std::uint16_t port,
                                    const std::optional<UnitId>& by,
                                    const std::optional<PortHolder>& holder,
                                    std::optional<std::string_view> by_display_name = std::nullopt);

// The port-in-use title: "{role} port in use" when `by` is set and that
// text has at most 30 characters, otherwise "Port {port} in use".
std::string render_port_in_use_short(std::string_view role, std::uint16_t port, bool has_by);

// Whole seconds as compact text: "59s", "1m 1s", "1h 1m", "25h".
std::string format_duration(std::uint64_t seconds);

// At most the last three lines of `text` ("\n" ends a line, a "\r" before it
// is dropped, a final "\n" starts no empty line), as views into `text`.
std::vector<std::string_view> output_excerpt(std::string_view text);

} // namespace tolvex::units
