/*
 * Reads remediations and their actions from JSON, writes them back, and renders them as button
 * labels, command line text and log text. Reading runs through tables built on first use: the
 * outer one picks Action or Instruction, and the "action" member inside is handed to the action
 * table through a tolerant reader, so an action that does not read leaves the remediation around
 * it intact. Writing and rendering visit the variant instead and take action names from one array
 * indexed by the variant's ordinal. The variant in the header, that array and the reading table
 * therefore have to change together when an action is added or renamed.
 */
#include "core/units/remediation.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/platform/instructions.hpp"
#include "core/units/record_forms.hpp"

#include <array>
#include <type_traits>

namespace tolvex::units {

namespace {

using IA = InternalAction;

// Variant names in declaration order (the index of InternalAction::Variant).
constexpr std::array<std::string_view, std::variant_size_v<IA::Variant>> kActionNames = {
    "StartUnit",     "StopUnit",         "RestartUnit",
    "RetryUnit",     "EditConfigField",  "RetryDownload",
    "Reinstall",     "DismissFailure",   "InstallHelper",
    "OpenLoginItemsSettings", "ReinstallHelper", "RevertProxyToLastGood",
    "ChownTolvexData", "InstallPackageManager", "Unknown",
};

// The actions that carry exactly one unit id.
template <class V>
concept UnitAction = requires(const V& v) {
    { v.unit } -> std::convertible_to<UnitId>;
} && !std::same_as<V, IA::EditConfigField>;

template <class V>
concept BareAction = std::is_empty_v<V>;

using detail::read_object_payload;

// Builds the reader for an action V whose payload is a bare unit id. The lambda captures nothing,
// since V is fixed by the instantiation, so the static table can hold it for the life of the
// process. V{*id} is aggregate initialization, which InternalAction's converting constructor then
// wraps.
template <class V>
json::ExternalEnum<IA>::PayloadReader unit_payload() {
    return [](const json::Value& v) -> Result<IA, json::DecodeError> {
        auto id = json::read<UnitId>(v);
        // An id that does not read is returned as an error, not as Unknown; the fallback is
        // applied further out, by the tolerant reader of a remediation's "action" member.
        if (!id) {
            return Err(std::move(id).error());
        }
        return IA(V{*id});
    };
}

// Built on the first call and then shared; the language makes the initialization of a local static
// thread-safe. The names repeat those in kActionNames, from which to_json writes. If the two
// differed for an action, its written name would land in the fallback entry and read back as
// Unknown without any error.
const json::ExternalEnum<IA>& action_table() {
    static const auto table = [] {
        json::ExternalEnum<IA> t;
        t.newtype("StartUnit", unit_payload<IA::StartUnit>())
            .newtype("StopUnit", unit_payload<IA::StopUnit>())
            .newtype("RestartUnit", unit_payload<IA::RestartUnit>())
            .newtype("RetryUnit", unit_payload<IA::RetryUnit>())
            .struct_variant("EditConfigField",
                            [](const json::Value& v) -> Result<IA, json::DecodeError> {
                                // The record is static within the reader, so it is built when the
                                // first EditConfigField is read and reused afterwards. Both
                                // members are required: an edit without its field name is an error
                                // rather than an edit of an empty field.
                                static const auto record =
                                    json::Record<IA::EditConfigField>::struct_variant(
                                        "InternalAction::EditConfigField")
                                        .required("unit", &IA::EditConfigField::unit)
                                        .required("field", &IA::EditConfigField::field);
                                auto r = read_object_payload(record, v);
                                if (!r) {
                                    return Err(std::move(r).error());
                                }
                                return IA(std::move(*r));
                            })
            .newtype("RetryDownload", unit_payload<IA::RetryDownload>())
            .newtype("Reinstall", unit_payload<IA::Reinstall>())
            .newtype("DismissFailure", unit_payload<IA::DismissFailure>())
            .unit("InstallHelper", IA::InstallHelper{})
            .unit("OpenLoginItemsSettings", IA::OpenLoginItemsSettings{})
            .unit("ReinstallHelper", IA::ReinstallHelper{})
            .unit("RevertProxyToLastGood", IA::RevertProxyToLastGood{})
            .unit("ChownTolvexData", IA::ChownTolvexData{})
            .newtype("InstallPackageManager", unit_payload<IA::InstallPackageManager>())
            // Every other name, "Unknown" itself included, is an action of a
            // newer version: Unknown, whatever its payload.
            .other(IA::Unknown{});
        return t;
    }();
    return table;
}

} // namespace

// Relies on kActionNames following the variant's order: RetryUnit is alternative 3 and gives the
// fourth name. The array's size is tied to the variant, but a missing initializer still compiles
// and leaves an empty name at the end, and a swapped pair is not noticed either. The view points
// at string literals, so it outlives the action.
std::string_view InternalAction::variant_name() const noexcept {
    return kActionNames[value_.index()];
}

std::string InternalAction::debug() const {
    return std::visit(
        [this](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            std::string name(variant_name());
            // EditConfigField has a `unit` member too, but the UnitAction concept excludes it by
            // name; otherwise it would count as an action carrying nothing but a unit id, and its
            // field could be lost.
            if constexpr (std::same_as<V, EditConfigField>) {
                return name + " { unit: " + v.unit.debug() + ", field: " + debug_quote(v.field) +
                       " }";
            } else if constexpr (UnitAction<V>) {
                return name + "(" + v.unit.debug() + ")";
            } else {
                return name;
            }
        },
        value_);
}

// A name missing from the table succeeds as Unknown, while a known name with a payload that does
// not read is an error. Callers that want Unknown in both cases go through the tolerant reader, as
// Remediation does.
Result<InternalAction, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<InternalAction>) {
    return action_table().read(value);
}

