// The MCP server's request lines, as `tolvex mcp` reads them from its
// client: one session, one line after another, each answered. A tool
// call is taken and its task made, but not run: running it would reach for
// the daemon.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/base/json.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"

TOLVEX_FUZZ_TARGET(mcp_request) {
    using namespace tolvex;
    static const mcp::TolvexMcp server("/nonexistent");
    mcp::Session session(server);
    std::string_view rest = data;
    while (!rest.empty()) {
        const auto end = rest.find('\n');
        const auto line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const auto step = session.accept(line);
        if (step.reply) {
            // An answer is one JSON line.
            fuzz_check(step.reply->find('\n') == std::string::npos);
            fuzz_check(json::parse(*step.reply).has_value());
        }
    }
}
