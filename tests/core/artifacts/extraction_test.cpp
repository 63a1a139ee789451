/*
 * Exercises archive unpacking, single-file extraction, SHA-256 hashing and the cleanup guards
 * against real files on disk. A typical test builds a small archive in its own temporary
 * directory, runs the blocking call, then checks both the returned result and what the file system
 * holds afterwards. Refusals are matched by exact error text in many places, so rewording a
 * message in the extractor breaks these tests. Tables of cases cover the hostile archives, and the
 * hash is also run as a coroutine, with a thread pool passed in.
 */
#include "core/artifact_controllers/extraction.hpp"

#include "core/artifact_controllers/cancellation.hpp"
#include "core/runtime/executor.hpp"
#include "support/tar_gz.hpp"
#include "support/tmp_dir.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace tolvex::artifact_controllers {
namespace {

namespace fs = std::filesystem;

using Entry = test::TarEntry;

// Roomy enough for every archive below but the ones about the bounds.
const ExtractLimits kLimits{1000, 1 << 20};

// The fatal assertion returns from this helper only. The calling test carries on, and its own
// check on the extraction result then fails as well.
void write_archive(const fs::path& path, const std::vector<Entry>& entries) {
    ASSERT_TRUE(test::make_tar_gz(path, entries));
}

// Opens through symlinks, so reading a link gives the target's bytes. A missing file yields an
// empty string, the same as an empty one, which is why the expected contents in these tests are
// never empty.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Uses lstat, so a symlink would report its own mode rather than its target's. The 07777 mask
// keeps the set-id and sticky bits along with the permissions; masking with 0777 would hide a
// surviving set-id bit. If lstat fails, the test is marked failed and the zeroed struct gives 0.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(ArtifactsExtract, UnpacksARuntimeTreeKeepingExecBits) {
    test::TmpDir tmp;
    // No entry exists for node-v22/bin or the lib directories, so the extractor has to create
    // missing parents itself. The two link kinds count from different places: the symlink target
    // is relative to the directory holding the link, while the hard link names its target from the
    // archive root. README.md comes before the hard link that needs it.
    write_archive(tmp / "node.tar.gz",
                {{"node-v22/", Entry::Dir, "", 0755},
                 {"node-v22/bin/node", Entry::File, "#!/bin/sh\necho v22\n", 0755},
                 {"node-v22/lib/node_modules/npm/bin/npm-cli.js", Entry::File, "cli", 0755},
                 {"node-v22/bin/npm", Entry::Symlink, "../lib/node_modules/npm/bin/npm-cli.js"},
                 {"node-v22/README.md", Entry::File, "readme", 0644},
                 {"node-v22/README.copy", Entry::Hardlink, "node-v22/README.md"},
                 {"node-v22/setuid", Entry::File, "s", 04755}});
    const fs::path dest = tmp / "out";
    auto r = extract_tar_gz_blocking(tmp / "node.tar.gz", dest, kLimits);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read(dest / "node-v22/bin/node"), "#!/bin/sh\necho v22\n");
    EXPECT_EQ(mode_of(dest / "node-v22/bin/node"), 0755u);
    EXPECT_EQ(mode_of(dest / "node-v22/README.md"), 0644u);
    EXPECT_EQ(mode_of(dest / "node-v22/setuid"), 0755u); // no set-id bit from a download
    // The link text must be kept exactly as archived, not rewritten to an absolute path; the next
    // check then follows it to the script.
    EXPECT_EQ(fs::read_symlink(dest / "node-v22/bin/npm"), "../lib/node_modules/npm/bin/npm-cli.js");
    EXPECT_EQ(read(dest / "node-v22/bin/npm"), "cli");
    EXPECT_EQ(read(dest / "node-v22/README.copy"), "readme");
}

