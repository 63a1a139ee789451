/*
 * Checks the application settings as a file, as a wire object and as values to validate. Most
 * tests write a small document, load it while stderr is captured, and then compare the settings,
 * the messages and whatever files were left beside the original. A load always hands back
 * settings: undecodable content is moved aside and replaced by the defaults, and a newer schema is
 * backed up before it is read. Saving is the counterpart, leaving out optional members and nested
 * groups that equal their defaults. Validation is separate and has to be called explicitly.
 */
#include "core/settings/settings.hpp"

#include "core/base/json.hpp"
#include "core/persistence/persistence.hpp"
#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvex::settings {
namespace {

namespace fs = std::filesystem;
using test::StderrCapture;
using test::TmpDir;

// Inserts the data text as it is, without parsing or escaping, so a test can pass duplicate keys,
// a bare number or an array. Version 1 is the schema these tests treat as current.
std::string envelope(std::string_view data, int version = 1) {
    return "{\"schema_version\": " + std::to_string(version) + ", \"data\": " + std::string(data) + "}";
}

// Lists files beside the settings whose names start with the prefix: "config.json.corrupt-" for
// documents set aside, "config.json.future-" for backups of newer ones, and "config.json." for
// either kind.
std::vector<fs::path> sidecars(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // A load's record of what it did with a copy is no copy.
        if (name.rfind(prefix, 0) == 0 && !name.ends_with(".outcome")) {
            out.push_back(e.path());
        }
    }
    return out;
}

// The data member of a saved settings file.
json::Value saved_data(const AppSettings& s) {
    TmpDir tmp;
    // EXPECT instead of ASSERT, because gtest's fatal assertions return without a value and so
    // cannot be used in a function that returns one.
    EXPECT_TRUE(s.save(tmp / "config.json"));
    auto v = json::parse(test::read_text(tmp / "config.json"));
    EXPECT_TRUE(v);
    return (*v)["data"];
}

TEST(Settings, DefaultSettingsSaveToTheGoldenFile) {
    TmpDir tmp;
    ASSERT_TRUE(AppSettings{}.save(tmp / "config.json"));
    // Compares bytes, so key order, indentation and number format all count. A changed default
    // that is written to the file needs the fixture updated with it.
    EXPECT_EQ(test::read_text(tmp / "config.json"),
              test::read_text(fs::path(test::kFixturesDir) / "settings/default_config.json"));
    EXPECT_EQ(AppSettings::load(tmp / "config.json"), AppSettings{});
}

TEST(Settings, MissingFileAndEmptyDataGiveTheDefaults) {
    TmpDir tmp;
    StderrCapture err;
    // One capture spans all the loads in this test, so the check near the end covers the missing
    // file, the empty data and the bare object together.
    EXPECT_EQ(AppSettings::load(tmp / "config.json"), AppSettings{});
    test::write_text(tmp / "config.json", envelope("{}"));
    EXPECT_EQ(AppSettings::load(tmp / "config.json"), AppSettings{});
    // A bare object is the data of version 0, read with the current shape.
    test::write_text(tmp / "config.json", "{\"tld\": \"dev\"}");
    EXPECT_EQ(AppSettings::load(tmp / "config.json").tld, "dev");
    EXPECT_TRUE(err.lines().empty());
    EXPECT_EQ(AppSettings{}.tld, default_tld());
    EXPECT_EQ(default_tld(), "test");
}

