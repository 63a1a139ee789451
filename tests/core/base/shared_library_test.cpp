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
        lib.bind(t.cos, "cos");
        lib.bind(t.sqrt, "sqrt");
    });
    ASSERT_TRUE(table) << table.error();
    EXPECT_DOUBLE_EQ(table->cos(0.0), 1.0);
    EXPECT_DOUBLE_EQ(table->sqrt(16.0), 4.0);
}

TEST(SharedLibrary, SaysWhyALibraryOrAFunctionIsMissing) {
    auto absent = load_library<MathTable>("libtolvex-absent.so.0", [](SharedLibrary& lib, MathTable& t) {
        lib.bind(t.cos, "cos");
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

} // namespace
} // namespace tolvex
