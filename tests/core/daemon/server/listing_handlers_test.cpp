/*
 * Fills the registry of a served app with two stacks and checks what list_units and list_stacks
 * answer over the socket, first with the registry running and then after its shutdown. The
 * shutdown comes last because creating and listing the stacks both go through that registry. A
 * helper reduces either answer to names, so one comparison covers content and order.
 */
#include "core/app/boot.hpp"
#include "core/app/stacks.hpp"
#include "core/base/json.hpp"
#include "core/daemon/server/server.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/registry/handle.hpp"
#include "../daemon_test_util.hpp"
#include "server_test_util.hpp"
#include "served_app.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace tolvex::daemon {
namespace {

using namespace std::chrono_literals;
using testing::ServedApp;

// Takes both row shapes: a unit row nests its name under "unit", a stack row has "name" at the
// top. Order and duplicates are kept.
std::vector<std::string> names_of(const json::Value& result) {
    std::vector<std::string> out;
    for (const auto& row : result) {
        out.push_back(row.contains("unit") ? row["unit"]["display_name"].get<std::string>()
                                           : row["name"].get<std::string>());
    }
    return out;
}

TEST(ListingHandlers, ListUnitsAndStacksOverTheSocket) {
    test::StderrCapture err;
    ServedApp s;
    ASSERT_TRUE(s.ready());
    auto web = s.wait(app::create_stack(s.tolvex(), "web", {}));
    ASSERT_TRUE(web);
    // "web" has to exist first, since its id becomes the one member of "All".
    auto all = s.wait(app::create_stack(s.tolvex(), "All", {*web}));
    ASSERT_TRUE(all);

    // Extra params are ignored.
    const auto units = s.call("list_units", "{}");
    ASSERT_TRUE(units.contains("result")) << units.dump();
    EXPECT_EQ(units["id"], 7);
    // Names are in byte order, capitals before small letters: "All" comes first though it was
    // created after "web".
    EXPECT_EQ(names_of(units["result"]),
              (std::vector<std::string>{"All", "System helper", "Tolvex daemon", "cloudflared", "cloudflared", "web"}));
    const auto& row = units["result"][0];
    EXPECT_EQ(row["unit"]["id"], all->to_string());
    EXPECT_EQ(row["unit"]["kind"], "Stack");
    EXPECT_EQ(row["details"], json::parse(R"({"kind":"other","data":{"unit_kind":"Stack"}})").value());
    EXPECT_EQ(row["claimed_by_running_stacks"], json::Value::array());

    const auto stacks = s.call("list_stacks");
    ASSERT_TRUE(stacks.contains("result")) << stacks.dump();
    EXPECT_EQ(names_of(stacks["result"]), (std::vector<std::string>{"All", "web"}));
    // The total of 1 is the member "web"; nothing was started, so running stays 0.
    EXPECT_EQ(json::to_compact(stacks["result"][0]),
              R"({"aggregate":{"degraded":false,"failed":false,"running":0,"total":1},"id":")" + all->to_string() +
                  R"(","name":"All","origin":"Manual"})");

    // Without a registry both answer the generic error with its text.
    s.wait(s.tolvex().registry().shutdown());
    // Both answers carry this text, but list_units puts "registry snapshot: " before it.
    const std::string cause = units::RegistryError::unavailable().display();
    const auto failed_units = s.call("list_units");
    EXPECT_EQ(json::to_compact(failed_units["error"]),
              R"({"code":-32000,"message":"registry snapshot: )" + cause + R"("})");
    const auto failed_stacks = s.call("list_stacks");
    EXPECT_EQ(json::to_compact(failed_stacks["error"]), R"({"code":-32000,"message":")" + cause + R"("})");
}

} // namespace
} // namespace tolvex::daemon
