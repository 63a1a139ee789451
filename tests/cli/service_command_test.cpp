/*
 * Checks how the service command reads a spec, chooses the version to install, formats and changes
 * ports, and renders the catalog and info texts. All inputs are literals or JSON parsed in place,
 * so no service or daemon is started. Failures are compared by their displayed message, and the
 * styled texts together with their escape sequences.
 */
#include "cli/commands/service.hpp"

#include "core/base/json.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

namespace tolvex::commands::service {
namespace {

// Takes a result of whatever value type. A success becomes "(ok)", so an input that is accepted by
// mistake shows up as a text mismatch and error() is not read from a result that holds a value.
std::string failure_text(const auto& result) {
    return result ? std::string("(ok)") : result.error().display();
}

TEST(ServiceSpecs, ParsingAndTheInstalledVersion) {
    EXPECT_EQ(failure_text(parse_spec("")), "invalid service identifier '': service identifier cannot be empty");
    EXPECT_EQ(failure_text(parse_spec("a@b@c")),
              "invalid service identifier 'a@b@c': service identifier contains multiple '@' separators: a@b@c");
    const auto with_version = parse_spec("postgres@16").value();
    const auto bare = parse_spec("postgres").value();
    // The version may come from the spec, from the --version value, or from both when they agree.
    EXPECT_EQ(install_version(with_version, std::nullopt).value(), "16");
    EXPECT_EQ(install_version(with_version, "16").value(), "16");
    // Two different versions are refused, so neither source silently wins over the other.
    EXPECT_EQ(failure_text(install_version(with_version, "17")),
              "conflicting version: spec carries '@16' but --version is '17'");
    EXPECT_EQ(install_version(bare, "17").value(), "17");
    // With no version from either source the call still succeeds and holds nullopt, which leaves
    // the choice to the caller.
    EXPECT_EQ(install_version(bare, std::nullopt).value(), std::nullopt);
}

TEST(ServicePorts, CellsAndSettings) {
    EXPECT_EQ(format_ports({}), "-");
    // A lone "main" port is printed without its role; several ports are printed as role=port,
    // ordered by role even though console is given first here.
    EXPECT_EQ(format_ports({{"main", 5432}}), "5432");
    EXPECT_EQ(format_ports({{"console", 9001}, {"api", 9000}}), "api=9000,console=9001");

    const std::map<std::string, std::uint16_t> one{{"main", 5432}};
    const std::map<std::string, std::uint16_t> two{{"console", 9001}, {"api", 9000}};
    struct Case {
        std::map<std::string, std::uint16_t> ports;
        std::string key;
        std::string value;
        // Holds the compact JSON of the new config when the change is accepted, and the displayed
        // error when it is refused, so one column covers both.
        std::string outcome;
    };
    // The plain key "port" works only while there is a single port: with two the role has to be
    // named, and with none the change fails. An empty role after "port." is reported as an unknown
    // one. 65536 is one more than a 16-bit port can hold. For auto-start, "on" and "0" are
    // accepted while "True" is not, so the spelling's case matters.
    const Case cases[] = {
        {one, "port", "5433", R"({"auto_start":false,"ports":{"main":5433}})"},
        {two, "port.console", "9101", R"({"auto_start":false,"ports":{"api":9000,"console":9101}})"},
        {one, "auto-start", "on", R"({"auto_start":true,"ports":{"main":5432}})"},
        {one, "auto-start", "0", R"({"auto_start":false,"ports":{"main":5432}})"},
        {two, "port", "1", "service db has multiple ports; use port.<role> (available: api, console)"},
        {{}, "port", "1", "service db has no configured ports; the registry may be corrupt"},
        {two, "port.nosuch", "1", "unknown port role: nosuch (available: api, console)"},
        {two, "port.", "1", "unknown port role:  (available: api, console)"},
        {one, "port", "65536", "invalid port number: 65536"},
        {one, "port.main", "x", "invalid port number: x"},
        {one, "auto-start", "True", "invalid value for auto-start: True (use true/false)"},
        {one, "colour", "red", "unknown setting: colour (available: port, port.<role>, auto-start, default-version)"},
    };
    for (const auto& c : cases) {
        // The false is the auto-start value before the change, which the port rows must carry over
        // unchanged; "db" is the service name that appears in the messages.
        auto config = updated_config(c.ports, false, c.key, c.value, "db");
        EXPECT_EQ(config ? json::to_compact(*config) : config.error().display(), c.outcome) << c.key << "=" << c.value;
    }
}

TEST(ServiceTexts, CatalogGroupsAndInfoLines) {
    // postgres has two categories and is listed under the first one only, mailpit has none and
    // lands under OTHER. Versions keep the order of the document, and an empty list still prints
    // its brackets.
    const auto catalog = json::parse(R"({"schema_version":2,"services":{
        "valkey":{"display_name":"Valkey","categories":["cache"],"description":"Key-value store","versions":[{"version":"8.0.1"}]},
        "postgres":{"display_name":"PostgreSQL","categories":["database","sql"],"description":"SQL","versions":[{"version":"17.2"},{"version":"16.6"}]},
        "mailpit":{"display_name":"Mailpit","description":"Mail","versions":[]}}})")
                             .value();
    EXPECT_EQ(test::shown(render_catalog(catalog)),
              "\n\x1b[1mCACHE\x1b[0m\n  \x1b[1mvalkey\x1b[0m — \x1b[2mKey-value store\x1b[0m (versions: 8.0.1)\n"
              "\n\x1b[1mDATABASE\x1b[0m\n  \x1b[1mpostgres\x1b[0m — \x1b[2mSQL\x1b[0m (versions: 17.2, 16.6)\n"
              "\n\x1b[1mOTHER\x1b[0m\n  \x1b[1mmailpit\x1b[0m — \x1b[2mMail\x1b[0m (versions: )\n\n");
    EXPECT_EQ(test::shown(render_catalog(json::parse(R"({"schema_version":2,"services":{}})").value())),
              "\x1b[2mNo services available in catalog.\x1b[0m\n");