TEST(Settings, ReadsEveryKeyAndWritesOnlyWhatDiffers) {
    TmpDir tmp;
    test::write_text(tmp / "config.json",
        envelope(R"({"default_node_version": null, "preferred_editor": "code", "tld": "dev",
                     "auto_start": true, "port_range_start": 9000, "default_package_manager": "pnpm",
                     "notify_daemon": false, "preferred_terminal": "kitty",
                     "ui": {"logs": {"font_size": 14}}, "logs": {"disk_quota_mb": 300}})"));
    const AppSettings s = AppSettings::load(tmp / "config.json");
    // Null is accepted here because this member is optional: it reads as unset and is then left
    // out of the saved file. For a plain string such as the TLD, null is a decoding error.
    EXPECT_EQ(s.default_node_version, std::nullopt);
    EXPECT_EQ(s.preferred_editor, "code");
    EXPECT_EQ(s.tld, "dev");
    EXPECT_TRUE(s.auto_start);
    EXPECT_EQ(s.port_range_start, 9000);
    EXPECT_EQ(s.default_package_manager, frameworks::PackageManager::Pnpm);
    EXPECT_FALSE(s.notify_daemon);
    // The file holds the integer 14, which is read as a floating-point value and saved again as
    // 14.0.
    EXPECT_EQ(s.ui.logs.font_size, 14.0);
    // A partly filled group keeps the defaults of its other members: word_wrap stays true and
    // snapshot_max_entries stays 2000.
    EXPECT_TRUE(s.ui.logs.word_wrap);
    EXPECT_EQ(s.logs.disk_quota_mb, 300u);
    EXPECT_EQ(s.logs.snapshot_max_entries, 2000u);

    ASSERT_TRUE(s.save(tmp / "config.json"));
    const std::string text = test::read_text(tmp / "config.json");
    EXPECT_EQ(text.find("default_node_version"), std::string::npos);
    EXPECT_NE(text.find("\"default_package_manager\": \"pnpm\","), std::string::npos);
    // Within each group only the changed member is written, so word_wrap and snapshot_max_entries
    // do not appear. The text runs to the closing brace and so also fixes the order of the two
    // groups at the end.
    EXPECT_NE(text.find("    \"ui\": {\n      \"logs\": {\n        \"font_size\": 14.0\n      }\n    },\n"
                        "    \"logs\": {\n      \"disk_quota_mb\": 300\n    }\n  }\n}"),
              std::string::npos)
        << text;
    EXPECT_EQ(AppSettings::load(tmp / "config.json"), s);
}

// The names a request may carry are the reader's: each is read, and a
// document with every member set writes none other.
TEST(Settings, MemberNamesAreTheReadersMembers) {
    // Sets the members that the writer would otherwise skip. Each value must differ from its
    // default, for example 1 against a disk quota of 200, or the member is missing from the output
    // and the size comparison below fails. A new skippable member has to be added here as well.
    AppSettings every;
    every.default_node_version = "20";
    every.default_package_manager = frameworks::PackageManager::Pnpm;
    every.preferred_browser = "b";
    every.preferred_editor = "e";
    every.preferred_terminal = "t";
    every.ui.logs.font_size = 11.0;
    every.logs.disk_quota_mb = 1;
    every.service_credentials.mariadb_password = "p";
    const auto names = AppSettings::member_names();
    const auto written = json::write<json::Value>(every);
    // Every written key must be a listed name; the equal counts that follow then rule out a listed
    // name that is never written.
    for (auto it = written.begin(); it != written.end(); ++it) {
        EXPECT_NE(std::find(names.begin(), names.end(), it.key()), names.end()) << it.key();
    }
    EXPECT_EQ(written.size(), names.size());
    for (auto name : names) {
        EXPECT_TRUE(AppSettings::reads_member(name)) << name;
    }
    // Names are matched exactly, so a hyphen in place of the underscore is not accepted.
    EXPECT_FALSE(AppSettings::reads_member("auto-start"));
}

