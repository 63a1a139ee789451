#include "core/frameworks/package_manager.hpp"

#include "core/base/json.hpp"

#include <gtest/gtest.h>

namespace tolvex::frameworks {
namespace {

TEST(Frameworks, PackageManagerTextAndWireForms) {
    EXPECT_EQ(parse_package_manager("PNPM"), PackageManager::Pnpm);
    EXPECT_EQ(parse_package_manager("Bun"), PackageManager::Bun);
    // No trimming; the error is the input unchanged.
    EXPECT_EQ(parse_package_manager(" npm").error(), " npm");
    EXPECT_EQ(parse_package_manager("deno").error(), "deno");

    for (const PackageManager pm : kAllPackageManagers) {
        const json::Value v = json::write<json::Value>(pm);
        EXPECT_EQ(v, std::string(package_manager_name(pm)));
        EXPECT_EQ(json::read<PackageManager>(v), pm);
    }
    auto upper = json::read<PackageManager>(json::Value("Yarn"));
    ASSERT_FALSE(upper);
    EXPECT_EQ(upper.error().display(), "unknown variant `Yarn`, expected one of `npm`, `yarn`, `pnpm`, `bun`");
    EXPECT_FALSE(json::read<PackageManager>(json::Value(1)));
}

} // namespace
} // namespace tolvex::frameworks
