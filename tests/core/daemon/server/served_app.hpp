#pragma once

// A daemon server over an application object booted on a temporary data
// directory, served on a real socket by threads of its own, and requests
// sent through the real client.

#include "core/app/boot.hpp"
#include "core/base/json.hpp"
#include "core/daemon/client.hpp"
#include "core/daemon/server/server.hpp"
#include "core/runtime/broadcast.hpp"
#include "core/runtime/channel.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "../daemon_test_util.hpp"
#include "server_test_util.hpp"
#include "support/isolated_boot.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvex::daemon::testing {

using namespace std::chrono_literals;

// A daemon server over a booted application object, on two threads.
class ServedApp {
public:
    // `prepare` runs on the booted object before the server opens its socket;
    // `configure` on the boot options before boot.
    explicit ServedApp(std::function<void(app::Tolvex&)> prepare = {},
                       std::function<void(app::BootOptions&)> configure = {}) {
        for (int i = 0; i < 2; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
        app::BootOptions o = test::isolated_boot_options(data_, io_.get_executor(), &pool_, &clock_);
        if (configure) {
            configure(o);
        }
        auto booted = wait(app::boot(std::move(o)));
        if (!booted) {
            ADD_FAILURE() << booted.error().display();
            return;
        }
        app_ = std::make_shared<app::Tolvex>(std::move(*booted));
        if (prepare) {
            prepare(*app_);
        }

        DaemonServerOptions options;
        options.socket_path = socket();
        options.daemon_log_path = tmp_ / "d" / "daemon.log";
        options.app = SharedApp{app_, mutex_};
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

    // One request through the real client on a fresh connection: its result,
    // or the client's error (an error response is ClientError::Rpc).
    Result<json::Value, ClientError> request(const std::string& method, json::Value params = json::Value::object()) {
        auto body = [](std::filesystem::path socket, std::string method,
                       json::Value params) -> rt::Awaitable<Result<json::Value, ClientError>> {
            auto client = co_await DaemonClient::connect(std::move(socket));
            if (!client) {
                co_return Err(std::move(client).error());
            }
            auto answer = co_await client->call_value(std::move(method), std::move(params));
            co_return answer;
        };
        return wait(body(socket(), method, std::move(params)));
    }

    // Runs `change` on the application object under its lock, as a handler
    // would.
    void with_app(const std::function<void(app::Tolvex&)>& change) {
        auto body = [](std::shared_ptr<rt::Mutex> mutex, app::Tolvex* app,
                       const std::function<void(app::Tolvex&)>* change) -> rt::Awaitable<void> {
            auto guard = co_await mutex->lock();
            (*change)(*app);
        };
        wait(body(mutex_, app_.get(), &change));
    }

    // The first daemon log entry after the "Listening" line whose message
    // begins with `prefix`, waiting a while for it; none when none came.
    std::optional<logs::LogEntry> logged_starting(const std::string& prefix) {
        std::optional<logs::LogEntry> found;
        testing::eventually([&] {
            while (auto entry = log_rx_.try_recv()) {
                seen_.push_back(std::move(*entry));
            }
            for (const auto& entry : seen_) {
                if (entry.message.starts_with(prefix)) {
                    found = entry;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    bool ready() const { return app_ && listening_; }
    const std::filesystem::path& data_dir() const { return data_; }
    app::Tolvex& tolvex() { return *app_; }
    // The application object and its lock, as the server shares them.
    SharedApp shared() const { return SharedApp{app_, mutex_}; }
    std::filesystem::path socket() const { return tmp_ / "tolvex.sock"; }

private:
    test::TmpDir tmp_;
    std::filesystem::path data_ = tmp_ / "d";
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
    rt::BlockingPool pool_{2};
    rt::RealClock clock_;
    std::vector<std::thread> threads_;
    std::shared_ptr<app::Tolvex> app_;
    std::shared_ptr<rt::Mutex> mutex_ = std::make_shared<rt::Mutex>();
    rt::Receiver<logs::LogEntry> log_rx_;
    std::vector<logs::LogEntry> seen_;
    std::unique_ptr<DaemonServer> server_;
    std::promise<void> finished_;
    bool listening_ = false;
};

// "<code> <message>" of an error answer, or "(no error) <answer>".
inline std::string error_of(const json::Value& answer) {
    if (!answer.contains("error")) {
        return "(no error) " + json::to_compact(answer);
    }
    return std::to_string(answer["error"]["code"].get<int>()) + " " + answer["error"]["message"].get<std::string>();
}

// A request on a fresh connection: every line up to and including the
// response (progress notifications first).
inline std::vector<json::Value> call_lines(ServedApp& served, const std::string& method, const std::string& params) {
    RawClient client(served.socket());
    EXPECT_TRUE(client.send(R"({"jsonrpc":"2.0","method":")" + method + R"(","id":9,"params":)" + params +
                            R"(,"protocol_version":)" + std::to_string(PROTOCOL_VERSION) + "}\n"));
    std::vector<json::Value> lines;
    while (auto line = client.line()) {
        auto value = json::parse(*line);
        EXPECT_TRUE(value) << *line;
        if (!value) {
            break;
        }
        lines.push_back(*value);
        if (value->contains("id")) {
            break;
        }
    }
    return lines;
}

} // namespace tolvex::daemon::testing
