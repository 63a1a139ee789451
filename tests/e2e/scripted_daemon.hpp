#pragma once

// The built program against a scripted daemon listening on the data
// directory's socket, for commands whose daemon methods are not served yet:
// what each method answers, the params each request carried, and runs on a
// pseudo-terminal for what a command does only there.

#include "core/base/json.hpp"
#include "e2e_fixture.hpp"
#include "pty_runner.hpp"
#include "support/fake_daemon.hpp"

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace tolvex::e2e {

using test::FakeReply;
using test::FakeRequest;

class ScriptedDaemonE2e : public DaemonE2e {
protected:
    void SetUp() override {
        DaemonE2e::SetUp();
        fs::create_directories(data_);
        fs::permissions(data_, fs::perms::owner_all);
        fake_ = std::make_unique<test::FakeDaemon>(data_ / "tolvex.sock");
    }
    void TearDown() override {
        fake_.reset();
        DaemonE2e::TearDown();
    }
    // Every later `method` request is answered with `result`.
    void answer(const std::string& method, json::Value result) {
        fake_->on(method, [result](const FakeRequest& r) { return FakeReply::result(r, result); });
    }
    // Every later `method` request fails with -32000 "nope".
    void refuse(const std::string& method) {
        fake_->on(method, [](const FakeRequest& r) { return FakeReply::error(r, -32000, "nope"); });
    }
    // The `method` requests so far, in order.
    std::vector<FakeRequest> sent(const std::string& method) const {
        std::vector<FakeRequest> out;
        for (auto& r : fake_->requests()) {
            if (r.method == method) {
                out.push_back(r);
            }
        }
        return out;
    }
    // The params of each `method` request so far, in order.
    std::vector<json::Value> params_of(const std::string& method) const {
        std::vector<json::Value> out;
        for (auto& r : sent(method)) {
            out.push_back(std::move(r.params));
        }
        return out;
    }
    // `tolvex <args>` on a pseudo-terminal, typing each answer once its
    // prompt has appeared.
    PtyRan on_terminal(std::vector<std::string> args, std::vector<PtyAnswer> answers = {}) {
        auto environment = env();
        environment["TERM"] = "dumb";
        return run_on_pty(on_data(std::move(args)), environment, std::move(answers));
    }
    // `tolvex --data-dir <data> <args>` on a pseudo-terminal (from `script`)
    // with `typed` as its whole input; everything the terminal showed.
    std::string on_terminal(const std::string& args, const std::string& typed) {
        const auto input = root_ / "typed";
        std::ofstream(input) << typed;
        const auto log = root_ / "typescript";
        RunOptions options;
        options.env = env();
        options.stdin_path = input;
        const std::string command = std::string(test::kTolvexPath) + " --data-dir " + data_.string() + " " + args;
        const pid_t pid = cli::testing::spawn_tolvex({"-qec", command, log.string()}, options, root_ / "script.out",
                                                     root_ / "script.err", "/usr/bin/script");
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return slurp(log);
    }

    std::unique_ptr<test::FakeDaemon> fake_;
};

} // namespace tolvex::e2e