// The payload's shape follows the alternative and has to match how action_table registers the
// name: struct_variant for EditConfigField, newtype for an id, unit for none.
template <json::JsonType J>
J to_json(const InternalAction& action) {
    return std::visit(
        [&action](const auto& v) -> J {
            using V = std::decay_t<decltype(v)>;
            const std::string_view name = action.variant_name();
            if constexpr (std::same_as<V, IA::EditConfigField>) {
                J fields = J::object();
                fields["unit"] = json::write<J>(v.unit);
                fields["field"] = v.field;
                return json::external_variant<J>(name, std::move(fields));
            } else if constexpr (UnitAction<V>) {
                return json::external_variant<J>(name, json::write<J>(v.unit));
            } else {
                // Unknown also ends here and is written as the plain string "Unknown". The name
                // and payload it was read from are not kept, so reading a newer action and writing
                // it again does not restore it.
                return J(std::string(name));
            }
        },
        action.variant());
}

// The header only declares the template, so these two instantiations are what other sources link
// against. Writing to a further JSON type needs another line here, and one for Remediation below.
template json::Value to_json<json::Value>(const InternalAction&);
template json::OrderedValue to_json<json::OrderedValue>(const InternalAction&);

// ---------------------------------------------------------------------------

const std::string& Remediation::label() const noexcept {
    // Both alternatives have a `label` member, so one generic lambda serves them. The explicit
    // return type keeps it a reference; a deduced one would yield a temporary copy. The result
    // refers into this object and is valid until it is changed or destroyed.
    return std::visit([](const auto& v) -> const std::string& { return v.label; }, value_);
}

