/*
 * Pins how suggested repairs are labelled, printed for a terminal, read from JSON, written back
 * and shown in debug text. One list of sample actions feeds both the label table and the
 * round-trip test, so its order and content matter to both. Decoding runs at two levels: an action
 * that cannot be read on its own is an error, while the same text inside a remediation turns into
 * Unknown and the remediation survives. Faults in the remediation itself, such as a missing label
 * or two tags, still fail the whole read.
 */
#include "core/units/remediation.hpp"

#include "core/base/json.hpp"

#include "support/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvex::units {
namespace {

using IA = InternalAction;

// Must spell the same id as kUnitText. The tests build JSON and debug text from the string and
// compare the decoded result with this constant, so changing one alone breaks them.
constexpr UnitId kRemediedUnit(Uuid::from_literal("11111111-2222-4333-8444-555555555555"));
constexpr const char* kUnitText = "11111111-2222-4333-8444-555555555555";

// Listed in the order of the alternatives inside InternalAction, because the label test checks
// that the entry at position i has index() i. A new alternative needs its sample at the matching
// place here and a row at the same place in that test's table.
std::vector<InternalAction> every_action() {
    return {IA::StartUnit{kRemediedUnit},     IA::StopUnit{kRemediedUnit},
            IA::RestartUnit{kRemediedUnit},   IA::RetryUnit{kRemediedUnit},
            IA::EditConfigField{kRemediedUnit, "port"}, IA::RetryDownload{kRemediedUnit},
            IA::Reinstall{kRemediedUnit},     IA::DismissFailure{kRemediedUnit},
            IA::InstallHelper{},      IA::OpenLoginItemsSettings{},
            IA::ReinstallHelper{},    IA::RevertProxyToLastGood{},
            IA::ChownTolvexData{},    IA::InstallPackageManager{kRemediedUnit},
            IA::Unknown{}};
}

TEST(UnitsRemediation, DefaultLabelsAndTerminalTexts) {
    const std::string arrow = "\xE2\x86\x92";
    struct Row {
        const char* label;
        std::string terminal;  // empty: the remediation's own label
    };
    // Runs parallel to every_action(): row i describes action i. The texts are exact, so rewording
    // a hint in the renderer means changing its row too.
    const Row rows[] = {
        {"Start", ""},
        {"Stop", ""},
        {"Restart", ""},
        {"Retry", ""},
        {"Try a different port", ""},
        {"Retry download", ""},
        // The desktop application's actions, as this platform's command line
        // names them.
        {"Reinstall", "reinstall it: tolvex service install <name>"},
        {"Dismiss", ""},
        {"Install helper", "install the system helper with the system install, from the Tolvex source tree: "
                           "sudo ./scripts/install-system"},
        {"Start the system helper",
         "start the system helper: sudo systemctl enable --now tolvex-helper.socket (where systemd does not run: sudo "
         "setsid -f /opt/tolvex/resources/bin/tolvex-helper)"},
        {"Reinstall helper", "reinstall the system helper with the system install, from the Tolvex source tree: "
                             "sudo ./scripts/install-system"},
        {"Revert to last working config",
         "rebuild the reverse proxy's configuration: tolvex infra stop, then tolvex infra start"},
        {"Fix ownership", "give the ~/.tolvex data directory back to yourself: sudo chown -R \"$USER\": ~/.tolvex"},
        {"Install it", "install it with npm (npm install -g <name>), then start the project again"},
        {"Run tolvex doctor", "run tolvex doctor to see what needs doing"},
    };
    const auto actions = every_action();
    // Stops the test on a length mismatch, since the loop below would otherwise read past the end
    // of rows.
    ASSERT_EQ(actions.size(), std::size(rows));
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i].index(), i);
        EXPECT_EQ(Remediation::default_label_for(actions[i]), rows[i].label) << i;
        // The destructive flag plays no part.
        for (const bool destructive : {false, true}) {
            // The label differs from all the default ones on purpose. It shows that render_cli()
            // prints the label stored in the remediation when the action has no terminal text, and
            // ignores it when there is one: Start gives "My own label", while Dismiss does the
            // same and Reinstall gives its install command.
            const Remediation r = Remediation::Action{"My own label", actions[i], destructive};
            EXPECT_EQ(r.render_cli(), rows[i].terminal.empty() ? "My own label" : rows[i].terminal) << i;
        }
    }
}

