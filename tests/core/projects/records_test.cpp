/*
 * Checks how project records are read from JSON and written back, and which setting changes ask
 * for a restart. Text goes through json_of into a JSON value, json::read turns that into a record
 * or an error, and to_json or write_project turns the record back into JSON. Error messages and
 * output are compared as text, so a changed message, key order or default shows up here. Many
 * Project cases start from kSixKeys and alter one thing, while the last test compares two
 * ProjectSettings directly.
 */
#include "core/base/json.hpp"
#include "core/projects/registry.hpp"
#include "core/projects/restart_required.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::projects {
namespace {

// Returns "(read)" when the text is accepted, so an unexpected success fails the comparison with a
// readable value instead of asking for an error that is not there.
std::string read_error(std::string_view text) {
    auto r = json::read<ProjectSettings>(tolvex::test::json_of(text));
    return r ? std::string("(read)") : r.error().display();
}

// OrderedValue keeps members in the order they were written, so the expected strings also fix the
// writer's key order.
std::string settings_text(const ProjectSettings& s) {
    return json::to_compact(to_json<json::OrderedValue>(s));
}

// Enough for a Project to read; git, pending_restart and the inferred and wrangler values may be
// left out. A new required field has to be added here, or the tests built on this text stop
// reading.
const char* kSixKeys = R"({"id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","path":"/srv/app","framework_id":"vite",)"
                       R"("name":"App","settings":{},"subdomain":"app"})";

TEST(ProjectSettings, DefaultsNullsAndUnknownKeys) {
    auto empty = json::read<ProjectSettings>(tolvex::test::json_of("{}"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, ProjectSettings{});
    // auto_start is a plain boolean and is written even at its default, while unset optional
    // settings leave no key.
    EXPECT_EQ(settings_text(*empty), R"({"auto_start":false})");

    // For an optional setting null means the same as a missing key, and an unknown key is skipped.
    // auto_start is not optional: it may be missing, but a null is an error.
    auto nulls = json::read<ProjectSettings>(tolvex::test::json_of(
        R"({"node_version":null,"lazy_start":null,"services":null,"custom_icon":null,"last_ran_at":null,)"
        R"("address_mode":null,"localhost_port":null,"newer_key":[1,2]})"));
    ASSERT_TRUE(nulls);
    EXPECT_EQ(*nulls, ProjectSettings{});

    EXPECT_EQ(read_error(R"({"auto_start":null})"), "invalid type: null, expected a boolean");
    EXPECT_EQ(read_error("5"), "invalid type: integer `5`, expected struct ProjectSettings");
}

// Names match by exact case. A string that names no mode reads as Unknown instead of failing the
// record, and its spelling is lost: "localhost" is written back as "Unknown". An object whose one
// member names the mode is accepted too.
TEST(ProjectSettings, AddressModeForms) {
    struct Case {
        const char* json;
        AddressMode mode;
    };
    const Case cases[] = {
        {R"("Proxy")", AddressMode::Proxy},
        {R"("LocalhostTls")", AddressMode::LocalhostTls},
        {R"("localhost")", AddressMode::Unknown},
        {R"("Unknown")", AddressMode::Unknown},
        {R"({"Localhost":null})", AddressMode::Localhost},
    };
    for (const auto& c : cases) {
        auto s = json::read<ProjectSettings>(tolvex::test::json_of(std::string(R"({"address_mode":)") + c.json + "}"));
        ASSERT_TRUE(s) << c.json;
        EXPECT_EQ(s->address_mode, c.mode) << c.json;
    }
    auto lower = json::read<ProjectSettings>(tolvex::test::json_of(R"({"address_mode":"localhost"})"));
    EXPECT_EQ(settings_text(*lower), R"({"auto_start":false,"address_mode":"Unknown"})");

    // A number is a variant position only among a view's buffered members.
    EXPECT_FALSE(json::read<ProjectSettings>(tolvex::test::json_of(R"({"address_mode":1})")));
    // Positions count from 0, and 9 is past the last mode, so it gives Unknown just as an unknown
    // name does. BufferedMembers is what admits the number; json::read refuses one just above.
    for (const auto& [index, mode] : {std::pair{0, AddressMode::Proxy}, std::pair{1, AddressMode::Localhost},
                                      std::pair{2, AddressMode::LocalhostTls}, std::pair{9, AddressMode::Unknown}}) {
        auto s = read_settings(tolvex::test::json_of(R"({"address_mode":)" + std::to_string(index) + "}"), ReadFrom::BufferedMembers);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->address_mode, mode);
    }
    EXPECT_FALSE(json::read<ProjectSettings>(tolvex::test::json_of(R"({"address_mode":{"Localhost":null,"Proxy":null}})")));
}

TEST(ProjectSettings, ValuesAreCheckedWhereTheRecordSaysSo) {
    // The largest u16 is 65535, so 65536 is the first value refused. Negative numbers and
    // fractions fail rather than being cut to fit, while 0 is in range and passes.
    EXPECT_EQ(read_error(R"({"localhost_port":65536})"), "invalid value: integer `65536`, expected u16");
    EXPECT_FALSE(json::read<ProjectSettings>(tolvex::test::json_of(R"({"localhost_port":-1})")));
    EXPECT_FALSE(json::read<ProjectSettings>(tolvex::test::json_of(R"({"localhost_port":80.5})")));
    EXPECT_EQ(json::read<ProjectSettings>(tolvex::test::json_of(R"({"localhost_port":0})"))->localhost_port, 0);
    // Unlike address_mode, package_manager has no fallback value, so an unknown name fails the
    // whole record.
    EXPECT_FALSE(json::read<ProjectSettings>(tolvex::test::json_of(R"({"package_manager":"deno"})")));
    // One bad service fails the record with a message that quotes it. Once an '@' is present, both
    // the name before it and the version after it must be non-empty, and a second '@' is refused.
    EXPECT_EQ(read_error(R"({"services":["pg@16","a@b@c"]})"),
              "service identifier contains multiple '@' separators: a@b@c");
    EXPECT_EQ(read_error(R"({"services":[""]})"), "service identifier cannot be empty");
    EXPECT_EQ(read_error(R"({"services":["@1"]})"), "service name cannot be empty in '@1'");
    EXPECT_EQ(read_error(R"({"services":["pg@"]})"), "version cannot be empty after '@' in 'pg@'");

    // An empty host_arg differs from an unset one and is written back. The time is converted to
    // UTC, so 12:00 at +02:00 becomes 10:00Z, and the custom_icon pair comes back as an object.
    // Keys leave in the record's order, not the input's.
    auto s = json::read<ProjectSettings>(tolvex::test::json_of(
        R"({"host_arg":"","services":["pg@16","redis"],"last_ran_at":"2025-01-01T12:00:00+02:00",)"
        R"("package_manager":"pnpm","custom_icon":["/tmp/i.png","ab"]})"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->host_arg, "");
    EXPECT_EQ(settings_text(*s),
              R"({"auto_start":false,"package_manager":"pnpm","host_arg":"","services":["pg@16","redis"],)"
              R"("custom_icon":{"source_display":"/tmp/i.png","source_sha256":"ab"},)"
              R"("last_ran_at":"2025-01-01T10:00:00Z"})");
    auto ms = json::read<ProjectSettings>(tolvex::test::json_of(R"({"last_ran_at":"2025-01-01T10:00:00.250Z"})"));
    EXPECT_EQ(settings_text(*ms), R"({"auto_start":false,"last_ran_at":"2025-01-01T10:00:00.250Z"})");
}

TEST(ProjectSettings, PositionalForm) {
    // An array is read by position, node_version first and auto_start fourth. Elements missing at
    // the end take their defaults.
    auto short_array = json::read<ProjectSettings>(tolvex::test::json_of(R"(["20",null,null,true])"));
    ASSERT_TRUE(short_array);
    EXPECT_EQ(short_array->node_version, "20");
    EXPECT_TRUE(short_array->auto_start);
    std::string full = "[";
    for (int i = 0; i < 23; ++i) {
        // Index 3 is auto_start, which refuses null; the other 22 positions accept it.
        full += i == 3 ? "false," : "null,";
    }
    full.back() = ']';
    EXPECT_TRUE(json::read<ProjectSettings>(tolvex::test::json_of(full)));
    // Turning the closing bracket back into a comma reopens the text, so one more null makes 24
    // elements, one above the 23 just accepted.
    full.back() = ',';
    EXPECT_EQ(read_error(full + "null]"), "invalid length 24, expected fewer elements in array");
}

TEST(Project, MinimalRecordReadsAndWritesBack) {
    auto p = json::read<Project>(tolvex::test::json_of(kSixKeys));
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->git);
    EXPECT_TRUE(p->pending_restart.empty());
    EXPECT_FALSE(p->appearance_inferred);
    // Writing adds what the input left out: auto_start, an empty pending_restart and
    // appearance_inferred appear with their defaults, while git and the other unset optional
    // fields stay absent.
    auto text = write_project<json::OrderedValue>(*p);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::to_compact(*text),
              R"({"id":"0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","path":"/srv/app","framework_id":"vite",)"
              R"("name":"App","settings":{"auto_start":false},"subdomain":"app","pending_restart":{},)"
              R"("appearance_inferred":false})");
}

