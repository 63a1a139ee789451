// `tolvex update` through the built program, run from a copy of it, against
// a scripted daemon answering "check_update". The release keys are compiled
// in, so what runs here are the paths that need none: the refusals, and the
// check. (Replacing the program with a release signed by a test key runs
// in-process, with the keys injected.)

#include "core/daemon/server/response.hpp"
#include "core/units/failure.hpp"
#include "scripted_daemon.hpp"

#include <sys/stat.h>

namespace tolvex::e2e {
namespace {

class UpdateE2e : public ScriptedDaemonE2e {
protected:
    void SetUp() override {
        ScriptedDaemonE2e::SetUp();
        program_ = root_ / "app" / "tolvex";
        fs::create_directories(program_.parent_path());
        fs::copy_file(test::kTolvexPath, program_);
        ASSERT_EQ(::stat(program_.c_str(), &before_), 0);
    }
    Ran update(std::vector<std::string> args) {
        args.insert(args.begin(), "update");
        RunOptions options;
        options.env = env();
        // This is a build from source: the release path is what is tested.
        options.env["TOLVEX_UPDATE_FROM_RELEASES"] = "1";
        const pid_t pid = cli::testing::spawn_tolvex(on_data(std::move(args)), std::move(options), root_ / "out",
                                                     root_ / "err", program_.string());
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
        }
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), slurp(root_ / "out"),
                slurp(root_ / "err")};
    }
    // The copy is the very file it was: not replaced, not written.
    void expect_untouched() const {
        struct stat now {};
        ASSERT_EQ(::stat(program_.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, before_.st_ino);
        EXPECT_EQ(now.st_size, before_.st_size);
        EXPECT_EQ(now.st_mtim.tv_sec, before_.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, before_.st_mtim.tv_nsec);
    }
    // A verified manifest as the daemon answers it, offering `latest` at `url`.
    json::Value manifest(const std::string& latest, const std::string& url) const {
        auto parsed = json::parse(R"({"schema_version":1,"latest_version":")" + latest +
                                  R"(","expires_at":"2200-01-01T00:00:00Z","artifacts":{"cli-linux-x64":{"url":")" +
                                  url + R"(","sha256":")" + std::string(64, 'a') +
                                  R"(","size":1},"cli-linux-arm64":{"url":")" + url + R"(","sha256":")" +
                                  std::string(64, 'a') + R"(","size":1}}})");
        return *parsed;
    }

    fs::path program_;
    struct stat before_ {};
};

// The daemon could not verify the release manifest (forged or expired): the
// command shows that failure, exits 1 and replaces nothing.
TEST_F(UpdateE2e, AManifestThatFailedVerificationIsShownAndNothingIsReplaced) {
    const units::UnitFailure failure(units::FailureKind(
        units::FailureKind::SignatureInvalid{"release manifest signature did not verify against any trusted key"}));
    const auto response = daemon::unit_failure_response(1, failure, data_ / "daemon.log");
    const daemon::RpcError error = *response.error;
    fake_->on("check_update",
              [error](const FakeRequest& r) { return FakeReply::error(r, error.code, error.message, error.data); });

    const Ran ran = update({});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_NE(ran.err.find(failure.user_message), std::string::npos) << ran.err;
    EXPECT_NE(ran.err.find("release manifest signature did not verify against any trusted key"), std::string::npos)
        << ran.err;
    EXPECT_EQ(ran.err.find("falling back"), std::string::npos) << "a refusal is not a reason to look elsewhere";
    EXPECT_EQ(ran.out.find("Updated"), std::string::npos) << ran.out;
    EXPECT_TRUE(sent("reconcile_installed_cli").empty());
    expect_untouched();
}

// A newer release whose archive is offered over plain HTTP is refused before
// anything is requested.
TEST_F(UpdateE2e, AnArchiveOfferedOverPlainHttpIsRefused) {
    answer("check_update", manifest("99.0.0", "http://127.0.0.1:9/cli.tar.gz"));
    const Ran ran = update({});
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_NE(ran.err.find("refusing to fetch over a non-HTTPS URL: http://127.0.0.1:9/cli.tar.gz"),
              std::string::npos)
        << ran.err;
    EXPECT_FALSE(fs::exists(program_.parent_path() / ".tolvex.incoming"));
    expect_untouched();
}

TEST_F(UpdateE2e, CheckReportsWithoutChangingAnything) {
    answer("check_update", manifest("99.0.0", "https://127.0.0.1:9/cli.tar.gz"));
    Ran ran = update({"--check"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "Update available: v" TOLVEX_VERSION " → v99.0.0\n");

    answer("check_update", manifest(TOLVEX_VERSION, "https://127.0.0.1:9/cli.tar.gz"));
    ran = update({});
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out, "✓ Already up to date (v" TOLVEX_VERSION ").\n");
    EXPECT_TRUE(sent("reconcile_installed_cli").empty());
    expect_untouched();
}

} // namespace
} // namespace tolvex::e2e
