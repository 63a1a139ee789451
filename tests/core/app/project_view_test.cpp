/*
 * Checks the view that joins a project with its icon, colour, branch and address: how it is
 * written as flat JSON and read back, and how from_project chooses each value. The JSON tests
 * share the kProject fragment and compare either exact text or a round trip. The from_project test
 * works on real files in a temporary directory, and the last test checks the address rules by
 * themselves through project_address.
 */
#include "core/app/project_view.hpp"

#include "core/app/data_dir.hpp"
#include "core/base/json.hpp"
#include "core/project_appearance/store.hpp"
#include "core/projects/url.hpp"
#include "core/settings/settings.hpp"

#include "support/files.hpp"
#include "support/tmp_dir.hpp"
#include "support/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::app {
namespace {

// Members without the surrounding braces or a trailing comma, so each test adds the braces and can
// append further members after a comma.
const std::string kProject = R"("id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","path":"/srv/app","framework_id":"vite",)"
                             R"("name":"App","settings":{},"subdomain":"app")";

// Walks the object in its stored order, which is what makes the order of written keys testable.
std::vector<std::string> keys_of(const json::OrderedValue& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) {
        keys.push_back(it.key());
    }
    return keys;
}

// The project's own members come first and the view's follow at the same level, with no nested
// project object.
TEST(ProjectView, WrittenFlatInOrderAndReadBack) {
    ProjectView view;
    view.project = *json::read<projects::Project>(test::json_of("{" + kProject + "}"));
    // Belongs to the project, so it is written among the project's members, apart from
    // effective_color_hex, which is the view's own.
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
    // A source with data is an object named after its kind, while a source without data is a plain
    // string, "Fallback" in the next test.
    EXPECT_EQ(json::to_compact((*written)["icon_source"]), R"({"User":{"source_display":"logo.svg"}})");

    // Read from a copy with sorted keys, so reading must not depend on the order in which members
    // were written.
    auto back = json::read<ProjectView>(json::to_sorted(*written));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, view);
}

// Empty optional values are left out altogether, whereas false, an empty string and an empty
// object are written. The empty settings come back with auto_start filled in.
TEST(ProjectView, AbsentKeysAreLeftOutAndNullsReadAsAbsent) {
    ProjectView view;
    view.project = *json::read<projects::Project>(test::json_of("{" + kProject + "}"));
    auto written = write_project_view<json::OrderedValue>(view);
    ASSERT_TRUE(written);
    EXPECT_EQ(json::to_compact(*written),
              R"({"id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","path":"/srv/app","framework_id":"vite",)"
              R"("name":"App","settings":{"auto_start":false},"subdomain":"app","pending_restart":{},)"
              R"("appearance_inferred":false,"icon_source":"Fallback","is_custom_color":false,"display_url":""})");

    // The four optional members are null, `later` is a member the reader does not know, and
    // pending_restart and appearance_inferred are missing. The result must still equal the default
    // view.
    auto nulls = json::read<ProjectView>(
        test::json_of("{" + kProject +
              R"(,"effective_icon_path":null,"icon_source":"Fallback","effective_color_hex":null,)"
              R"("is_custom_color":false,"icon_revision":null,"git_branch":null,"display_url":"","later":1})"));
    ASSERT_TRUE(nulls) << nulls.error().display();
    EXPECT_EQ(*nulls, view);
}