TEST(Project, ReaderFailures) {
    auto error = [](const json::Value& v) {
        auto r = json::read<Project>(v);
        return r ? std::string("(read)") : r.error().display();
    };
    auto with = [](const char* key, json::Value value) {
        auto v = tolvex::test::json_of(kSixKeys);
        v[key] = std::move(value);
        return v;
    };
    auto without = [](std::initializer_list<const char*> keys) {
        auto v = tolvex::test::json_of(kSixKeys);
        for (const char* k : keys) {
            v.erase(k);
        }
        return v;
    };
    EXPECT_EQ(error(without({"subdomain"})), "missing field `subdomain`");
    // With two fields missing, the error names the first in the record's order, not the first one
    // erased.
    EXPECT_EQ(error(without({"path", "id"})), "missing field `id`");
    // pending_restart and appearance_inferred may be absent, but null does not count as absence
    // for them; git is optional and takes it.
    EXPECT_EQ(error(with("pending_restart", nullptr)), "invalid type: null, expected a map");
    EXPECT_EQ(error(with("appearance_inferred", nullptr)), "invalid type: null, expected a boolean");
    EXPECT_EQ(error(with("path", 5)), "invalid type: integer `5`, expected path string");
    EXPECT_EQ(error(with("git", nullptr)), "(read)");
    EXPECT_EQ(error(with("whatever", {{"x", 1}})), "(read)");
    // rfind with start 0 is a prefix test, so the UUID parser's own wording after the colon is
    // left open.
    EXPECT_EQ(error(with("id", "not-a-uuid")).rfind("UUID parsing failed: ", 0), 0u);
    EXPECT_EQ(error(with("wrangler_config_mtime", {{"secs", 1}})), "missing field `nanos`");

    auto upper = json::read<Project>(with("id", "0191E7A0-1B2C-4D5E-8F90-A1B2C3D4E5F6"));
    ASSERT_TRUE(upper);
    EXPECT_EQ(upper->id.to_string(), "0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6");

    // As an array a Project needs its first six elements, and the other seven take defaults.
    // Erasing index 5 drops the subdomain and leaves five, which is too few.
    auto arr = tolvex::test::json_of(R"(["0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","/srv/app","vite","App",{},"app"])");
    EXPECT_EQ(json::read<Project>(arr), json::read<Project>(tolvex::test::json_of(kSixKeys)));
    arr.erase(5);
    EXPECT_EQ(error(arr), "invalid length 5, expected struct Project with 13 elements");
    auto long_arr = tolvex::test::json_of(R"(["0191e7a0-1b2c-4d5e-8f90-a1b2c3d4e5f6","/srv/app","vite","App",{},"app",)"
                          R"(null,{},null,null,false,null,null,1])");
    EXPECT_EQ(error(long_arr), "invalid length 14, expected fewer elements in array");
}

