#pragma once

// Remediations: the suggested ways out of a unit's failure or pending state.
//
// A remediation is either an Action, naming an InternalAction that a front
// end can carry out for the user, or an Instruction that the user follows by
// hand (a sentence, an optional shell command and an optional page to read).
// Neither the daemon nor the command line performs an action: they build,
// store, send and render them. The command line shows the actions that only
// the desktop application performs as texts that send the user there.
//
// JSON (externally tagged):
//   {"Action": {"label": "...", "action": <InternalAction>, "destructive": false}}
//   {"Instruction": {"label": "...", "explanation": "...",
//                    "suggested_command": "..." | null, "learn_more_url": "..." | null}}
//   InternalAction: a variant without payload as its name ("InstallHelper"),
//   one with a unit id as {"StartUnit": "<uuid>"}, EditConfigField as
//   {"EditConfigField": {"unit": "<uuid>", "field": "port"}}.
// Both optional members of an Instruction are always written (null when
// absent). Reading: the outer value must be an object with exactly one member
// "Action" or "Instruction" whose value is an object (the positional array
// form is refused: values are always read from a parsed tree); unknown
// members are skipped. The "action" member is read tolerantly: any value that
// is not a well-formed known action (a newer action, "Unknown" itself, a
// wrong payload, null, a number) reads as InternalAction::Unknown. A list of
// remediations is read strictly: its first bad entry fails the list.
//
// All types here are plain values; copies are deep.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/persistence/tolerant.hpp"
#include "core/units/id.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::units {

// The fixed vocabulary of actions a front end may carry out.
class InternalAction {
public:
    struct StartUnit {
        UnitId unit;
        friend bool operator==(const StartUnit&, const StartUnit&) = default;
    };
    struct StopUnit {
        UnitId unit;
        friend bool operator==(const StopUnit&, const StopUnit&) = default;
    };
    struct RestartUnit {
        UnitId unit;
        friend bool operator==(const RestartUnit&, const RestartUnit&) = default;
    };
    struct RetryUnit {
        UnitId unit;
        friend bool operator==(const RetryUnit&, const RetryUnit&) = default;
    };
    // Change one configuration field of the unit, named by `field` ("port").
    struct EditConfigField {
        UnitId unit;
        std::string field;
        friend bool operator==(const EditConfigField&, const EditConfigField&) = default;
    };
    struct RetryDownload {
        UnitId unit;
        friend bool operator==(const RetryDownload&, const RetryDownload&) = default;
    };
    struct Reinstall {
        UnitId unit;
        friend bool operator==(const Reinstall&, const Reinstall&) = default;
    };
    struct DismissFailure {
        UnitId unit;
        friend bool operator==(const DismissFailure&, const DismissFailure&) = default;
    };
    struct InstallHelper {
        friend bool operator==(const InstallHelper&, const InstallHelper&) = default;
    };
    struct OpenLoginItemsSettings {
        friend bool operator==(const OpenLoginItemsSettings&, const OpenLoginItemsSettings&) = default;
    };
    struct ReinstallHelper {
        friend bool operator==(const ReinstallHelper&, const ReinstallHelper&) = default;
    };
    struct RevertProxyToLastGood {
        friend bool operator==(const RevertProxyToLastGood&, const RevertProxyToLastGood&) = default;
    };
    struct ChownTolvexData {
        friend bool operator==(const ChownTolvexData&, const ChownTolvexData&) = default;
    };
    struct InstallPackageManager {
        UnitId unit;
        friend bool operator==(const InstallPackageManager&, const InstallPackageManager&) = default;
    };
    // An action this version does not know (written by a newer version, or
    // undecodable).
    struct Unknown {
        friend bool operator==(const Unknown&, const Unknown&) = default;
    };

    // Alternatives in declaration order: index() is the action's ordinal.
    using Variant = std::variant<StartUnit, StopUnit, RestartUnit, RetryUnit, EditConfigField,
                                 RetryDownload, Reinstall, DismissFailure, InstallHelper,
                                 OpenLoginItemsSettings, ReinstallHelper, RevertProxyToLastGood,
                                 ChownTolvexData, InstallPackageManager, Unknown>;

    // Unknown.
    InternalAction() : value_(Unknown{}) {}
    template <class V>
        requires(!std::same_as<std::remove_cvref_t<V>, InternalAction> &&
                 std::constructible_from<Variant, V &&>)
    InternalAction(V&& v) // NOLINT(google-explicit-constructor): each action is an InternalAction
        : value_(std::forward<V>(v)) {}

