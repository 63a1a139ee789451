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
using testing::RawClient;

// A daemon server over a booted application object, on two threads.
class ServedApp {
public:
    ServedApp() {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        app::BootOptions o;
        o.data_dir = tmp_ / "d";
        o.executor = io_.get_executor();
        o.pool = &pool_;
        o.clock = &clock_;
        o.infra_binaries = app::InfraBinaries{};
        o.environment.emplace();
        o.environment->daemon_environment_provider = [] { return environment::process_environment(); };
        auto booted = wait(app::boot(std::move(o)));
        if (!booted) {
            ADD_FAILURE() << booted.error().display();
            return;
        }
        app_ = std::make_shared<app::Tolvex>(std::move(*booted));

        DaemonServerOptions options;
        options.socket_path = socket();
        options.daemon_log_path = tmp_ / "d" / "daemon.log";
        options.app = SharedApp{app_, std::make_shared<rt::Mutex>()};
        auto [tx, rx] = rt::channel<logs::LogEntry>(1024);
        log_rx_ = std::move(rx);
        server_ = std::make_unique<DaemonServer>(std::move(options), tx, pool_);
        auto run = [](DaemonServer* server, std::promise<void>* done) -> rt::Awaitable<void> {
            (void)co_await server->run();
            done->set_value();
        };
        rt::spawn(io_.get_executor(), run(server_.get(), &finished_));
        const std::string listening = "[daemon] Listening on " + socket().string();
        listening_ = testing::eventually([&] {
            while (auto entry = log_rx_.try_recv()) {
                if (entry->message == listening) {
                    return true;
                }
            }
            return false;
        });
    }

    ~ServedApp() {
        if (server_) {
            server_->shutdown_sender().send(ShutdownMessage{});
            EXPECT_EQ(finished_.get_future().wait_for(60s), std::future_status::ready);
        }
        if (app_) {
            wait(app::shutdown(*app_));
            app_.reset();
        }
        work_.reset();
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
        pool_.join();
    }

    // Runs `task` on the server's threads and waits for its value.
    template <class T>
    T wait(rt::Awaitable<T> task) {
        std::promise<T> done;
        auto body = [](rt::Awaitable<T> t, std::promise<T>* out) -> rt::Awaitable<void> {
            out->set_value(co_await std::move(t));
        };
        rt::spawn(io_.get_executor(), body(std::move(task), &done));
        return done.get_future().get();
    }
    void wait(rt::Awaitable<void> task) {
        std::promise<void> done;
        auto body = [](rt::Awaitable<void> t, std::promise<void>* out) -> rt::Awaitable<void> {
            co_await std::move(t);
            out->set_value();
        };
        rt::spawn(io_.get_executor(), body(std::move(task), &done));
        done.get_future().get();
    }

    // One request on a fresh connection; the answer read back.
    json::Value call(const std::string& method, const std::string& params = "{}") {
        RawClient client(socket());
        EXPECT_TRUE(client.send(R"({"jsonrpc":"2.0","method":")" + method + R"(","id":7,"params":)" + params +
                                R"(,"protocol_version":)" + std::to_string(PROTOCOL_VERSION) + "}\n"));
        auto line = client.line();
        EXPECT_TRUE(line);
        auto value = json::parse(line.value_or("null"));
        EXPECT_TRUE(value);
        return value ? *value : json::Value();
    }

    bool ready() const { return app_ && listening_; }
    app::Tolvex& tolvex() { return *app_; }
    std::filesystem::path socket() const { return tmp_ / "tolvex.sock"; }

private:
    test::TmpDir tmp_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    rt::BlockingPool pool_{2};
    rt::RealClock clock_;
    std::vector<std::thread> threads_;
    std::shared_ptr<app::Tolvex> app_;
    rt::Receiver<logs::LogEntry> log_rx_;
    std::unique_ptr<DaemonServer> server_;
    std::promise<void> finished_;
    bool listening_ = false;
};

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
    auto all = s.wait(app::create_stack(s.tolvex(), "All", {*web}));
    ASSERT_TRUE(all);

    // Extra params are ignored.
    const auto units = s.call("list_units", R"({"extra":1})");
    ASSERT_TRUE(units.contains("result")) << units.dump();
    EXPECT_EQ(units["id"], 7);
    EXPECT_EQ(names_of(units["result"]), (std::vector<std::string>{"All", "System helper", "Tolvex daemon", "web"}));
    const auto& row = units["result"][0];
    EXPECT_EQ(row["unit"]["id"], all->to_string());
    EXPECT_EQ(row["unit"]["kind"], "Stack");
    EXPECT_EQ(row["details"], json::parse(R"({"kind":"other","data":{"unit_kind":"Stack"}})").value());
    EXPECT_EQ(row["claimed_by_running_stacks"], json::Value::array());

    const auto stacks = s.call("list_stacks");
    ASSERT_TRUE(stacks.contains("result")) << stacks.dump();
    EXPECT_EQ(names_of(stacks["result"]), (std::vector<std::string>{"All", "web"}));
    EXPECT_EQ(json::to_compact(stacks["result"][0]),
              R"({"aggregate":{"degraded":false,"failed":false,"running":0,"total":1},"id":")" + all->to_string() +
                  R"(","name":"All","origin":"Manual"})");

    // Without a registry both answer the generic error with its text.
    s.wait(s.tolvex().registry().shutdown());
    const std::string cause = units::RegistryError::unavailable().display();
    const auto failed_units = s.call("list_units");
    EXPECT_EQ(json::to_compact(failed_units["error"]),
              R"({"code":-32000,"message":"registry snapshot: )" + cause + R"("})");
    const auto failed_stacks = s.call("list_stacks");
    EXPECT_EQ(json::to_compact(failed_stacks["error"]), R"({"code":-32000,"message":")" + cause + R"("})");
}

} // namespace
} // namespace tolvex::daemon