TEST(Project, FullRecordRoundTripsAndWriterOrders) {
    auto p = *json::read<Project>(tolvex::test::json_of(kSixKeys));
    p.git = git::GitRemote{"git@example.org:a/b.git", "example.org"};
    p.pending_restart["node_version"] = {"node_version", json::Value("20"), json::Value(nullptr)};
    p.pending_restart["localhost_port"] = {"localhost_port", json::Value(4000), json::Value(4001)};
    p.inferred_icon = InferredIcon{"public/favicon.ico", std::string(64, 'a')};
    p.inferred_color = "#663399";
    p.appearance_inferred = true;
    p.wrangler_name = "worker";
    p.wrangler_config_mtime = MtimeStamp{-5, 0};
    // A copy keeps running_settings, but the writer leaves it out, as the key list below shows. It
    // must therefore be reset before p is compared with the record read back.
    p.running_settings = p.settings;

    auto copy = p;
    EXPECT_TRUE(copy.running_settings);

    auto ordered = write_project<json::OrderedValue>(p);
    ASSERT_TRUE(ordered);
    std::vector<std::string> keys;
    for (auto it = ordered->begin(); it != ordered->end(); ++it) {
        keys.push_back(it.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "path", "framework_id", "name", "settings", "subdomain", "git",
                                              "pending_restart", "inferred_icon", "inferred_color",
                                              "appearance_inferred", "wrangler_name", "wrangler_config_mtime"}));
    auto back = json::read<Project>(json::to_sorted(*ordered));
    ASSERT_TRUE(back);
    p.running_settings.reset();
    EXPECT_EQ(*back, p);

    // Sorted writer: pending_restart members in key order.
    auto sorted = write_project<json::Value>(p);
    EXPECT_EQ(sorted->at("pending_restart").begin().key(), "localhost_port");
}

