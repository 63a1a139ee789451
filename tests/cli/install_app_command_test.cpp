/*
 * Drives installing and updating the application tree end to end against a local HTTPS server,
 * with the install, logs and data directory under a temporary directory. The fixture publishes an
 * archive, a manifest carrying its digest and a signature over the manifest, then runs the command
 * with streams held in memory. Tests call publish before run, since run only points the command at
 * the server's addresses. One fixture key signs the manifest and, unless a test picks another, the
 * program inside the archive. The last test skips the download and calls the program placement
 * step directly.
 */
#include "cli/commands/install_app.hpp"
#include "cli/commands/update.hpp"

#include "core/runtime/test_util.hpp"
#include "mem_stream.hpp"
#include "support/extra_root.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "support/scoped_env.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace tolvex::commands::install_app_test {

namespace fs = std::filesystem;
using cli::testing::MemStream;
using install_app::Environment;

// Returns the SHA-256 of the bytes as 64 lowercase hex digits, the form the manifest's sha256
// field takes. The two-digit padding matters: byte 0x0a must give "0a", since a bare "a" would
// shorten the text and no longer match.
static std::string digest_of(const std::string& bytes) {
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += fmt::format("{:02x}", md[i]);
    }
    return out;
}

// Member order is part of the setup: the home path needs tmp, and both root and server need ca, so
// those are declared first. Destruction runs the other way, so the server is gone before the
// temporary directory is.
class InstallApp : public ::testing::Test {
protected:
    test::TmpDir tmp;
    test::ScopedEnv home{"HOME", (tmp / "home").string()};
    test::ScopedEnv shell{"SHELL", "/bin/bash"};
    test::TestCa ca = test::TestCa::create();
    test::ExtraRoot root{ca};
    test::HttpsServer server{ca};
    test::MinisignKey key = test::MinisignKey::create();
    const std::string program = "#!/bin/sh\necho app program\n";

    // Builds the archive, serves it, then serves a manifest with its digest and a signature over
    // exactly those manifest bytes. Calling it again reuses the same addresses, which lets one
    // test publish several releases in turn. Without with_entry the artifacts object is empty but
    // the manifest is still properly signed. The size is a fixed 1, not the archive's length, and
    // the tests that expect success depend on that being accepted.
    void publish(const std::vector<test::TarEntry>& entries, bool with_entry = true) {
        // A failed ASSERT returns from this helper only, not from the test that called it; the
        // test goes on with the failure recorded.
        ASSERT_TRUE(test::make_tar_gz(tmp / "app.tar.gz", entries));
        const std::string bytes = test::read_text(tmp / "app.tar.gz");
        server.serve_bytes("/app.tar.gz", bytes);
        const std::string artifacts =
            with_entry ? R"({")" + release::app_artifact_name(*release::platform_key()) + R"(":{"url":")" +
                             server.url("/app.tar.gz") + R"(","sha256":")" + digest_of(bytes) + R"(","size":1}})"
                       : std::string("{}");
        const std::string manifest = R"({"schema_version":1,"latest_version":"0.12.0",)"
                                     R"("expires_at":"2200-01-01T00:00:00Z","artifacts":)" +
                                     artifacts + "}";
        server.serve_bytes("/releases/manifest.json", manifest);
        server.serve_bytes("/releases/manifest.json.minisig", key.sign(manifest));
    }

    // The signer decides only who signed the program inside the tree. The manifest is always
    // signed with the fixture's key, so passing another key gives a valid manifest around a
    // program that must be refused.
    std::vector<test::TarEntry> tree(const test::MinisignKey& signer) {
        return {{"tolvex/", test::TarEntry::Dir},
                {"tolvex/resources/", test::TarEntry::Dir},
                {"tolvex/resources/bin/", test::TarEntry::Dir},
                {"tolvex/resources/bin/tolvex", test::TarEntry::File, program, 0755},
                {"tolvex/resources/bin/tolvex.minisig", test::TarEntry::File, signer.sign(program)}};
    }

    struct Ran {
        Result<void, AnyError> result;
        std::string out;
        std::string err;
    };

    Ran run(cli::InstallCommand::App args, bool json = false) {
        MemStream out;
        MemStream err;
        Environment env;
        // The same public key is given twice because two checks use it: here for the manifest's
        // signature, and in program_keys for the one beside the program.
        env.source = release::ManifestSource{server.url("/releases/manifest.json"), {key.public_key_text()}};
        env.program_keys = {key.public_key_text()};
        env.paths = app_update::AppUpdatePaths::rooted_at(tmp / "opt/tolvex", tmp / "logs");
        env.corporate_roots = false;
        env.out = out.file();
        env.err = err.file();
        boost::asio::io_context io;
        auto result =
            rt::testing::run_to_end(io, install_app::execute_with_summary(args, tmp / "data", json, true, env));
        // The text is taken out of both streams here because they are local and end with this
        // function.
        return {std::move(result), out.text(), err.text()};
    }
};

