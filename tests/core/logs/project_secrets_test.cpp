#include "core/logs/project_secrets.hpp"

#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

namespace tolvex::logs {
namespace {

namespace fs = std::filesystem;

TEST(ProjectSecrets, VariablesFilesLinesGiveTheirValues) {
    EXPECT_EQ(dotenv_values("A=1\r\n# c=2\nexport B = \"two words\" \n\nC='x=y'\nnot a pair\nD=\n"),
              (std::vector<std::string>{"1", "two words", "x=y", ""}));
    for (const auto& [value, maskable] : std::vector<std::pair<std::string, bool>>{
             {"devvarsValue9QxZ7mW3", true},
             {"1234567", false},
             {"development", false},
             {"local-host.name", false},
             {"http://127.0.0.1:8787", true},
             {"Production", true}}) {
        EXPECT_EQ(is_maskable_value(value), maskable) << value;
    }
}

TEST(ProjectSecrets, EveryVariablesFileAndTheWranglerVarsOfAProject) {
    test::TmpDir dir;
    const fs::path p = dir.path();
    std::ofstream(p / ".dev.vars") << "MY_APP_CFG=devvarsValue9QxZ7mW3\nMODE=development\n";
    std::ofstream(p / ".dev.vars.staging") << "STAGE_CFG=stagingValue4Hq8\r\n";
    std::ofstream(p / ".env.local") << "export LOCAL_CFG='envLocalValue7Rt2'\n";
    std::ofstream(p / "env.txt") << "NOT_READ=notAVariablesFile99\n";
    std::ofstream(p / "wrangler.toml") << "name = \"w\"\nmain = \"src/index.js\"\ncompatibility_date = \"2024-01-01\"\n"
                                          "[vars]\nGREETING = \"tomlVarValue3Kp9\"\nSHORT = \"ab\"\n"
                                          "[env.staging.vars]\nGREETING = \"envVarValue5Wd1\"\n";
    auto values = project_secret_values(p);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(values, (std::vector<std::string>{"devvarsValue9QxZ7mW3", "envLocalValue7Rt2", "envVarValue5Wd1",
                                                 "stagingValue4Hq8", "tomlVarValue3Kp9"}));
    EXPECT_TRUE(project_secret_values(p / "missing").empty());
}

} // namespace
} // namespace tolvex::logs
