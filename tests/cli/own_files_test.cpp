// The uninstall's one way of removing the user's own files, on trees of the
// test's own: what a removal takes and what it leaves (links inside the
// tree, a mount inside it, the user's own link on the way). Another user's
// directories and links on the way are refused in
// tests/e2e/uninstall_links_e2e.sh, where the users are real.

#include "cli/commands/uninstall/own_files.hpp"

#include "support/private_network.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::commands::uninstall::own_files {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

TEST(UninstallOwnFiles, ATreeGoesWithItsLinksButNothingTheyPointAt) {
    test::TmpDir tmp;
    const fs::path outside = tmp.path() / "outside";
    write(outside / "keep.txt", "someone else's");
    const fs::path tree = tmp.path() / "cache" / "tolvex";
    write(tree / "a" / "b" / "file", "ours");
    fs::create_directory_symlink(outside, tree / "a" / "to-outside");
    fs::create_symlink(outside / "keep.txt", tree / "keep-link");
    ASSERT_EQ(::mkfifo((tree / "a" / "fifo").c_str(), 0600), 0);

    EXPECT_EQ(own_files::remove(tree), (Removal{Removal::Kind::Removed, {}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_EQ(own_files::remove(tree), (Removal{Removal::Kind::NotFound, {}}));

    // An entry that is itself a link goes as the link.
    fs::create_directory_symlink(outside, tree);
    EXPECT_EQ(own_files::remove(tree), (Removal{Removal::Kind::Removed, {}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

// The user's own link on the way (an XDG directory on a bigger disk) is
// judged, not refused: the entry goes from the directory it leads to.
TEST(UninstallOwnFiles, TheUsersOwnLinkOnTheWayLeadsToTheDirectoryRemovedFrom) {
    test::TmpDir tmp;
    write(tmp.path() / "big" / "share" / "tolvex" / "projects.json", "{}");
    fs::create_directory_symlink(tmp.path() / "big" / "share", tmp.path() / "share");
    EXPECT_EQ(own_files::remove(tmp.path() / "share" / "tolvex/"), (Removal{Removal::Kind::Removed, {}}));
    EXPECT_FALSE(fs::exists(tmp.path() / "big" / "share" / "tolvex"));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "share"));
}

// A path with ".." names, as the kernel resolves it, the directory above
// where a link on the way leads, not the one its text reads as: the entry
// the text names is another directory of the user's, never the one meant.
// Where the two agree, the entry goes.
TEST(UninstallOwnFiles, ADotDotAfterALinkNeverTakesTheEntryTheTextReadsAs) {
    test::TmpDir tmp;
    const fs::path home = tmp.path() / "home";
    write(tmp.path() / "big" / "tolvex" / "cache.bin", "the caches");
    fs::create_directories(tmp.path() / "big" / "cache");
    write(home / "tolvex" / "notes.txt", "the user's own");
    fs::create_directory_symlink(tmp.path() / "big" / "cache", home / ".cache");

    const Removal turned = own_files::remove(home / ".cache" / ".." / "tolvex");
    EXPECT_EQ(turned.kind, Removal::Kind::Refused);
    EXPECT_NE(turned.why.find("through a link"), std::string::npos) << turned.why;
    EXPECT_TRUE(fs::exists(home / "tolvex" / "notes.txt"));
    EXPECT_TRUE(fs::exists(tmp.path() / "big" / "tolvex" / "cache.bin"));
    EXPECT_EQ(own_files::remove_if_empty(home / ".cache" / ".." / "tolvex").kind, Removal::Kind::Refused);
    EXPECT_TRUE(fs::exists(home / "tolvex"));

    fs::create_directories(home / "plain");
    EXPECT_EQ(own_files::remove(home / "plain" / ".." / "tolvex"), (Removal{Removal::Kind::Removed, {}}));
    EXPECT_FALSE(fs::exists(home / "tolvex"));
}

TEST(UninstallOwnFiles, OnlyAnEmptyDirectoryGoesWhenOnlyEmptyIsAsked) {
    test::TmpDir tmp;
    write(tmp.path() / "state" / "tolvex" / "other.txt", "not ours");
    EXPECT_EQ(own_files::remove_if_empty(tmp.path() / "state" / "tolvex").kind, Removal::Kind::Refused);
    EXPECT_TRUE(fs::exists(tmp.path() / "state" / "tolvex" / "other.txt"));
    fs::remove(tmp.path() / "state" / "tolvex" / "other.txt");
    EXPECT_EQ(own_files::remove_if_empty(tmp.path() / "state" / "tolvex").kind, Removal::Kind::Removed);
    EXPECT_FALSE(fs::exists(tmp.path() / "state" / "tolvex"));
}

// The directory an entry lies in is judged as the data directory's parents
// are: another user's directory or link on the way, or a directory others
// may write without the sticky bit, leaves the entry and names why; a
// sticky directory every user writes (as /tmp) holds the user's own entry
// as well as any. (The test runs as root, so "another user" is a uid no
// account has.)
TEST(UninstallOwnFiles, AnEntryIsTakenOnlyFromADirectoryNoOneElseCanShape) {
    constexpr uid_t kOther = 54321;
    const std::string other = "another user (uid 54321)";
    struct Row {
        const char* name;
        // Makes the place and returns the entry to remove.
        std::function<fs::path(const fs::path&)> make;
        std::optional<std::string> refused;  // the text, with "{}" for the place
    };
    const std::vector<Row> rows{
        {"a directory of another user's",
         [](const fs::path& at) {
             write(at / "theirs" / "tolvex" / "f", "x");
             EXPECT_EQ(::chown((at / "theirs").c_str(), kOther, kOther), 0);
             return at / "theirs" / "tolvex";
         },
         "left: {}/theirs belongs to " + other + ", who can put there what leads to files that are not yours"},
        {"a link of another user's",
         [](const fs::path& at) {
             write(at / "real" / "tolvex" / "f", "x");
             fs::create_directory_symlink(at / "real", at / "link");
             EXPECT_EQ(::lchown((at / "link").c_str(), kOther, kOther), 0);
             return at / "link" / "tolvex";
         },
         "left: {}/link is a link that " + other + " owns, and can point at files that are not yours"},
        {"a directory others may write",
         [](const fs::path& at) {
             write(at / "open" / "tolvex" / "f", "x");
             fs::permissions(at / "open", fs::perms::all);
             return at / "open" / "tolvex";
         },
         "left: {}/open can be written by other users, who can put there what leads to files that are not yours"},
        {"a directory of another user's above",
         [](const fs::path& at) {
             write(at / "theirs" / "mine" / "tolvex" / "f", "x");
             EXPECT_EQ(::chown((at / "theirs").c_str(), kOther, kOther), 0);
             return at / "theirs" / "mine" / "tolvex";
         },
         "left: {}/theirs belongs to " + other + ", who can put there what leads to files that are not yours"},
        {"a shared sticky directory",
         [](const fs::path& at) {
             write(at / "shared" / "tolvex" / "f", "x");
             fs::permissions(at / "shared", fs::perms::all | fs::perms::sticky_bit);
             return at / "shared" / "tolvex";
         },
         std::nullopt},
    };
    for (const Row& row : rows) {
        test::TmpDir tmp;
        const fs::path entry = row.make(tmp.path());
        const Removal removed = own_files::remove(entry);
        if (row.refused) {
            std::string want = *row.refused;
            want.replace(want.find("{}"), 2, tmp.path().string());
            EXPECT_EQ(removed, (Removal{Removal::Kind::Refused, want})) << row.name;
            EXPECT_TRUE(fs::exists(entry / "f")) << row.name;
        } else {
            EXPECT_EQ(removed, (Removal{Removal::Kind::Removed, {}})) << row.name;
            EXPECT_FALSE(fs::exists(entry)) << row.name;
        }
    }
}

// A file system mounted inside the tree (a bind mount of a shared tree) is
// not the user's to empty: it stays, and so does what holds it, named.
TEST(UninstallOwnFiles, AMountInsideTheTreeIsLeftAndNamed) {
    test::TmpDir tmp;
    const fs::path tree = tmp.path() / "data" / "tolvex";
    write(tree / "projects.json", "{}");
    const test::PrivateTmpfs mounted((tree / "team").string());
    ASSERT_TRUE(mounted.ok()) << "needs root";
    write(tree / "team" / "shared.txt", "the team's");

    const Removal removed = own_files::remove(tree);
    EXPECT_EQ(removed.kind, Removal::Kind::Refused);
    EXPECT_EQ(removed.why, "left: " + (tree / "team").string() + " is a mount point, so " + tree.string() +
                               " stays with it");
    EXPECT_TRUE(fs::exists(tree / "team" / "shared.txt"));
    EXPECT_FALSE(fs::exists(tree / "projects.json"));

    const Removal top = own_files::remove(tree / "team");
    EXPECT_EQ(top, (Removal{Removal::Kind::Refused, "left: " + (tree / "team").string() + " is a mount point"}));
}

} // namespace
} // namespace tolvex::commands::uninstall::own_files
