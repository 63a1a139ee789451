/*
 * Captures the environment of login shells in temporary homes and checks the record that comes
 * back. A test writes a profile, then capture() runs the shell against it: what the shell prints
 * between two markers becomes the captured variables, and a run that yields none gives a degraded
 * record, which falls back on the daemon's environment. The later tests start no login shell. They
 * feed text to the marker and trace parsers, then build records by hand to check the effective
 * PATH, the messages and the JSON form.
 */
#include "core/environment/environment.hpp"

#include "core/base/json.hpp"
#include "core/process/process_test_util.hpp"
#include "env_test_util.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>

namespace tolvex::environment {
namespace {

namespace fs = std::filesystem;
using test::ShellHome;
using namespace std::chrono_literals;

// Gives each test its own io_context and shell home. Tests that loop over cases make a fresh
// ShellHome per case instead of using sh_, so that one case's profile cannot leak into the next.
class Capture : public ::testing::Test {
protected:
    // Blocks until the capture is done, with 60 s as the outer bound. That is far above the 1000
    // ms limit the time-out test sets on its source, so there the capture's own limit is what ends
    // the run.
    ResolvedEnvironment run(const EnvironmentSource& source) {
        return test::block_on(io_, capture(source), 60s);
    }

    boost::asio::io_context io_;
    ShellHome sh_;
};

// One login shell, the startup file to write (relative to the home), and its text in that shell's
// own syntax.
struct ShellCase {
    const char* shell;
    const char* profile;
    const char* text;
};

TEST_F(Capture, EachLoginShellGivesItsProfileVariablesAndStartupFiles) {
    const ShellCase cases[] = {
        {"bash", ".bash_profile", "export FOO=bar\nexport PATH=/opt/t/bin:$PATH\n"},
        {"zsh", ".zshrc", "export FOO=bar\nexport PATH=/opt/t/bin:$PATH\n"},
        {"fish", ".config/fish/config.fish", "set -gx FOO bar\nset -gx PATH /opt/t/bin $PATH\n"},
        {"dash", ".profile", "export FOO=bar\nexport PATH=/opt/t/bin:$PATH\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shell);
        auto shell = test::find_shell(c.shell);
        // A shell that is not installed fails the test; it is not skipped.
        ASSERT_TRUE(shell) << c.shell << " is installed by scripts/install-test-deps";
        ShellHome sh;
        const fs::path profile = sh.write(c.profile, c.text);
        const auto env = run(sh.source(*shell));
        ASSERT_EQ(env.outcome.kind, CaptureOutcome::Kind::Captured) << env.outcome.reason.describe();
        EXPECT_EQ(env.captured.at("FOO"), "bar");
        // rfind with position 0 is a prefix test: the profile puts its directory in front, and
        // whatever $PATH held before may follow.
        EXPECT_EQ(env.captured.at("PATH").rfind("/opt/t/bin:", 0), 0u) << env.captured.at("PATH");
        EXPECT_EQ(env.path().dirs().front(), fs::path("/opt/t/bin"));
        EXPECT_EQ(env.shell, shell);
        EXPECT_TRUE(env.took_ms.has_value());
        // The daemon's own variables are kept beside the captured ones, not replaced by them.
        EXPECT_EQ(env.daemon.at("TOLVEX_DAEMON_ONLY"), "1");
        const std::string name = c.shell;
        // Only zsh is traced, so its list holds the one file that was really read. The other
        // shells get the list of files they might read, whether present or not: bash reports four
        // paths although this case wrote one.
        if (name == "zsh") {
            EXPECT_EQ(env.profile_set_source, ProfileSetSource::Traced);
            ASSERT_EQ(env.profiles.size(), 1u);
            EXPECT_EQ(env.profiles[0].path, profile);
            EXPECT_TRUE(env.profiles[0].state.present);
        } else {
            EXPECT_EQ(env.profile_set_source, ProfileSetSource::Candidates);
            std::vector<fs::path> paths;
            for (const auto& p : env.profiles) {
                paths.push_back(p.path);
            }
            EXPECT_EQ(paths, candidate_profiles(*shell, env.captured));
            if (name == "bash") {
                EXPECT_EQ(paths.size(), 4u);
            }
        }
    }
}

TEST_F(Capture, ShellThatOutlivesTheTimeLimitIsKilledWithItsGroup) {
    const fs::path pid_file = sh_.home() / "bg.pid";
    // The first sleep runs in the background and has its pid recorded; the second holds the shell
    // inside its profile, so the markers are not reached before the limit of 1000 ms.
    sh_.write(".profile", "sleep 300 &\necho $! > " + pid_file.string() + "\nsleep 300\n");
    const auto env = run(sh_.source("/bin/sh", 1000ms));
    ASSERT_EQ(env.outcome.kind, CaptureOutcome::Kind::Degraded);
    ASSERT_EQ(env.outcome.reason.kind, DegradedReason::Kind::TimedOut);
    EXPECT_GE(env.outcome.reason.after_ms, 1000u);
    EXPECT_TRUE(env.captured.empty());
    // With nothing captured, the effective PATH is the daemon's.
    EXPECT_EQ(env.path().render(), "/usr/local/bin:/usr/bin");

    // Stays 0 if the file was never written, which the assertion below catches before the pid is
    // used.
    pid_t bg = 0;
    std::ifstream(pid_file) >> bg;
    ASSERT_GT(bg, 0);
    // Gone, or a zombie waiting for init.
    EXPECT_TRUE(test::eventually([&] {
        // The first three fields of the stat file are pid, name and state. Once the process is
        // gone the file cannot be read, the extraction fails and the condition holds. The name of
        // sleep has no blank, so splitting at white space is enough.
        std::ifstream stat("/proc/" + std::to_string(bg) + "/stat");
        std::string pid, comm, state;
        return !(stat >> pid >> comm >> state) || state == "Z";
    }));
}

TEST_F(Capture, ShellLeadsASessionOfItsOwn) {
    // So an interactive shell never takes, or is stopped by, the terminal
    // the daemon may run in.
    const fs::path ids = sh_.home() / "ids";
    // $$ is still the login shell's pid inside the command substitution, so both numbers describe
    // the same process. They are equal exactly when that shell leads its session.
    sh_.write(".profile", "echo $$ $(ps -o sid= -p $$) > " + ids.string() + "\n");
    const auto env = run(sh_.source("/bin/sh"));
    ASSERT_EQ(env.outcome, CaptureOutcome::captured(0));
    pid_t pid = 0, sid = -1;
    std::ifstream(ids) >> pid >> sid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pid, sid);
    // Rules out that the shell merely shares the session of the test process.
    EXPECT_NE(sid, ::getsid(0));
}

TEST_F(Capture, ShellsThatPrintNoMarkersDegradeWithTheirReason) {
    struct Case {
        const char* profile;
        DegradedReason want;
        const char* text;
    };
    // Each profile exits by itself, so the shell ends before it reaches the command that prints
    // the markers. The first prints 5242880 bytes, over the limit of 4194304. The other two differ
    // in exit status and therefore in reason, yet share one message.
    const Case cases[] = {
        {"head -c 5242880 /dev/zero | tr '\\000' x\nexit 0\n", DegradedReason::output_too_large(4194304),
         "your login shell printed more than 4 MB, so Tolvex is using the environment it was started with"},
        {"exit 127\n", DegradedReason::exited_without_markers(127),
         "your login shell printed nothing Tolvex could read, so it is using the environment it was started with"},
        {"exit 0\n", DegradedReason::no_markers(),
         "your login shell printed nothing Tolvex could read, so it is using the environment it was started with"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        ShellHome sh;
        sh.write(".profile", c.profile);
        const auto env = run(sh.source("/bin/sh"));
        EXPECT_EQ(env.outcome, CaptureOutcome::degraded(c.want));
        EXPECT_EQ(env.outcome.reason.describe(), c.text);
        EXPECT_TRUE(env.profiles.empty());
        EXPECT_EQ(env.profile_set_source, ProfileSetSource::Unknown);
        EXPECT_FALSE(env.took_ms);
    }
}

TEST_F(Capture, MarkersCountEvenWhenTheShellExitsNonZero) {
    // The trap fires as the shell exits, after the markers are out. The status 3 is recorded but
    // does not spoil the capture.
    sh_.write(".profile", "trap 'exit 3' EXIT\n");
    const auto env = run(sh_.source("/bin/sh"));
    EXPECT_EQ(env.outcome, CaptureOutcome::captured(3));
}

TEST_F(Capture, MissingOrUnrunnableShellDegrades) {
    auto source = sh_.source("/bin/sh");
    // Replaces only the lookup of the login shell; the rest of the source stays usable.
    source.login_shell_provider = [] { return std::optional<fs::path>(); };
    auto env = run(source);
    EXPECT_EQ(env.outcome, CaptureOutcome::degraded(DegradedReason::no_shell()));
    EXPECT_FALSE(env.shell);
    EXPECT_EQ(env.outcome.reason.describe(),
              "your account names no login shell, so Tolvex is using the environment it was started with");

    env = run(sh_.source(sh_.dir() / "no-such-shell"));
    ASSERT_EQ(env.outcome.reason.kind, DegradedReason::Kind::SpawnFailed);
    // The system's message is kept in the record, while describe() leaves it out of the text for
    // the user.
    EXPECT_FALSE(env.outcome.reason.message.empty());
    EXPECT_EQ(env.outcome.reason.describe(),
              "your login shell could not be run, so Tolvex is using the environment it was started with");
}

TEST_F(Capture, TracedRunWithoutMarkersIsRepeatedUntraced) {
    // A "zsh" that refuses the trace option.
    const fs::path runs = sh_.dir() / "runs";
    // The name "zsh" is what earns the traced attempt. Every run logs its first argument: with -o
    // it exits 0 and prints nothing, otherwise it hands its fourth argument, the capture script,
    // to /bin/sh.
    const fs::path shell = sh_.script("zsh", "echo \"$1\" >> " + runs.string() +
                                                 "\nif [ \"$1\" = -o ]; then exit 0; fi\nexec /bin/sh -c \"$4\"\n");
    const auto env = run(sh_.source(shell));
    ASSERT_EQ(env.outcome, CaptureOutcome::captured(0));
    std::ifstream in(runs);
    std::string first, second;
    in >> first >> second;
    EXPECT_EQ(first, "-o");
    EXPECT_EQ(second, "-i");
    EXPECT_EQ(env.profile_set_source, ProfileSetSource::Candidates);
    // The repeated run has no trace, so the files are the four zsh candidates in their fixed
    // order, with .zshrc third.
    ASSERT_EQ(env.profiles.size(), 4u);
    EXPECT_EQ(env.profiles[2].path, sh_.home() / ".zshrc");
}

TEST(ParseCapture, FencedEntries) {
    const Fence fence("abc");
    EXPECT_EQ(fence.script(), "printf %s '--tolvex-env-begin-abc--'; env -0; printf %s '--tolvex-env-end-abc--'");
    using namespace std::string_literals;
    // The s suffix keeps the embedded NUL bytes that separate entries. An entry is split at its
    // first "=", so B is "x=y"; one without a name or without "=" is dropped, and of the two
    // values of A the later wins.
    const std::string out = "noise" + fence.begin + "A=1\0B=x=y\0=empty\0novalue\0A=2\0"s + fence.end + "tail";
    EXPECT_EQ(parse_capture(out, fence), (VarMap{{"A", "2"}, {"B", "x=y"}}));
    // The body runs to the last end marker; invalid UTF-8 becomes U+FFFD.
    const std::string twice = fence.begin + "V=a\xff"s + fence.end + "\0W=1\0"s + fence.end;
    // The inner end marker comes before the next NUL, so it remains part of V's value, and W after
    // it is still read.
    EXPECT_EQ(parse_capture(twice, fence),
              (VarMap{{"V", "a\xEF\xBF\xBD" + fence.end}, {"W", "1"}}));
    // Both markers are required: with either one missing there is no result at all, not a partial
    // one.
    EXPECT_FALSE(parse_capture("A=1" + fence.end, fence));
    EXPECT_FALSE(parse_capture(fence.begin + "A=1", fence));
    EXPECT_EQ(nonce().size(), 32u);
    EXPECT_NE(nonce(), nonce());
}

TEST(ParseCapture, SourceTraceKeepsAbsoluteFilesUnderHomeOnce) {
    const std::string trace = "+/h/.zshrc:1> export A=1\r\n"
                              "+/etc/zsh/zshrc:3> x\n"
                              "+relative/file:2> y\n"
                              "+/h/.zshrc:2> again\n"
                              "+/h/.zsh/plug.zsh:10>z\n"
                              "no plus\n"
                              "+/h/no-gt:1 nothing\n";
    // The second .zshrc line adds nothing, /etc/zsh/zshrc lies outside the home, the relative path
    // is ignored, and the last line lacks the ">" after its line number. A missing blank after ">"
    // does no harm.
    EXPECT_EQ(parse_source_trace(trace, fs::path("/h")),
              (std::vector<fs::path>{"/h/.zshrc", "/h/.zsh/plug.zsh"}));
    // Without a home to compare with, /etc/zsh/zshrc counts too, which makes three.
    EXPECT_EQ(parse_source_trace(trace, std::nullopt).size(), 3u);
}

TEST(ParseCapture, CandidateFilesByShellKind) {
    const VarMap home{{"HOME", "/h"}};
    // For zsh, ZDOTDIR takes the place of HOME as the directory of the startup files.
    EXPECT_EQ(candidate_profiles("/bin/zsh", VarMap{{"HOME", "/h"}, {"ZDOTDIR", "/z"}}),
              (std::vector<fs::path>{"/z/.zshenv", "/z/.zprofile", "/z/.zshrc", "/z/.zlogin"}));
    EXPECT_EQ(candidate_profiles("/usr/bin/fish", home), (std::vector<fs::path>{"/h/.config/fish/config.fish"}));
    EXPECT_EQ(candidate_profiles("/bin/dash", home), (std::vector<fs::path>{"/h/.profile"}));
    // With no HOME there is no directory to build the paths from, so the list is empty.
    EXPECT_TRUE(candidate_profiles("/bin/bash", VarMap{}).empty());
    // A version suffix after the name is accepted.
    EXPECT_TRUE(supports_source_trace("/usr/local/bin/zsh-5.9"));
    EXPECT_FALSE(supports_source_trace("/bin/bash"));
}

TEST(Records, EffectivePathAndHome) {
    ResolvedEnvironment env;
    env.daemon = {{"PATH", "/d:/usr/bin"}, {"HOME", "/dh"}};
    env.captured = {{"HOME", "/ch"}};
    // The outcome decides which PATH counts: while it is degraded, the daemon's is used.
    env.outcome = CaptureOutcome::degraded(DegradedReason::no_markers());
    EXPECT_EQ(env.path().render(), "/d:/usr/bin");
    env.outcome = CaptureOutcome::captured(0);
    // No captured PATH: the daemon's, but "~" is the captured home.
    EXPECT_EQ(env.path().home(), fs::path("/ch"));
    EXPECT_EQ(env.home(), "/ch");
    // Repeats are dropped and the first of each is kept, empty entries included: "/a", "", "/b",
    // "/a", "" becomes "/a", "", "/b".
    env.captured["PATH"] = "/a::/b:/a:";
    EXPECT_EQ(env.path().render(), "/a::/b");
    EXPECT_EQ(env.daemon_path().dirs().size(), 2u);
    env.captured["PATH"] = "";
    EXPECT_TRUE(env.path().dirs().empty());
}

TEST(Records, DescribeTimedOutRoundsToWholeSeconds) {
    EXPECT_EQ(DegradedReason::timed_out(8000).describe(),
              "your login shell did not finish within 8s, so Tolvex is using the environment it was started with");
    // 8600 ms gives 9, so the fraction is not simply cut off.
    EXPECT_EQ(DegradedReason::timed_out(8600).describe(),
              "your login shell did not finish within 9s, so Tolvex is using the environment it was started with");
}

TEST(Records, ProfileStateOfBrokenLinkIsAbsent) {
    test::TmpDir tmp;
    fs::create_symlink(tmp / "missing", tmp / "link");
    // The state is that of the link's target, so a link to nothing counts as no file.
    EXPECT_EQ(ProfileState::of(tmp / "link"), ProfileState::absent());
    std::ofstream(tmp / "f") << "12345";
    const auto st = ProfileState::of(tmp / "f");
    EXPECT_TRUE(st.present);
    EXPECT_EQ(st.len, 5u);
}

TEST(Records, JsonForm) {
    // The parse result is dereferenced unchecked, so the text must be valid JSON; what is under
    // test is whether it fits the record.
    auto read = [](std::string_view text) { return json::read<ResolvedEnvironment>(*json::parse(text)); };
    auto empty = read("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ResolvedEnvironment{});

    ResolvedEnvironment env;
    env.captured = {{"A", "1"}};
    env.outcome = CaptureOutcome::captured(std::nullopt);
    env.shell = fs::path("/bin/zsh");
    // 1'700'000'000 s and 123 ms: the written time shows three decimals here, but nine for the
    // profile's 1'000'000'001 ns.
    env.captured_at = UtcTime::from_unix_nanos(1'700'000'000'123'000'000);
    env.took_ms = 42;
    env.profiles = {{"/h/.zshrc", ProfileState::of_present(UtcTime::from_unix_nanos(1'000'000'001), 7)},
                    {"/h/.zlogin", ProfileState::absent()}};
    env.profile_set_source = ProfileSetSource::Traced;
    // OrderedValue keeps the members in the order written, which lets the whole text be compared.
    const auto written = json::to_compact(json::write<json::OrderedValue>(env));
    EXPECT_EQ(written,
              R"({"captured":{"A":"1"},"outcome":{"state":"captured","exit_code":null},"shell":"/bin/zsh",)"
              R"("captured_at":"2023-11-14T22:13:20.123Z","took_ms":42,"profiles":[{"path":"/h/.zshrc",)"
              R"("state":{"state":"present","mtime":"1970-01-01T00:00:01.000000001Z","len":7}},)"
              R"({"path":"/h/.zlogin","state":{"state":"absent"}}],"profile_set_source":"traced"})");
    EXPECT_EQ(read(written), env);

    ResolvedEnvironment failed = degraded({}, std::nullopt, DegradedReason::spawn_failed(""));
    const auto failed_text = json::to_compact(json::write<json::Value>(failed));
    EXPECT_NE(failed_text.find(R"("reason":{"reason":"spawn_failed"})"), std::string::npos) << failed_text;
    EXPECT_EQ(read(failed_text), failed);

    // Unknown members, here x and y, are ignored.
    EXPECT_TRUE(read(R"({"outcome":{"state":"degraded","reason":{"reason":"timed_out","after_ms":5,"x":1}},"y":2})"));
    // What does make reading fail: an unknown state or source, a time-out without after_ms, a
    // variable whose value is a number, and a present profile without its mtime.
    EXPECT_FALSE(read(R"({"outcome":{"state":"exploded"}})"));
    EXPECT_FALSE(read(R"({"outcome":{"state":"degraded","reason":{"reason":"timed_out"}}})"));
    EXPECT_FALSE(read(R"({"profile_set_source":"guessed"})"));
    EXPECT_FALSE(read(R"({"captured":{"A":1}})"));
    EXPECT_FALSE(read(R"({"profiles":[{"path":"/p","state":{"state":"present","len":1}}]})"));
}

} // namespace
} // namespace tolvex::environment
