#include "core/persistence/bounded_read.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::bounded_read {
namespace {

namespace fs = std::filesystem;
using test::TmpDir;

TEST(BoundedRead, ReadsAtMostTheCap) {
    TmpDir tmp;
    std::string big(1 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 7) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    test::write_text(tmp / "big", big);
    test::write_text(tmp / "small", std::string(100, 'y'));
    test::write_text(tmp / "empty", "");

    auto capped = read_prefix_capped(tmp / "big", 8192);
    ASSERT_TRUE(capped);
    EXPECT_EQ(*capped, big.substr(0, 8192));
    EXPECT_EQ(*read_prefix_capped(tmp / "big", 200000), big.substr(0, 200000));
    EXPECT_EQ(*read_prefix_capped(tmp / "small", 8192), std::string(100, 'y'));
    EXPECT_EQ(*read_prefix_capped(tmp / "small", 0), "");
    EXPECT_EQ(*read_prefix_capped(tmp / "empty", 8192), "");
}

TEST(BoundedRead, ACharacterCutByTheCapBecomesOneReplacement) {
    TmpDir tmp;
    test::write_text(tmp / "f", "ab\xE2\x82\xAC"); // "ab€"
    EXPECT_EQ(*read_prefix_capped(tmp / "f", 4), "ab\xEF\xBF\xBD");
    EXPECT_EQ(*read_prefix_capped(tmp / "f", 5), "ab\xE2\x82\xAC");
}

TEST(BoundedRead, RefusesWhatIsNotARegularFile) {
    TmpDir tmp;
    auto missing = read_prefix_capped(tmp / "missing", 10);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is_not_found());

    auto dir = read_prefix_capped(tmp.path(), 10);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "Is a directory (os error 21)");

    // A FIFO without a writer would block an ordinary open forever.
    ASSERT_EQ(::mkfifo((tmp / "fifo").c_str(), 0644), 0);
    auto fifo = read_prefix_capped(tmp / "fifo", 10);
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error().display(), "not a regular file");

    // A link to a regular file is followed.
    test::write_text(tmp / "real", "content");
    fs::create_symlink(tmp / "real", tmp / "link");
    EXPECT_EQ(*read_prefix_capped(tmp / "link", 100), "content");
}

} // namespace
} // namespace tolvex::bounded_read
