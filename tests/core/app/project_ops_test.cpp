#include "core/app/project_ops.hpp"

#include "app_test_util.hpp"
#include "core/app/data_dir.hpp"
#include "core/app/disk_copy.hpp"
#include "core/app/parts.hpp"
#include "core/app/project_view.hpp"
#include "core/base/json.hpp"
#include "core/git/facts/git.hpp"
#include "core/project_appearance/appearance.hpp"
#include "core/project_appearance/store.hpp"
#include "core/projects/registry.hpp"
#include "core/services/reference.hpp"
#include "core/settings/settings.hpp"
#include "support/files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tolvex::test {
namespace {

using app::get_project;
using app::get_project_mut;
using project_appearance::store::IconSlot;

const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels of the web icon";
const std::string kOtherPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels of another icon";
const Uuid kWebId = Uuid::from_u64_pair(0x1111, 0x2222);

// Sets a file's modification time, so that a rewrite within one clock tick
// still reads as a change.
void set_mtime(const fs::path& path, std::int64_t secs) {
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ProjectOps : public BootedApp {
protected:
    // Boots with one registered project "web" whose directory is `web_dir_`.
    Tolvex boot_with_web() {
        fs::create_directories(web_dir_);
        Tolvex tolvex = boot_ok();
        projects::Project web;
        web.id = kWebId;
        web.path = web_dir_;
        web.framework_id = "vite";
        web.name = "web";
        web.subdomain = "web";
        tolvex.projects_mut().projects.push_back(web);
        EXPECT_TRUE(app::change_registry(tolvex, [](projects::ProjectRegistry&) -> Result<void, app::AppError> { return {}; }));
        return tolvex;
    }

    projects::ProjectRegistry registry_on_disk() { return projects::ProjectRegistry::load(data_ / "projects.json"); }

    std::size_t times_logged(const std::string& prefix) {
        std::size_t n = 0;
        for (const auto& e : infra_log()) {
            n += e.message.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

    fs::path web_dir_ = tmp_ / "web";
};

TEST_F(ProjectOps, UnknownProjectAnswersNotFoundFromEveryOperation) {
    Tolvex tolvex = boot_with_web();
    const Uuid unknown = Uuid::from_u64_pair(9, 9);
    struct Case {
        std::string what;
        std::function<Result<void, AppError>()> operation;
        std::int32_t code;
        std::string message;
    };
    const std::string not_found = "project not found: " + unknown.to_string();
    const Case cases[] = {
        {"set_custom_icon", [&] { return app::set_custom_icon(tolvex, unknown, web_dir_ / "x.png"); }, -32050,
         not_found},
        {"clear_custom_icon", [&] { return app::clear_custom_icon(tolvex, unknown); }, -32050, not_found},
        // The registry's own refresh is asked first and answers for itself.
        {"refresh_project", [&] { return app::refresh_project(tolvex, unknown); }, -32000,
         "project error: project not found in registry: " + unknown.to_string()},
    };
    for (const auto& c : cases) {
        const auto result = c.operation();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(*result.error().rpc_error_code(), c.code) << c.what;
        EXPECT_EQ(result.error().display(), c.message) << c.what;
    }
    auto remote = block_on(io_, app::refresh_git_remote(tolvex, unknown));
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error().kind(), AppError::Kind::ProjectNotFound);
    EXPECT_FALSE(block_on(io_, app::git_branch(tolvex, unknown)));
    app::record_last_ran(tolvex, unknown);
    EXPECT_EQ(get_project(tolvex, unknown), nullptr);
    stop(tolvex);
}

TEST_F(ProjectOps, HandEditsAreReloadedAndBrokenFilesKeepTheRosterUntilRepaired) {
    Tolvex tolvex = boot_with_web();
    get_project_mut(tolvex, kWebId)->running_settings = projects::ProjectSettings{};
    const fs::path file = data_ / "projects.json";

    // An unchanged file is not read again.
    app::sync_registry_if_changed(tolvex);
    EXPECT_EQ(get_project(tolvex, kWebId)->name, "web");

    auto edited = registry_on_disk();
    edited.projects[0].name = "renamed";
    ASSERT_TRUE(edited.save(file));
    set_mtime(file, 1'000);
    app::sync_registry_if_changed(tolvex);
    ASSERT_NE(get_project(tolvex, kWebId), nullptr);
    EXPECT_EQ(get_project(tolvex, kWebId)->name, "renamed");
    // What the running dev server started with is not in the file.
    EXPECT_TRUE(get_project(tolvex, kWebId)->running_settings);

    write_text(file, "{\"schema_version\": 1, \"data\": {\"projects\": [");
    set_mtime(file, 2'000);
    app::sync_registry_if_changed(tolvex);
    app::sync_registry_if_changed(tolvex);
    EXPECT_EQ(get_project(tolvex, kWebId)->name, "renamed");
    EXPECT_TRUE(fs::exists(file)) << "the broken file stays for the user to repair";

    edited.projects[0].name = "repaired";
    ASSERT_TRUE(edited.save(file));
    set_mtime(file, 3'000);
    app::sync_registry_if_changed(tolvex);
    EXPECT_EQ(get_project(tolvex, kWebId)->name, "repaired");
    stop(tolvex);
    EXPECT_EQ(times_logged("[Tolvex] keeping current roster; projects.json reload failed: unparseable JSON"), 2u);
}

TEST_F(ProjectOps, AFailedSaveDoesNotTakeAnOutsideEditForItsOwnWrite) {
    Tolvex tolvex = boot_with_web();
    const fs::path file = data_ / "projects.json";
    auto edited = registry_on_disk();
    edited.projects[0].name = "edited";
    ASSERT_TRUE(edited.save(file));
    set_mtime(file, 1'000);

    // A path that is not UTF-8 cannot be written, so the save is refused and
    // the edited file stays as it is.
    get_project_mut(tolvex, kWebId)->path = fs::path(std::string("/tmp/\xff"));
    app::record_last_ran(tolvex, kWebId);
    ASSERT_EQ(registry_on_disk().projects[0].name, "edited");

    app::sync_registry_if_changed(tolvex);
    EXPECT_EQ(get_project(tolvex, kWebId)->name, "edited");
    stop(tolvex);
}

TEST_F(ProjectOps, RefreshKeepsAnUnchangedIconAndDropsARemovedOne) {
    Tolvex tolvex = boot_with_web();
    fs::create_directories(web_dir_ / "public");
    write_text(web_dir_ / "public" / "favicon.png", kPngBytes);
    const fs::path slot_dir = data_ / "projects" / kWebId.to_string();

    ASSERT_TRUE(app::refresh_project(tolvex, kWebId));
    const auto first = get_project(tolvex, kWebId)->inferred_icon;
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source_relative, fs::path("public/favicon.png"));
    const auto slot = project_appearance::store::slot_file(slot_dir, IconSlot::Inferred);
    ASSERT_TRUE(slot);
    struct stat before {};
    ASSERT_EQ(::stat(slot->c_str(), &before), 0);

    // Unchanged: nothing is copied, but the registry is still written.
    fs::remove(data_ / "projects.json");
    ASSERT_TRUE(app::refresh_project(tolvex, kWebId));
    EXPECT_EQ(get_project(tolvex, kWebId)->inferred_icon, first);
    struct stat after {};
    ASSERT_EQ(::stat(slot->c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(registry_on_disk().projects.at(0).inferred_icon, first);

    // A changed icon is copied again with its new hash.
    write_text(web_dir_ / "public" / "favicon.png", kOtherPngBytes);
    ASSERT_TRUE(app::refresh_project(tolvex, kWebId));
    ASSERT_TRUE(get_project(tolvex, kWebId)->inferred_icon);
    EXPECT_NE(get_project(tolvex, kWebId)->inferred_icon->source_sha256, first->source_sha256);

    fs::remove(web_dir_ / "public" / "favicon.png");
    ASSERT_TRUE(app::refresh_project(tolvex, kWebId));
    EXPECT_FALSE(get_project(tolvex, kWebId)->inferred_icon);
    EXPECT_FALSE(project_appearance::store::slot_file(slot_dir, IconSlot::Inferred));
    EXPECT_FALSE(registry_on_disk().projects.at(0).inferred_icon);
    stop(tolvex);
}

TEST_F(ProjectOps, RefreshReportsAnIconThatCannotBeStoredWithoutSaving) {
    Tolvex tolvex = boot_with_web();
    fs::create_directories(web_dir_ / "public");
    write_text(web_dir_ / "public" / "favicon.png", "not an image at all");
    auto refreshed = app::refresh_project(tolvex, kWebId);
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().kind(), AppError::Kind::Appearance);
    EXPECT_FALSE(get_project(tolvex, kWebId)->inferred_icon);
    stop(tolvex);
}

TEST_F(ProjectOps, CustomIconIsStoredShownAndCleared) {
    Tolvex tolvex = boot_with_web();
    const fs::path chosen = tmp_ / "chosen.png";
    write_text(chosen, kPngBytes);
    ASSERT_TRUE(app::set_custom_icon(tolvex, kWebId, chosen));
    const auto& custom = get_project(tolvex, kWebId)->settings.custom_icon;
    ASSERT_TRUE(custom);
    EXPECT_EQ(custom->source_display, chosen.string());
    EXPECT_EQ(registry_on_disk().projects.at(0).settings.custom_icon, custom);

    auto view = app::project_view_with_url(tolvex, *get_project(tolvex, kWebId), false);
    // No proxy serves this test's machine and the project is stopped: it has
    // no address yet.
    EXPECT_EQ(view.display_url, "");
    EXPECT_EQ(view.icon_source, app::IconSource{app::IconSource::User{chosen.string()}});
    EXPECT_EQ(view.icon_revision, custom->source_sha256);
    ASSERT_TRUE(view.effective_icon_path);
    EXPECT_EQ(read_text(*view.effective_icon_path), kPngBytes);

    auto refused = app::set_custom_icon(tolvex, kWebId, tmp_ / "missing.png");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Appearance);

    ASSERT_TRUE(app::clear_custom_icon(tolvex, kWebId));
    EXPECT_FALSE(get_project(tolvex, kWebId)->settings.custom_icon);
    EXPECT_FALSE(project_appearance::store::slot_file(data_ / "projects" / kWebId.to_string(), IconSlot::Custom));
    EXPECT_FALSE(registry_on_disk().projects.at(0).settings.custom_icon);
    stop(tolvex);
}

TEST_F(ProjectOps, InferredAppearanceIsAppliedOrItsCopyFailureLogged) {
    Tolvex tolvex = boot_with_web();
    write_text(web_dir_ / "logo.png", kPngBytes);
    project_appearance::InferredAppearance found;
    found.icon_path = web_dir_ / "logo.png";
    found.icon_relative = "logo.png";
    found.color_hex = "#336699";
    const fs::path project_dir = data_ / "projects" / kWebId.to_string();
    // The copy is the slot's only once the registry naming it is saved: a
    // change that is not saved leaves the slot as it was.
    auto unsaved = app::apply_inferred_appearance(tolvex, tolvex.projects_mut(), kWebId, found);
    ASSERT_TRUE(unsaved);
    EXPECT_FALSE(project_appearance::store::slot_file(project_dir, IconSlot::Inferred));
    ASSERT_TRUE(app::settle_inferred_icon(tolvex, std::move(unsaved), false));
    EXPECT_FALSE(project_appearance::store::slot_file(project_dir, IconSlot::Inferred));
    EXPECT_TRUE(!fs::exists(project_dir) || fs::is_empty(project_dir)) << "what was staged is gone";

    auto pending = app::apply_inferred_appearance(tolvex, tolvex.projects_mut(), kWebId, found);
    ASSERT_TRUE(pending);
    ASSERT_TRUE(app::settle_inferred_icon(tolvex, std::move(pending), true));
    const auto slot = project_appearance::store::slot_file(project_dir, IconSlot::Inferred);
    ASSERT_TRUE(slot);
    EXPECT_EQ(read_text(*slot), kPngBytes);
    const projects::Project& web = *get_project(tolvex, kWebId);
    ASSERT_TRUE(web.inferred_icon);
    EXPECT_EQ(web.inferred_icon->source_relative, fs::path("logo.png"));
    EXPECT_EQ(web.inferred_color, "#336699");
    EXPECT_TRUE(web.appearance_inferred);
    EXPECT_FALSE(registry_on_disk().projects.at(0).appearance_inferred) << "applying saves nothing";

    const auto kept = web.inferred_icon;
    found.icon_path = web_dir_ / "gone.png";
    found.icon_relative = "gone.png";
    found.color_hex.reset();
    EXPECT_FALSE(app::apply_inferred_appearance(tolvex, tolvex.projects_mut(), kWebId, found));
    EXPECT_EQ(get_project(tolvex, kWebId)->inferred_icon, kept);
    EXPECT_EQ(get_project(tolvex, kWebId)->inferred_color, "#336699");
    stop(tolvex);
    EXPECT_EQ(times_logged("[appearance] icon copy failed for project " + kWebId.to_string() +
                           " (source=" + (web_dir_ / "gone.png").string() + "): "),
              1u);
}

TEST_F(ProjectOps, LastRunIsRecordedAndShutdownSavesTheRegistry) {
    Tolvex tolvex = boot_with_web();
    app::record_last_ran(tolvex, kWebId);
    const auto ran = get_project(tolvex, kWebId)->settings.last_ran_at;
    ASSERT_TRUE(ran);
    EXPECT_EQ(registry_on_disk().projects.at(0).settings.last_ran_at, ran);
    EXPECT_EQ(tolvex.projects_mtime(), app::file_modification_time(data_ / "projects.json"));

    get_project_mut(tolvex, kWebId)->name = "changed in memory";
    stop(tolvex);
    EXPECT_EQ(registry_on_disk().projects.at(0).name, "changed in memory");
}

// Another program changes projects.json while the daemon runs: the daemon's
// own saves, and the one at its shutdown, apply the daemon's changes to
// the file as it is now instead of writing their copy over it.
TEST_F(ProjectOps, SavesKeepWhatAnotherProgramChangedInTheFile) {
    Tolvex tolvex = boot_with_web();
    const fs::path file = data_ / "projects.json";

    // By hand: the project renamed, one added.
    auto edited = registry_on_disk();
    edited.projects[0].name = "renamed by hand";
    projects::Project api = edited.projects[0];
    api.id = Uuid::from_u64_pair(0x3333, 0x4444);
    api.path = tmp_ / "api";
    api.name = "api";
    api.subdomain = "api";
    edited.projects.push_back(api);
    ASSERT_TRUE(edited.save(file));
    set_mtime(file, 1'000);

    // The daemon's change lands beside them.
    app::record_last_ran(tolvex, kWebId);
    auto saved = registry_on_disk();
    ASSERT_EQ(saved.projects.size(), 2u);
    EXPECT_EQ(saved.projects[0].name, "renamed by hand");
    EXPECT_TRUE(saved.projects[0].settings.last_ran_at);
    EXPECT_EQ(saved.projects[1].name, "api");
    EXPECT_EQ(get_project(tolvex, kWebId)->name, "renamed by hand");

    // Edited again, then removed from the file by hand, while the daemon's
    // copy changed too: at shutdown the file keeps both edits, and the
    // daemon's own change where both changed the same field.
    saved.projects[0].subdomain = "web-by-hand";
    saved.projects[0].name = "renamed twice";
    saved.projects.pop_back();
    ASSERT_TRUE(saved.save(file));
    set_mtime(file, 2'000);
    get_project_mut(tolvex, kWebId)->name = "renamed by the daemon";
    stop(tolvex);
    const auto at_exit = registry_on_disk();
    ASSERT_EQ(at_exit.projects.size(), 1u);
    EXPECT_EQ(at_exit.projects[0].subdomain, "web-by-hand");
    EXPECT_EQ(at_exit.projects[0].name, "renamed by the daemon");
    EXPECT_TRUE(at_exit.projects[0].settings.last_ran_at);
}

// A file changed on disk that does not read (half edited) is not written
// over: the save fails and the file stays for the user to finish.
TEST_F(ProjectOps, AChangedFileThatDoesNotReadIsNotOverwritten) {
    Tolvex tolvex = boot_with_web();
    const fs::path file = data_ / "projects.json";
    const std::string half_edited = "{\"schema_version\": 1, \"data\": {\"projects\": [";
    write_text(file, half_edited);
    set_mtime(file, 1'000);
    const auto saved = app::clear_custom_icon(tolvex, kWebId);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().display().find("projects.json was changed by another program and cannot be read"),
              std::string::npos)
        << saved.error().display();
    EXPECT_EQ(read_text(file), half_edited);
    stop(tolvex);
    EXPECT_EQ(read_text(file), half_edited);
}

// A change whose save fails is not the daemon's: with a directory where
// projects.json must go, the change answers the error, the registry in memory
// is as it was, and the next save (the file back) does not write it.
TEST_F(ProjectOps, AChangeWhoseSaveFailsIsNotKept) {
    Tolvex tolvex = boot_with_web();
    const fs::path file = data_ / "projects.json";
    const std::string before = read_text(file);
    fs::rename(file, data_ / "held.json");
    fs::create_directories(file / "in-the-way");
    const auto changed = app::change_registry(tolvex, [](projects::ProjectRegistry& next) -> Result<void, app::AppError> {
        next.projects.at(0).settings.custom_dev_command = "node never.js";
        return {};
    });
    EXPECT_FALSE(changed);
    EXPECT_FALSE(get_project(tolvex, kWebId)->settings.custom_dev_command);
    fs::remove_all(file);
    fs::rename(data_ / "held.json", file);
    EXPECT_EQ(read_text(file), before);
    ASSERT_TRUE(app::change_registry(tolvex, [](projects::ProjectRegistry&) -> Result<void, app::AppError> { return {}; }));
    EXPECT_FALSE(get_project(tolvex, kWebId)->settings.custom_dev_command);
    EXPECT_FALSE(registry_on_disk().projects.at(0).settings.custom_dev_command);
    stop(tolvex);
    EXPECT_EQ(read_text(file).find("never.js"), std::string::npos);
}

// config.json follows the same rule as projects.json: what was changed in
// the file while the daemon ran survives the daemon's own saves and the one
// at its shutdown, and a changed file that does not read is left alone.
TEST_F(ProjectOps, SettingsSavesKeepWhatAnotherProgramChangedInConfigJson) {
    Tolvex tolvex = boot_ok();
    const fs::path file = data_ / "config.json";
    ASSERT_TRUE(tolvex.settings().save(file));
    tolvex.parts().settings_disk.written(file, tolvex.settings());

    // By hand, while the daemon runs.
    auto edited = settings::AppSettings::load(file);
    edited.port_range_start = 9100;
    edited.notify_sharing = false;
    ASSERT_TRUE(edited.save(file));
    set_mtime(file, 1'000);

    // A save of the daemon's own change (as a settings update makes one).
    tolvex.settings_mut().preferred_editor = "vim";
    ASSERT_TRUE(app::save_settings(file, tolvex.settings_mut(), tolvex.parts().settings_disk));
    auto saved = settings::AppSettings::load(file);
    EXPECT_EQ(saved.port_range_start, 9100);
    EXPECT_FALSE(saved.notify_sharing);
    EXPECT_EQ(saved.preferred_editor, std::optional<std::string>("vim"));
    EXPECT_EQ(tolvex.settings().port_range_start, 9100);

    // Edited again; the daemon changed the same key too and another of its
    // own: at shutdown both edits stay and the daemon's change wins where
    // both changed one value.
    saved.notify_updates = false;
    saved.preferred_editor = "emacs";
    ASSERT_TRUE(saved.save(file));
    set_mtime(file, 2'000);
    tolvex.settings_mut().preferred_editor = "nano";
    tolvex.settings_mut().tld = "dev";
    stop(tolvex);
    const auto at_exit = settings::AppSettings::load(file);
    EXPECT_EQ(at_exit.port_range_start, 9100);
    EXPECT_FALSE(at_exit.notify_sharing);
    EXPECT_FALSE(at_exit.notify_updates);
    EXPECT_EQ(at_exit.preferred_editor, std::optional<std::string>("nano"));
    EXPECT_EQ(at_exit.tld, "dev");
}

TEST_F(ProjectOps, AHalfEditedConfigJsonIsNotOverwrittenAtShutdown) {
    Tolvex tolvex = boot_ok();
    const fs::path file = data_ / "config.json";
    ASSERT_TRUE(tolvex.settings().save(file));
    tolvex.parts().settings_disk.written(file, tolvex.settings());
    const std::string half_edited = "{\"schema_version\": 1, \"data\": {\"tld\": ";
    write_text(file, half_edited);
    set_mtime(file, 1'000);
    tolvex.settings_mut().auto_start = true;
    const auto saved = app::save_settings(file, tolvex.settings_mut(), tolvex.parts().settings_disk);
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().display().find("config.json was changed by another program and cannot be read"),
              std::string::npos)
        << saved.error().display();
    stop(tolvex);
    EXPECT_EQ(read_text(file), half_edited);
}

TEST_F(ProjectOps, GitFactsOfTheProjectDirectory) {
    Tolvex tolvex = boot_with_web();
    // No repository: no branch facts and no remote, which is saved as none.
    EXPECT_FALSE(block_on(io_, app::git_branch(tolvex, kWebId)));
    get_project_mut(tolvex, kWebId)->git = git::GitRemote{"https://example.org/a/b", "example.org"};
    auto remote = block_on(io_, app::refresh_git_remote(tolvex, kWebId));
    ASSERT_TRUE(remote) << remote.error().display();
    EXPECT_FALSE(*remote);
    EXPECT_FALSE(registry_on_disk().projects.at(0).git);
    stop(tolvex);
}

TEST_F(ProjectOps, LinkedServicesAreAttributedOnceAndUnresolvedSpecsReportedOnce) {
    Tolvex tolvex = boot_with_web();
    auto spec = [](const char* text) { return *services::ServiceSpec::parse(text); };
    projects::Project api = *get_project(tolvex, kWebId);
    api.id = Uuid::from_u64_pair(0x3333, 0x4444);
    api.name = "api";
    api.settings.services = std::vector{spec("postgres@16"), spec("postgres")};
    tolvex.projects_mut().projects.push_back(api);
    get_project_mut(tolvex, kWebId)->settings.services = std::vector{spec("redis@9"), spec("postgres@16")};

    const app::ServiceResolver installed_postgres = [](const services::ServiceSpec& s)
        -> rt::Awaitable<Result<services::ServiceRef, std::string>> {
        if (s.name == "postgres") {
            co_return services::ServiceRef{"postgres", "16.4"};
        }
        co_return Err("no versions of service '" + s.name + "' are installed");
    };
    for (int listing = 0; listing < 2; ++listing) {
        auto used = block_on(io_, app::services_used_by_projects(tolvex, installed_postgres));
        EXPECT_EQ(used, (std::map<std::string, std::vector<std::string>>{{"postgres@16.4", {"api", "web"}}}));
    }
    // The daemon's own resolver knows no installed service yet: every pair
    // not reported before is reported now.
    EXPECT_TRUE(block_on(io_, app::services_used_by_projects(tolvex)).empty());
    stop(tolvex);
    EXPECT_EQ(times_logged("[tolvex-services] services_used_by_projects: project 'web' references service spec "
                           "'redis@9' that did not resolve (no versions of service 'redis' are installed); "
                           "attribution skipped"),
              1u);
    EXPECT_EQ(times_logged("[tolvex-services] services_used_by_projects: project 'api' references service spec "
                           "'postgres' that did not resolve"),
              1u);
}

} // namespace
} // namespace tolvex::test
