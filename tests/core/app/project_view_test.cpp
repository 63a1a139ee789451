#include "core/app/project_view.hpp"

#include "core/base/json.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::app {
namespace {

const std::string kProject = R"("id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","path":"/srv/app","framework_id":"vite",)"
                             R"("name":"App","settings":{},"subdomain":"app")";

std::vector<std::string> keys_of(const json::OrderedValue& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

TEST(ProjectView, WrittenFlatInOrderAndReadBack) {
    ProjectView view;
    view.project = *json::read<projects::Project>(test::json_of("{" + kProject + "}"));
    view.project.inferred_color = "#112233";
    view.effective_icon_path = "/home/u/.tolvex/projects/x/icons/custom/current.png";
    view.icon_source = IconSource{IconSource::User{"logo.svg"}};
    view.effective_color_hex = "#ff0000";
    view.is_custom_color = true;
    view.icon_revision = "abc";
    view.git_branch = "main";
    view.display_url = "https://app.test";

    auto written = write_project_view<json::OrderedValue>(view);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(keys_of(*written),
              (std::vector<std::string>{"id", "path", "framework_id", "name", "settings", "subdomain",
                                        "pending_restart", "inferred_color", "appearance_inferred",
                                        "effective_icon_path", "icon_source", "effective_color_hex",
                                        "is_custom_color", "icon_revision", "git_branch", "display_url"}));
    EXPECT_EQ(json::to_compact((*written)["icon_source"]), R"({"User":{"source_display":"logo.svg"}})");

    auto back = json::read<ProjectView>(json::to_sorted(*written));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, view);
}

TEST(ProjectView, AbsentKeysAreLeftOutAndNullsReadAsAbsent) {
    ProjectView view;
    view.project = *json::read<projects::Project>(test::json_of("{" + kProject + "}"));
    auto written = write_project_view<json::OrderedValue>(view);
    ASSERT_TRUE(written);
    EXPECT_EQ(json::to_compact(*written),
              R"({"id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","path":"/srv/app","framework_id":"vite",)"
              R"("name":"App","settings":{"auto_start":false},"subdomain":"app","pending_restart":{},)"
              R"("appearance_inferred":false,"icon_source":"Fallback","is_custom_color":false,"display_url":""})");

    auto nulls = json::read<ProjectView>(
        test::json_of("{" + kProject +
              R"(,"effective_icon_path":null,"icon_source":"Fallback","effective_color_hex":null,)"
              R"("is_custom_color":false,"icon_revision":null,"git_branch":null,"display_url":"","later":1})"));
    ASSERT_TRUE(nulls) << nulls.error().display();
    EXPECT_EQ(*nulls, view);
}

TEST(ProjectView, ReadingFailures) {
    const std::string own = R"("icon_source":"Fallback","is_custom_color":false,"display_url":"")";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"[1,2]", "invalid type: sequence, expected struct ProjectView"},
        {R"("x")", R"(invalid type: string "x", expected struct ProjectView)"},
        {"{" + kProject + R"(,"icon_source":"Fallback","is_custom_color":false})", "missing field `display_url`"},
        {"{" + kProject + R"(,"icon_source":"User","is_custom_color":false,"display_url":""})",
         "invalid type: unit variant, expected struct variant"},
        // The project's members come first.
        {R"({"path":"/srv/app","framework_id":"vite","name":"App","settings":{},"subdomain":"app"})",
         "missing field `id`"},
    };
    for (const auto& c : cases) {
        auto read = json::read<ProjectView>(test::json_of(c.text));
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error().display(), c.error) << c.text;
    }
    EXPECT_TRUE(json::read<ProjectView>(test::json_of("{" + kProject + "," + own + "}")));
}

TEST(ProjectView, APathThatIsNotUtf8CannotBeWritten) {
    ProjectView view;
    view.project.path = std::string("/srv/\xff");
    EXPECT_EQ(write_project_view<json::Value>(view).error(), projects::kInvalidUtf8Path);
}

} // namespace
} // namespace tolvex::app