TEST(ArtifactsExtract, RefusesEntriesThatLeaveTheDestination) {
    struct Case {
        std::vector<Entry> entries;
        const char* message;
    };
    // Both entry names and link targets are covered. For sub/link, the first \"..\" of ../../x
    // reaches the destination and the second leaves it. A refused link is reported by its own
    // name, not by its target.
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
        // Two levels below the temporary directory, so an escape lands somewhere the test can
        // look: ../x would become stage/x, and one level further up would be x beside the archive.
        const fs::path dest = tmp / "stage" / "out";
        auto r = extract_tar_gz_blocking(tmp / "a.tar.gz", dest, kLimits);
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
    // The link to d is itself acceptable, which the error shows by naming link/f instead of link.
    // Only writing a file beneath it is refused.
    auto through = extract_tar_gz_blocking(tmp / "through.tar.gz", tmp / "t", kLimits);
    ASSERT_FALSE(through);
    EXPECT_EQ(through.error().display(), R"(unsafe path in archive (traversal attempt): "link/f")");
    EXPECT_FALSE(fs::exists(tmp / "t" / "d" / "f"));

    // Unpacking is not all or nothing: the first file is already written when ../x is met. A
    // caller must therefore treat the destination of a failed call as partly filled.
    write_archive(tmp / "a.tar.gz", {{"first", Entry::File, "1"}, {"../x", Entry::File, "evil"}});
    ASSERT_FALSE(extract_tar_gz_blocking(tmp / "a.tar.gz", tmp / "out", kLimits));
    EXPECT_EQ(read(tmp / "out" / "first"), "1");
}

// Links that each look harmless on their own but lead out together, entry
// types that are not unpacked, and entries that would replace a link: the
// destination's parent never gains a file and no link in the destination
// resolves outside it.
TEST(ArtifactsExtract, LinkChainsDevicesAndLinkReplacementsAreRefused) {
    struct Case {
        const char* what;
        // The refused entry comes last in each list; the message for unsupported types is built
        // from that last name.
        std::vector<Entry> entries;
        // Null for the entry types that are not unpacked. Those expect an Io error instead of an
        // unsafe path.
        const char* message;
    };
    const char* const kNotUnpacked = " is not a file, directory or link, and is not unpacked";
    // Collapsing \"..\" as text is not enough here. By text, a/b/up/../../.. ends at the
    // destination, but up already points there, so the real walk climbs three levels above it. In
    // the replacement case, l is accepted because m/../.. goes through a/b and back to the
    // destination; turning m into \".\" afterwards would move l two levels above it, so the second
    // m is refused. The climb past later/m is refused because m does not exist yet, and a later
    // entry could decide where it leads.
    const Case cases[] = {
        {"a chain through a link that climbs",
         {{"a/b/", Entry::Dir, "", 0755},
          {"a/b/up", Entry::Symlink, "../.."},
          {"esc", Entry::Symlink, "a/b/up/../../.."}},
         R"(unsafe path in archive (traversal attempt): "esc")"},
        {"a deeper chain to a system directory",
         {{"x/y/z/", Entry::Dir, "", 0755},
          {"x/y/z/top", Entry::Symlink, "../../.."},
          {"bin", Entry::Symlink, "x/y/z/top/../../../../../../../../usr/bin"}},
         R"(unsafe path in archive (traversal attempt): "bin")"},
        {"a link through a link to the destination",
         {{"self", Entry::Symlink, "."}, {"out", Entry::Symlink, "self/.."}},
         R"(unsafe path in archive (traversal attempt): "out")"},
        {"a climb after a name not unpacked yet",
         {{"later/", Entry::Dir, "", 0755}, {"l", Entry::Symlink, "later/m/../.."}},
         R"(unsafe path in archive (traversal attempt): "l")"},
        {"a link replaced after its check",
         {{"a/b/", Entry::Dir, "", 0755},
          {"m", Entry::Symlink, "a/b"},
          {"l", Entry::Symlink, "m/../.."},
          {"m", Entry::Symlink, "."}},
         R"(unsafe path in archive (traversal attempt): "m")"},
        {"a directory over a link",
         {{"d/", Entry::Dir, "", 0755}, {"l", Entry::Symlink, "d"}, {"l/", Entry::Dir, "", 0755}},
         R"(unsafe path in archive (traversal attempt): "l/")"},
        {"a file over a link",
         {{"f", Entry::File, "1"}, {"l", Entry::Symlink, "f"}, {"l", Entry::File, "2"}},
         R"(unsafe path in archive (traversal attempt): "l")"},
        {"a hard link to a link",
         {{"f", Entry::File, "1"}, {"l", Entry::Symlink, "f"}, {"h", Entry::Hardlink, "l"}},
         R"(unsafe path in archive (traversal attempt): "h")"},
        {"a character device", {{"mem", Entry::CharDevice}}, nullptr},
        {"a block device", {{"loop", Entry::BlockDevice}}, nullptr},
        {"a FIFO", {{"pipe", Entry::Fifo}}, nullptr},
    };
    for (const auto& c : cases) {
        test::TmpDir tmp;
        write_archive(tmp / "a.tar.gz", c.entries);
        const fs::path dest = tmp / "stage" / "out";
        auto r = extract_tar_gz_blocking(tmp / "a.tar.gz", dest, kLimits);
        ASSERT_FALSE(r) << c.what;
        if (c.message != nullptr) {
            EXPECT_EQ(r.error().display(), c.message) << c.what;
        } else {
            EXPECT_EQ(r.error().kind(), ExtractError::Kind::Io) << c.what;
            EXPECT_EQ(r.error().display(),
                      "I/O error during extraction: archive entry \"" + c.entries.back().name + "\"" + kNotUnpacked)
                << c.what;
        }
        // The iterator does not descend into directory symlinks by default, so a link such as self
        // pointing at \".\" cannot make it loop. It throws if dest is missing, so the directory
        // must exist even when the only entry was refused.
        for (const auto& e : fs::recursive_directory_iterator(dest)) {
            EXPECT_FALSE(e.is_character_file() || e.is_block_file() || e.is_fifo()) << c.what << ": " << e.path();
            if (e.is_symlink()) {
                // The weak form also resolves links whose target does not exist. The destination
                // is made canonical too, since the temporary directory's own path may contain
                // links and the prefixes would otherwise differ.
                const fs::path resolved = fs::weakly_canonical(e.path());
                EXPECT_TRUE(resolved.string().starts_with(fs::canonical(dest).string()))
                    << c.what << ": " << e.path() << " -> " << resolved;
            }
        }
        // The sole child of stage must be out itself; a second one would be something written
        // outside the destination.
        EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "stage"), fs::directory_iterator()), 1) << c.what;
    }
}

