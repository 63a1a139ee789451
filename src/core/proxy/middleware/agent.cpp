#include "core/proxy/middleware/agent.hpp"

namespace tolvex::proxy::middleware {

// Generated from agent.js at configure time.
extern const std::string_view kAgentScriptText;

std::string_view agent_script() noexcept {
    return kAgentScriptText;
}

std::string script_tag(std::string_view token, bool capture_ws_frames, bool capture_response_bodies) {
    std::string tag = "<script src=\"";
    tag.append(kAgentPath);
    tag.append("?t=");
    tag.append(token);
    tag.append(capture_ws_frames ? "&f=1" : "&f=0");
    tag.append(capture_response_bodies ? "&b=1" : "&b=0");
    tag.append("\"></script>");
    return tag;
}

} // namespace tolvex::proxy::middleware
