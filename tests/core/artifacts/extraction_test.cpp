#include "core/artifact_controllers/extraction.hpp"

#include "core/artifact_controllers/cancellation.hpp"
#include "core/runtime/executor.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tolvex::artifact_controllers {
namespace {

namespace fs = std::filesystem;

using Entry = test::TarEntry;

void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
    ASSERT_TRUE(test::make_tar_gz(path, entries));
}

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(ArtifactsExtract, UnpacksARuntimeTreeKeepingExecBits) {
    test::TmpDir tmp;
    write_archive(tmp / "node.tar.gz",
                {{"node-v22/", Entry::Dir, "", 0755},
                 {"node-v22/bin/node", Entry::File, "#!/bin/sh\necho v22\n", 0755},
                 {"node-v22/lib/node_modules/npm/bin/npm-cli.js", Entry::File, "cli", 0755},
                 {"node-v22/bin/npm", Entry::Symlink, "../lib/node_modules/npm/bin/npm-cli.js"},
                 {"node-v22/README.md", Entry::File, "readme", 0644},
                 {"node-v22/README.copy", Entry::Hardlink, "node-v22/README.md"},
                 {"node-v22/setuid", Entry::File, "s", 04755}});
    const fs::path dest = tmp / "out";
    auto r = extract_tar_gz_blocking(tmp / "node.tar.gz", dest);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read(dest / "node-v22/bin/node"), "#!/bin/sh\necho v22\n");
    EXPECT_EQ(mode_of(dest / "node-v22/bin/node"), 0755u);
    EXPECT_EQ(mode_of(dest / "node-v22/README.md"), 0644u);
    EXPECT_EQ(mode_of(dest / "node-v22/setuid"), 0755u); // no set-id bit from a download
    EXPECT_EQ(fs::read_symlink(dest / "node-v22/bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(read(dest / "node-v22/bin/npm"), "cli");
    EXPECT_EQ(read(dest / "node-v22/README.copy"), "readme");
}

TEST(ArtifactsExtract, RefusesEntriesThatLeaveTheDestination) {
    struct Case {
        std::vector<Entry> entries;
        const char* message;
    };
    const Case cases[] = {
        {{{"../x", Entry::File, "evil"}}, R"(unsafe path in archive (traversal attempt): "../x")"},
        {{{"a/../../x", Entry::File, "evil"}},
         R"(unsafe path in archive (traversal attempt): "a/../../x")"},
        {{{"/tmp/x", Entry::File, "evil"}}, R"(unsafe path in archive (traversal attempt): "/tmp/x")"},
        {{{"link", Entry::Symlink, "/etc"}}, R"(unsafe path in archive (traversal attempt): "link")"},
        {{{"sub/link", Entry::Symlink, "../../x"}},
         R"(unsafe path in archive (traversal attempt): "sub/link")"},
        {{{"hard", Entry::Hardlink, "../x"}}, R"(unsafe path in archive (traversal attempt): "hard")"},
    };
    for (const auto& c : cases) {
        test::TmpDir tmp;
        write_archive(tmp / "a.tar.gz", c.entries);
        const fs::path dest = tmp / "stage" / "out";
        auto r = extract_tar_gz_blocking(tmp / "a.tar.gz", dest);
        ASSERT_FALSE(r) << c.message;
        EXPECT_EQ(r.error().kind(), ExtractError::Kind::UnsafePath);
        EXPECT_EQ(r.error().display(), c.message);
        EXPECT_FALSE(fs::exists(tmp / "stage" / "x"));
        EXPECT_FALSE(fs::exists(tmp / "x"));
    }
    // Entries unpacked before the refusal stay.
    test::TmpDir tmp;
    // A link the archive made is never written through, even one that
    // points inside.
    write_archive(tmp / "through.tar.gz",
                {{"d/", Entry::Dir, "", 0755}, {"link", Entry::Symlink, "d"}, {"link/f", Entry::File, "x"}});
    auto through = extract_tar_gz_blocking(tmp / "through.tar.gz", tmp / "t");
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().kind(), ExtractError::Kind::Io) << through.error().display();
    EXPECT_FALSE(fs::exists(tmp / "t" / "d" / "f"));

    write_archive(tmp / "a.tar.gz", {{"first", Entry::File, "1"}, {"../x", Entry::File, "evil"}});
    ASSERT_FALSE(extract_tar_gz_blocking(tmp / "a.tar.gz", tmp / "out"));
    EXPECT_EQ(read(tmp / "out" / "first"), "1");
}