// A "./" entry leaves the destination's mode alone; modes lose group and
// other write and set-id bits; directories stay writable by their owner.
TEST(ArtifactsExtract, ModesAreMaskedAndTheDestinationKeepsItsOwn) {
    test::TmpDir tmp;
    // Worked modes: 0777 becomes 0755, 0666 becomes 0644, 02775 becomes 0755, and 0600 has nothing
    // to lose. The sealed directory gains owner write, 0555 to 0755, because an ordinary user
    // could not otherwise create the file that follows inside it.
    write_archive(tmp / "a.tar.gz", {{"./", Entry::Dir, "", 0777},
                                     {"./open/", Entry::Dir, "", 0777},
                                     {"./sealed/", Entry::Dir, "", 0555},
                                     {"./sealed/inside", Entry::File, "x", 0644},
                                     {"./open/all", Entry::File, "x", 0777},
                                     {"./open/shared", Entry::File, "x", 0666},
                                     {"./open/private", Entry::File, "x", 0600},
                                     {"./open/setgid", Entry::File, "x", 02775}});
    const fs::path dest = tmp / "out";
    fs::create_directory(dest);
    // 0700 differs from both the archived 0777 and its masked form 0755, so applying the \"./\"
    // entry's mode in either way would show.
    fs::permissions(dest, fs::perms(0700));
    auto r = extract_tar_gz_blocking(tmp / "a.tar.gz", dest, kLimits);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(mode_of(dest), 0700u);
    EXPECT_EQ(mode_of(dest / "open"), 0755u);
    EXPECT_EQ(mode_of(dest / "sealed"), 0755u);
    EXPECT_EQ(read(dest / "sealed/inside"), "x");
    EXPECT_EQ(mode_of(dest / "open/all"), 0755u);
    EXPECT_EQ(mode_of(dest / "open/shared"), 0644u);
    EXPECT_EQ(mode_of(dest / "open/private"), 0600u);
    EXPECT_EQ(mode_of(dest / "open/setgid"), 0755u);
}

