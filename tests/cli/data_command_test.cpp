/*
 * Checks how byte counts are turned into text and how a list of `DoInstance` values becomes a
 * table header with its rows, by comparing both with literal strings.
 */
#include "cli/commands/data.hpp"

#include "core/bindings/local.hpp"
#include "cli/render/style.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

namespace tolvex::commands::data {
namespace {

TEST(DataSizes, BytesKilobytesAndMegabytes) {
    // The unit follows from the byte count before rounding, so 1048575 is still KB and rounds to
    // 1024.0. 104858 bytes is just over a tenth of a megabyte, which gives 5.1.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},
        {5 * 1048576 + 104858, "5.1 MB"}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(format_size(bytes), text) << bytes;
    }
}

TEST(DoInstancesTable, TheNameColumnAppearsWhenAnyInstanceHasAName) {
    bindings::DoInstance unnamed{"b2", "/x/b2.sqlite", 1023, std::nullopt, std::nullopt, std::nullopt};
    bindings::DoInstance named{"a1", "/x/a1.sqlite", 1048576, std::nullopt, std::string("  lobby "), std::nullopt};
    const std::vector<bindings::DoInstance> one{unnamed};
    auto [header, rows] = do_instances_table(one);
    EXPECT_EQ(header, (std::vector<std::string>{"INSTANCE ID", "SIZE"}));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"b2", "1023 B"}}));
    const std::vector<bindings::DoInstance> both{named, unnamed};
    // One named instance adds the column for the whole table: its name is trimmed, and the unnamed
    // row gets a dim dash.
    std::tie(header, rows) = do_instances_table(both);
    EXPECT_EQ(header, (std::vector<std::string>{"NAME", "INSTANCE ID", "SIZE"}));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"lobby", "a1", "1.0 MB"}, {::tolvex::render::dim("—"), "b2", "1023 B"}}));
}

} // namespace
} // namespace tolvex::commands::data
