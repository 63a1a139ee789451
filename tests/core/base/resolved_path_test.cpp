// A path resolved as the kernel resolves it: links before "..", the last
// component kept as named, and nothing made up past a missing component.

#include "core/base/resolved_path.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tolvex {
namespace {

namespace fs = std::filesystem;

TEST(ResolvedPath, FollowsLinksBeforeDotDotAndKeepsTheLastNameAsNamed) {
    test::TmpDir tmp;
    // The temporary directory itself may lie behind a link.
    const fs::path t = fs::canonical(tmp.path());
    fs::create_directories(t / "deep" / "sub");
    fs::create_directories(t / "victim");
    fs::create_directory_symlink(t / "deep" / "sub", t / "lnk");
    fs::create_directory_symlink(t / "deep", t / "to-deep");
    std::ofstream(t / "file") << "x";

    struct Case {
        fs::path given;
        fs::path cwd;
        fs::path expected;
    };
    const Case cases[] = {
        // The kernel goes to the parent of what the link points to.
        {t / "lnk" / ".." / "victim", "", t / "deep" / "victim"},
        {"lnk/../victim", t, t / "deep" / "victim"},
        {t / "lnk" / ".." / ".." / "victim", "", t / "victim"},
        // The last component is the link itself, with or without a slash.
        {t / "lnk", "", t / "lnk"},
        {t / "lnk" / "", "", t / "lnk"},
        {t.string() + "//to-deep/./sub//", "", t / "deep" / "sub"},
        {t / "to-deep" / "sub", "", t / "deep" / "sub"},
        {t / "lnk" / "..", "", t / "deep"},
        {t / "victim" / ".", "", t / "victim"},
        // Past a missing component (or a file) nothing is resolved: the
        // kernel cannot go through it either.
        {t / "missing" / ".." / "victim", "", t / "missing" / ".." / "victim"},
        {t / "file" / ".." / "victim", "", t / "file" / ".." / "victim"},
        {t / "lnk" / "missing" / ".." / "x", "", t / "deep" / "sub" / "missing" / ".." / "x"},
        {"/", "", "/"},
        {"/..", "", "/"},
        // A relative path without a working directory stays as given.
        {"rel/../x", "", "rel/../x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResolvedPath::resolve(c.given, c.cwd).path(), c.expected) << c.given << " in " << c.cwd;
    }
}

} // namespace
} // namespace tolvex
