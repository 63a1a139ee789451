/*
 * Exercises the registry of installed services, both as an in-memory list with default versions
 * and as a JSON document on disk. Round trips pin the saved layout, and the load tests separate
 * two outcomes: content that cannot be understood is moved aside with a line on stderr and yields
 * an empty registry, while I/O failures come back as errors and leave the file in place. The last
 * test covers adding, looking up and removing without touching the disk. Each test works in its
 * own temporary directory or purely in memory.
 */
#include "core/services/registry.hpp"

#include "support/files.hpp"
#include "support/stderr_capture.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tolvex::services {
namespace {

namespace fs = std::filesystem;
using test::StderrCapture;
using test::TmpDir;

// Finds the files a load has set aside. The rfind call with position 0 is a starts-with test, and
// directory order is unspecified, so callers check that there is exactly one copy before they use
// the first.
std::vector<fs::path> corrupt_copies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("registry.json.corrupt-", 0) == 0) {
            out.push_back(e.path());
        }
    }
    return out;
}

// Builds the id and both paths from name and version alone, so equal arguments describe the same
// installation. The lookup and duplicate tests depend on this to recompute an id instead of
// storing it.
InstalledService record(std::string name, std::string version) {
    ServiceConfig config;
    config.ports["main"] = 5432;
    return InstalledService::create(service_uuid(name, version), name, name + " server", version,
                                    "/data/services/" + name + "/" + version,
                                    "/data/services/" + name + "/" + version + "/data", config);
}

TEST(Services, RegistryRoundTripsThroughItsDocument) {
    TmpDir tmp;
    ServiceRegistry r;
    ASSERT_TRUE(r.add(record("postgres", "16.2")));
    ASSERT_TRUE(r.add(record("redis", "7.2")));
    ASSERT_TRUE(r.add(record("postgres", "15.6")));
    // Records keep the order in which they were added, so index 1 is redis. The optional state is
    // put on different records so that the text check below sees redis with a restart entry but no
    // running config.
    r.services[1].config.auto_start = true;
    // The null running value has to appear in the file as null; the writer must not leave the
    // member out.
    r.services[1].pending_restart["ports.main"] =
        pending_restart::FieldDiff{"ports.main", json::Value(nullptr), json::Value(4001)};
    // Set only to show that it is not persisted: the saved text must not mention it, and the
    // expected registry below clears it before comparing.
    r.services[0].running_config = r.services[0].config;
    ASSERT_TRUE(r.set_default_version("postgres", "15.6"));
    // Nothing here creates the "services" directory, so save has to create the parent itself.
    ASSERT_TRUE(r.save(tmp / "services/registry.json"));

    const std::string text = test::read_text(tmp / "services/registry.json");
    // Pins the start of the file byte for byte: two-space indentation, with the schema version
    // ahead of the services.
    EXPECT_EQ(text.rfind("{\n  \"schema_version\": 3,\n  \"services\": [\n    {\n      \"id\": \"", 0), 0u) << text;
    EXPECT_NE(text.find("\"data_dir\": \"/data/services/redis/7.2/data\",\n      \"config\": {\n        \"ports\": "
                        "{\n          \"main\": 5432\n        },\n        \"auto_start\": true\n      },\n"
                        "      \"pending_restart\": {\n        \"ports.main\": {\n          \"field\": "
                        "\"ports.main\",\n          \"running_value\": null,\n          \"pending_value\": 4001"),
              std::string::npos)
        << text;
    // The document ends at the closing brace, with no newline after it.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(text.find("running_config"), std::string::npos);

    auto back = ServiceRegistry::load(tmp / "services/registry.json");
    ASSERT_TRUE(back);
    ServiceRegistry expected = r;
    expected.services[0].running_config.reset();
    EXPECT_EQ(*back, expected);
    EXPECT_EQ(back->default_version("postgres"), "15.6");
}

