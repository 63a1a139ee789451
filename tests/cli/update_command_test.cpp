#include "cli/commands/update.hpp"

#include "core/runtime/test_util.hpp"
#include "mem_stream.hpp"
#include "support/extra_root.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/tar_gz.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tolvex::commands::update {
namespace {

namespace fs = std::filesystem;
using cli::testing::MemStream;

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += fmt::format("{:02x}", md[i]);
    }
    return out;
}

std::string read_all(const fs::path& p) {
    return test::read_text(p);
}

// A release host on loopback: a signed manifest naming one archive.
class UpdateCommand : public ::testing::Test {
protected:
    test::TmpDir tmp;
    test::TestCa ca = test::TestCa::create();
    test::ExtraRoot root{ca};
    test::HttpsServer server{ca};
    test::MinisignKey key = test::MinisignKey::create();
    const std::string new_program = "#!/bin/sh\necho new release\n";

    void publish(const std::string& latest, const std::vector<test::TarEntry>& entries,
                 std::optional<std::string> digest = std::nullopt) {
        const auto archive = tmp / "cli.tar.gz";
        ASSERT_TRUE(test::make_tar_gz(archive, entries));
        const std::string bytes = read_all(archive);
        server.serve_bytes("/cli.tar.gz", bytes);
        const std::string manifest =
            R"({"schema_version":1,"latest_version":")" + latest +
            R"(","expires_at":"2200-01-01T00:00:00Z","artifacts":{")" + release::cli_artifact_name(*release::platform_key()) +
            R"(":{"url":")" + server.url("/cli.tar.gz") + R"(","sha256":")" + digest.value_or(sha256_hex(bytes)) +
            R"(","size":1}}})";
        server.serve_bytes("/releases/manifest.json", manifest);
        server.serve_bytes("/releases/manifest.json.minisig", key.sign(manifest));
        manifest_ = manifest;
    }
    std::size_t archive_requests() const {
        const auto all = server.requests();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [](const auto& r) {
            return r.target == "/cli.tar.gz";
        }));
    }
    std::string manifest_;

    std::vector<test::TarEntry> signed_release(const test::MinisignKey& signer) {
        return {{"tolvex-0.12.0/", test::TarEntry::Dir},
                {"tolvex-0.12.0/tolvex", test::TarEntry::File, new_program, 0755},
                {"tolvex-0.12.0/tolvex.minisig", test::TarEntry::File, signer.sign(new_program)}};
    }

    struct Ran {
        Result<void, AnyError> result;
        std::string out;
        std::string err;
    };

    Ran run(bool check, bool json, const fs::path& exe) {
        MemStream out;
        MemStream err;
        Environment env;
        env.source = release::ManifestSource{server.url("/releases/manifest.json"), {key.public_key_text()}};
        env.program_keys = {key.public_key_text()};
        env.current_exe = exe;
        env.running_version = "0.11.1";
        env.corporate_roots = false;
        env.out = out.file();
        env.err = err.file();
        boost::asio::io_context io;
        auto result = rt::testing::run_to_end(io, execute(tmp / "data", check, json, env));
        return {std::move(result), out.text(), err.text()};
    }
};

TEST_F(UpdateCommand, ReplacesARunningCopyWithTheVerifiedRelease) {
    publish("0.12.0", signed_release(key));
    // A running program in the target's place: it must not be written through.
    const fs::path exe = tmp / "bin/tolvex";
    fs::create_directories(exe.parent_path());
    fs::copy_file("/bin/sleep", exe);
    const pid_t running = ::fork();
    ASSERT_GE(running, 0);
    if (running == 0) {
        ::execl(exe.c_str(), "tolvex", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::usleep(100 * 1000);

    auto ran = run(false, false, exe);
    const bool still_running = ::kill(running, 0) == 0;
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
    ASSERT_TRUE(ran.result) << ran.result.error().display() << "\n" << ran.err;
    EXPECT_TRUE(still_running);
    EXPECT_EQ(read_all(exe), new_program);
    EXPECT_EQ(fs::status(exe).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_NE(ran.err.find("[tolvex update] daemon unreachable, falling back to direct manifest fetch\n"),
              std::string::npos);
    EXPECT_NE(ran.out.find("Updating: v0.11.1 → v0.12.0\n"), std::string::npos);
    EXPECT_NE(ran.out.find("Updated to v0.12.0\n"), std::string::npos);
    // The new program runs.
    EXPECT_EQ(std::system((exe.string() + " >/dev/null").c_str()), 0);
}

// One line from `fd`, waiting at most ten seconds for it.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1 || ::read(fd, &c, 1) != 1 || c == '\n') {
            return line;
        }
        line += c;
    }
}

