/*
 * Runs the two release commands against files made in a temporary directory and checks what they
 * leave behind or report. Each test creates its own signing key and hands the public half to the
 * command, so signatures made here verify without a real release key. The verification test reads
 * its outcome from the returned result and its cause. The swap test runs three swaps in a row on
 * one live tree, so each swap starts from the state the one before it left.
 */
#include "cli/commands/swap_update.hpp"
#include "cli/commands/verify_release.hpp"

#include "core/base/json.hpp"
#include "core/release/code_signer.hpp"
#include "core/runtime/test_util.hpp"
#include "support/files.hpp"
#include "support/minisign_signer.hpp"
#include "support/scoped_env.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tolvex::commands::hidden_release_test {

namespace fs = std::filesystem;

// Both candidate files are six bytes long, matching the manifest's size of 6, so the bad one can
// fail on its digest alone. The outer error names artifact and file, while the reason sits one
// level down in its cause.
TEST(VerifyReleaseCommand, SilentOnSuccessAndNamesTheArtifactOnFailure) {
    test::TmpDir tmp;
    const auto key = test::MinisignKey::create();
    const std::vector<std::string> keys{key.public_key_text()};
    // SHA-256 of "hello\n".
    const std::string manifest =
        R"({"schema_version":1,"latest_version":"0.12.0","expires_at":"2200-01-01T00:00:00Z","artifacts":)"
        R"({"cli-linux-x64":{"url":"https://x.invalid/a","sha256":)"
        R"("5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03","size":6}}})";
    test::write_text(tmp / "manifest.json", manifest);
    test::write_text(tmp / "manifest.json.minisig", key.sign(manifest));
    test::write_text(tmp / "good", "hello\n");
    test::write_text(tmp / "bad", "hullo\n");
    cli::VerifyReleaseArgs args{(tmp / "manifest.json").string(), (tmp / "manifest.json.minisig").string(),
                                "cli-linux-x64", (tmp / "good").string()};
    EXPECT_TRUE(verify_release::execute(args, keys));

    args.file = (tmp / "bad").string();
    auto bad = verify_release::execute(args, keys);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "release verification failed for artifact 'cli-linux-x64' (" + args.file + ")");
    // Stops the test here on a null cause, because the next line dereferences it.
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_TRUE(bad.error().cause()->display().starts_with("checksum mismatch: expected 5891b5b5")) << bad.error().cause()->display();

    // The compiled-in keys do not know the test key.
    args.file = (tmp / "good").string();
    // With no key list passed, execute falls back to its default keys. The file is the good one
    // again, so the manifest signature is the only thing left to fail.
    auto untrusted = verify_release::execute(args);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().cause()->display(),
              "release manifest failed verification: release manifest signature did not verify against any trusted "
              "key");
}

TEST(SwapUpdateCommand, SwapsASignedTreeAndLeavesTheMarker) {
    test::TmpDir tmp;
    // Both variables must be redirected before the command runs: the marker and log are read back
    // below from under this XDG_STATE_HOME.
    test::ScopedEnv home("HOME", (tmp / "home").string());
    test::ScopedEnv state("XDG_STATE_HOME", (tmp / "state").string());
    const auto key = test::MinisignKey::create();
    const release::MinisignCodeSigner signer({key.public_key_text()});
    const fs::path live = tmp / "opt/tolvex";
    test::write_text(live / "resources/bin/tolvex", "old");
    // The staged tree is a sibling of the live one, opt/tolvex.new. The suffix is added to the
    // string because the path operator / would make a child directory instead.
    test::write_text(fs::path(live.string() + ".new") / "resources/bin/tolvex", "new");
    test::write_text(fs::path(live.string() + ".new") / "resources/bin/tolvex.minisig", key.sign("new"));

    cli::SwapUpdateArgs args;
    args.live_path = live.string();
    args.from_version = "0.11.1";
    args.to_version = "0.12.0";
    args.relaunch = true;
    args.daemon_pid_dir = (tmp / "no-daemon").string();
    boost::asio::io_context io;
    rt::testing::run_to_end(io, swap_update::execute(args, tmp / "data", {false, &signer}));

    EXPECT_EQ(test::read_text(live / "resources/bin/tolvex"), "new");
    // The data directory's copy of the program (the pid directory's, when
    // one is given) is the new program too.
    EXPECT_EQ(test::read_text(tmp / "no-daemon/bin/tolvex"), "new");
    // Only one directory receives the copy: with a pid directory given, the data directory passed
    // to execute stays without one.
    EXPECT_FALSE(fs::exists(tmp / "data/bin/tolvex"));
    const fs::path logs = tmp / "state/tolvex/logs";
    auto marker = json::parse(test::read_text(logs / "last-swap-update.json"));
    ASSERT_TRUE(marker);
    EXPECT_EQ((*marker)["outcome"]["kind"], "swapped");
    EXPECT_EQ((*marker)["fromVersion"], "0.11.1");
    EXPECT_EQ((*marker)["toVersion"], "0.12.0");
    const auto log = test::read_text(logs / "swap-update.log");
    EXPECT_NE(log.find("] outcome: Swapped\n"), std::string::npos) << log;
    EXPECT_NE(log.find("] relaunch skipped: no desktop application on this platform\n"), std::string::npos);
    EXPECT_EQ(log.find("waiting for the outgoing daemon"), std::string::npos);

    // A tree whose program changed after it was signed is refused; the live tree stays.
    test::write_text(fs::path(live.string() + ".new") / "resources/bin/tolvex", "tampered");
    // The signature is genuine but covers "newer" while the program holds "tampered", so the key
    // matches and the content does not.
    test::write_text(fs::path(live.string() + ".new") / "resources/bin/tolvex.minisig", key.sign("newer"));
    args.relaunch = false;
    // Clearing the pid directory makes the data directory the place for the copy, which gives the
    // check for its absence below its meaning.
    args.daemon_pid_dir.reset();
    rt::testing::run_to_end(io, swap_update::execute(args, tmp / "data", {false, &signer}));
    EXPECT_EQ(test::read_text(live / "resources/bin/tolvex"), "new");
    EXPECT_FALSE(fs::exists(tmp / "data/bin/tolvex")) << "a refused swap refreshes no copy";
    // The marker has the same path as after the first swap, so reading "aborted" here also shows
    // that a refused run replaces the earlier outcome.
    auto refused = json::parse(test::read_text(logs / "last-swap-update.json"));
    ASSERT_TRUE(refused);
    EXPECT_EQ((*refused)["outcome"]["kind"], "aborted");
    EXPECT_EQ((*refused)["outcome"]["step"], "verify");
    EXPECT_NE((*refused)["logTail"].get<std::string>().find("aborted at verify: code identity check failed for "),
              std::string::npos);

    // Without a pid directory the dispatcher's data directory gets the copy.
    fs::remove_all(fs::path(live.string() + ".new"));
    test::write_text(fs::path(live.string() + ".new") / "resources/bin/tolvex", "newest");
    test::write_text(fs::path(live.string() + ".new") / "resources/bin/tolvex.minisig", key.sign("newest"));
    rt::testing::run_to_end(io, swap_update::execute(args, tmp / "data", {false, &signer}));
    EXPECT_EQ(test::read_text(live / "resources/bin/tolvex"), "newest");
    EXPECT_EQ(test::read_text(tmp / "data/bin/tolvex"), "newest");
}

} // namespace tolvex::commands::hidden_release_test