TEST(Services, RegistryLoadReadingRules) {
    // Leaves out "auto_start" and "pending_restart" on purpose; the end of the test checks what
    // they default to.
    const std::string svc =
        R"({"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name": "db", "display_name": "DB", "version": "1.2",
            "install_dir": "/i", "data_dir": "/i/data", "config": {"ports": {"main": 1}}})";
    // Swaps the ten characters of `"main": 1}` for the given port and puts the brace back. The
    // port is an int so that 70000, above the 65535 a u16 can hold, can be written at all.
    const auto with_port = [&](int port) {
        std::string out = svc;
        out.replace(out.find("\"main\": 1}"), 10, "\"main\": " + std::to_string(port) + "}");
        return out;
    };
    struct Case {
        std::string text;
        std::optional<std::string> reason; // none: loads without a report
    };
    // A version that is absent, negative or not inside an object is reported as 0. Older versions
    // are refused just like newer ones, and an empty file counts as a parse error, not as an empty
    // registry.
    const std::vector<Case> cases = {
        {R"({"schema_version": 3})", std::nullopt},
        {R"({"schema_version": 3, "services": [)" + svc + "]}", std::nullopt},
        {R"({"schema_version": 2})", "schema_version 2 is unsupported (expected 3)"},
        {R"({"schema_version": 4, "services": []})", "schema_version 4 is unsupported (expected 3)"},
        {R"({"services": []})", "schema_version 0 is unsupported (expected 3)"},
        {R"({"schema_version": -3})", "schema_version 0 is unsupported (expected 3)"},
        {R"([3])", "schema_version 0 is unsupported (expected 3)"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"schema_version": 3, "services": null})", "invalid type: null, expected a sequence"},
        {R"({"schema_version": 3, "default_versions": {"db": 1}})", "invalid type: integer `1`, expected a string"},
        {R"({"schema_version": 3, "services": [{"id": "6ba7b810-9dad-11d1-80b4-00c04fd430c8", "name": "db",
            "display_name": "DB", "version": "1.2", "install_dir": "/i", "data_dir": "/i/data"}]})",
         "missing field `config`"},
        {R"({"schema_version": 3, "services": [)" + with_port(70000) + "]}",
         "invalid value: integer `70000`, expected u16"},
    };
    for (const auto& c : cases) {
        TmpDir tmp;
        test::write_text(tmp / "registry.json", c.text);
        StderrCapture err;
        auto r = ServiceRegistry::load(tmp / "registry.json");
        // Unreadable content still counts as a successful load; the caller gets an empty registry,
        // and only stderr and the preserved copy tell what happened.
        ASSERT_TRUE(r) << c.text;
        if (!c.reason) {
            EXPECT_TRUE(err.lines().empty()) << c.text;
            EXPECT_TRUE(fs::exists(tmp / "registry.json"));
            continue;
        }
        EXPECT_TRUE(r->services.empty());
        const auto aside = corrupt_copies(tmp.path());
        ASSERT_EQ(aside.size(), 1u) << c.text;
        // Comparing the whole list also proves that nothing else was printed.
        EXPECT_EQ(err.lines(), std::vector<std::string>{"[persistence] services: unparseable (" + *c.reason +
                                                        "); preserved at " + aside[0].string()})
            << c.text;
    }

    TmpDir tmp;
    test::write_text(tmp / "registry.json", R"({"schema_version": 3, "services": [)" + svc + R"(]})");
    auto loaded = ServiceRegistry::load(tmp / "registry.json");
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->services.size(), 1u);
    EXPECT_TRUE(loaded->services[0].pending_restart.empty());
    EXPECT_FALSE(loaded->services[0].config.auto_start);
    EXPECT_EQ(loaded->services[0].config.port("main"), 1);
    // Port names are case-sensitive, and an unknown one gives no value instead of a fallback.
    EXPECT_EQ(loaded->services[0].config.port("Main"), std::nullopt);
}