TEST(ArtifactsExtract, ReadFailuresAreIoErrors) {
    test::TmpDir tmp;
    auto missing = extract_tar_gz_blocking(tmp / "missing.tar.gz", tmp / "out");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "I/O error during extraction: No such file or directory (os error 2)");

    std::ofstream(tmp / "junk.tar.gz") << "this is not gzip";
    auto junk = extract_tar_gz_blocking(tmp / "junk.tar.gz", tmp / "out");
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), ExtractError::Kind::Io);

    // A file where the destination directory should be.
    write_archive(tmp / "a.tar.gz", {{"d/f", Entry::File, "x"}});
    std::ofstream(tmp / "blocked") << "file";
    auto blocked = extract_tar_gz_blocking(tmp / "a.tar.gz", tmp / "blocked");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), ExtractError::Kind::Io);
}

TEST(ArtifactsExtract, HashAgreesWithSha256sum) {
    test::TmpDir tmp;
    std::ofstream(tmp / "abc") << "abc";
    {
        std::ofstream big(tmp / "big", std::ios::binary);
        for (int i = 0; i < 300000; ++i) {
            big << static_cast<char>(i * 7);
        }
    }
    auto abc = hash_file_sha256_blocking(tmp / "abc");
    ASSERT_TRUE(abc);
    EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const std::string cmd = "sha256sum " + (tmp / "big").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65] = {0};
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);

    boost::asio::io_context ioc;
    boost::asio::thread_pool pool(1);
    auto fut = boost::asio::co_spawn(ioc, hash_file_sha256(pool, tmp / "big"), boost::asio::use_future);
    ioc.run();
    auto big = fut.get();
    ASSERT_TRUE(big);
    EXPECT_EQ(*big, std::string(buf, 64));

    auto missing = hash_file_sha256_blocking(tmp / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "I/O error during extraction: No such file or directory (os error 2)");
    pool.join();
}

TEST(ArtifactsGuards, CleanUpUnlessDisarmed) {
    test::TmpDir tmp;
    std::ofstream(tmp / "outside") << "keep";
    {
        PartialDownloadGuard part(tmp / ".download-a");
        std::ofstream(part.path()) << "partial";
        StagingDirGuard stage(tmp / ".extracting-a");
        fs::create_directories(stage.path() / "bin");
        std::ofstream(stage.path() / "bin" / "node") << "x";
        fs::create_symlink(tmp / "outside", stage.path() / "link");
        // Moving a guard hands over the duty.
        PartialDownloadGuard moved(std::move(part));
    }
    EXPECT_FALSE(fs::exists(tmp / ".download-a"));
    EXPECT_FALSE(fs::exists(tmp / ".extracting-a"));
    EXPECT_EQ(read(tmp / "outside"), "keep");
    {
        PartialDownloadGuard part(tmp / ".download-b");
        std::ofstream(part.path()) << "done";
        StagingDirGuard stage(tmp / ".extracting-b");
        fs::create_directories(stage.path());
        part.disarm();
        stage.disarm();
    }
    EXPECT_TRUE(fs::exists(tmp / ".download-b"));
    EXPECT_TRUE(fs::is_directory(tmp / ".extracting-b"));
    // A guard over nothing is harmless.
    { PartialDownloadGuard none(tmp / "never-made"); }
}

} // namespace
} // namespace tolvex::artifact_controllers