// The built program itself is the running copy: replaced on disk while it
// runs, it goes on running the code it started with until it exits.
TEST_F(UpdateCommand, ARunningCopyOfTheProgramKeepsItsOldCodeUntilItExits) {
    publish("0.12.0", signed_release(key));
    const fs::path exe = tmp / "bin/tolvex";
    fs::create_directories(exe.parent_path());
    fs::copy_file(test::kTolvexPath, exe);
    // The MCP server waits on its input without reaching for a daemon.
    int in[2];
    int out[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string data = (tmp / "mcp-data").string();
    std::vector<std::string> words{exe.string(), "--data-dir", data, "mcp"};
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    pid_t running = -1;
    ASSERT_EQ(::posix_spawn(&running, argv[0], &actions, nullptr, argv.data(), environ), 0);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);

    auto ran = run(false, false, exe);
    ASSERT_TRUE(ran.result) << ran.result.error().display() << "\n" << ran.err;
    EXPECT_EQ(read_all(exe), new_program);

    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
        R"("capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"
        "\n";
    ASSERT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
    const std::string answer = read_line(out[0]);
    EXPECT_NE(answer.find(R"("serverInfo":{"name":"tolvex","version":")" TOLVEX_VERSION R"("})"), std::string::npos)
        << answer;
    std::error_code ec;
    EXPECT_TRUE(fs::read_symlink(fmt::format("/proc/{}/exe", running), ec).string().ends_with(" (deleted)"));
    ::close(in[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(running, &status, 0), running);
    ::close(out[0]);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // What starts now is the new program.
    EXPECT_EQ(std::system((exe.string() + " | grep -qx 'new release'").c_str()), 0);
}

TEST_F(UpdateCommand, RefusesWhatDoesNotVerifyAndLeavesTheProgramAlone) {
    const fs::path exe = tmp / "bin/tolvex";
    test::write_text(exe, "old program");
    const auto stranger = test::MinisignKey::create();
    struct Case {
        const char* name;
        std::vector<test::TarEntry> entries;
        std::optional<std::string> digest;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {"signed by another key", signed_release(stranger), std::nullopt,
         "the downloaded CLI failed code-identity verification (code identity check failed for "},
        {"unsigned", {{"tolvex", test::TarEntry::File, new_program, 0755}}, std::nullopt,
         "the downloaded CLI failed code-identity verification (could not read code signature at "},
        {"no program", {{"README", test::TarEntry::File, "x"}}, std::nullopt,
         "Failed to extract tolvex binary from archive"},
        {"a link named tolvex",
         {{"other", test::TarEntry::File, new_program, 0755}, {"tolvex", test::TarEntry::Symlink, "other"}},
         std::nullopt,
         "Failed to extract tolvex binary from archive"},
        {"wrong digest", signed_release(key), std::string(64, '0'), "checksum mismatch: expected 000"},
    };
    for (const auto& c : cases) {
        publish("0.12.0", c.entries, c.digest);
        auto ran = run(false, false, exe);
        ASSERT_FALSE(ran.result) << c.name;
        EXPECT_TRUE(ran.result.error().display().starts_with(c.error_start))
            << c.name << ": " << ran.result.error().display();
        EXPECT_EQ(read_all(exe), "old program") << c.name;
    }

    // A manifest signed by another key, or changed after it was signed, is
    // refused before anything is downloaded.
    for (const bool tampered : {false, true}) {
        publish("0.12.0", signed_release(key));
        if (tampered) {
            std::string changed = manifest_;
            changed.replace(changed.find("0.12.0"), 6, "0.99.0");
            server.serve_bytes("/releases/manifest.json", changed);
        } else {
            server.serve_bytes("/releases/manifest.json.minisig", stranger.sign("{}"));
        }
        const std::size_t fetched = archive_requests();
        auto refused = run(false, false, exe);
        ASSERT_FALSE(refused.result) << tampered;
        EXPECT_EQ(refused.result.error().display(),
                  "release manifest failed verification: release manifest signature did not verify against any "
                  "trusted key")
            << tampered;
        EXPECT_EQ(read_all(exe), "old program");
        EXPECT_EQ(archive_requests(), fetched) << tampered;
    }
}

TEST_F(UpdateCommand, CheckOnlyReportsAndNeverDowngrades) {
    const fs::path exe = tmp / "bin/tolvex";
    test::write_text(exe, "old program");
    publish("0.12.0", signed_release(key));
    auto check = run(true, true, exe);
    ASSERT_TRUE(check.result);
    EXPECT_EQ(check.out,
              "{\n  \"current_version\": \"0.11.1\",\n  \"latest_version\": \"0.12.0\",\n  \"up_to_date\": false\n}\n");
    auto text = run(true, false, exe);
    EXPECT_EQ(text.out, "Update available: v0.11.1 → v0.12.0\n");
    EXPECT_EQ(read_all(exe), "old program");

    for (const char* latest : {"0.11.1", "0.10.0"}) {
        publish(latest, signed_release(key));
        auto same = run(false, false, exe);
        ASSERT_TRUE(same.result) << latest;
        EXPECT_EQ(same.out, "✓ Already up to date (v0.11.1).\n") << latest;
        EXPECT_EQ(read_all(exe), "old program");
    }
}

} // namespace
} // namespace tolvex::commands::update