// More entries or file bytes than the bounds allow stop the unpacking.
TEST(ArtifactsExtract, EntriesAndBytesAreBounded) {
    test::TmpDir tmp;
    std::vector<Entry> many;
    for (int i = 0; i < 6; ++i) {
        many.push_back({"f" + std::to_string(i), Entry::File, "x"});
    }
    write_archive(tmp / "many.tar.gz", many);
    // The entry bound is inclusive: six entries pass a limit of 6 and fail a limit of 5. Each call
    // unpacks into a fresh directory, so files from one run cannot affect the next.
    EXPECT_TRUE(extract_tar_gz_blocking(tmp / "many.tar.gz", tmp / "ok", ExtractLimits{6, 100}));
    auto counted = extract_tar_gz_blocking(tmp / "many.tar.gz", tmp / "a", ExtractLimits{5, 100});
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error().display(), "I/O error during extraction: archive holds more than 5 entries");

    // The byte bound covers the whole archive, not each file. Two files of 60 bytes fit in 120
    // exactly, while 119 is passed only during the second.
    write_archive(tmp / "big.tar.gz", {{"a", Entry::File, std::string(60, 'a')}, {"b", Entry::File, std::string(60, 'b')}});
    EXPECT_TRUE(extract_tar_gz_blocking(tmp / "big.tar.gz", tmp / "ok2", ExtractLimits{10, 120}));
    auto sized = extract_tar_gz_blocking(tmp / "big.tar.gz", tmp / "b", ExtractLimits{10, 119});
    ASSERT_FALSE(sized);
    EXPECT_EQ(sized.error().display(), "I/O error during extraction: archive unpacks to more than 119 bytes");
    // The file that crosses the bound must not remain, not even cut short.
    EXPECT_FALSE(fs::exists(tmp / "b" / "b"));

    // The real figures leave room for today's archives.
    EXPECT_GE(ExtractLimits::node_runtime().max_entries, 5 * 5908u);
    EXPECT_GE(ExtractLimits::node_runtime().max_bytes, 5 * 196984748ull);
}

TEST(ArtifactsExtract, ReadFailuresAreIoErrors) {
    test::TmpDir tmp;
    auto missing = extract_tar_gz_blocking(tmp / "missing.tar.gz", tmp / "out", kLimits);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "I/O error during extraction: No such file or directory (os error 2)");

    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the extractor opens it.
    std::ofstream(tmp / "junk.tar.gz") << "this is not gzip";
    auto junk = extract_tar_gz_blocking(tmp / "junk.tar.gz", tmp / "out", kLimits);
    ASSERT_FALSE(junk);
    EXPECT_EQ(junk.error().kind(), ExtractError::Kind::Io);

    // A file where the destination directory should be.
    write_archive(tmp / "a.tar.gz", {{"d/f", Entry::File, "x"}});
    // The archive is valid this time, so the error can come only from the destination.
    std::ofstream(tmp / "blocked") << "file";
    auto blocked = extract_tar_gz_blocking(tmp / "a.tar.gz", tmp / "blocked", kLimits);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), ExtractError::Kind::Io);
}