TEST(ProjectView, ReadingFailures) {
    // Joined to kProject this is enough to read a view, as the last check proves, so the failures
    // in the table come from what each row changes.
    const std::string own = R"("icon_source":"Fallback","is_custom_color":false,"display_url":"")";
    struct Case {
        std::string text;
        std::string error;
    };
    // The bare string "User" fails because that kind of source needs data. The row without an id
    // also lacks the view's own members, yet the error names id, because the project is read
    // before them.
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

// The byte 0xff cannot occur in UTF-8, and the writer must return an error instead of writing
// altered text.
TEST(ProjectView, APathThatIsNotUtf8CannotBeWritten) {
    ProjectView view;
    view.project.path = std::string("/srv/\xff");
    EXPECT_EQ(write_project_view<json::Value>(view).error(), projects::kInvalidUtf8Path);
}

// The eight-byte PNG signature followed by plain text. It begins like a PNG but holds no picture,
// which is enough for storing it in a slot.
const std::string kIconBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "stored icon";

// Three stages on the same project, each building on the last: nothing chosen, inferred values,
// then the user's own choices.
TEST(ProjectView, FromProjectPicksIconColourAndBranch) {
    using project_appearance::store::IconSlot;
    test::TmpDir tmp;
    auto data_dir = AppDataDir::create(tmp / "data");
    ASSERT_TRUE(data_dir);
    projects::Project project = *json::read<projects::Project>(test::json_of("{" + kProject + "}"));
    // Points into the temporary directory so that a .git directory can be written there.
    project.path = tmp / "src";
    const auto slots = data_dir->project_dir(project.id);
    const auto icon = tmp / "icon.png";
    test::write_text(icon, kIconBytes);
    // The file is in its slot before the first stage, yet that stage expects the fallback: a
    // stored file counts only once the project's inferred_icon refers to it.
    const auto inferred_hash = project_appearance::store::copy_to_slot(slots, IconSlot::Inferred, icon);
    ASSERT_TRUE(inferred_hash);

    // Nothing stored: the fallback, no path, no revision, no branch.
    auto bare = ProjectView::from_project(project, *data_dir);
    EXPECT_EQ(bare.icon_source, IconSource{});
    EXPECT_FALSE(bare.effective_icon_path);
    EXPECT_FALSE(bare.icon_revision);
    EXPECT_FALSE(bare.effective_color_hex);
    EXPECT_FALSE(bare.git_branch);
    // The address is left empty by from_project; project_address works it out from facts that are
    // not passed here.
    EXPECT_EQ(bare.display_url, "");

    project.inferred_icon = projects::InferredIcon{"public/icon.png", *inferred_hash};
    project.inferred_color = "#102030";
    // The branch is all that follows refs/heads/, so the slash in feature/x is kept.
    test::write_text(project.path / ".git" / "HEAD", "ref: refs/heads/feature/x\n");
    auto inferred = ProjectView::from_project(project, *data_dir);
    EXPECT_EQ(inferred.icon_source, IconSource{IconSource::SourceTree{"public/icon.png"}});
    EXPECT_EQ(inferred.effective_icon_path, project_appearance::store::slot_file(slots, IconSlot::Inferred)->string());
    EXPECT_EQ(inferred.icon_revision, *inferred_hash);
    EXPECT_EQ(inferred.effective_color_hex, "#102030");
    EXPECT_FALSE(inferred.is_custom_color);
    EXPECT_EQ(inferred.git_branch, "feature/x");

    // The custom icon and colour win; a custom slot whose file is gone
    // still names the user's choice, without a path.
    project.settings.custom_icon = projects::CustomIcon{"/home/u/logo.png", "c0ffee"};
    // The inferred icon and colour remain set, so the results below show which one takes
    // precedence.
    project.settings.custom_color = "#abcdef";
    // A commit hash with no ref in front, as git writes for a detached head.
    test::write_text(project.path / ".git" / "HEAD", "0123456789abcdef0123456789abcdef01234567\n");
    auto custom = ProjectView::from_project(project, *data_dir);
    EXPECT_EQ(custom.icon_source, IconSource{IconSource::User{"/home/u/logo.png"}});
    // No file was copied to the custom slot. The path stays empty and does not fall back to the
    // inferred file, which would show a different icon from the one named in icon_source.
    EXPECT_FALSE(custom.effective_icon_path);
    EXPECT_EQ(custom.icon_revision, "c0ffee");
    EXPECT_EQ(custom.effective_color_hex, "#abcdef");
    EXPECT_TRUE(custom.is_custom_color);
    EXPECT_FALSE(custom.git_branch) << "a detached head names no branch";
}

TEST(ProjectView, DisplayUrl) {
    struct Case {
        std::optional<projects::AddressMode> mode;
        std::optional<std::uint16_t> settings_port;
        std::optional<std::uint16_t> running_port;
        bool https;
        std::optional<std::string> custom_subdomain;
        std::string url;
    };
    using projects::AddressMode;
    // Proxy mode ignores the running port 4443 and uses the host name. Localhost mode gives http
    // even when https is true, and only LocalhostTls gives https on localhost. With 3100 in the
    // settings and 3200 running, 3200 is used.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, true, std::nullopt, "https://web.test"},
        {AddressMode::Proxy, std::nullopt, 4443, false, "shop", "http://shop.test"},
        {AddressMode::LocalhostTls, std::nullopt, 4443, true, std::nullopt, "https://localhost:4443"},
        // Stopped without a port of its own: the host name.
        {AddressMode::Localhost, std::nullopt, std::nullopt, true, std::nullopt, "https://web.test"},
        {AddressMode::Localhost, 3100, std::nullopt, true, std::nullopt, "http://localhost:3100"},
        // The port pinned for the running project comes first.
        {AddressMode::Localhost, 3100, 3200, true, std::nullopt, "http://localhost:3200"},
    };
    for (const auto& c : cases) {
        projects::Project project;
        project.subdomain = "web";
        project.settings.address_mode = c.mode;
        project.settings.localhost_port = c.settings_port;
        project.settings.custom_subdomain = c.custom_subdomain;
        projects::AddressFacts facts{c.https, "test", true, std::nullopt};
        // Only rows with a port count as running. The 8000 beside it must not turn up in any
        // address.
        if (c.running_port) {
            facts.running = projects::AddressFacts::Running{8000, false, c.running_port};
        }
        // effective_subdomain supplies "shop" when a custom subdomain is set and "web" otherwise.
        EXPECT_EQ(projects::project_address(project.settings, project.effective_subdomain(), facts), c.url) << c.url;
    }
}

} // namespace
} // namespace tolvex::app