TEST(Services, RegistryLoadErrorsAndDefaults) {
    TmpDir tmp;
    // A missing file is the normal first start, not an error.
    EXPECT_TRUE(ServiceRegistry::load(tmp / "missing.json")->services.empty());

    fs::create_directory(tmp / "dir.json");
    auto dir = ServiceRegistry::load(tmp / "dir.json");
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().display(), "IO error: Is a directory (os error 21)");

    // A lone 0xE9 byte is not valid UTF-8. This is classed as an I/O error, so the file stays
    // where it is instead of being set aside as corrupt.
    test::write_text(tmp / "latin1.json", "{\"schema_version\": 3, \"x\": \"\xe9\"}");
    auto latin1 = ServiceRegistry::load(tmp / "latin1.json");
    ASSERT_FALSE(latin1);
    EXPECT_EQ(latin1.error().kind(), ServiceRegistryError::Kind::IoError);
    EXPECT_TRUE(fs::exists(tmp / "latin1.json"));

    // A default naming an uninstalled version is dropped at load and is gone
    // after the next save.
    ServiceRegistry r;
    ASSERT_TRUE(r.add(record("db", "1")));
    // Written straight into the map because set_default_version would refuse both: version 2 of
    // "db" is not installed, and "gone" has no record at all.
    r.default_versions["db"] = "2";
    r.default_versions["gone"] = "1";
    ASSERT_TRUE(r.save(tmp / "registry.json"));
    auto loaded = ServiceRegistry::load(tmp / "registry.json");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->default_versions.empty());
    ASSERT_TRUE(loaded->save(tmp / "registry.json"));
    EXPECT_NE(test::read_text(tmp / "registry.json").find("\"default_versions\": {}"), std::string::npos);

    // A path that is not UTF-8 cannot be written; the old file stays.
    const std::string before = test::read_text(tmp / "registry.json");
    ServiceRegistry bad;
    ASSERT_TRUE(bad.add(record("db", "1")));
    // The byte 0xFF never occurs in UTF-8, so the path cannot become a JSON string.
    bad.services[0].data_dir = "/data/\xff";
    auto saved = bad.save(tmp / "registry.json");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().display(), "JSON error: path contains invalid UTF-8 characters");
    EXPECT_EQ(test::read_text(tmp / "registry.json"), before);

    // Larger than the read cap: refused as an I/O error, the file kept.
    test::write_text(tmp / "huge.json", "");
    // Grows the file to 16777217 bytes, one more than the 16 MiB cap, without writing that much
    // data from the test.
    fs::resize_file(tmp / "huge.json", std::uintmax_t{16} * 1024 * 1024 + 1);
    auto huge = ServiceRegistry::load(tmp / "huge.json");
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().display(), "IO error: file is larger than 16 MiB");
    EXPECT_TRUE(fs::exists(tmp / "huge.json"));

    test::write_text(tmp / "file", "");
    // A regular file stands where the parent directory should be, so the save cannot succeed; the
    // underlying error must stay reachable through cause().
    auto io = r.save(tmp / "file/registry.json");
    ASSERT_FALSE(io);
    EXPECT_EQ(io.error().kind(), ServiceRegistryError::Kind::IoError);
    ASSERT_NE(io.error().cause(), nullptr);
}

TEST(Services, RegistryOperations) {
    ServiceRegistry r;
    ASSERT_TRUE(r.add(record("db", "1")));
    ASSERT_TRUE(r.add(record("db", "2")));
    ASSERT_TRUE(r.add(record("cache", "1")));
    // Uniqueness is by name and version together: a second "db" at another version was accepted
    // above, but the same pair is refused and the list keeps its three entries.
    auto dup = r.add(record("db", "1"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().display(), "service already installed: db@1");
    EXPECT_EQ(r.services.size(), 3u);
    // Adding a service never picks a default version by itself.
    EXPECT_TRUE(r.default_versions.empty());

    EXPECT_EQ(r.all_versions_of("db").size(), 2u);
    EXPECT_EQ(r.find_by_unit_id(service_uuid("cache", "1"))->name, "cache");
    EXPECT_EQ(r.find_by_unit_id(service_uuid("cache", "2")), nullptr);
    EXPECT_EQ(service_uuid("db", "1"), service_uuid("db", "1"));
    EXPECT_NE(service_uuid("db", "1"), service_uuid("db", "2"));
    EXPECT_EQ(service_uuid("db", "1").uuid().version(), 5);
    // Pins the derivation itself. Ids are stored in the registry file, so a change in how they are
    // computed would stop lookups from matching records saved earlier.
    EXPECT_EQ(service_uuid("postgres", "16.4.0").to_string(), "ffb60c2f-41dc-504d-a4d4-b69c2106b795");

    ASSERT_TRUE(r.set_default_version("db", "2"));
    auto missing = r.set_default_version("db", "3");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().display(), "cannot set default version: db@3 is not installed");
    // A refused change leaves the previous default in force.
    EXPECT_EQ(r.default_version("db"), "2");

    // Removing version 1 leaves the default at 2. Removing version 2 then erases the map entry as
    // well, so no default can point at a version that is gone.
    ASSERT_TRUE(r.remove_by_ref({"db", "1"}));
    EXPECT_EQ(r.default_version("db"), "2");
    ASSERT_TRUE(r.remove_by_ref({"db", "2"}));
    EXPECT_EQ(r.default_version("db"), std::nullopt);
    EXPECT_FALSE(r.default_versions.contains("db"));
    auto gone = r.remove_by_ref({"db", "2"});
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().display(), "service not installed: db@2");
    EXPECT_EQ(r.services.size(), 1u);
}

} // namespace
} // namespace tolvex::services