// Both ways of unpacking name an archive of the wrong kind plainly; the one
// program taken out of an archive is bounded, leaves nothing behind when
// refused, and replaces a link planted where it goes instead of writing
// through it.
TEST(ArtifactsExtract, WrongArchivesBoundedProgramsAndPlantedLinks) {
    enum class Via { Tree, SingleFile };
    struct Case {
        const char* what;
        Via via;
        bool zip;            // the same entries in a zip archive
        std::uint64_t max_bytes;
        bool planted_link;   // a link to a file outside sits at the destination
        const char* error;   // "{}" is the archive's path; null: it succeeds
    };
    // Filled in at run time with the archive's path, which differs for each temporary directory;
    // hence the fmt::runtime call below.
    const char* const kZip = "I/O error during extraction: {} is not a gzip-compressed tar archive (found a zip archive)";
    const Case cases[] = {
        {"a zip unpacked as a tree", Via::Tree, true, 1000, false, kZip},
        {"a zip searched for one program", Via::SingleFile, true, 1000, false, kZip},
        {"a program past the bound", Via::SingleFile, false, 99, false,
         "I/O error during extraction: archive unpacks to more than 99 bytes"},
        {"a link planted at the destination", Via::SingleFile, false, 100, true, nullptr},
    };
    // Exactly 100 bytes, so the limits of 99 and 100 in the table fall on either side of it. The
    // zip cases allow 1000, which rules out the size bound as their cause of failure.
    const std::string program(100, 'p');
    const std::vector<Entry> entries{{"pkg/", Entry::Dir, "", 0755}, {"pkg/prog", Entry::File, program, 0755}};
    // One case per call, so that a failed assertion ends only its own case.
    const auto check = [&](const Case& c) {
        test::TmpDir tmp;
        const fs::path archive = tmp / "prog.tar.gz";
        // The file is called prog.tar.gz even when it holds a zip, so the kind has to be
        // recognised from the contents.
        ASSERT_TRUE(c.zip ? test::make_zip(archive, entries) : test::make_tar_gz(archive, entries)) << c.what;
        std::ofstream(tmp / "outside") << "keep";
        // Holds nothing but the destination, so any leftover temporary file shows up in the
        // emptiness and count checks below.
        fs::create_directory(tmp / "out");
        const fs::path dest = tmp / "out" / "prog";
        if (c.planted_link) {
            fs::create_symlink(tmp / "outside", dest);
        }
        const ExtractLimits limits{1000, c.max_bytes};
        // The program is asked for as prog although the archive stores it as pkg/prog, so the
        // lookup goes by the last part of the path.
        auto r = c.via == Via::Tree ? extract_tar_gz_blocking(archive, dest, limits)
                                    : extract_single_named_file_blocking(archive, "prog", dest, limits);
        if (c.error != nullptr) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().display(), fmt::format(fmt::runtime(c.error), archive.string())) << c.what;
            // Tree unpacking is left out because a refused tree may leave its destination
            // directory behind.
            if (c.via == Via::SingleFile) {
                EXPECT_TRUE(fs::is_empty(tmp / "out")) << c.what;
            }
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error().display();
            // symlink_status does not follow links. Plain status would accept the planted link,
            // since its target is a regular file too.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest))) << c.what;
            EXPECT_EQ(read(dest), program) << c.what;
            EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "out"), fs::directory_iterator()), 1) << c.what;
        }
        EXPECT_EQ(read(tmp / "outside"), "keep") << c.what;
    };
    for (const auto& c : cases) {
        check(c);
    }
}

TEST(ArtifactsExtract, HashAgreesWithSha256sum) {
    test::TmpDir tmp;
    std::ofstream(tmp / "abc") << "abc";
    {
        // The inner scope closes the stream, so all 300000 bytes are on disk before anything
        // hashes them.
        std::ofstream big(tmp / "big", std::ios::binary);
        for (int i = 0; i < 300000; ++i) {
            big << static_cast<char>(i * 7);
        }
    }
    auto abc = hash_file_sha256_blocking(tmp / "abc");
    ASSERT_TRUE(abc);
    // The well-known SHA-256 test value for the three bytes abc, which needs no outside tool.
    EXPECT_EQ(*abc, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

    const std::string cmd = "sha256sum " + (tmp / "big").string();
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[65] = {0};
    // sha256sum prints 64 hex digits and then the file name. Reading just 64 bytes drops the name,
    // and the zeroed 65th byte ends the string.
    ASSERT_EQ(std::fread(buf, 1, 64, p), 64u);
    ::pclose(p);

    boost::asio::io_context ioc;
    boost::asio::thread_pool pool(1);
    auto fut = boost::asio::co_spawn(ioc, hash_file_sha256(pool, tmp / "big"), boost::asio::use_future);
    // Returns once the coroutine has finished, so the future is ready when get is called.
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
        // A guard may be set up before its path exists; the directory is created on the next line.
        StagingDirGuard stage(tmp / ".extracting-a");
        fs::create_directories(stage.path() / "bin");
        std::ofstream(stage.path() / "bin" / "node") << "x";
        // Removing the staging tree must delete this link itself and leave its target alone, which
        // the read of outside confirms after the scope ends.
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
        // Disarming gives up the cleanup, so both paths must outlive the scope, as a finished
        // download or a completed staging directory would need.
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
