/*
 * Checks the two halves of the project command that need no running daemon: changing one setting
 * from a key and a text value, and laying out a project's details as text. The setting tests start
 * from a filled ProjectSettings and apply one change to a copy, looking at the result or at the
 * full error message. The layout test fills an InfoFacts by hand and renders it twice, first with
 * few facts and then with many, so that it covers both the placeholders and the optional lines.
 */
#include "cli/commands/project.hpp"
#include "roster_fixture.hpp"
#include "support/shown.hpp"

#include <gtest/gtest.h>

namespace tolvex::commands::project::settings_test {

using projects::AddressMode;
using projects::ProjectSettings;

// Changes settings in place and returns the error text, with an empty string standing for success.
// A row can thus compare one string in both cases.
std::string applied_error(ProjectSettings& settings, std::string_view key, std::string_view value) {
    auto applied = apply_project_setting(settings, key, value);
    return applied ? std::string() : applied.error().display();
}

TEST(ProjectSet, KeysAndTheValuesTheyTake) {
    // These fields are filled so that clearing them can be seen: "NONE" for node-version has a
    // "20" to remove, and "proxy" has a stored Localhost mode to remove. On empty settings both
    // rows would pass even if nothing happened.
    ProjectSettings start;
    start.node_version = "20";
    start.address_mode = AddressMode::Localhost;
    start.localhost_port = 3000;
    start.package_manager = frameworks::PackageManager::Npm;

    // holds looks at the changed settings and tells whether the value arrived in its field.
    struct Case {
        std::string key;
        std::string value;
        std::function<bool(const ProjectSettings&)> holds;
    };
    // Values made of fixed words are taken in any letter case, as "Yes", "PNPM" and
    // "LOCALHOST-TLS" show. For the optional settings "none" or an empty value clears the field. A
    // dev command is stored whole, with its spaces and its "--".
    const std::vector<Case> cases{
        {"node-version", "22.1", [](auto& s) { return s.node_version == "22.1"; }},
        {"node-version", "NONE", [](auto& s) { return !s.node_version; }},
        {"subdomain", "shop", [](auto& s) { return s.custom_subdomain == "shop"; }},
        {"environment", "", [](auto& s) { return !s.selected_environment; }},
        {"dev-command", "npm run dev -- --x", [](auto& s) { return s.custom_dev_command == "npm run dev -- --x"; }},
        {"auto-start", "Yes", [](auto& s) { return s.auto_start; }},
        {"serve-proxy-route", "off", [](auto& s) { return s.serve_proxy_route == false; }},
        {"package-manager", "PNPM", [](auto& s) { return s.package_manager == frameworks::PackageManager::Pnpm; }},
        {"package-manager", "none", [](auto& s) { return !s.package_manager; }},
        {"address-mode", "LOCALHOST-TLS", [](auto& s) { return s.address_mode == AddressMode::LocalhostTls; }},
        {"address-mode", "localhost-https", [](auto& s) { return s.address_mode == AddressMode::LocalhostTls; }},
        {"address-mode", "localhost", [](auto& s) { return s.address_mode == AddressMode::Localhost; }},
        // Proxy is the default: it is stored as no mode at all.
        {"address-mode", "proxy", [](auto& s) { return !s.address_mode; }},
        {"localhost-port", "65535", [](auto& s) { return s.localhost_port == 65535; }},
        {"localhost-port", "NONE", [](auto& s) { return !s.localhost_port; }},
        {"localhost-port", "", [](auto& s) { return !s.localhost_port; }},
    };
    for (const auto& c : cases) {
        // A copy for each row, so no row depends on the ones before it.
        auto settings = start;
        EXPECT_EQ(applied_error(settings, c.key, c.value), "") << c.key << "=" << c.value;
        EXPECT_TRUE(c.holds(settings)) << c.key << "=" << c.value;
    }

    // Key, value and the full message. Keys, unlike those values, must match in letter case:
    // "Subdomain" is unknown although "subdomain" is valid. The message quotes the input as it was
    // typed. Ports end at 65535, so 70000 is refused, and so is a negative number.
    const std::vector<std::tuple<std::string, std::string, std::string>> refused{
        {"Subdomain", "x",
         "Unknown project setting: \"Subdomain\". Valid keys: node-version, subdomain, environment, auto-start, "
         "dev-command, package-manager, address-mode, localhost-port, serve-proxy-route"},
        {"address-mode", "Tunnel", "Invalid address-mode: \"Tunnel\". Valid values: proxy, localhost, localhost-tls"},
        {"localhost-port", "70000", "Invalid localhost-port: \"70000\" (expected a port number or \"none\")"},
        {"localhost-port", "-1", "Invalid localhost-port: \"-1\" (expected a port number or \"none\")"},
        {"package-manager", "Deno", "Invalid package manager: \"Deno\". Valid values: npm, yarn, pnpm, bun"},
        {"auto-start", "Maybe", "Invalid boolean value: \"Maybe\". Use true/false, yes/no, or 1/0."},
    };
    for (const auto& [key, value, message] : refused) {
        auto settings = start;
        EXPECT_EQ(applied_error(settings, key, value), message);
        // A refused value must leave the settings exactly as they were, so a caller never holds a
        // half-made change.
        EXPECT_EQ(settings, start) << key;
    }
}

TEST(ProjectInfo, TextLayout) {
    // Only the facts set here can appear: the url, branch, worker and stacks are still empty, and
    // their lines have to be missing from the first text rather than printed blank.
    InfoFacts facts;
    facts.project.id = cli::testing::nid(1);
    facts.project.name = "shop";
    facts.project.path = "/src/shop";
    facts.project.framework_id = "cloudflare-worker";
    facts.project.subdomain = "shop";
    facts.tld = "test";
    facts.framework_name = "Cloudflare Worker";
    // The block for settings that were never changed: each unset value has a placeholder in
    // parentheses, while auto-start is a plain yes or no.
    const std::string settings_block = "\nSettings:\n"
                                       "  Node version:            (default)\n"
                                       "  Custom subdomain:        (none)\n"
                                       "  Environment:             (default)\n"
                                       "  Auto-start:              no\n"
                                       "  Package manager:         (auto-detect)\n";
    // These lines are the same in both renderings, since the second step changes neither the name,
    // the path nor the framework. Values line up in one column, so a longer label needs fewer
    // spaces after it.
    const std::string head = "Project: \x1b[1mshop\x1b[0m\n"
                             "  ID:                      " + cli::testing::nid(1).to_string() + "\n" +
                             "  Path:                    /src/shop\n"
                             "  Framework:               Cloudflare Worker (cloudflare-worker)\n";
    // The host is the project's subdomain joined to the tld: "shop" and "test" give shop.test. No
    // URL line appears although the host is known, because that line depends on facts.url.
    EXPECT_EQ(test::shown(render_info(facts)), head + "  Subdomain:               shop.test\n" + settings_block);

    // The custom subdomain wins over the project's own: project.subdomain is still "shop", yet the
    // line below reads store.test.
    facts.project.settings.custom_subdomain = "store";
    facts.project.settings.node_version = "22";
    facts.project.settings.selected_environment = "staging";
    facts.project.settings.auto_start = true;
    facts.project.settings.package_manager = frameworks::PackageManager::Bun;
    facts.project.git = git::GitRemote{"https://github.com/acme/shop", "GitHub"};
    facts.url = "https://store.test";
    facts.branch = "abc1234 (detached)";
    // One pair feeds two lines, the worker type and the compatibility date.
    facts.worker = std::make_pair("Worker", "2024-09-01");
    facts.stacks = {"checkout", "web"};
    // The optional lines come in a fixed order between the framework and the settings, and the
    // stacks are joined with a comma and a space. Every placeholder of the first text has now been
    // replaced by a set value.
    EXPECT_EQ(test::shown(render_info(facts)), head +
                                      "  Subdomain:               store.test\n"
                                      "  URL:                     https://store.test\n"
                                      "  Repository:              https://github.com/acme/shop (GitHub)\n"
                                      "  Branch:                  abc1234 (detached)\n"
                                      "  Worker type:             Worker\n"
                                      "  Compatibility:           2024-09-01\n"
                                      "  Member of stacks:        checkout, web\n"
                                      "\nSettings:\n"
                                      "  Node version:            22\n"
                                      "  Custom subdomain:        store\n"
                                      "  Environment:             staging\n"
                                      "  Auto-start:              yes\n"
                                      "  Package manager:         bun\n");
}

} // namespace tolvex::commands::project::settings_test