TEST(Settings, NestedObjectsAreWrittenMemberByMember) {
    struct Case {
        const char* data;
        const char* written_extra; // members written beyond the defaults
    };
    // Rows expecting "{}" spell out values equal to the defaults, such as a font size of 13.0, and
    // the group then vanishes from the output. In the positional row, [[12]] is the ui group whose
    // first member is the logs group whose first member is the font size; the omitted word_wrap
    // keeps its default.
    const Case cases[] = {
        {R"({"ui": {"logs": {"word_wrap": false}}})", R"({"ui":{"logs":{"word_wrap":false}}})"},
        {R"({"ui": {"logs": {"font_size": 15.5, "word_wrap": false}}})",
         R"({"ui":{"logs":{"font_size":15.5,"word_wrap":false}}})"},
        {R"({"ui": {"logs": {"font_size": 13.0, "word_wrap": true}}})", "{}"},
        {R"({"logs": {"disk_quota_mb": 200, "snapshot_max_entries": 2000}})", "{}"},
        {R"({"logs": {"snapshot_max_entries": 10}})", R"({"logs":{"snapshot_max_entries":10}})"},
        // The positional forms, with trailing members defaulted.
        {R"({"ui": [[12]], "logs": [1, 2]})",
         R"({"ui":{"logs":{"font_size":12.0}},"logs":{"disk_quota_mb":1,"snapshot_max_entries":2}})"},
        {R"({"service_credentials": {"mariadb_password": "pemlik", "typesense_api_key": "qzk"}})", "{}"},
        {R"({"service_credentials": {"minio_credential": "s3cret-key"}})",
         R"({"service_credentials":{"minio_credential":"s3cret-key"}})"},
    };
    // Taken from a real save so that the table lists only differences and does not repeat the
    // default members.
    const json::Value defaults = saved_data(AppSettings{});
    for (const auto& c : cases) {
        TmpDir tmp;
        test::write_text(tmp / "config.json", envelope(c.data));
        StderrCapture err;
        const AppSettings s = AppSettings::load(tmp / "config.json");
        EXPECT_TRUE(err.lines().empty()) << c.data;
        json::Value expected = defaults;
        const json::Value extra = *json::parse(c.written_extra);
        // Replaces whole top-level members, which is why a row gives the full expected group and
        // not just the changed leaf.
        for (const auto& [key, value] : extra.items()) {
            expected[key] = value;
        }
        EXPECT_EQ(json::to_compact(saved_data(s)), json::to_compact(expected)) << c.data;
    }
    // font_size keeps its decimal point even when integral.
    AppSettings s;
    s.ui.logs.font_size = 15;
    EXPECT_NE(json::to_compact(json::write<json::OrderedValue>(s)).find("\"font_size\":15.0"),
              std::string::npos);
}

TEST(Settings, OneBadValueQuarantinesTheWholeFile) {
    struct Case {
        const char* data;
        const char* message;
    };
    // Decoding is strict and does not convert: 8787.0 is refused for an integer although it is
    // whole, "Yarn" fails because variants are case-sensitive, and three entries are too many for
    // the two members of "logs". A repeated key is an error at any depth; the last one does not
    // win.
    const Case cases[] = {
        {R"({"tld": null})", "invalid type: null, expected a string"},
        {R"({"auto_start": "yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"port_range_start": 70000})", "invalid value: integer `70000`, expected u16"},
        {R"({"port_range_start": 8787.0})", "invalid type: floating point `8787.0`, expected u16"},
        {R"({"default_package_manager": "Yarn"})",
         "unknown variant `Yarn`, expected one of `npm`, `yarn`, `pnpm`, `bun`"},
        {R"({"ui": null})", "invalid type: null, expected struct UiSettings"},
        {R"({"logs": {"disk_quota_mb": -1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"ui": {"logs": "big"}})", "invalid type: string \"big\", expected struct LogDisplaySettings"},
        {R"({"logs": [1, 2, 3]})", "invalid length 3, expected fewer elements in array"},
        {R"(5)", "invalid type: integer `5`, expected struct AppSettings"},
        {R"({"tld": "a", "tld": "b"})", "duplicate field `tld`"},
        {R"({"ui": {"logs": {"word_wrap": true, "word_wrap": false}}})", "duplicate field `word_wrap`"},
    };
    for (const auto& c : cases) {
        TmpDir tmp;
        const fs::path path = tmp / "config.json";
        test::write_text(path, envelope(c.data));
        StderrCapture err;
        // Goes through the persistence layer because AppSettings::load turns the failure into
        // defaults and would hide the reason.
        auto r = persistence::try_load_document<AppSettings>(path);
        ASSERT_FALSE(r) << c.data;
        EXPECT_EQ(*r.error().reason(), std::string("schema 1 but data undecodable: ") + c.message);
        EXPECT_FALSE(fs::exists(path));
        const auto aside = sidecars(tmp.path(), "config.json.corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(err.lines(), std::vector<std::string>{"[persistence] settings: unparseable (schema 1 but "
                                                        "data undecodable: " +
                                                        std::string(c.message) + "); preserved at " +
                                                        aside[0].string()});
        // The first load has already moved the file away, so this one finds nothing at the path
        // and gives the defaults.
        EXPECT_EQ(AppSettings::load(path), AppSettings{});
    }
}

