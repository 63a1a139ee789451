/*
 * Installs Node releases from a loopback HTTPS server into a temporary runtimes directory and
 * checks what ends up on disk. The NodeInstall fixture finds the release archive among the test
 * dependencies, derives the version from its name and serves it with its checksum list and
 * signature. Tests then swap single files on the server, or hand a crafted archive to
 * install_from_staging, to reach one particular failure. Directory listings show whether staging
 * entries were left behind, and Recorder captures the stages and progress reported. The tests at
 * the end cover file names, checksum parsing and the compiled-in keyring without a server.
 */
#include "core/net/net.hpp"
#include "core/node/manager.hpp"
#include "core/node/signing.hpp"

#include "support/extra_root.hpp"
#include "support/files.hpp"
#include "support/https_server.hpp"
#include "support/tar_gz.hpp"
#include "support/test_deps.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

namespace tolvex::node {
namespace {

namespace fs = std::filesystem;
using test::HttpsServer;
using test::TestCa;

// The first line a shell command prints.
std::string first_line_of(const std::string& command) {
    // Only standard output is read. A command that cannot be started and one that prints nothing
    // both give an empty string, so callers compare with the expected text or require a non-empty
    // result.
    FILE* f = ::popen(command.c_str(), "r");
    if (!f) {
        return {};
    }
    // fgets stores at most 255 characters here, so a longer first line is cut off.
    char buf[256] = {};
    std::string out = std::fgets(buf, sizeof buf, f) ? buf : "";
    ::pclose(f);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) {
        out.pop_back();
    }
    return out;
}

// Hidden names are included, so leftover staging entries show up. The result is sorted because
// directory order is unspecified, and the error_code makes a missing root give an empty list
// instead of an exception.
std::vector<std::string> root_entries(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root, ec)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Records what an install reports.
struct Recorder {
    // Guards both vectors while callbacks run. The tests read them without the lock, which is fine
    // once install has returned or the installing threads have been joined.
    std::mutex mutex;
    std::vector<std::uint8_t> stages;
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> progress;

    // The callbacks capture this, so the Recorder has to outlive every install that uses the
    // returned sink.
    DownloadProgress sink() {
        return DownloadProgress{
            [this](std::uint64_t n, std::optional<std::uint64_t> total) {
                std::lock_guard lock(mutex);
                progress.emplace_back(n, total);
            },
            [this](std::uint8_t s) {
                std::lock_guard lock(mutex);
                stages.push_back(s);
            }};
    }
};

// The fixture release: its archive, signed checksum list and test key, served
// by a loopback stand-in of the distribution site.
class NodeInstall : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path dir = test::test_dep("node");
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with("node-v") && name.ends_with(".tar.gz")) {
                archive_name_ = name;
            }
        }
        // A fatal failure in SetUp keeps googletest from running the test body, which could not
        // work without an archive name.
        ASSERT_FALSE(archive_name_.empty());
        // The search starts at 6 to get past the hyphen after "node". For
        // node-v22.1.0-linux-x64.tar.gz the next hyphen is at 12, so substr(5, 7) gives v22.1.0.
        const std::string v = archive_name_.substr(5, archive_name_.find('-', 6) - 5);
        version_ = *NodeVersion::from_str(v);
        keyring_ = std::make_unique<signing::Keyring>(
            signing::Keyring::from_armored(test::read_text(test::test_dep("node/test-release-key.asc"))));
        serve_release(version_.to_string());
    }

    // The fixture's files under /dist/{version}/ (the list and signature
    // always those of the fixture).
    void serve_release(const std::string& version, const std::string& archive = {}) {
        const fs::path dir = test::test_dep("node");
        const std::string base = "/dist/" + version + "/";
        // Keeps the platform part of the real archive name, such as -linux-x64.tar.gz, and puts
        // the requested version in front of it. The checksum list is not adapted, so it does not
        // name the archive of another version.
        const std::string name = "node-" + version + archive_name_.substr(archive_name_.find('-', 6));
        // An empty string selects the real archive, so this helper cannot serve an archive of zero
        // bytes.
        if (archive.empty()) {
            server_.serve_file(base + name, dir / archive_name_);
        } else {
            server_.serve_bytes(base + name, archive);
        }
        server_.serve_file(base + "SHASUMS256.txt", dir / "SHASUMS256.txt");
        server_.serve_file(base + "SHASUMS256.txt.sig", dir / "SHASUMS256.txt.sig");
    }

    NodeManager manager(bool trust_test_key = true) {
        NodeManager::Origins origins;
        origins.dist_base = server_.url("/dist");
        origins.eol_url = server_.url("/eol.json");
        // The manager gets a raw pointer while the fixture keeps ownership. With null the test key
        // is not recognised, which the "unknown signer" case relies on.
        origins.keyring = trust_test_key ? keyring_.get() : nullptr;
        return *NodeManager::create(tmp_ / "runtimes", origins);
    }

    std::size_t archive_requests() const {
        std::size_t n = 0;
        for (const auto& r : server_.requests()) {
            n += r.target.ends_with(".tar.gz") ? 1 : 0;
        }
        return n;
    }

    // The order of these members matters: root_ and server_ are both constructed from ca_, so it
    // has to be declared before them.
    TestCa ca_ = TestCa::create();
    test::ExtraRoot root_{ca_};
    HttpsServer server_{ca_};
    test::TmpDir tmp_;
    std::string archive_name_;
    NodeVersion version_;
    std::unique_ptr<signing::Keyring> keyring_;
};

