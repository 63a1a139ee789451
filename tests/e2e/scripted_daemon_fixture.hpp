#pragma once

// The built program against a scripted stand-in listening on the data
// directory's socket: canned answers per method, the params each method was
// sent, and runs on a pseudo-terminal (from `script`) for the questions a
// command asks only there.

#include "core/base/json.hpp"
#include "e2e_fixture.hpp"
#include "support/fake_daemon.hpp"

namespace tolvex::e2e {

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
        fake_->on(method, [result](const test::FakeRequest& r) { return test::FakeReply::result(r, result); });
    }
    // Every later `method` request fails with -32000 "nope".
    void refuse(const std::string& method) {
        fake_->on(method, [](const test::FakeRequest& r) { return test::FakeReply::error(r, -32000, "nope"); });
    }
    // The params of each `method` request so far, in order.
    std::vector<json::Value> params_of(const std::string& method) const {
        std::vector<json::Value> out;
        for (auto& r : fake_->requests()) {
            if (r.method == method) {
                out.push_back(r.params);
            }
        }
        return out;
    }

    // `tolvex --data-dir <data> <args>` on a pseudo-terminal with `typed` as
    // its input; everything the terminal showed.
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
