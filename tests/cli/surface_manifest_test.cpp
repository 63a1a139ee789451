/*
 * Checks the list of the program's commands, RPC methods, MCP tools and fixed vocabularies at
 * three levels: the tree walk, the rendered JSON, and what the built program prints. The walk runs
 * first on a small hand-made tree whose answer is plain, then on the real one from
 * cli::build_command. The document tests share one rendered text, held in a static, and compare
 * its lists with the types and tables they repeat. The last test expects the spawned program to
 * print that same text byte for byte, so the linked code and the program must agree.
 */
#include "cli/commands/surface_manifest.hpp"
#include "mcp/server.hpp"

#include "cli/tree.hpp"
#include "core/base/json.hpp"
#include "core/daemon/daemon.hpp"
#include "core/process/types.hpp"
#include "core/units/failure_kind.hpp"
#include "core/units/lifecycle.hpp"
#include "run_tolvex.hpp"
#include "support/fake_daemon.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <utility>

namespace tolvex::commands::surface_manifest {
namespace {

using cli::grammar::Command;
using cli::grammar::SubcommandRule;
using cli::testing::run_tolvex;

// The empty prefix stands for the root, so its own name is in no path: "up", not "prog up".
std::vector<std::string> walked(const Command& root) {
    std::vector<std::string> list;
    walk(root, "", list);
    return list;
}

Command node(std::string name, SubcommandRule rule = SubcommandRule::None, std::vector<Command> subs = {}) {
    Command c;
    c.name = std::move(name);
    c.subcommand_rule = rule;
    c.subcommands = std::move(subs);
    return c;
}

// The subcommand rule decides whether a group is listed itself: Required gives its children alone
// ("project list"), Optional gives the group and then its children ("serve", "serve install").
// Being hidden changes nothing.
TEST(Walk, ListsRunnableCommandsDepthFirstWithTheirFullPaths) {
    using R = SubcommandRule;
    Command hidden = node("_internal");
    hidden.hidden = true;
    // Here the group is hidden and its child is not; "ops dump" is still expected.
    Command hidden_group = node("ops", R::Required, {node("dump")});
    hidden_group.hidden = true;
    const Command root = node("prog", R::Required,
                              {node("up"),
                               node("project", R::Required, {node("list"), node("data", R::Required, {node("get")})}),
                               node("serve", R::Optional, {node("install"), node("status")}),
                               hidden, hidden_group, node("zz")});
    // Siblings keep the order they were declared in; the walk does not sort.
    EXPECT_EQ(walked(root), (std::vector<std::string>{"up", "project list", "project data get", "serve",
                                                      "serve install", "serve status", "_internal", "ops dump",
                                                      "zz"}));
}

TEST(Walk, CoversTheProgramsTreeHiddenCommandsIncluded) {
    const auto paths = walked(cli::build_command(std::nullopt));
    // Compares whole paths, so "project list" does not make "project" count as present.
    auto has = [&](const std::string& p) { return std::find(paths.begin(), paths.end(), p) != paths.end(); };
    for (const char* listed : {"project list", "daemon run", "_swap-update", "_finish-uninstall", "logs",
                               "logs snapshots", "mcp", "mcp serve", "data secrets delete", "debug metrics",
                               "debug surface-manifest", "install app"}) {
        EXPECT_TRUE(has(listed)) << listed;
    }
    for (const char* absent : {"project", "data d1", "debug", "daemon", "help", "tolvex"}) {
        EXPECT_FALSE(has(absent)) << absent;
    }
    // Tree order, not byte order, under which "_finish-uninstall" would lead.
    EXPECT_EQ(paths.front(), "up");
    for (const auto& p : paths) {
        // Words are joined by single spaces, and the empty root prefix must not leave a space in
        // front.
        EXPECT_FALSE(p.empty() || p.front() == ' ' || p.back() == ' ' || p.find("  ") != std::string::npos) << p;
        // Finds a help command below the first level; the one at the top is in the absent list
        // above.
        EXPECT_EQ(p.find(" help"), std::string::npos) << p;
    }
}

// --- the document ---------------------------------------------------------------

const std::string& manifest_text() {
    // Rendered at the first call and kept for the whole run, so callers may hold the reference.
    static const std::string text = render(cli::build_command(std::nullopt));
    return text;
}

json::Value manifest() {
    auto parsed = json::parse(manifest_text());
    // EXPECT, because ASSERT cannot be used in a function that returns a value; a failed parse is
    // recorded and a default value returned.
    EXPECT_TRUE(parsed);
    return parsed ? std::move(*parsed) : json::Value();
}

std::vector<std::string> strings(const json::Value& array) {
    std::vector<std::string> out;
    for (const auto& v : array) {
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Works on the text, since layout is lost once the document is parsed.
TEST(Manifest, IsPrettyJsonWithItsSeventeenKeysInOrder) {
    const auto& text = manifest_text();
    ASSERT_TRUE(text.starts_with("{\n  \"check_status\": [\n    \"pass\",\n"));
    ASSERT_TRUE(text.ends_with("\n}\n"));
    std::vector<std::string> keys;
    std::istringstream lines(text);
    // Exactly two spaces and then a quote: a top-level line such as "cli" matches, while a nested
    // entry, indented by four, has a space where the quote must be.
    const std::regex top_key(R"re(^  "([a-z_]+)": .*)re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, top_key)) {
            keys.push_back(m[1]);
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"check_status", "cli", "degradation", "doctor_check", "failure_kind",
                                              "failure_reason", "infra_unit_name", "mcp", "pending_reason",
                                              "process_state", "rpc", "schema", "service_id", "stack_origin",
                                              "unit_health", "unit_kind", "unit_state"}));
    // The comma after the number shows that more keys follow it.
    EXPECT_NE(text.find("\n  \"schema\": 1,\n"), std::string::npos);
}

TEST(Manifest, ListsTheBuildsCommandsAndMethodsSorted) {
    const auto doc = manifest();
    auto paths = walked(cli::build_command(std::nullopt));
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(strings(doc["cli"]), paths);
    // Byte order: the internal commands come first.
    EXPECT_EQ(strings(doc["cli"]).front(), "_finish-uninstall");

    const auto methods = daemon::all_rpc_method_names();
    // The method table is not sorted here, so it must already stand in the manifest's order.
    EXPECT_EQ(strings(doc["rpc"]), std::vector<std::string>(methods.begin(), methods.end()));

    // The names the MCP server lists to a client, sorted.
    const auto tools = strings(doc["mcp"]);
    // ASSERT, because front() and back() below need a list that is not empty. The count is fixed:
    // adding a tool means changing it here.
    ASSERT_EQ(tools.size(), 37U);
    EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end()));
    EXPECT_EQ(tools.front(), "down");
    EXPECT_EQ(tools.back(), "up");
    const mcp::TolvexMcp server("/nonexistent");
    std::vector<std::string> listed;
    for (const auto& tool : server.tools()) {
        listed.push_back(tool.name);
    }
    EXPECT_EQ(tools, listed);
}

