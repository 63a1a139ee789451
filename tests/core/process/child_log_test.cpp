#include "core/process/child_log.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace tolvex {
namespace {

using ::testing::MatchesRegex;

TEST(ChildLog, RotatesOnlyPastTheLimit) {
    test::TmpDir dir;
    const auto log = dir / "nested" / "update.log";
    auto fd = child_log::open_log(log);
    ASSERT_TRUE(fd);
    EXPECT_TRUE(std::filesystem::exists(log));
    fd->reset();

    test::write_text(log, std::string(262144, 'a'));
    ASSERT_TRUE(child_log::open_log(log));
    EXPECT_EQ(std::filesystem::file_size(log), 262144u);
    EXPECT_FALSE(std::filesystem::exists(dir / "nested" / "update.log.old"));

    test::write_text(log, std::string(300000, 'b'));
    test::write_text(dir / "nested" / "update.log.old", "older");
    auto fresh = child_log::open_log(log);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(std::filesystem::file_size(log), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir / "nested" / "update.log.old"), 300000u);

    EXPECT_EQ(child_log::old_generation_path("/a/update.log"), "/a/update.log.old");
    EXPECT_EQ(child_log::old_generation_path("/a/finish"), "/a/finish.log.old");
    EXPECT_EQ(child_log::old_generation_path("/a/b.txt"), "/a/b.log.old");
}

TEST(ChildLog, OpenFailsWhenTheParentIsAFile) {
    test::TmpDir dir;
    test::write_text(dir / "file", "x");
    auto r = child_log::open_log(dir / "file" / "update.log");
    EXPECT_FALSE(r);
}

TEST(ChildLog, LinesCarryTheUtcTimeWithANumericOffset) {
    test::TmpDir dir;
    const auto log = dir / "u.log";
    auto fd = child_log::open_log(log);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(child_log::log_line(fd->get(), "started"));
    ASSERT_TRUE(child_log::log_line(fd->get(), "done"));
    const std::string text = test::read_text(log);
    EXPECT_THAT(text, MatchesRegex("\\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]+)?\\+00:00\\] "
                                   "started\n\\[.*\\] done\n"));
    EXPECT_EQ(child_log::format_line("m", UtcTime::from_unix_nanos(1'700'000'000'500'000'000)),
              "[2023-11-14T22:13:20.500+00:00] m\n");
    EXPECT_EQ(child_log::format_line("m", UtcTime::from_unix_nanos(1'700'000'000'000'000'000)),
              "[2023-11-14T22:13:20+00:00] m\n");
}

TEST(ChildLog, TailIsTheEndWithoutAPartialLineAndMasked) {
    test::TmpDir dir;
    EXPECT_EQ(child_log::log_tail(dir / "missing.log"), "");

    const auto small = dir / "small.log";
    const std::string hundred = std::string(49, 'x') + "\n" + std::string(49, 'y') + "\n";
    test::write_text(small, hundred);
    EXPECT_EQ(child_log::log_tail(small), hundred);

    const auto big = dir / "big.log";
    std::string text;
    for (int i = 0; text.size() < 10000; ++i) {
        text += "line " + std::to_string(i) + " " + std::string(40, 'z') + "\n";
    }
    test::write_text(big, text);
    const std::string tail = child_log::log_tail(big);
    EXPECT_LE(tail.size(), 4096u);
    EXPECT_EQ(tail.substr(0, 5), "line ");
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);

    const auto secret = dir / "secret.log";
    test::write_text(secret, "token=ghp_abcdefghijklmnopqrstuvwxyz0123456789AB\n");
    const std::string masked = child_log::log_tail(secret);
    EXPECT_EQ(masked.find("ghp_abcdef"), std::string::npos);
    EXPECT_NE(masked.find("REDACTED"), std::string::npos);

    test::write_text(dir / "bad.log", "a\xff" "b\n");
    EXPECT_EQ(child_log::log_tail(dir / "bad.log"), "a\xEF\xBF\xBD" "b\n");
}

TEST(ChildLog, RedirectSendsBothStreamsToTheFile) {
    test::TmpDir dir;
    const auto log = dir / "r.log";
    // The child flushes the standard streams it inherits into the log: they
    // must hold nothing of this test program's output (when that goes to a
    // file it is fully buffered).
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        auto fd = child_log::open_log(log);
        if (!fd || !child_log::redirect_process_output(fd->get())) {
            ::_exit(2);
        }
        if (::write(1, "out\n", 4) != 4 || ::write(2, "err\n", 4) != 4) {
            ::_exit(3);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(test::read_text(log), "out\nerr\n");
}

} // namespace
} // namespace tolvex