TEST(UnitsRemediation, EditConfigFieldLabelDependsOnTheFieldName) {
    // The port wording needs a field that is exactly "port" or ends in "_port", in lower case. So
    // "db_port" and even "_port" qualify, but "import" has no underscore before its ending,
    // "ports" ends differently, and "DB_PORT" differs in case. The rest become "Edit " plus the
    // field as given, which leaves a trailing space for an empty name.
    const std::pair<const char*, const char*> cases[] = {
        {"port", "Try a different port"}, {"db_port", "Try a different port"},
        {"_port", "Try a different port"}, {"import", "Edit import"},
        {"Port", "Edit Port"},            {"ports", "Edit ports"},
        {"DB_PORT", "Edit DB_PORT"},      {"", "Edit "},
    };
    for (const auto& [field, label] : cases) {
        EXPECT_EQ(Remediation::default_label_for(IA::EditConfigField{kRemediedUnit, field}), label) << field;
    }
}

TEST(UnitsRemediation, InstructionsRenderTheirLabelAndCommandOnly) {
    // The explanation and the link are filled in to prove that they stay out of the terminal text.
    // The command goes on a second line, indented by three spaces.
    const Remediation with = Remediation::Instruction{"Free the port", "Something else listens.", "kill 42",
                                                      "https://example.com/help"};
    EXPECT_EQ(with.render_cli(), "Free the port\n   kill 42");
    // Without a command there is no second line and no trailing newline.
    const Remediation without =
        Remediation::Instruction{"Free the port", "Something else listens.", std::nullopt, "https://x"};
    EXPECT_EQ(without.render_cli(), "Free the port");
    EXPECT_EQ(Remediation(Remediation::Action{"Retry", IA::RetryUnit{kRemediedUnit}, false}).render_cli(), "Retry");
}

TEST(UnitsRemediation, ActionDecodingTable) {
    const std::string id = kUnitText;
    // An action without data may be a bare string or an object whose value is null, but not one
    // holding an empty object. An action with data needs a one-key object: two keys at once give
    // Unknown, as do a bare "StartUnit" and an id that does not parse. Inside EditConfigField the
    // members may come in either order and extra ones are ignored, but both unit and field must be
    // there, and a positional array is refused.
    const std::vector<std::pair<std::string, InternalAction>> cases = {
        {R"({"StartUnit":")" + id + R"("})", IA::StartUnit{kRemediedUnit}},
        {R"({"InstallPackageManager":")" + id + R"("})", IA::InstallPackageManager{kRemediedUnit}},
        {R"({"EditConfigField":{"field":"port","unit":")" + id + R"(","x":1}})", IA::EditConfigField{kRemediedUnit, "port"}},
        {R"("InstallHelper")", IA::InstallHelper{}},
        {R"({"InstallHelper":null})", IA::InstallHelper{}},
        {R"("Unknown")", IA::Unknown{}},
        {R"("StartUnit")", IA::Unknown{}},
        {R"({"StartUnit":"nope"})", IA::Unknown{}},
        {R"({"StartUnit":null})", IA::Unknown{}},
        {R"({"LaunchRocket":{"x":1}})", IA::Unknown{}},
        {R"({"InstallHelper":{}})", IA::Unknown{}},
        {R"("installhelper")", IA::Unknown{}},
        {R"({"EditConfigField":[")" + id + R"(","port"]})", IA::Unknown{}},
        {R"({"EditConfigField":{"unit":")" + id + R"("}})", IA::Unknown{}},
        {R"({"StartUnit":")" + id + R"(","StopUnit":")" + id + R"("})", IA::Unknown{}},
        {R"(null)", IA::Unknown{}},
        {R"(3)", IA::Unknown{}},
        {R"([])", IA::Unknown{}},
    };
    for (const auto& [text, expected] : cases) {
        // The label and the destructive flag are present and valid here, so the action text is the
        // sole thing that varies between cases.
        const std::string remediation = R"({"Action":{"label":"L","action":)" + text + R"(,"destructive":false}})";
        auto r = json::read<Remediation>(test::json_of(remediation));
        // The read has to succeed even for the bad actions, and the lines below dereference r, so
        // a failure must end the test here.
        ASSERT_TRUE(r) << remediation << ": " << r.error().display();
        ASSERT_TRUE(r->is<Remediation::Action>());
        EXPECT_EQ(r->get_if<Remediation::Action>()->action, expected) << text;
    }
    // The strict reader itself refuses what the tolerant member turns into Unknown.
    EXPECT_FALSE(json::read<InternalAction>(test::json_of(R"("StartUnit")")));
    // The strict reader says which member is absent, a detail that is lost when the enclosing
    // remediation turns the action into Unknown.
    EXPECT_EQ(json::read<InternalAction>(test::json_of(R"({"EditConfigField":{"field":"port"}})")).error().display(),
              "missing field `unit`");
}