TEST(Project, FlattenedMembersAmongOtherRecords) {
    // The project's members lie among another record's keys here. The reader passes over
    // display_url and icon_revision, takes a null inferred_icon as unset, and accepts the number 2
    // as a mode, which json::read would refuse.
    auto view = tolvex::test::json_of(kSixKeys);
    view["display_url"] = "https://app.test";
    view["icon_revision"] = nullptr;
    view["inferred_icon"] = nullptr;
    view["settings"] = {{"address_mode", 2}};
    auto p = read_project_members(view);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "App");
    EXPECT_EQ(p->settings.address_mode, AddressMode::LocalhostTls);

    json::Value out = json::Value::object();
    out["display_url"] = "https://app.test";
    // Members are added to the object and display_url stays. The eight are the six of kSixKeys
    // plus pending_restart and appearance_inferred, which are written even at their defaults.
    ASSERT_TRUE(write_project_members(*p, out));
    EXPECT_EQ(out.size(), 9u); // 8 written keys + display_url
}

TEST(Project, NonUtf8PathsCannotBeWritten) {
    auto p = *json::read<Project>(tolvex::test::json_of(kSixKeys));
    // The byte 0xff cannot occur in UTF-8, so the writer returns an error rather than alter the
    // path. The path is mended before the icon is tried, so the second error comes from the icon
    // alone.
    p.path = std::string("/srv/\xff");
    EXPECT_EQ(write_project<json::OrderedValue>(p).error(), "path contains invalid UTF-8 characters");
    p.path = "/srv/app";
    p.inferred_icon = InferredIcon{std::string("\xfe.png"), "x"};
    EXPECT_EQ(write_project<json::Value>(p).error(), "path contains invalid UTF-8 characters");
}

TEST(IconAndDiffRecords, ReadRules) {
    EXPECT_TRUE(json::read<InferredIcon>(tolvex::test::json_of(R"({"source_relative":"a.png","source_sha256":"x","extra":1})")));
    EXPECT_EQ(json::read<InferredIcon>(tolvex::test::json_of(R"({"source_relative":"a.png"})")).error().display(),
              "missing field `source_sha256`");
    EXPECT_EQ(json::read<CustomIcon>(tolvex::test::json_of(R"(["/a.png","d"])")), json::read<CustomIcon>(tolvex::test::json_of(
                                                                      R"({"source_display":"/a.png","source_sha256":"d"})")));
    // Both elements are required: unlike a settings array, a short icon array does not fall back
    // to defaults.
    EXPECT_EQ(json::read<CustomIcon>(tolvex::test::json_of(R"(["/a.png"])")).error().display(),
              "invalid length 1, expected struct CustomIcon with 2 elements");

    // Null is a real value in a diff, standing for an unset setting, and is written back as null.
    // Leaving the key out is an error.
    auto diff = json::read<pending_restart::FieldDiff>(
        tolvex::test::json_of(R"({"field":"localhost_port","running_value":null,"pending_value":4001})"));
    ASSERT_TRUE(diff);
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(*diff)),
              R"({"field":"localhost_port","running_value":null,"pending_value":4001})");
    EXPECT_FALSE(json::read<pending_restart::FieldDiff>(tolvex::test::json_of(R"({"field":"x","running_value":1})")));
}

TEST(RestartRequired, TrackedSettingsOnly) {
    ProjectSettings running;
    running.localhost_port = 4000;
    running.custom_dev_command = "npm run dev";
    running.services = {*services::ServiceSpec::parse("a"), *services::ServiceSpec::parse("b@1")};

    auto next = running;
    // Four of these changes are tracked; auto_start and custom_color are not and must stay out of
    // the result. Reordering the services counts as a change, and so does upstream_https going
    // from unset to false.
    next.localhost_port = 4001;
    next.custom_dev_command.reset();
    next.services = {*services::ServiceSpec::parse("b@1"), *services::ServiceSpec::parse("a")};
    next.upstream_https = false;
    next.auto_start = true;
    next.custom_color = "#fff";

    const auto diffs = restart_required_fields(running, next);
    json::Value all = json::Value::object();
    for (const auto& [k, d] : diffs) {
        EXPECT_EQ(k, d.field);
        // The plain Value sorts its members, so pending_value comes before running_value in the
        // text below.
        all[k] = to_json<json::Value>(d);
    }
    EXPECT_EQ(json::to_compact(all),
              R"({"custom_dev_command":{"field":"custom_dev_command","pending_value":null,"running_value":"npm run dev"},)"
              R"("localhost_port":{"field":"localhost_port","pending_value":4001,"running_value":4000},)"
              R"("services":{"field":"services","pending_value":["b@1","a"],"running_value":["a","b@1"]},)"
              R"("upstream_https":{"field":"upstream_https","pending_value":false,"running_value":null}})");

    auto only_untracked = running;
    only_untracked.auto_start = true;
    only_untracked.preferred_editor = "vi";
    EXPECT_TRUE(restart_required_fields(running, only_untracked).empty());
}

} // namespace
} // namespace tolvex::projects