TEST_F(NodeInstall, InstallsTheRealReleaseAndRunsIt) {
    auto m = manager();
    Recorder rec;
    const DownloadProgress sink = rec.sink();
    const NodeInstallMetadata facts{"Jod", "10.9.11", "2025-01-01", true};
    auto installed = m.install(version_, facts, &sink);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(installed->path, m.version_dir(version_));
    // The full run reports each stage once and in order. Stages 3 and 4 belong to
    // install_from_staging, as a later test shows by calling it alone, so 0 to 2 come before it.
    EXPECT_EQ(rec.stages, (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
    ASSERT_FALSE(rec.progress.empty());
    const auto size = fs::file_size(test::test_dep("node") / archive_name_);
    // The last report must have reached the total, and the total must be the archive's real size.
    EXPECT_EQ(rec.progress.back(), (std::pair<std::uint64_t, std::optional<std::uint64_t>>{size, size}));
    EXPECT_EQ(root_entries(m.runtimes_dir()), (std::vector<std::string>{version_.to_string()}))
        << "no staging entry remains";
    EXPECT_EQ(read_metadata(installed->path), facts);

    const std::string bin = installed->path.string() + "/bin";
    EXPECT_EQ(first_line_of(bin + "/node --version"), version_.to_string());
    EXPECT_EQ(first_line_of(bin + "/node -e 'console.log(6*7)'"), "42");
    // npm is a script that looks up node through PATH, so the new bin directory comes first;
    // /usr/bin and /bin supply the tools the script itself needs.
    EXPECT_FALSE(first_line_of("PATH=" + bin + ":/usr/bin:/bin " + bin + "/npm -v").empty());

    // Installed: no request, no stage, missing facts filled in.
    ASSERT_TRUE(write_metadata(installed->path, {"Jod", std::nullopt, "2025-01-01", true}));
    Recorder again;
    const DownloadProgress again_sink = again.sink();
    auto second = m.install(version_, facts, &again_sink);
    ASSERT_TRUE(second);
    EXPECT_TRUE(again.stages.empty());
    // The count covers the whole test, so 1 is the download of the first install and the second
    // added none.
    EXPECT_EQ(archive_requests(), 1u);
    EXPECT_EQ(read_metadata(installed->path), facts);
}

TEST_F(NodeInstall, ConcurrentInstallsOfOneVersionBothSucceedAndOneMovesIn) {
    auto m = manager();
    Recorder a;
    Recorder b;
    const DownloadProgress sa = a.sink();
    const DownloadProgress sb = b.sink();
    // A Result needs some value before its thread assigns one. Starting with an error means that a
    // thread which never stored its result fails the assertions below.
    Result<InstalledNode, NodeError> ra = Err(NodeError::checksums_not_utf8());
    Result<InstalledNode, NodeError> rb = Err(NodeError::checksums_not_utf8());
    std::thread ta([&] { ra = m.install(version_, {}, &sa); });
    // Uses a copy of the manager, so the two installs must get along even when they are not
    // started on the same object.
    std::thread tb([&] { rb = NodeManager(m).install(version_, {}, &sb); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error().display();
    ASSERT_TRUE(rb) << rb.error().display();
    EXPECT_EQ(ra->path, rb->path);
    // Stage 4 is reported by the install that moves its directory into place. The other finds a
    // valid runtime there and succeeds without it, so both recorders together hold exactly one.
    const auto fours = std::count(a.stages.begin(), a.stages.end(), 4) + std::count(b.stages.begin(), b.stages.end(), 4);
    EXPECT_EQ(fours, 1);
    EXPECT_EQ(root_entries(m.runtimes_dir()), (std::vector<std::string>{version_.to_string()}));
    EXPECT_TRUE(fs::exists(ra->path / "bin/node"));
}

TEST_F(NodeInstall, UnverifiedReleasesAreRefusedAndLeaveNothing) {
    const std::string fingerprint = keyring_->fingerprints().at(0);
    // A SHA-256 checksum is 64 hex digits. Taking the start of the file works because the
    // fixture's list begins with the entry for this archive.
    const std::string listed = test::read_text(test::test_dep("node/SHASUMS256.txt")).substr(0, 64);
    const std::string other = "v" + std::to_string(version_.major) + ".0.0";
    const std::string other_name = "node-" + other + archive_name_.substr(archive_name_.find('-', 6));
    serve_release(other, "not the archive");

    // The cases share one server and run in order, so setup is a function called just before its
    // install; it puts the release into the state the case needs.
    struct Case {
        const char* name;
        bool trust_test_key;
        std::string version;
        std::function<void()> setup;
        std::string message;
    };
    const std::string v = version_.to_string();
    const Case cases[] = {
        {"tampered archive", true, v, [&] { serve_release(v, "tampered bytes"); },
         "checksum mismatch for " + archive_name_ + ": expected " + listed +
             ", got c90a090615d6c77dfdc45a02d9d18c7cebe71c0d2213efbc7dd50f7e9ea2dbd5"},
        {"unknown signer", false, v, [&] { serve_release(v); },
         "Node release verification failed: " + v + "'s SHASUMS256 are signed by key " + fingerprint +
             ", which this build of Tolvex doesn't recognize. Node periodically adds new release signers — update "
             "Tolvex to install this version. (Refusing to install unverified bytes.)"},
        {"garbage signature", true, v,
         [&] {
             // Puts back the real archive that the first case replaced, then overwrites the
             // signature alone, so nothing else can cause the refusal.
             serve_release(v);
             server_.serve_bytes("/dist/" + v + "/SHASUMS256.txt.sig", "\x89garbage that is no signature");
         },
         "Node release verification failed: the SHASUMS256 signature for " + v +
             " did not verify. The download may have been tampered with or corrupted; refusing to install. Try "
             "again — if it persists, the mirror may be compromised."},
        {"list signed for other bytes", true, v,
         [&] {
             serve_release(v);
             // The archive's checksum is still correct here and only a line is added. The refusal
             // therefore shows that the signature covers the whole list, not just the entry in
             // use.
             server_.serve_bytes("/dist/" + v + "/SHASUMS256.txt", listed + "  " + archive_name_ + "\nff  extra\n");
         },
         "Node release verification failed: the SHASUMS256 signature for " + v +
             " did not verify. The download may have been tampered with or corrupted; refusing to install. Try "
             "again — if it persists, the mirror may be compromised."},
        {"archive not listed", true, other, [] {},
         "checksum not found for " + other_name + " in SHASUMS256.txt"},
    };
    for (const auto& c : cases) {
        c.setup();
        auto m = manager(c.trust_test_key);
        auto r = m.install(*NodeVersion::from_str(c.version), {});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.message) << c.name;
        // Holds after each case, so neither a version directory nor a staging entry may survive a
        // refusal.
        EXPECT_TRUE(root_entries(m.runtimes_dir()).empty()) << c.name;
    }
}

TEST_F(NodeInstall, UnsafeOrEmptyArchivesNeverReachTheRuntimeDirectory) {
    auto m = manager();
    const NodeVersion v{22, 1, 0};
    fs::create_directories(m.version_dir(v));
    // This file marks the directory as the one that was there before, so the loop can tell that a
    // failed install neither replaced nor emptied it.
    std::ofstream(m.version_dir(v) / "keep") << "user data";
    struct Case {
        const char* name;
        std::vector<test::TarEntry> entries;
        std::string message;
    };
    // One bad entry condemns the archive even after a good one, as in the first case. In the
    // second, the link sits in node/, so ../../outside climbs past the extraction root; the
    // message quotes the link's own path, not its target.
    const Case cases[] = {
        {"parent step", {{"node/bin/node", test::TarEntry::File, "x"}, {"../evil", test::TarEntry::File, "x"}},
         R"(unsafe path in archive (traversal attempt): "../evil")"},
        {"escaping link",
         {{"node/", test::TarEntry::Dir}, {"node/out", test::TarEntry::Symlink, "../../outside"}},
         R"(unsafe path in archive (traversal attempt): "node/out")"},
        {"no top directory", {{"file", test::TarEntry::File, "x"}},
         "IO error: no subdirectory found in extracted archive"},
    };
    for (const auto& c : cases) {
        // The archive is made anew for each case because install_from_staging removes it even when
        // it fails, which the listing below checks.
        const fs::path archive = m.runtimes_dir() / ".download-test";
        ASSERT_TRUE(test::make_tar_gz(archive, c.entries));
        // The broken directory without bin/node stays as it was on failure.
        auto r = m.install_from_staging(v, archive, {});
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.message) << c.name;
        EXPECT_EQ(root_entries(m.runtimes_dir()), (std::vector<std::string>{"v22.1.0"})) << c.name;
        EXPECT_EQ(test::read_text(m.version_dir(v) / "keep"), "user data");
        // A file written outside the extraction directory would show up either here, above the
        // runtimes directory, or as an extra name in the listing.
        EXPECT_FALSE(fs::exists(tmp_ / "evil"));
    }
}

TEST_F(NodeInstall, ABrokenRuntimeIsReinstalledAndKeptAside) {
    auto m = manager();
    const NodeVersion v{22, 1, 0};
    fs::create_directories(m.version_dir(v));
    std::ofstream(m.version_dir(v) / "keep") << "user data";

    // install() does not take a directory without bin/node as installed: it
    // goes to the site (which has nothing for this version).
    auto fetched = m.install(v, {});
    ASSERT_FALSE(fetched);
    // DownloadError proves that the server was asked. Had the directory passed for an installed
    // runtime, install would have returned success.
    EXPECT_EQ(fetched.error().kind(), NodeError::Kind::DownloadError);

    const fs::path archive = m.runtimes_dir() / ".download-test";
    ASSERT_TRUE(test::make_tar_gz(archive, {{"node-v22.1.0/bin/node", test::TarEntry::File, "#!/bin/sh\n", 0755}}));
    Recorder rec;
    const DownloadProgress sink = rec.sink();
    auto r = m.install_from_staging(v, archive, {"Jod", std::nullopt, std::nullopt, true}, &sink);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(rec.stages, (std::vector<std::uint8_t>{3, 4}));
    EXPECT_TRUE(r->is_valid());
    const auto entries = root_entries(m.runtimes_dir());
    ASSERT_EQ(entries.size(), 2u);
    // A dot sorts before "v", so entries[0] is the directory set aside and entries[1] the new
    // runtime. The old content is renamed out of the way, not deleted.
    EXPECT_TRUE(entries[0].starts_with(".invalid-v22.1.0-")) << entries[0];
    EXPECT_EQ(test::read_text(m.runtimes_dir() / entries[0] / "keep"), "user data");
    EXPECT_EQ(read_metadata(r->path).lts_codename, "Jod");

    // A valid runtime in place: the next staged install finds it and writes nothing.
    ASSERT_TRUE(test::make_tar_gz(archive, {{"node-v22.1.0/bin/node", test::TarEntry::File, "other", 0755}}));
    Recorder late;
    const DownloadProgress late_sink = late.sink();
    auto second = m.install_from_staging(v, archive, {}, &late_sink);
    ASSERT_TRUE(second);
    EXPECT_EQ(late.stages, (std::vector<std::uint8_t>{3}));
    // The second archive held "other", so the old content shows that a valid runtime is never
    // overwritten. Accordingly stage 4 was not reported.
    EXPECT_EQ(test::read_text(r->path / "bin/node"), "#!/bin/sh\n");
    EXPECT_EQ(root_entries(m.runtimes_dir()).size(), 2u) << "archive and staging directory gone";
}

TEST(NodeRelease, FileNamesAndChecksumLists) {
    const NodeVersion v{22, 1, 0};
    const Platform mac{"darwin", "arm64"};
    EXPECT_EQ(mac.archive_filename(v), "node-v22.1.0-darwin-arm64.tar.gz");
    EXPECT_EQ(mac.download_url("https://h/dist", v), "https://h/dist/v22.1.0/node-v22.1.0-darwin-arm64.tar.gz");
    EXPECT_EQ(mac.checksums_url("https://h/dist", v), "https://h/dist/v22.1.0/SHASUMS256.txt");
    EXPECT_EQ(mac.checksums_sig_url("https://h/dist", v), "https://h/dist/v22.1.0/SHASUMS256.txt.sig");
    EXPECT_EQ((Platform{"win", "x64"}).archive_filename(v), "node-v22.1.0-win-x64.zip");
    auto here = detect_platform();
    ASSERT_TRUE(here);
    // Ties this test to Linux hosts; on another system detect_platform would have to give a
    // different name.
    EXPECT_EQ(here->os, "linux");

    // Needs two spaces after the checksum, so the bb line is dropped, as are the blank line and
    // the one without a checksum. Whitespace around the name is trimmed, including the carriage
    // return and the tab. A repeated name keeps its last value, so a.tar.gz ends as dd.
    const auto listed = parse_checksums("aa  a.tar.gz\r\nbb b.tar.gz\ncc  \tc.tar.gz \n  \ndd  a.tar.gz\n  e.tar.gz\n");
    EXPECT_EQ(listed, (std::map<std::string, std::string>{{"a.tar.gz", "dd"}, {"c.tar.gz", "cc"}}));
}

TEST(NodeRelease, CompiledInKeyringHoldsTheListedSigners) {
    const fs::path list = fs::path(test::kFixturesDir) / "../../data/node-release-keys/keys.list";
    std::ifstream in(list);
    ASSERT_TRUE(in) << list;
    std::vector<std::string> expected;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            expected.push_back(line);
        }
    }
    auto actual = signing::prod_keyring().fingerprints();
    // Both sides are sorted because their order carries no meaning. Comparing vectors instead of
    // sets still catches a key that appears twice.
    std::sort(expected.begin(), expected.end());
    std::sort(actual.begin(), actual.end());
    // The fixed count catches a change that alters keys.list and the compiled-in keyring together,
    // which the comparison alone would accept. Adding or removing a signer means changing this
    // number too.
    EXPECT_EQ(expected.size(), 29u);
    EXPECT_EQ(actual, expected);

    // Text without an armoured key gives an empty keyring, not an error, so a caller has to look
    // at the fingerprints to notice.
    EXPECT_TRUE(signing::Keyring::from_armored("no armour here").fingerprints().empty());
    const auto none = signing::verify_shasums_against_keyring("x", "\x89", signing::Keyring::from_armored(""));
    EXPECT_EQ(none.kind, signing::VerifyOutcome::Kind::BadSignature);
}

} // namespace
} // namespace tolvex::node