TEST_F(InstallApp, InstallsTheSignedTreeAndPlacesTheProgram) {
    publish(tree(key));
    auto ran = run({}, true);
    ASSERT_TRUE(ran.result) << ran.result.error().display() << ran.err;
    EXPECT_EQ(test::read_text(tmp / "opt/tolvex/resources/bin/tolvex"), program);
    EXPECT_EQ(test::read_text(tmp / "data/bin/tolvex"), program);
    EXPECT_FALSE(fs::exists(tmp / "opt/tolvex.new"));
    const std::string json = "{\n  \"installed\": true,\n  \"path\": \"" + (tmp / "opt/tolvex").string() +
                             "\",\n  \"version\": \"0.12.0\"\n}\n";
    // Progress lines and the JSON summary share standard output, so the summary is matched at the
    // end only and the progress lines are searched for separately.
    EXPECT_TRUE(ran.out.ends_with(json)) << ran.out;
    EXPECT_NE(ran.out.find("Installing Tolvex v0.12.0...\n"), std::string::npos);
    EXPECT_NE(ran.out.find("] swap complete\n"), std::string::npos);

    // Installed already: nothing is fetched.
    const auto before = server.requests().size();
    // Default arguments leave force unset, so the tree installed above ends the run early. The
    // request count taken before it proves that not even the manifest was asked for.
    auto again = run({});
    ASSERT_TRUE(again.result);
    EXPECT_EQ(again.out, "Tolvex is already installed at " + (tmp / "opt/tolvex").string() +
                             ".\nTo update a source build, pull the source and run sudo ./scripts/install-system "
                             "again.\n");
    EXPECT_EQ(server.requests().size(), before);
}

// Each case breaks a different stage while the earlier ones hold: a program signed by a stranger
// in an archive with the right digest, a correct archive without the tree, and a signed manifest
// without the platform's entry. After each, the old program must be in place with no staged tree
// and no copy in the data directory.
TEST_F(InstallApp, RefusesWhatDoesNotVerifyAndLeavesTheInstallAlone) {
    test::write_text(tmp / "opt/tolvex/resources/bin/tolvex", "installed");
    const auto stranger = test::MinisignKey::create();
    struct Case {
        const char* name;
        std::vector<test::TarEntry> entries;
        bool with_entry;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"signed by another key", tree(stranger), true,
         "The downloaded app isn't signed by Tolvex and was rejected. This can mean a corrupted or tampered download "
         "— re-download from tolvex.dev."},
        {"no tree", {{"README", test::TarEntry::File, "x"}}, true,
         "The downloaded release doesn't contain Tolvex."},
        {"no artifact", tree(key), false,
         "The release manifest is missing the '" + release::app_artifact_name(*release::platform_key()) +
             "' artifact for your platform."},
    };
    for (const auto& c : cases) {
        publish(c.entries, c.with_entry);
        cli::InstallCommand::App args;
        // Needed because a program is already installed; without it the command would stop at that
        // finding and never reach the checks under test.
        args.force = true;
        auto ran = run(args);
        ASSERT_FALSE(ran.result) << c.name;
        EXPECT_EQ(ran.result.error().display(), "") << c.name; // the failure block was the report
        EXPECT_NE(ran.err.find(c.message), std::string::npos) << c.name << ":\n" << ran.err;
        EXPECT_EQ(test::read_text(tmp / "opt/tolvex/resources/bin/tolvex"), "installed") << c.name;
        EXPECT_FALSE(fs::exists(tmp / "opt/tolvex.new")) << c.name;
        EXPECT_FALSE(fs::exists(tmp / "data/bin/tolvex")) << c.name;
    }
}