TEST(Settings, OlderAndNewerFiles) {
    TmpDir tmp;
    const fs::path path = tmp / "config.json";
    // Version 0 that does not decode has no migration.
    test::write_text(path, R"({"auto_start": 1})");
    StderrCapture err;
    EXPECT_EQ(AppSettings::load(path), AppSettings{});
    ASSERT_EQ(err.lines().size(), 1u);
    EXPECT_EQ(err.lines()[0].rfind("[persistence] settings: unparseable (no migration from schema 0 to 1); "
                                   "preserved at ",
                                   0),
              0u);

    // A newer file that only adds keys loads fully and leaves a copy.
    err.clear();
    // The first document was moved aside, so the path is free again, and clearing the capture
    // keeps its message out of the comparison below.
    test::write_text(path, envelope(R"({"tld": "dev", "future_switch": true})", 2));
    EXPECT_EQ(AppSettings::load(path).tld, "dev");
    // The backup is a copy, not a move: unlike a corrupt file, the original stays in use.
    EXPECT_TRUE(fs::exists(path));
    const auto copies = sidecars(tmp.path(), "config.json.future-");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(err.lines(), std::vector<std::string>{"[persistence] settings: on-disk schema 2 is newer than "
                                                    "supported; backed up to " +
                                                    copies[0].string() + " before salvage"});
}

