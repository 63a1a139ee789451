/*
 * Checks that a list of unit ids survives a trip through a small JSON file that can be taken once.
 * Taking reads the file and deletes it, whether or not its content was usable, so a second take
 * yields an empty list.
 */
#include "core/process/restart_marker.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace tolvex {
namespace {

TEST(RestartMarker, WriteAndTakeOnce) {
    test::TmpDir dir;
    const auto path = dir / "pending-restart-units.json";
    // A fixed id pins the exact text: the first 64-bit half is written before the second.
    const units::UnitId a(Uuid::from_u64_pair(0x0123456789abcdefULL, 0x0011223344556677ULL));
    const units::UnitId b(Uuid::new_v4());
    ASSERT_TRUE(restart_marker::write(path, {a, b}));
    EXPECT_EQ(test::read_text(path), "{\"units\":[\"01234567-89ab-cdef-0011-223344556677\",\"" + b.to_string() + "\"]}");
    EXPECT_EQ(restart_marker::take(path), (std::vector<units::UnitId>{a, b}));
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(restart_marker::take(path).empty());

    // An empty list still creates a file.
    ASSERT_TRUE(restart_marker::write(path, {}));
    EXPECT_EQ(test::read_text(path), "{\"units\":[]}");
    EXPECT_TRUE(restart_marker::take(path).empty());
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(RestartMarker, BadMarkersRestoreNothingAndAreDeleted) {
    test::TmpDir dir;
    const auto path = dir / "m.json";
    const std::string id = "01234567-89ab-cdef-0011-223344556677";
    // An unknown extra field does not spoil the marker.
    test::write_text(path, "{\"units\":[\"" + id + "\"],\"reason\":\"upgrade\"}");
    EXPECT_EQ(restart_marker::take(path).size(), 1u);
    // One bad id discards the whole list, including the valid id before it.
    for (std::string bad : {std::string("{\"units\":[\"" + id + "\",\"not-a-uuid\"]}"), std::string("{}"),
                            std::string("garbage"), std::string("")}) {
        test::write_text(path, bad);
        EXPECT_TRUE(restart_marker::take(path).empty()) << bad;
        EXPECT_FALSE(std::filesystem::exists(path)) << bad;
    }
    auto missing = restart_marker::parse_marker("{}");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "missing field `units`");
}

TEST(RestartMarker, WriteFailureIsReported) {
    test::TmpDir dir;
    // A regular file stands where a directory is needed, so nothing can be created beneath it.
    test::write_text(dir / "file", "x");
    EXPECT_FALSE(restart_marker::write(dir / "file" / "m.json", {}));
}

} // namespace
} // namespace tolvex