// The vocabularies are written out by hand; where the type they repeat has
// its names at hand, a variant added there without the manifest shows here.
template <std::size_t... I>
std::vector<std::string> failure_kind_names(std::index_sequence<I...>) {
    // The pack expands to one default-made alternative per index, so the names come in the order
    // of the variant's alternatives, and every alternative must be default constructible.
    return {std::string(
        units::FailureKind(std::variant_alternative_t<I, units::FailureKind::Variant>{}).variant_name())...};
}

TEST(Manifest, VocabulariesFollowTheTypesTheyRepeat) {
    const auto doc = manifest();
    EXPECT_EQ(strings(doc["failure_kind"]),
              failure_kind_names(std::make_index_sequence<units::FailureKind::kCount>{}));

    // Lambdas without captures convert to plain function pointers, which lets three enum types
    // share one table.
    const std::vector<std::pair<const char*, std::string_view (*)(int)>> enums{
        {"pending_reason", [](int i) { return units::pending_reason_name(static_cast<units::PendingReason>(i)); }},
        {"degradation", [](int i) { return units::signal_kind_name(static_cast<units::SignalKind>(i)); }},
        {"process_state", [](int i) { return process::process_state_name(static_cast<process::ProcessState>(i)); }},
    };
    for (const auto& [key, name_of] : enums) {
        const auto listed = strings(doc[key]);
        // An empty list would let the loop below pass without comparing anything.
        ASSERT_FALSE(listed.empty()) << key;
        for (std::size_t i = 0; i < listed.size(); ++i) {
            // Entry i must be the name of value i, so these enums count up from zero in the
            // manifest's order.
            EXPECT_EQ(listed[i], name_of(static_cast<int>(i))) << key << " " << i;
        }
    }
}

// --- the program ------------------------------------------------------------------

TEST(Program, PrintsTheSameManifestWithoutEverTouchingADaemon) {
    test::TmpDir home;
    // HOME is an empty directory, so a .tolvex in it afterwards could only come from this run.
    const std::map<std::string, std::string> env{{"HOME", home.path().string()}};
    auto plain = run_tolvex({"debug", "surface-manifest"}, {env, {}, {}});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.err, "");
    EXPECT_EQ(plain.out, manifest_text());
    // No daemon was started for it.
    EXPECT_FALSE(std::filesystem::exists(home / ".tolvex"));

    // The document is JSON already; the global flag must neither wrap it nor change it.
    EXPECT_EQ(run_tolvex({"--json", "debug", "surface-manifest"}, {env, {}, {}}).out, plain.out);

    test::TmpDir data;
    // A daemon that does answer at the data directory's socket: the count of zero below shows the
    // command does not even connect to it.
    test::FakeDaemon running(data / "tolvex.sock");
    auto beside = run_tolvex({"debug", "surface-manifest", "--data-dir", data.path().string()}, {env, {}, {}});
    EXPECT_EQ(beside.status, 0);
    EXPECT_EQ(beside.out, plain.out);
    EXPECT_EQ(running.connections(), 0);
}

} // namespace
} // namespace tolvex::commands::surface_manifest