    const Variant& variant() const noexcept { return value_; }
    Variant& variant() noexcept { return value_; }
    std::size_t index() const noexcept { return value_.index(); }

    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }
    template <class V>
    V* get_if() noexcept {
        return std::get_if<V>(&value_);
    }

    // The variant's name as written in JSON ("StartUnit", "Unknown").
    std::string_view variant_name() const noexcept;

    // Structural form for logs: StartUnit(UnitId(...)),
    // EditConfigField { unit: UnitId(...), field: "port" }, InstallHelper.
    std::string debug() const;

    // Defined out of line: the variant's machinery is compiled once.
    InternalAction(const InternalAction&);
    InternalAction(InternalAction&&) noexcept;
    InternalAction& operator=(const InternalAction&);
    InternalAction& operator=(InternalAction&&) noexcept;
    ~InternalAction();
    friend bool operator==(const InternalAction&, const InternalAction&);

private:
    Variant value_;
};

// The strict reader (see the top of this file); a remediation's "action"
// member goes through persistence::tolerant_field<InternalAction>, which turns
// every failure into Unknown.
Result<InternalAction, json::DecodeError> decode_json(const json::Value& value,
                                                      json::Tag<InternalAction>);

template <json::JsonType J>
J to_json(const InternalAction& action);

class Remediation {
public:
    // Something a front end can do for the user.
    struct Action {
        // The text under which a front end offers it (often default_label_for(action)).
        std::string label;
        InternalAction action;
        // Marks an action with a destructive effect, for the front end that performs it.
        bool destructive = false;
        friend bool operator==(const Action&, const Action&) = default;
    };
    // Something the user does by hand.
    struct Instruction {
        std::string label;
        // What to do and why.
        std::string explanation;
        // A shell command the user can run, when there is one.
        std::optional<std::string> suggested_command;
        // A page that explains the problem further, when there is one.
        std::optional<std::string> learn_more_url;
        friend bool operator==(const Instruction&, const Instruction&) = default;
    };

    using Variant = std::variant<Action, Instruction>;

    // An Instruction with empty texts (for readers that fill it in).
    Remediation() : value_(Instruction{}) {}
    Remediation(Action a) : value_(std::move(a)) {}           // NOLINT(google-explicit-constructor)
    Remediation(Instruction i) : value_(std::move(i)) {}      // NOLINT(google-explicit-constructor)

    const Variant& variant() const noexcept { return value_; }
    Variant& variant() noexcept { return value_; }

    template <class V>
    bool is() const noexcept {
        return std::holds_alternative<V>(value_);
    }
    template <class V>
    const V* get_if() const noexcept {
        return std::get_if<V>(&value_);
    }
    template <class V>
    V* get_if() noexcept {
        return std::get_if<V>(&value_);
    }

    // The label of either form.
    const std::string& label() const noexcept;

    // The default label of an action: "Start", "Retry download", ...;
    // EditConfigField gives "Try a different port" for the field "port" or a
    // field ending in "_port" (at least five bytes), otherwise "Edit {field}".
    static std::string default_label_for(const InternalAction& action);

    // The text the command line prints for this remediation (one or two
    // lines): an Instruction's label, plus "\n   {command}" when it has a
    // suggested command; an Action's label for the actions the registry can
    // carry out; a fixed text that sends the user to the desktop application
    // for the others (the label is then not shown). Never fails.
    std::string render_cli() const;

    // Structural form for logs: Action { label: "Retry", action: RetryUnit(...), destructive: false }.
    std::string debug() const;

    // Defined out of line: the variant's machinery is compiled once.
    Remediation(const Remediation&);
    Remediation(Remediation&&) noexcept;
    Remediation& operator=(const Remediation&);
    Remediation& operator=(Remediation&&) noexcept;
    ~Remediation();
    friend bool operator==(const Remediation&, const Remediation&);

private:
    Variant value_;
};

// The way out for a member while another member's Tolvex holds the
// machine's front (the shared names, ports 80 and 443): wait for its
// `down`, or start projects on their own ports meanwhile. The one text for
// every place that says it (`up`'s what to try, doctor's advice), as both
// the label and the explanation; `member` is the other member's name.
Remediation wait_for_member(std::string_view member);

Result<Remediation, json::DecodeError> decode_json(const json::Value& value,
                                                   json::Tag<Remediation>);

template <json::JsonType J>
J to_json(const Remediation& remediation);

} // namespace tolvex::units

template <>
struct tolvex::persistence::WireFallback<tolvex::units::InternalAction> {
    static tolvex::units::InternalAction wire_fallback() {
        return tolvex::units::InternalAction::Unknown{};
    }
};
