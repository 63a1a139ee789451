#pragma once

// The built program against a scripted daemon listening on the data
// directory's socket, for commands whose daemon methods are not served yet:
// what each method answers, and the params each request carried.

#include "core/base/json.hpp"
#include "e2e_fixture.hpp"
#include "pty_runner.hpp"
#include "support/fake_daemon.hpp"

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
    void answer(const std::string& method, json::Value result) {
        fake_->on(method, [result](const FakeRequest& r) { return FakeReply::result(r, result); });
    }
    std::vector<json::Value> params_sent(const std::string& method) const {
        std::vector<json::Value> out;
        for (auto& r : fake_->requests()) {
            if (r.method == method) {
                out.push_back(r.params);
            }
        }
        return out;
    }
    PtyRan on_terminal(std::vector<std::string> args, std::vector<PtyAnswer> answers = {}) {
        auto environment = env();
        environment["TERM"] = "dumb";
        return run_on_pty(on_data(std::move(args)), environment, std::move(answers));
    }

    std::unique_ptr<test::FakeDaemon> fake_;
};

} // namespace tolvex::e2e