    // The default flag adds "(default)" to the Ref line, version_display is preferred to version,
    // and the null web_ui_url leaves its line out.
    auto info = json::parse(R"({"name":"postgres","display_name":"PostgreSQL","version":"16.6.0","version_display":"16.6",
        "service_ref":"postgres@16.6.0","is_default":true,"ports":{"main":5432},"state":"Running","auto_start":false,
        "connection_string":"postgres://localhost:5432","env_vars":[{"key":"PGHOST","value":"127.0.0.1"}],
        "web_ui_url":null,"data_dir":"/d/pg","install_dir":"/i/pg"})")
                    .value();
    EXPECT_EQ(test::shown(render_info(info)), "\x1b[1mPostgreSQL\x1b[0m\n"
                                 "  Ref:        postgres@16.6.0 (default)\n"
                                 "  Version:    16.6\n"
                                 "  Status:     Running\n"
                                 "  Port:       5432\n"
                                 "  Auto-start: no\n"
                                 "  Data:       /d/pg\n"
                                 "  Binary:     /i/pg\n"
                                 "  Connection: \x1b[36mpostgres://localhost:5432\x1b[39m\n"
                                 "  Env:\n"
                                 "    PGHOST=127.0.0.1\n");
    // A server started on another port than the one stored since shows the
    // port it listens on, and the stored one as what a restart brings.
    info["running_ports"] = json::parse(R"({"main":5434})").value();
    info["ports"] = json::parse(R"({"main":5435})").value();
    EXPECT_NE(render_info(info).find("  Port:       5434 (5435 after a restart)\n"), std::string::npos)
        << render_info(info);
    // A second stored role switches from the single Port line to one line for each role. The web
    // role has no running port, so its stored one is shown without a restart note.
    info["ports"] = json::parse(R"({"main":5435,"web":8025})").value();
    EXPECT_NE(render_info(info).find("  Ports:\n    main:  5434 (5435 after a restart)\n    web:  8025\n"),
              std::string::npos)
        << render_info(info);
    // Now the optional values are emptied: the Env and Connection lines disappear, the blank
    // version_display falls back to version (16.6.0), and the Ports heading stays with nothing
    // below it.
    info["running_ports"] = json::Value::object();
    info["ports"] = json::Value::object();
    info["env_vars"] = json::Value::array();
    info["connection_string"] = nullptr;
    info["version_display"] = "";
    info["is_default"] = false;
    info["web_ui_url"] = "http://localhost:8025";
    EXPECT_EQ(test::shown(render_info(info)), "\x1b[1mPostgreSQL\x1b[0m\n"
                                 "  Ref:        postgres@16.6.0\n"
                                 "  Version:    16.6.0\n"
                                 "  Status:     Running\n"
                                 "  Ports:\n"
                                 "  Auto-start: no\n"
                                 "  Data:       /d/pg\n"
                                 "  Binary:     /i/pg\n"
                                 "  Web UI:     \x1b[36mhttp://localhost:8025\x1b[39m\n");
}

} // namespace
} // namespace tolvex::commands::service
