#pragma once

// The browser capture agent: the script the capture middleware serves at
// "/__tolvex/agent.js" (carried in the program as text, served unchanged on
// every request), and the script tag that loads it into a page with the
// listener's token and switches in its query string.

#include <string>
#include <string_view>

namespace tolvex::proxy::middleware {

inline constexpr std::string_view kAgentPath = "/__tolvex/agent.js";
inline constexpr std::string_view kEventsPath = "/__tolvex/events";

// The script's text (static storage).
std::string_view agent_script() noexcept;

// `<script src="/__tolvex/agent.js?t={token}&f={0|1}&b={0|1}"></script>`;
// the token is 32 hexadecimal digits and goes in as it is.
std::string script_tag(std::string_view token, bool capture_ws_frames, bool capture_response_bodies);

} // namespace tolvex::proxy::middleware
