#include "core/base/shared_library.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace tolvex {
namespace {

struct MathTable {
    decltype(&::cos) cos = nullptr;
    decltype(&::sqrt) sqrt = nullptr;
};

TEST(SharedLibrary, FillsTheTableFromTheOpenedLibrary) {
    auto table = load_library<MathTable>("libm.so.6", [](SharedLibrary& lib, MathTable& t) {
        TOLVEX_BIND(lib, t, cos);
        TOLVEX_BIND(lib, t, sqrt);
    });
    ASSERT_TRUE(table) << table.error();
    EXPECT_DOUBLE_EQ(table->cos(0.0), 1.0);
    EXPECT_DOUBLE_EQ(table->sqrt(16.0), 4.0);
}

TEST(SharedLibrary, SaysWhyALibraryOrAFunctionIsMissing) {
    auto absent = load_library<MathTable>("libtolvex-absent.so.0", [](SharedLibrary& lib, MathTable& t) {
        TOLVEX_BIND(lib, t, cos);
    });
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().rfind("failed to load libtolvex-absent.so.0: ", 0), 0u) << absent.error();
    EXPECT_NE(absent.error().find("libtolvex-absent.so.0: cannot open shared object file"), std::string::npos)
        << absent.error();

    auto lacking = load_library<MathTable>("libm.so.6", [](SharedLibrary& lib, MathTable& t) {
        lib.bind(t.cos, "cos");
        lib.bind(t.sqrt, "tolvex_no_such_function");
    });
    ASSERT_FALSE(lacking);
    EXPECT_EQ(lacking.error().rfind("failed to load libm.so.6: ", 0), 0u) << lacking.error();
    EXPECT_NE(lacking.error().find("tolvex_no_such_function"), std::string::npos) << lacking.error();
}

TEST(SharedLibrary, LoadsATableOnceForTheProcess) {
    static int binds = 0;
    struct CountedTable {
        decltype(&::cos) cos = nullptr;
    };
    auto bind = [](SharedLibrary& lib, CountedTable& t) {
        ++binds;
        TOLVEX_BIND(lib, t, cos);
    };
    auto first = library_table<CountedTable>("libm.so.6", bind);
    auto second = library_table<CountedTable>("libm.so.6", bind);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second);
    EXPECT_EQ(*first, *second);
    EXPECT_EQ(binds, 1);
    EXPECT_DOUBLE_EQ((*first)->cos(0.0), 1.0);
}

} // namespace
} // namespace tolvex