// Whether a config.json is Tolvex's settings at all is judged by what it
// holds: a settings key whose value decodes makes it so, and keys the
// settings do not have neither make nor unmake it. The loader reads the
// user's own file as the settings' reader does, skipping such keys (a typo,
// a note, a key of a newer release), so one of them never costs every
// setting. Another program's config.json holds no settings key: it does not
// mark a data directory, and without the envelope it is set aside byte for
// byte instead of being read as the defaults and saved over.
TEST(Settings, WhatHoldsASettingsKeyIsTheSettingsWhateverElseItHolds) {
    enum class Load {
        Kept,     // every known value read, the file left as it is
        Defaults, // read as the defaults, the file left as it is
        SetAside, // moved aside whole, the defaults used
    };
    // The two verdicts are independent. An envelope around unknown keys does not count as
    // settings, yet it is loaded as the defaults and left in place.
    struct Case {
        const char* text;
        bool holds; // counts as Tolvex's settings
        Load load;
        // Rows that omit this expect plain defaults, which is the result for both Defaults and
        // SetAside.
        AppSettings expected = {};
    };
    AppSettings dev;
    dev.tld = "dev";
    AppSettings port;
    port.port_range_start = 5123;
    port.preferred_browser = "firefox";
    AppSettings node;
    node.default_node_version = "22";
    // Expected result of [null, "dev", true]: array entries fill members in order, so null leaves
    // the node version unset, "dev" is the TLD and true is auto_start.
    AppSettings positional;
    positional.tld = "dev";
    positional.auto_start = true;
    // Expected result of "logs": [300]: the single entry is the disk quota, and the snapshot limit
    // keeps its default.
    AppSettings log_limits;
    log_limits.tld = "dev";
    log_limits.logs.disk_quota_mb = 300;
    // An empty object is treated differently by position: as the data of an envelope it gives the
    // defaults, but as the whole file it carries no sign of being settings and is set aside. An
    // explicit schema version of 0 beside the keys reads like the bare form without one.
    const Case cases[] = {
        // The user's own file with one key added by hand.
        {R"({"schema_version": 1, "data": {"port_range_start": 5123, "preferred_browser": "firefox", "auto_strat": true}})",
         true, Load::Kept, port},
        {R"({"schema_version": 1, "data": {"tld": "dev", "theme": "dark"}})", true, Load::Kept, dev},
        {R"({"schema_version": 1, "data": {"tld": "dev", "owner": "me"}})", true, Load::Kept, dev},
        // A key of a newer release at the same version.
        {R"({"schema_version": 1, "data": {"tld": "dev", "ui": {"theme": "dark", "logs": {}}, "sync": {"on": true}}})",
         true, Load::Kept, dev},
        // The older bare forms.
        {R"({"tld": "dev", "name": "mine"})", true, Load::Kept, dev},
        {R"({"tld": "dev"})", true, Load::Kept, dev},
        {R"({"default_node_version": "22"})", true, Load::Kept, node},
        {R"({"schema_version": 0, "tld": "dev"})", true, Load::Kept, dev},
        {R"({"schema_version": 1, "data": {"tld": "dev"}})", true, Load::Kept, dev},
        // The positional forms the reader takes.
        {R"({"schema_version": 1, "data": [null, "dev", true]})", true, Load::Kept, positional},
        {R"({"schema_version": 1, "data": {"tld": "dev", "logs": [300]}})", true, Load::Kept, log_limits},
        // A settings document holding no key the settings read: loaded as
        // the defaults where it stands, but it marks nothing.
        {R"({"schema_version": 1, "data": {"theme": "dark"}})", false, Load::Defaults},
        {R"({"schema_version": 1, "data": {"apiKey": "k-123", "endpoint": "https://x"}})", false, Load::Defaults},
        {R"({"schema_version": 1, "data": []})", false, Load::Defaults},
        // Another program's config.json without the envelope.
        {R"({"version": "1.0", "apiKey": "k"})", false, Load::SetAside},
        {R"({"name": "myapp", "port": 3000, "apiKey": "k"})", false, Load::SetAside},
        {"{}", false, Load::SetAside},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TmpDir tmp;
        const fs::path path = tmp / "config.json";
        test::write_text(path, c.text);
        // Asked before the load, because the load may move the file away. The read that follows
        // shows that asking leaves the content untouched.
        EXPECT_EQ(persistence::holds_document<AppSettings>(path), c.holds);
        EXPECT_EQ(test::read_text(path), c.text);
        StderrCapture err;
        const AppSettings loaded = AppSettings::load(path);
        EXPECT_EQ(loaded, c.expected);
        if (c.load != Load::SetAside) {
            EXPECT_EQ(test::read_text(path), c.text);
            // The trailing dot in the prefix excludes config.json itself while still catching both
            // corrupt and future copies.
            EXPECT_TRUE(sidecars(tmp.path(), "config.json.").empty());
            EXPECT_TRUE(err.lines().empty());
            continue;
        }
        EXPECT_FALSE(fs::exists(path));
        const auto aside = sidecars(tmp.path(), "config.json.corrupt-");
        ASSERT_EQ(aside.size(), 1u);
        // The set-aside copy must hold the original bytes, so that another program's file can be
        // put back unchanged.
        EXPECT_EQ(test::read_text(aside[0]), c.text);
        ASSERT_EQ(err.lines().size(), 1u);
        EXPECT_TRUE(err.lines()[0].starts_with(
            "[persistence] settings: unparseable (no migration from schema 0 to 1); preserved at "))
            << err.lines()[0];
    }
}

TEST(Settings, ValidateChecksOnlyTheTld) {
    struct Case {
        std::string tld;
        std::optional<std::string> display;
    };
    // The 64-character row is one over the limit of 63. The last row contains a quote and a
    // newline: the message shows them escaped, while value() must return the text exactly as
    // entered.
    const Case cases[] = {
        {"test", std::nullopt},
        {"dev", std::nullopt},
        {"a-1", std::nullopt},
        {"Dev", "invalid TLD \"Dev\": must contain only lowercase letters, digits, and hyphens"},
        {"", "invalid TLD \"\": must not be empty"},
        {std::string(64, 'a'), "invalid TLD \"" + std::string(64, 'a') + "\": must be at most 63 characters (got 64)"},
        {"-dev", "invalid TLD \"-dev\": must not start or end with a hyphen"},
        {"a\"b\n", "invalid TLD \"a\\\"b\\n\": must contain only lowercase letters, digits, and hyphens"},
    };
    for (const auto& c : cases) {
        AppSettings s;
        s.tld = c.tld;
        s.port_range_start = 0; // never examined
        auto r = s.validate();
        if (!c.display) {
            EXPECT_TRUE(r) << c.tld;
        } else {
            ASSERT_FALSE(r) << c.tld;
            EXPECT_EQ(r.error().kind(), SettingsError::Kind::InvalidTld);
            EXPECT_EQ(r.error().display(), *c.display);
            EXPECT_EQ(r.error().value(), c.tld);
            EXPECT_EQ(r.error().cause(), nullptr);
        }
    }

    // load does not validate.
    TmpDir tmp;
    // "Dev" is a well-formed string, so it decodes and the file is not set aside. Callers that
    // need a usable TLD have to call validate() after loading.
    test::write_text(tmp / "config.json", envelope(R"({"tld": "Dev"})"));
    const AppSettings loaded = AppSettings::load(tmp / "config.json");
    EXPECT_EQ(loaded.tld, "Dev");
    EXPECT_FALSE(loaded.validate());
}

TEST(Settings, SaveFailureIsASettingsIoErrorWithItsCause) {
    TmpDir tmp;
    test::write_text(tmp / "file", "");
    // The parent of the target is a regular file, so making the directory fails with error 17 on
    // Linux.
    auto r = AppSettings{}.save(tmp / "file/config.json");
    ASSERT_FALSE(r);
    // ReadError is also the kind reported for a failed save, so code that branches on it cannot
    // assume that a load went wrong.
    EXPECT_EQ(r.error().kind(), SettingsError::Kind::ReadError);
    EXPECT_EQ(r.error().display(), "settings I/O error: File exists (os error 17)");
    ASSERT_NE(r.error().cause(), nullptr);
    // The cause carries the bare system message, without the "settings I/O error" prefix that the
    // outer error adds.
    EXPECT_EQ(r.error().cause()->display(), "File exists (os error 17)");
    EXPECT_EQ(r.error().debug(), "ReadError { source: \"File exists (os error 17)\" }");
}

TEST(Settings, SettingsTravelAsTheSameObjectOverTheWire) {
    AppSettings s;
    s.preferred_browser = "firefox";
    s.ui.logs.word_wrap = false;
    // The wire form follows the same omission rule as the file: "logs" is absent because it holds
    // only defaults, and the reader fills it in again, which makes the final comparison hold.
    const json::Value wire = json::write<json::Value>(s);
    EXPECT_EQ(wire["preferred_browser"], "firefox");
    EXPECT_FALSE(wire.contains("logs"));
    auto back = json::read<AppSettings>(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
}

} // namespace
} // namespace tolvex::settings
