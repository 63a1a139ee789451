#include "core/proxy/middleware/agent.hpp"

#include "support/shell.hpp"
#include "support/test_deps.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tolvex::proxy::middleware {
namespace {

std::filesystem::path agent_source() {
    return std::filesystem::path(test::kFixturesDir) / "../../src/core/proxy/middleware/agent.js";
}

TEST(CaptureAgent, ServedScriptIsTheTestedSource) {
    std::ifstream in(agent_source(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ASSERT_FALSE(text.str().empty());
    EXPECT_EQ(std::string(agent_script()), text.str());
}

// The agent's behaviour, driven by `node --test` in a vm context with a fake
// clock and stand-ins for the browser's objects.
TEST(CaptureAgent, BehavesInAStandInPage) {
    const auto node = test::fixture_node();
    const auto tests = std::filesystem::path(test::kFixturesDir) / "capture/agent.test.mjs";
    const std::string command = "TOLVEX_AGENT_JS='" + agent_source().string() + "' '" + node.string() +
                                "' --test '" + tests.string() + "' 2>&1";
    const auto [status, output] = test::run_shell(command);
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("# pass 10"), std::string::npos) << output;
}

} // namespace
} // namespace tolvex::proxy::middleware