std::string Remediation::default_label_for(const InternalAction& action) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::same_as<V, IA::StartUnit>) {
                return "Start";
            } else if constexpr (std::same_as<V, IA::StopUnit>) {
                return "Stop";
            } else if constexpr (std::same_as<V, IA::RestartUnit>) {
                return "Restart";
            } else if constexpr (std::same_as<V, IA::RetryUnit>) {
                return "Retry";
            } else if constexpr (std::same_as<V, IA::EditConfigField>) {
                // The underscore belongs to the suffix: "db_port" and "_port" itself match, while
                // "import" gives "Edit import" and "port_range" gives "Edit port_range".
                const std::string_view f = v.field;
                // Byte-wise and case-sensitive: "db_port" is a port, "Port" is not.
                if (f == "port" || (f.size() >= 5 && f.ends_with("_port"))) {
                    return "Try a different port";
                }
                return "Edit " + v.field;
            } else if constexpr (std::same_as<V, IA::RetryDownload>) {
                return "Retry download";
            } else if constexpr (std::same_as<V, IA::Reinstall>) {
                return "Reinstall";
            } else if constexpr (std::same_as<V, IA::DismissFailure>) {
                return "Dismiss";
            } else if constexpr (std::same_as<V, IA::InstallHelper>) {
                return "Install helper";
            } else if constexpr (std::same_as<V, IA::OpenLoginItemsSettings>) {
                return std::string(platform::instructions().label_open_login_items);
            } else if constexpr (std::same_as<V, IA::ReinstallHelper>) {
                return "Reinstall helper";
            } else if constexpr (std::same_as<V, IA::RevertProxyToLastGood>) {
                return "Revert to last working config";
            } else if constexpr (std::same_as<V, IA::ChownTolvexData>) {
                return "Fix ownership";
            } else if constexpr (std::same_as<V, IA::InstallPackageManager>) {
                return "Install it";
            } else {
                // Makes the chain exhaustive: a new alternative without its own branch fails to
                // compile here instead of quietly taking the label for unknown actions.
                static_assert(std::same_as<V, IA::Unknown>);
                return std::string(platform::instructions().label_unknown_action);
            }
        },
        action.variant());
}

std::string Remediation::render_cli() const {
    if (const auto* i = get_if<Instruction>()) {
        // Tests presence, not content: a command that is present but empty still adds the second
        // line. The explanation and the page link are not printed.
        if (i->suggested_command) {
            return i->label + "\n   " + *i->suggested_command;
        }
        return i->label;
    }
    // Cannot throw: the variant has two alternatives and Instruction has returned above.
    const auto& a = std::get<Action>(value_);
    // Actions that only the desktop application performs are shown as the
    // place to go there; the registry's own actions by their label.
    return std::visit(
        [&a](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // Each alternative gets its own instantiation of this lambda, and those that print the
            // label do not touch `texts`, hence the attribute.
            [[maybe_unused]] const auto& texts = platform::instructions();
            if constexpr (std::same_as<V, IA::Reinstall>) {
                return std::string(texts.cli_reinstall);
            } else if constexpr (std::same_as<V, IA::InstallHelper>) {
                return std::string(texts.cli_install_helper);
            } else if constexpr (std::same_as<V, IA::OpenLoginItemsSettings>) {
                return std::string(texts.cli_open_login_items);
            } else if constexpr (std::same_as<V, IA::ReinstallHelper>) {
                return std::string(texts.cli_reinstall_helper);
            } else if constexpr (std::same_as<V, IA::RevertProxyToLastGood>) {
                return std::string(texts.cli_revert_proxy);
            } else if constexpr (std::same_as<V, IA::ChownTolvexData>) {
                return std::string(texts.cli_chown_data);
            } else if constexpr (std::same_as<V, IA::InstallPackageManager>) {
                return std::string(texts.cli_install_package_manager);
            } else if constexpr (std::same_as<V, IA::Unknown>) {
                return std::string(texts.cli_unknown_action);
            } else {
                // Reached by StartUnit, StopUnit, RestartUnit, RetryUnit, EditConfigField,
                // RetryDownload and DismissFailure. It prints the stored label, which may differ
                // from default_label_for. Unlike the chain there, this one has no static_assert,
                // so a new action ends up here unless it is given a branch.
                return a.label;
            }
        },
        a.action.variant());
}

std::string Remediation::debug() const {
    if (const auto* i = get_if<Instruction>()) {
        // An absent value prints as a bare none, which stays distinct from a present string
        // "none", printed in quotes.
        const auto opt = [](const std::optional<std::string>& s) {
            return s ? debug_quote(*s) : std::string("none");
        };
        return "Instruction { label: " + debug_quote(i->label) +
               ", explanation: " + debug_quote(i->explanation) +
               ", suggested_command: " + opt(i->suggested_command) +
               ", learn_more_url: " + opt(i->learn_more_url) + " }";
    }
    const auto& a = std::get<Action>(value_);
    return "Action { label: " + debug_quote(a.label) + ", action: " + a.action.debug() +
           ", destructive: " + (a.destructive ? "true" : "false") + " }";
}

