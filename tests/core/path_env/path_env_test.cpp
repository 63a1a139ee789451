/*
 * Checks how a PATH-like list is split, compared, cleaned and searched. A text becomes a list of
 * entries kept as written, and the operations compare those entries by components, by "~"
 * expansion and, where the directories exist, by their canonical paths. The home and working
 * directories are passed in as arguments, so the expected results do not hang on the environment
 * of the test run. Cases that need links or modes build them in a temporary directory.
 */
#include "core/path_env/path_env.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace tolvex::path_env {
namespace {

namespace fs = std::filesystem;
using test::TmpDir;

// Compares as strings on purpose: fs::path equality works by components and would take "/usr//bin"
// for "/usr/bin", hiding a changed spelling.
std::vector<std::string> entries(const PathList& list) {
    std::vector<std::string> out;
    for (const auto& d : list.dirs()) {
        out.push_back(d.string());
    }
    return out;
}

// chmod sets the exact mode whatever the umask, and comes after the write so that a mode without
// write permission is possible. A failed ASSERT here leaves this helper only, and the calling test
// goes on.
void make_file(const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

TEST(PathEnv, PathEqualityByComponents) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Repeated slashes, a trailing slash and inner "." parts do not count, but a leading "." does.
    // ".." is not folded, because /usr/lib could be a link and its parent then another directory.
    // Letter case counts.
    const Case cases[] = {
        {"/usr//bin/", "/usr/bin", true},  {"/usr/./bin", "/usr/bin", true},
        {"./bin", "bin", false},           {"/usr/lib/../bin", "/usr/bin", false},
        {"bin/", "bin", true},             {"/", "//", true},
        {"", "", true},                    {"", ".", false},
        {"/Usr/bin", "/usr/bin", false},   {"a/./b/.", "a/b", true},
        {"/usr/bin", "usr/bin", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    }
}

TEST(PathEnv, TildeExpansion) {
    const std::optional<fs::path> home = fs::path("/Users/u");
    EXPECT_EQ(expand_tilde("~", home), "/Users/u");
    EXPECT_EQ(expand_tilde("~/x", home), "/Users/u/x");
    EXPECT_EQ(expand_tilde("~//abs", home), "/abs"); // an absolute rest replaces the home
    // The tilde counts only when it stands alone or right before a slash at the start, so "~x" and
    // "x/~" stay as they are.
    EXPECT_EQ(expand_tilde("~x", home), "~x");
    EXPECT_EQ(expand_tilde("x/~", home), "x/~");
    EXPECT_EQ(expand_tilde("~/x", std::nullopt), "~/x");
    // The byte 0xFF is never valid in UTF-8, and such an entry is left unexpanded even though a
    // home is given.
    EXPECT_EQ(expand_tilde("~/\xff", home), "~/\xff");
}

TEST(PathEnv, ParseAndRenderKeepEntriesAsWritten) {
    struct Case {
        // A missing text and an empty one differ: nullopt gives no entries, while "" gives one
        // empty entry. Both render as an empty string, so rendering cannot tell them apart.
        std::optional<std::string_view> text;
        std::vector<std::string> dirs;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"", {""}},
        {"a::b", {"a", "", "b"}},
        {"a:", {"a", ""}},
        {" /x : ~/y", {" /x ", " ~/y"}},
    };
    for (const auto& c : cases) {
        const PathList list = PathList::parse_with_home(c.text, std::nullopt);
        EXPECT_EQ(entries(list), c.dirs);
        EXPECT_EQ(list.render(), c.text ? std::string(*c.text) : std::string());
    }
    // Rendering replaces the invalid byte with U+FFFD, the three bytes EF BF BD, so such an entry
    // does not survive a round trip. The empty last path leaves the trailing colon.
    const PathList odd({fs::path("/a"), fs::path("/b\xff"), fs::path()}, std::nullopt);
    EXPECT_EQ(odd.render(), "/a:/b\xEF\xBF\xBD:");
    EXPECT_FALSE(PathList().contains_dir("/usr/bin"));
}

TEST(PathEnv, DedupeIdentityTable) {
    TmpDir tmp;
    const std::string t = tmp.path().string();
    fs::create_directories(tmp / "usr/local/bin");
    fs::create_directories(tmp / "usr/lib");
    fs::create_directories(tmp / "opt/tools");
    fs::create_directory_symlink(tmp / "usr/local/bin", tmp / "opt/tools/bin");
    fs::create_directory_symlink(tmp / "missing", tmp / "opt/tools/broken");
    fs::create_directories(tmp / "home/u/bin");

    struct Case {
        std::string text;
        std::optional<fs::path> home;
        // Of several spellings of one directory the first stays, as it was written and not in its
        // canonical form.
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {"/usr/bin:/usr/bin/:/usr//bin:/usr/./bin", std::nullopt, {"/usr/bin"}},
        {"~/bin:/Users/u/bin", fs::path("/Users/u"), {"~/bin"}},
        {"~/bin:/Users/u/bin", std::nullopt, {"~/bin", "/Users/u/bin"}},
        // Through a link to an existing directory: the same directory.
        {t + "/usr/local/bin:" + t + "/opt/tools/bin", std::nullopt, {t + "/usr/local/bin"}},
        // A dangling link is compared only as written.
        {t + "/missing:" + t + "/opt/tools/broken", std::nullopt, {t + "/missing", t + "/opt/tools/broken"}},
        // ".." is resolved only by canonicalisation, so both must exist.
        {t + "/usr/lib/../local/bin:" + t + "/usr/local/bin", std::nullopt, {t + "/usr/lib/../local/bin"}},
        {t + "/usr/lib/../nowhere:" + t + "/usr/nowhere", std::nullopt,
         {t + "/usr/lib/../nowhere", t + "/usr/nowhere"}},
        // "~" expansion feeds the canonical comparison too.
        {"~/bin:" + t + "/home/u/./bin/", fs::path(t + "/home/u"), {"~/bin"}},
        // A second empty entry is a duplicate of the first.
        {"::/a", std::nullopt, {"", "/a"}},
    };
    for (const auto& c : cases) {
        PathList list = PathList::parse_with_home(c.text, c.home);
        const std::size_t before = list.dirs().size();
        // dedupe returns how many entries it removed. The first case has four spellings of
        // /usr/bin and keeps one, so 3; "::/a" splits into "", "" and "/a" and keeps two, so 1.
        EXPECT_EQ(list.dedupe(), before - c.kept.size()) << c.text;
        EXPECT_EQ(entries(list), c.kept) << c.text;
    }
}

TEST(PathEnv, RemoveAndContainMatchEveryFormOfTheDirectory) {
    PathList list = PathList::parse_with_home("~/bin:/usr/bin:/Users/u/bin/:/Users/u//bin:/opt/bin",
                                              fs::path("/Users/u"));
    EXPECT_TRUE(list.contains_dir("/Users/u/bin"));
    EXPECT_FALSE(list.contains_dir("/Users/u"));
    // Three entries go: "~/bin", "/Users/u/bin/" and "/Users/u//bin". The argument is expanded
    // with the list's own home, as the entries are.
    EXPECT_EQ(list.remove_dir("~/bin"), 3u);
    EXPECT_EQ(entries(list), (std::vector<std::string>{"/usr/bin", "/opt/bin"}));
    EXPECT_FALSE(list.contains_dir("~/bin"));

    TmpDir tmp;
    fs::create_directory(tmp / "real");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    PathList linked({tmp / "link", fs::path("/usr/bin")}, std::nullopt);
    EXPECT_TRUE(linked.contains_dir(tmp / "real"));
    // The entry is the link and the argument its target with a trailing slash, so they match only
    // once the link is resolved.
    EXPECT_EQ(linked.remove_dir(tmp / "real/"), 1u);
    EXPECT_EQ(entries(linked), std::vector<std::string>{"/usr/bin"});
}

TEST(PathEnv, ExecutableFileTest) {
    TmpDir tmp;
    struct Case {
        const char* name;
        mode_t mode;
        bool executable;
    };
    // Any one execute bit is enough. f010 grants execution to the group alone and still counts, so
    // the mode bits are tested and not whether this process could run the file.
    const Case cases[] = {{"f644", 0644, false}, {"f744", 0744, true}, {"f701", 0701, true}, {"f010", 0010, true}};
    for (const auto& c : cases) {
        make_file(tmp / c.name, c.mode);
        EXPECT_EQ(is_executable_file(tmp / c.name), c.executable) << c.name;
    }
    fs::create_directory(tmp / "dir");
    ::chmod((tmp / "dir").c_str(), 0755);
    // A directory's execute bits mean search permission, so 0755 does not make it a program.
    EXPECT_FALSE(is_executable_file(tmp / "dir"));
    fs::create_symlink(tmp / "f744", tmp / "link");
    EXPECT_TRUE(is_executable_file(tmp / "link"));
    EXPECT_FALSE(is_executable_file(tmp / "missing"));
}

TEST(PathEnv, ResolveProgramFindsEveryMatchInOrder) {
    TmpDir tmp;
    for (const char* d : {"a", "b", "c", "w", "w/rel"}) {
        fs::create_directories(tmp / d);
    }
    make_file(tmp / "a/node", 0755);
    make_file(tmp / "b/node", 0755);
    make_file(tmp / "c/node", 0644);
    make_file(tmp / "w/node", 0755);
    make_file(tmp / "w/rel/node", 0755);
    make_file(tmp / "w/run.sh", 0755);
    const fs::path w = tmp / "w";
    const auto list = [&](std::string text) { return PathList::parse_with_home(text, std::nullopt); };
    const std::string t = tmp.path().string();

    // The result holds every match in list order, not just the first. c/node exists but has no
    // execute bit, so the search passes over it and goes on to b.
    EXPECT_EQ(resolve_program("node", list(t + "/a:" + t + "/c:" + t + "/b"), w),
              (std::vector<fs::path>{tmp / "a/node", tmp / "b/node"}));
    // Entries are used as written: a repeat yields the match twice; empty
    // and relative entries are taken from the working directory.
    EXPECT_EQ(resolve_program("node", list(t + "/a:" + t + "/a"), w).size(), 2u);
    // ":rel" splits into an empty entry and "rel", which become w itself and w/rel.
    EXPECT_EQ(resolve_program("node", list(":rel"), w), (std::vector<fs::path>{w / "node", w / "rel/node"}));
    // Without entries nothing is searched, not even the working directory.
    EXPECT_TRUE(resolve_program("node", PathList(), w).empty());
    // A name with a slash ignores the list.
    EXPECT_EQ(resolve_program("./run.sh", list(t + "/a"), w), std::vector<fs::path>{w / "./run.sh"});
    // A name with a slash skips the search but not the check: the file must exist and be
    // executable, or the result is empty. That holds for absolute paths as well, as c/node with
    // mode 0644 shows below.
    EXPECT_TRUE(resolve_program("./missing.sh", list(t + "/a"), w).empty());
    EXPECT_EQ(resolve_program(tmp / "b/node", list(t + "/a"), w), std::vector<fs::path>{tmp / "b/node"});
    EXPECT_TRUE(resolve_program(tmp / "c/node", list(t + "/a"), w).empty());
}

} // namespace
} // namespace tolvex::path_env
