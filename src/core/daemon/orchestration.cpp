/*
 * Builds the step records and failure texts that `up` and `down` reports carry, and converts those
 * reports to and from JSON. Steps come from three factories: one for success, one that unpacks a
 * failure into code and message, and one that adds a flag to the latter. The functions that word a
 * failure for an absent program or part supply the record that such a step holds. Readers and
 * writers mirror each other: a key that a writer may leave out is one that its reader accepts as
 * missing.
 */
#include "core/daemon/orchestration.hpp"

#include "core/base/json.hpp"
#include "core/units/lifecycle.hpp"
#include "core/units/remediation.hpp"
#include "core/units/uuid_field.hpp"

namespace tolvex::daemon {

// Leaves code, message and failure unset, so to_json writes just label, unit_id and ok. No factory
// sets already_running; a caller that found the unit running sets it on the returned step.
UnitStepResult UnitStepResult::succeeded(std::string label, units::UnitId unit_id) {
    UnitStepResult step;
    step.label = std::move(label);
    step.unit_id = unit_id;
    step.ok = true;
    return step;
}

UnitStepResult UnitStepResult::failed(std::string label, units::UnitId unit_id, units::UnitFailure failure) {
    UnitStepResult step;
    step.label = std::move(label);
    step.unit_id = unit_id;
    step.ok = false;
    // Code and message must be read before the record is moved into the step below; after the move
    // the contents of `failure` can't be relied on.
    step.code = failure.kind.rpc_code();
    step.message = failure.user_message;
    step.failure = std::move(failure);
    return step;
}

UnitStepResult UnitStepResult::not_installed_step(std::string label, units::UnitId unit_id,
                                                 units::UnitFailure failure) {
    // Goes through `failed` so that code, message and record are filled the same way. ok therefore
    // stays false, and a caller that tallies failures has to look at not_installed first.
    UnitStepResult step = failed(std::move(label), unit_id, std::move(failure));
    step.not_installed = true;
    return step;
}

UnitStepResult helper_precondition_step(const units::Lifecycle& lifecycle,
                                        const helper_bridge::HelperEnvironment& environment) {
    const std::string label(kHelperStepLabel);
    // An empty optional means the helper is ready; a value is the failure to report. Both outcomes
    // carry the same label and unit id, so a client can match the step whichever way it went.
    if (auto failure = helper_bridge::helper_readiness_with_environment(lifecycle, environment)) {
        return UnitStepResult::failed(label, kHelperBootstrapUnitId, std::move(*failure));
    }
    return UnitStepResult::succeeded(label, kHelperBootstrapUnitId);
}

// Only the DNS unit is tested for, so any other id, the helper's included, gets the Caddy texts.
// Callers must pass one of the two units that stand for a program.
units::UnitFailure missing_program_failure(units::UnitId unit) {
    const bool dns = unit == kDnsUnitId;
    const std::string program = dns ? "dnsmasq" : "caddy";
    // Kept apart from the program name because the two differ for DNS: the failure names dnsmasq,
    // while the command reads `sudo apt install dnsmasq-base`. For the proxy both are caddy.
    const std::string package = dns ? "dnsmasq-base" : "caddy";
    units::Remediation::Instruction install{
        "Install " + program,
        dns ? std::string("Tolvex runs dnsmasq to answer the development domain; it was not found on this machine.")
            : std::string("Tolvex runs Caddy as its reverse proxy; it was not found on this machine."),
        "sudo apt install " + package, std::nullopt};
    return units::UnitFailure(units::FailureKind(units::FailureKind::BinaryMissing{program}))
        .with_remediations({units::Remediation(std::move(install))});
}

// The kind is HelperNotInstalled whichever unit is passed, so the failures share one code and
// differ only in their user message. An id that is neither DNS nor proxy gets the helper's text.
units::UnitFailure not_installed_failure(units::UnitId unit) {
    std::string message = "Tolvex's system helper isn't installed: it comes with the system install.";
    if (unit == kDnsUnitId) {
        message = "Tolvex's DNS resolver isn't set up: it comes with the system install.";
    } else if (unit == kProxyUnitId) {
        message = "Tolvex's reverse proxy isn't set up: it, with HTTPS and the certificates `tolvex trust` trusts, "
                  "comes with the system install.";
    }
    units::UnitFailure failure(units::FailureKind(units::FailureKind::HelperNotInstalled{}));
    // Set after construction because the kind alone can't tell which of the three texts applies.
    failure.user_message = std::move(message);
    // One instruction for all three, so a list of them can give it once.
    return std::move(failure).with_remediations({units::Remediation(units::Remediation::Instruction{
        "Install Tolvex's system parts",
        "The system helper, and with it the DNS resolver and the reverse proxy that serve projects under the "
        "development domain, come with the system install. Until then projects answer on their own localhost "
        "ports. From the Tolvex source "
        "tree, run it with sudo.",
        std::string(helper_bridge::kInstallSystemCommand), std::nullopt})});
}

// The record table is built on the first call and shared by later ones; C++ makes the
// initialisation of a local static thread-safe. `defaulted` covers the two flags that to_json
// leaves out when false, so a step written without them still reads back.
Result<UnitStepResult, json::DecodeError> decode_json(const json::Value& value, json::Tag<UnitStepResult>) {
    static const auto record = json::Record<UnitStepResult>("UnitStepResult")
                                   .required("label", &UnitStepResult::label)
                                   .required("unit_id", &UnitStepResult::unit_id)
                                   .required("ok", &UnitStepResult::ok)
                                   .optional("code", &UnitStepResult::code)
                                   .optional("message", &UnitStepResult::message)
                                   .optional("failure", &UnitStepResult::failure)
                                   .defaulted("not_installed", &UnitStepResult::not_installed)
                                   .defaulted("already_running", &UnitStepResult::already_running);
    return record.read(value);
}

Result<AutoStartResult, json::DecodeError> decode_json(const json::Value& value, json::Tag<AutoStartResult>) {
    static const auto record = json::Record<AutoStartResult>("AutoStartResult")
                                   .required("project_id", &AutoStartResult::project_id, units::read_uuid_field)
                                   .optional("project_name", &AutoStartResult::project_name)
                                   .required("success", &AutoStartResult::success)
                                   .optional("error", &AutoStartResult::error)
                                   .optional("failure", &AutoStartResult::failure);
    return record.read(value);
}

Result<StoppedProject, json::DecodeError> decode_json(const json::Value& value, json::Tag<StoppedProject>) {
    static const auto record = json::Record<StoppedProject>("StoppedProject")
                                   .required("project_id", &StoppedProject::project_id, units::read_uuid_field)
                                   .optional("project_name", &StoppedProject::project_name);
    return record.read(value);
}

Result<UpReport, json::DecodeError> decode_json(const json::Value& value, json::Tag<UpReport>) {
    static const auto record = json::Record<UpReport>("UpReport")
                                   .required("infrastructure", &UpReport::infrastructure)
                                   .required("autostart", &UpReport::autostart)
                                   .required("infra_failed", &UpReport::infra_failed);
    return record.read(value);
}

// A missing `stopped` stands for an empty list, because the writer drops the key when no project
// was stopped.
Result<DownReport, json::DecodeError> decode_json(const json::Value& value, json::Tag<DownReport>) {
    static const auto record = json::Record<DownReport>("DownReport")
                                   .required("projects_stopped", &DownReport::projects_stopped)
                                   .optional("projects_error", &DownReport::projects_error)
                                   .required("infrastructure", &DownReport::infrastructure)
                                   .required("any_failed", &DownReport::any_failed)
                                   .defaulted("stopped", &DownReport::stopped);
    return record.read(value);
}

// An unset optional adds no key at all rather than a null, and is tested before it is
// dereferenced. The two flags follow the same pattern, so readers must take their absence as
// false.
template <json::JsonType J>
J to_json(const UnitStepResult& step) {
    J out = J::object();
    out["label"] = step.label;
    out["unit_id"] = json::write<J>(step.unit_id);
    out["ok"] = step.ok;
    if (step.code) {
        out["code"] = *step.code;
    }
    if (step.message) {
        out["message"] = *step.message;
    }
    if (step.failure) {
        out["failure"] = json::write<J>(*step.failure);
    }
    if (step.not_installed) {
        out["not_installed"] = true;
    }
    if (step.already_running) {
        out["already_running"] = true;
    }
    return out;
}

template <json::JsonType J>
J to_json(const AutoStartResult& result) {
    J out = J::object();
    out["project_id"] = result.project_id.to_string();
    if (result.project_name) {
        out["project_name"] = *result.project_name;
    }
    out["success"] = result.success;
    if (result.error) {
        out["error"] = *result.error;
    }
    if (result.failure) {
        out["failure"] = json::write<J>(*result.failure);
    }
    return out;
}

template <json::JsonType J>
J to_json(const StoppedProject& project) {
    J out = J::object();
    out["project_id"] = project.project_id.to_string();
    if (project.project_name) {
        out["project_name"] = *project.project_name;
    }
    return out;
}

// The same J is passed down to the nested lists, so with OrderedValue the steps inside are built
// in ordered form too.
template <json::JsonType J>
J to_json(const UpReport& report) {
    J out = J::object();
    out["infrastructure"] = json::write<J>(report.infrastructure);
    out["autostart"] = json::write<J>(report.autostart);
    out["infra_failed"] = report.infra_failed;
    return out;
}

template <json::JsonType J>
J to_json(const DownReport& report) {
    J out = J::object();
    out["projects_stopped"] = report.projects_stopped;
    if (report.projects_error) {
        out["projects_error"] = *report.projects_error;
    }
    out["infrastructure"] = json::write<J>(report.infrastructure);
    // Copied from the report, not worked out from the steps or projects_error; whoever fills the
    // report must keep it in line with them.
    out["any_failed"] = report.any_failed;
    if (!report.stopped.empty()) {
        out["stopped"] = json::write<J>(report.stopped);
    }
    return out;
}

// The header only declares these templates, so their bodies can be used elsewhere only through the
// instantiations listed here. A new record or JSON type without its line would fail at link time.
template json::Value to_json<json::Value>(const UnitStepResult&);
template json::OrderedValue to_json<json::OrderedValue>(const UnitStepResult&);
template json::Value to_json<json::Value>(const AutoStartResult&);
template json::OrderedValue to_json<json::OrderedValue>(const AutoStartResult&);
template json::Value to_json<json::Value>(const StoppedProject&);
template json::OrderedValue to_json<json::OrderedValue>(const StoppedProject&);
template json::Value to_json<json::Value>(const UpReport&);
template json::OrderedValue to_json<json::OrderedValue>(const UpReport&);
template json::Value to_json<json::Value>(const DownReport&);
template json::OrderedValue to_json<json::OrderedValue>(const DownReport&);

} // namespace tolvex::daemon