TEST_F(InstallApp, AnInstalledCopyUpdatesWithTheApplicationTree) {
    publish(tree(key));
    test::write_text(tmp / "opt/tolvex/resources/bin/tolvex", "installed");
    // The copy lives in the user's data directory, which holds the settings.
    test::write_text(tmp / "data/config.json", R"({"schema_version": 1, "data": {"tld": "test"}})");
    test::write_text(tmp / "data/bin/tolvex", "installed");
    MemStream out;
    MemStream err;
    update::Environment env;
    env.source = release::ManifestSource{server.url("/releases/manifest.json"), {key.public_key_text()}};
    env.program_keys = {key.public_key_text()};
    // The running program is the copy in the data directory, not the one in the application tree.
    // Updating from there has to replace both, which the two reads after the run check.
    env.current_exe = tmp / "data/bin/tolvex";
    // Lower than the manifest's 0.12.0, so there is an update to make.
    env.running_version = "0.11.1";
    env.app_paths = app_update::AppUpdatePaths::rooted_at(tmp / "opt/tolvex", tmp / "logs");
    env.corporate_roots = false;
    env.out = out.file();
    env.err = err.file();
    boost::asio::io_context io;
    auto result = rt::testing::run_to_end(io, update::execute(tmp / "data", false, false, env));
    ASSERT_TRUE(result) << result.error().display() << err.text();
    EXPECT_EQ(test::read_text(tmp / "opt/tolvex/resources/bin/tolvex"), program);
    EXPECT_EQ(test::read_text(tmp / "data/bin/tolvex"), program);
    // No daemon runs to refresh the system-wide copy: a warning, not a failure.
    EXPECT_NE(err.text().find("The app updated, but refreshing the system `tolvex` needs Tolvex running with its "
                              "helper approved ("),
              std::string::npos)
        << err.text();
    EXPECT_TRUE(out.text().ends_with("Updated to v0.12.0\n")) << out.text();
}

TEST_F(InstallApp, ProgramPlacementWarnsUnlessRequired) {
    // A tree without its program: a warning, or a failure with --require-cli.
    test::write_text(tmp / "opt/tolvex/readme", "x");
    // Neither key nor manifest source is set, as placement works from the tree already on disk.
    Environment env;
    env.paths = app_update::AppUpdatePaths::rooted_at(tmp / "opt/tolvex", tmp / "logs");
    MemStream out;
    MemStream err;
    env.out = out.file();
    env.err = err.file();
    EXPECT_TRUE(install_app::ensure_cli_installed(std::nullopt, false, tmp / "data", env));
    EXPECT_NE(err.text().find("Tolvex.app installed but its bundled `tolvex` CLI is missing — skipping the CLI "
                              "install."),
              std::string::npos);
    // Same tree and same arguments except the second, which turns the missing program from a
    // warning into an error.
    EXPECT_FALSE(install_app::ensure_cli_installed(std::nullopt, true, tmp / "data", env));

    // An extra directory that cannot be made only warns.
    test::write_text(tmp / "opt/tolvex/resources/bin/tolvex", program);
    // A regular file stands where a parent directory would be needed, so creating blocked/dir
    // fails whatever the user's permissions are.
    test::write_text(tmp / "blocked", "a file");
    MemStream err2;
    // A new stream keeps the earlier warning out of the text checked below.
    env.err = err2.file();
    ASSERT_TRUE(install_app::ensure_cli_installed(tmp / "blocked/dir", false, tmp / "data", env));
    EXPECT_EQ(test::read_text(tmp / "data/bin/tolvex"), program);
    EXPECT_NE(err2.text().find("Couldn't also copy the CLI into " + (tmp / "blocked/dir").string()), std::string::npos)
        << err2.text();
}

} // namespace tolvex::commands::install_app_test
