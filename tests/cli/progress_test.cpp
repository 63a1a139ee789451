/*
 * Checks the spinners and bars shown during installs and starts by recording the text drawn
 * instead of looking at a screen. A RecordingTarget is shared between the test and a BarSlot;
 * phase, render_progress and handle then change what the slot shows, and the test reads both the
 * slot's state and the recorded text. elements_created tells an element updated in place from one
 * that was replaced. The last two tests work as a pair: the first starts this same program again
 * to run the second on a real pseudo-terminal.
 */
#include "cli/progress.hpp"

#include "core/base/json.hpp"
#include "core/daemon/protocol.hpp"
#include "run_tolvex.hpp"
#include "support/tmp_dir.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

namespace tolvex::progress {
namespace {

// A terminal (or not) that keeps what was drawn.
class RecordingTarget final : public DrawTarget {
public:
    explicit RecordingTarget(bool terminal) : terminal_(terminal) {}
    bool is_terminal() const override { return terminal_; }
    void write(std::string_view text) override {
        // Writing and reading may happen on different threads, so both take the lock, and drawn()
        // returns a copy that later writes cannot change.
        std::lock_guard lock(mutex_);
        drawn_ += text;
    }
    std::string drawn() const {
        std::lock_guard lock(mutex_);
        return drawn_;
    }

private:
    bool terminal_;
    // Mutable because drawn() is const and still has to lock.
    mutable std::mutex mutex_;
    std::string drawn_;
};

// Ticks that never come during a test: what is drawn is decided by the calls alone.
constexpr std::chrono::milliseconds kNoTicks{std::chrono::hours(1)};

// The method name is the same for both kinds of install: the wording expected in these tests
// follows from the last argument of handle, not from the notification.
daemon::RpcNotification note(json::Value params) {
    daemon::RpcNotification n;
    n.method = "install_node.progress";
    n.params = std::move(params);
    return n;
}

TEST(Progress, DownloadFractionsMoveOneClampedBar) {
    auto target = std::make_shared<RecordingTarget>(true);
    BarSlot slot(target, kNoTicks);
    // Fractions are clamped to 0..1 and cut down to whole percents: 1.7 gives 100, -0.2 gives 0
    // and 0.999 gives 99, not 100. The bar may also move backwards, as it does from 100 to 0 here,
    // without being replaced.
    const std::pair<double, std::uint64_t> steps[] = {{0.25, 25}, {0.5, 50}, {1.7, 100}, {-0.2, 0}, {0.999, 99}};
    for (const auto& [fraction, percent] : steps) {
        render_progress(slot, "download", fraction, std::nullopt, kNodeInstall);
        EXPECT_EQ(slot.percentage(), percent) << fraction;
    }
    EXPECT_EQ(slot.elements_created(), 1U);
    EXPECT_NE(target->drawn().find("  Downloading  [" + render_bar(25, 100) + "] 25/100 %"), std::string::npos);

    // Without a fraction there is no percentage to show, so the bar gives way to a spinner, which
    // counts as a second element.
    render_progress(slot, "download", std::nullopt, std::nullopt, kNodeInstall);
    EXPECT_EQ(slot.percentage(), std::nullopt);
    EXPECT_EQ(slot.spinner_text(), "  Downloading…");
    EXPECT_EQ(slot.elements_created(), 2U);
}

TEST(Progress, StagesOfBothInstallKinds) {
    // The spinner text expected for each kind of install; nullopt means that no spinner appears.
    struct Case {
        json::Value params;
        std::optional<std::string> node;
        std::optional<std::string> service;
    };
    auto params = [](std::string_view text) { return *json::parse(text); };
    // A stage with a text of its own is shown by that text. For any other stage a service install
    // falls back to the message, while a node install shows nothing. A stage or message that is
    // not a string counts as absent: with stage 7 the message "x" is still used, and message 7 is
    // ignored.
    const Case cases[] = {
        {params(R"({"stage":"init"})"), "  Initializing…", "  Initializing…"},
        {params(R"({"stage":"extract","fraction":0.5})"), "  Extracting…", "  Extracting…"},
        {params(R"({"stage":"catalog_fetch"})"), "  Looking up release…", "  Looking up service in catalog…"},
        {params(R"({"stage":"verify","message":"Verifying checksum"})"), std::nullopt, "Verifying checksum"},
        {params(R"({"message":"Almost there"})"), std::nullopt, "Almost there"},
        {params(R"({"stage":"verify","message":7})"), std::nullopt, std::nullopt},
        {params(R"({"stage":7,"message":"x"})"), std::nullopt, "x"},
        {params(R"("not an object")"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // New slots for each case, so a spinner left by the case before cannot pass for the result
        // of this one.
        BarSlot node(std::make_shared<RecordingTarget>(true), kNoTicks);
        BarSlot service(std::make_shared<RecordingTarget>(true), kNoTicks);
        handle(node, note(c.params), kNodeInstall);
        handle(service, note(c.params), kServiceInstall);
        EXPECT_EQ(node.spinner_text(), c.node) << json::to_compact(c.params);
        EXPECT_EQ(service.spinner_text(), c.service) << json::to_compact(c.params);
    }
    // An integer fraction is a fraction too.
    BarSlot slot(std::make_shared<RecordingTarget>(true), kNoTicks);
    handle(slot, note(params(R"({"stage":"download","fraction":1})")), kNodeInstall);
    EXPECT_EQ(slot.percentage(), 100U);
}

TEST(Progress, APhaseRepeatedKeepsItsSpinner) {
    auto target = std::make_shared<RecordingTarget>(true);
    BarSlot slot(target, kNoTicks);
    phase(slot, terminal::Outside("web"), "starting");
    // The same unit and phase again must leave the running spinner alone; only a changed text
    // makes a new element.
    phase(slot, terminal::Outside("web"), "starting");
    EXPECT_EQ(slot.elements_created(), 1U);
    EXPECT_EQ(slot.spinner_text(), "web — starting");
    phase(slot, terminal::Outside("web"), "running");
    EXPECT_EQ(slot.elements_created(), 2U);
    EXPECT_EQ(slot.spinner_text(), "web — running");
    slot.finish();
    EXPECT_EQ(slot.spinner_text(), std::nullopt);
    const auto drawn = target->drawn();
    // "\r" goes back to the start of the row and "\x1b[2K" clears it, so each text replaces the
    // one before. The first spinner frame is certain because no tick comes.
    EXPECT_NE(drawn.find("\r\x1b[2K⠁ web — starting"), std::string::npos);
    EXPECT_NE(drawn.find("\r\x1b[2K⠁ web — running"), std::string::npos);
    // finish() clears last and draws nothing after it, which leaves an empty row for the output
    // that follows.
    EXPECT_TRUE(drawn.ends_with("\r\x1b[2K"));
}

// A project's name comes from its package.json: the spinner shows it as
// one field, so a line break in it leaves no row behind the line clear.
TEST(Progress, APhaseShowsTheUnitsNameAsOneField) {
    auto target = std::make_shared<RecordingTarget>(true);
    BarSlot slot(target, kNoTicks);
    phase(slot, terminal::Outside("web\n payments-api  running\t\x1b]0;t\x07"), "starting");
    EXPECT_EQ(slot.spinner_text(), "web\\u000a payments-api  running\\u0009\\u001b]0;t\\u0007 — starting");
    // The escape character is not searched for, since the slot's own line clear contains it.
    EXPECT_EQ(target->drawn().find_first_of("\n\t\x07"), std::string::npos) << target->drawn();
}

TEST(Progress, NothingIsDrawnOffATerminalOrForAnEmptySlot) {
    auto off = std::make_shared<RecordingTarget>(false);
    {
        // Ticks of 1 ms, unlike in the other tests, give a ticking slot the chance to draw. The
        // inner scope ends before the target is read, so anything drawn while the slot and the
        // release are destroyed would show up too.
        BarSlot slot(off, std::chrono::milliseconds(1));
        phase(slot, terminal::Outside("web"), "starting");
        render_progress(slot, "download", 0.5, std::nullopt, kServiceInstall);
        // The state is kept even though nothing is drawn.
        EXPECT_EQ(slot.percentage(), 50U);
        slot.finish();
        CliReleaseProgress release(off);
        release.on_progress(10, 100);
    }
    EXPECT_EQ(off->drawn(), "");

    auto on = std::make_shared<RecordingTarget>(true);
    BarSlot slot(on, kNoTicks);
    // Nothing was shown, so not even a line clear may be written.
    slot.finish();
    EXPECT_EQ(on->drawn(), "");
}

TEST(Progress, AReleaseOfUnknownSizeOnlyCountsBytes) {
    auto target = std::make_shared<RecordingTarget>(true);
    CliReleaseProgress release(target);
    release.on_progress(1536, std::nullopt);
    // An unknown size counts as length 0 and leaves the bar empty, while the position still moves:
    // 1536 bytes show as 1.50 KiB.
    EXPECT_EQ(release.length(), 0U);
    EXPECT_EQ(release.position(), 1536U);
    EXPECT_NE(target->drawn().find("[" + render_bar(0, 0) + "] 1.50 KiB/0 B ("), std::string::npos);
    // The size may become known later; the same release then takes it as its length.
    release.on_progress(3 * 1024 * 1024, 4 * 1024 * 1024);
    EXPECT_EQ(release.length(), 4U * 1024 * 1024);
    EXPECT_NE(target->drawn().find("] 3.00 MiB/4.00 MiB ("), std::string::npos);
    release.finish();
}

TEST(Progress, BarsAndByteCounts) {
    // The bar is 30 cells wide: at 50 of 100 it has 15 "=", the ">" and 14 spaces. When full it is
    // 30 "=" with no head.
    EXPECT_EQ(test::shown(render_bar(0, 100)), "\x1b[36m>\x1b[39m\x1b[2m" + std::string(29, ' ') + "\x1b[0m");
    EXPECT_EQ(test::shown(render_bar(50, 100)), "\x1b[36m" + std::string(15, '=') + ">\x1b[39m\x1b[2m" + std::string(14, ' ') +
                                       "\x1b[0m");
    EXPECT_EQ(test::shown(render_bar(100, 100)), "\x1b[36m" + std::string(30, '=') + "\x1b[39m\x1b[2m\x1b[0m");
    // A length of 0 draws the empty bar and must not end in a division by zero.
    EXPECT_EQ(render_bar(5, 0), render_bar(0, 100));
    EXPECT_EQ(format_bytes(0), "0 B");
    EXPECT_EQ(format_bytes(1023), "1023 B");
    EXPECT_EQ(format_bytes(1024), "1.00 KiB");
    EXPECT_EQ(format_bytes(1536 * 1024), "1.50 MiB");
}

// In a real terminal: this test runs the one below in its own program under
// `script`, which gives it a pseudo-terminal for standard error.
TEST(ProgressTerminal, SpinnersReachATerminalAndNothingElse) {
    test::TmpDir dir;
    // Resolved here, because inside the shell command /proc/self would mean another process.
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    // The inner run is one test, whatever shard of the suite this one runs in.
    const auto filter = " --gtest_also_run_disabled_tests --gtest_filter=ProgressTerminal.DISABLED_Draw";
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    const auto log = (dir / "typescript").string();
    // With -e, script returns the exit status of the command it runs, so a failure in the inner
    // test fails this one. What the terminal received ends up in the log.
    const auto command = "script -qec '" + self + filter + "' " + log + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const auto drawn = cli::testing::slurp(log);
    EXPECT_NE(drawn.find("web — starting"), std::string::npos) << drawn;
    EXPECT_NE(drawn.find("web — running"), std::string::npos) << drawn;

    // Standard error redirected to a file: nothing is drawn at all.
    const auto plain = (dir / "plain").string();
    // The same inner test must pass here as well, as it checks the slot's state and not the
    // drawing.
    const auto redirected = self + filter + " >/dev/null 2>" + plain;
    ASSERT_EQ(std::system(redirected.c_str()), 0);
    EXPECT_EQ(cli::testing::slurp(plain).find("web —"), std::string::npos);
}

// The DISABLED_ prefix keeps this out of ordinary runs; the test above asks for it by name. Its
// slot is built with the defaults, so it draws to the program's real output and not to a recorder.
TEST(ProgressTerminal, DISABLED_Draw) {
    BarSlot slot;
    phase(slot, terminal::Outside("web"), "starting");
    phase(slot, terminal::Outside("web"), "starting");
    phase(slot, terminal::Outside("web"), "running");
    EXPECT_EQ(slot.elements_created(), 2U);
    slot.finish();
}

} // namespace
} // namespace tolvex::progress