Result<Remediation, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<Remediation>) {
    using Action = Remediation::Action;
    using Instruction = Remediation::Instruction;
    // Unlike action_table, this table registers no fallback: an outer name other than the two
    // below is not mapped to a default remediation.
    static const auto table = [] {
        json::ExternalEnum<Remediation> t;
        t.struct_variant("Action", [](const json::Value& v) -> Result<Remediation, json::DecodeError> {
             // Only the value of "action" is read tolerantly; "label" and "destructive" still fail
             // the remediation when they do not read. With "action": "NewThing" the result is an
             // Action that keeps its label and holds Unknown, for which render_cli prints the
             // fixed text instead of that label.
             static const auto record =
                 json::Record<Action>::struct_variant("Remediation::Action")
                     .required("label", &Action::label)
                     .required("action", &Action::action,
                               persistence::tolerant_field<InternalAction>)
                     .required("destructive", &Action::destructive);
             auto r = read_object_payload(record, v);
             if (!r) {
                 return Err(std::move(r).error());
             }
             return Remediation(std::move(*r));
         }).struct_variant("Instruction", [](const json::Value& v) -> Result<Remediation, json::DecodeError> {
            static const auto record =
                json::Record<Instruction>::struct_variant("Remediation::Instruction")
                    .required("label", &Instruction::label)
                    .required("explanation", &Instruction::explanation)
                    .optional("suggested_command", &Instruction::suggested_command)
                    .optional("learn_more_url", &Instruction::learn_more_url);
            auto r = read_object_payload(record, v);
            if (!r) {
                return Err(std::move(r).error());
            }
            return Remediation(std::move(*r));
        });
        return t;
    }();
    return table.read(value);
}

template <json::JsonType J>
J to_json(const Remediation& remediation) {
    // The member names here have to match those in the records of decode_json above, or a written
    // remediation would not read back.
    if (const auto* i = remediation.get_if<Remediation::Instruction>()) {
        J fields = J::object();
        fields["label"] = i->label;
        fields["explanation"] = i->explanation;
        fields["suggested_command"] = json::write<J>(i->suggested_command);
        fields["learn_more_url"] = json::write<J>(i->learn_more_url);
        return json::external_variant<J>("Instruction", std::move(fields));
    }
    const auto& a = std::get<Remediation::Action>(remediation.variant());
    J fields = J::object();
    fields["label"] = a.label;
    fields["action"] = json::write<J>(a.action);
    fields["destructive"] = a.destructive;
    return json::external_variant<J>("Action", std::move(fields));
}

template json::Value to_json<json::Value>(const Remediation&);
template json::OrderedValue to_json<json::OrderedValue>(const Remediation&);

// The noexcept on the moves matters to containers: a growing std::vector moves its elements only
// if that cannot throw, and otherwise copies them.
InternalAction::InternalAction(const InternalAction&) = default;
InternalAction::InternalAction(InternalAction&&) noexcept = default;
InternalAction& InternalAction::operator=(const InternalAction&) = default;
InternalAction& InternalAction::operator=(InternalAction&&) noexcept = default;
InternalAction::~InternalAction() = default;
// Variant equality compares the alternative first and then its members, so StartUnit and StopUnit
// of the same unit differ. Two Unknowns are equal, even when they were read from different names.
bool operator==(const InternalAction& a, const InternalAction& b) { return a.value_ == b.value_; }

Remediation::Remediation(const Remediation&) = default;
Remediation::Remediation(Remediation&&) noexcept = default;
Remediation& Remediation::operator=(const Remediation&) = default;
Remediation& Remediation::operator=(Remediation&&) noexcept = default;
Remediation::~Remediation() = default;
// Takes in the texts as well: two Actions with the same action but different labels are not equal.
bool operator==(const Remediation& a, const Remediation& b) { return a.value_ == b.value_; }

// `member` is inserted as given, without quoting, whereas <project> and <port> stay in the text
// literally for the user to replace. The commands are part of the sentence and no suggested
// command is set, so render_cli prints just this text.
Remediation wait_for_member(std::string_view member) {
    std::string text = "Run `tolvex up` again once ";
    text += member;
    text += " has run `tolvex down`. Until then, start your projects with `tolvex start <project>`: each answers on "
            "its own port (http://localhost:<port>).";
    return Remediation::Instruction{text, text, std::nullopt, std::nullopt};
}

} // namespace tolvex::units