TEST(UnitsRemediation, RemediationDecodingFailures) {
    // A missing action is an error, unlike an unrecognised one, and destructive has no default. An
    // optional member may be left out but not have the wrong type, as the numeric
    // suggested_command shows. Tags are case-sensitive, and exactly one is allowed per object.
    const char* bad[] = {
        R"({"Action":{"label":"L","destructive":false}})",
        R"({"Action":{"label":"L","action":"InstallHelper"}})",
        R"({"Action":{"action":"InstallHelper","destructive":false}})",
        R"({"Action":{"label":"L","action":"InstallHelper","destructive":"no"}})",
        R"({"Action":["L","InstallHelper",false]})",
        R"({"Instruction":{"label":"L"}})",
        R"({"Instruction":{"label":"L","explanation":"E","suggested_command":5}})",
        R"({"Suggestion":{"label":"L","explanation":"E"}})",
        R"({"action":{"label":"L","action":"InstallHelper","destructive":false}})",
        R"("Action")",
        R"({})",
        R"({"Instruction":{"label":"L","explanation":"E"},"Action":{"label":"L","action":"Unknown","destructive":false}})",
        R"(null)",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(json::read<Remediation>(test::json_of(text))) << text;
    }
    // Absent optional members read as nullopt, and the unknown member "extra" is skipped whatever
    // its value holds.
    auto ok = json::read<Remediation>(test::json_of(R"({"Instruction":{"label":"L","explanation":"E","extra":[1]}})"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, Remediation(Remediation::Instruction{"L", "E", std::nullopt, std::nullopt}));
    // A list fails as a whole on its first bad entry.
    auto list = json::read<std::vector<Remediation>>(test::json_of(R"([
        {"Action":{"label":"A","action":"InstallHelper","destructive":false}},
        {"Instruction":{"explanation":"E"}},
        {"Action":{"label":"C","action":"InstallHelper","destructive":true}}])"));
    // The first and third entries are valid by themselves, yet no partial list comes back. The
    // error is the one from the second entry.
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().display(), "missing field `label`");
}

TEST(UnitsRemediation, WritingAndReadingBackGivesEqualValues) {
    std::vector<Remediation> all;
    for (const auto& a : every_action()) {
        // Marks just StopUnit as destructive, so that both values of the flag go through the round
        // trip.
        all.push_back(Remediation::Action{Remediation::default_label_for(a), a, a.is<IA::StopUnit>()});
    }
    all.push_back(Remediation::Instruction{"L", "E", std::nullopt, std::nullopt});
    all.push_back(Remediation::Instruction{"L", "E", "cmd", "https://x"});
    for (const auto& r : all) {
        // Two routes are checked: through compact text and a fresh parse, and below directly from
        // a json::Value. A difference between the two writers or a loss in the text form would
        // show up in one of them.
        const std::string text = json::to_compact(to_json<json::OrderedValue>(r));
        EXPECT_EQ(json::read<Remediation>(test::json_of(text)), r) << text;
        EXPECT_EQ(json::read<Remediation>(to_json<json::Value>(r)), r) << text;
    }
    // Compares whole strings, which fixes the member order and shows that empty optionals are
    // written as null, not dropped.
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(
                  Remediation(Remediation::Instruction{"L", "E", std::nullopt, std::nullopt}))),
              R"({"Instruction":{"label":"L","explanation":"E","suggested_command":null,"learn_more_url":null}})");
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(
                  Remediation(Remediation::Action{"Edit", IA::EditConfigField{kRemediedUnit, "port"}, true}))),
              std::string(R"({"Action":{"label":"Edit","action":{"EditConfigField":{"unit":")") + kUnitText +
                  R"(","field":"port"}},"destructive":true}})");
    // Actions without data are written as a bare string, those with just a unit as a one-key
    // object holding the id.
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(InternalAction(IA::Unknown{}))), R"("Unknown")");
    EXPECT_EQ(json::to_compact(to_json<json::OrderedValue>(InternalAction(IA::RetryUnit{kRemediedUnit}))),
              std::string(R"({"RetryUnit":")") + kUnitText + R"("})");
}

TEST(UnitsRemediation, DebugForms) {
    // Debug text quotes strings, prints an empty optional as none and shows a filled one without a
    // wrapper. An action holding just a unit uses parentheses, while EditConfigField names its
    // members in braces.
    EXPECT_EQ(Remediation(Remediation::Action{"Retry", IA::RetryUnit{kRemediedUnit}, false}).debug(),
              "Action { label: \"Retry\", action: RetryUnit(UnitId(11111111-2222-4333-8444-555555555555)), "
              "destructive: false }");
    EXPECT_EQ(Remediation(Remediation::Instruction{"L", "E", "c", std::nullopt}).debug(),
              "Instruction { label: \"L\", explanation: \"E\", suggested_command: \"c\", learn_more_url: none }");
    EXPECT_EQ(InternalAction(IA::EditConfigField{kRemediedUnit, "port"}).debug(),
              "EditConfigField { unit: UnitId(11111111-2222-4333-8444-555555555555), field: \"port\" }");
}

} // namespace
} // namespace tolvex::units
