/*
 * Translates launch errors into unit failures that carry a user-facing kind and remedies.
 * map_app_error switches on the kind of the application error, looks into its cause for the
 * concrete framework, runtime or process error, and falls back to the error's own text when the
 * cause says nothing more specific. Missing tools take a path of their own through tool_not_found
 * and remediations_for_unresolved, where the advice depends on whether the tool is a package
 * manager and whether node_modules exists. The remedy builders and the port probe helper are also
 * used by the death monitor, so a crash and a failed launch offer the same help.
 */
#include "core/platform/instructions.hpp"
#include "core/projects/runtime/failure_mapping.hpp"

#include "core/app/errors.hpp"
#include "core/base/json.hpp"
#include "core/frameworks/dev/framework.hpp"
#include "core/node/error.hpp"
#include "core/pm/pm.hpp"
#include "core/process/types.hpp"
#include "core/release/failure_mapping.hpp"
#include "core/toolchain/declared.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace tolvex::projects::failure_mapping {

namespace {

using units::FailureKind;
using units::InternalAction;
using units::Remediation;
using units::UnitFailure;

// Separates tools that are installed for the user's shell from those that a project's dependencies
// supply; the two get different remedies.
bool is_package_manager_name(std::string_view program) {
    return program == "npm" || program == "yarn" || program == "pnpm" || program == "bun";
}

// The file a declaration was read from, as users know it.
std::string_view declaring_file_name(const toolchain::Declaration& declaration) {
    // A yarnPath setting lives in Yarn's own configuration file; any other kind of declaration is
    // attributed to package.json.
    return declaration.field.kind == toolchain::DeclarationField::Kind::YarnPath ? ".yarnrc.yml" : "package.json";
}

// What the install action offers: the declared text for an exact version or
// a range, "the newest published" for the latest release; none otherwise.
std::optional<std::string> install_version_label(const std::optional<std::string>& declared_text) {
    if (!declared_text) {
        return std::nullopt;
    }
    // Text that cannot be read as a version request gives no label, so the button does not promise
    // a version that the text does not clearly name.
    auto want = pm::declared_want(*declared_text);
    if (!want) {
        return std::nullopt;
    }
    if (want->kind == pm::VersionWant::Kind::Latest) {
        return std::string("the newest published");
    }
    return *declared_text;
}

// For failures whose one remedy is to try again. Kinds that need other advice build their failure
// directly.
UnitFailure with_retry(FailureKind kind, const units::UnitId& unit) {
    return UnitFailure(std::move(kind)).with_remediations(remediations_for(unit));
}

// Keeps the list of searched places twice: as prose in the user message and as an array in the
// diagnostic. The remedies come from the unresolved record, so Retry is not always among them.
UnitFailure tool_not_found(const frameworks::FrameworkError::ToolNotFound& missing, const units::UnitId& unit) {
    const auto& record = missing.unresolved;
    UnitFailure failure(FailureKind(FailureKind::BinaryMissing{record.program}));
    failure.user_message =
        fmt::format("Couldn't find {}. Tolvex looked in {}.", record.program, record.describe_searched());
    json::Value searched = json::Value::array();
    for (const auto& place : record.searched) {
        searched.push_back(place.display());
    }
    json::Value diagnostic = json::Value::object();
    diagnostic["program"] = record.program;
    diagnostic["searched"] = std::move(searched);
    return std::move(failure)
        .with_diagnostic(std::move(diagnostic))
        .with_remediations(remediations_for_unresolved(record, missing.install_pm, unit));
}

} // namespace

// The error code overload keeps a file system error from throwing. A directory that cannot be
// examined counts as having no node_modules, which leads callers to the install advice.
bool has_node_modules(const std::filesystem::path& project_dir) {
    std::error_code ec;
    return std::filesystem::exists(project_dir / "node_modules", ec) && !ec;
}

// The command is the package manager's name followed by "install", so it fits the manager passed
// in and not a fixed one.
Remediation install_dependencies_instruction(std::string_view program, frameworks::PackageManager install_pm) {
    return Remediation::Instruction{
        "Install this project's dependencies",
        fmt::format("{} normally lives in this project's node_modules, which nothing has created yet. Tolvex "
                    "does not install dependencies on its own.",
                    program),
        fmt::format("{} install", frameworks::package_manager_name(install_pm)), std::nullopt};
}

// Holds exactly one entry; remediations_for_unresolved relies on that when it takes the front
// element.
std::vector<Remediation> remediations_for(const units::UnitId& unit) {
    std::vector<Remediation> out;
    out.emplace_back(Remediation::Action{"Retry", InternalAction(InternalAction::RetryUnit{unit}), false});
    return out;
}

// The order of the returned list is deliberate output. For yarn and pnpm it is the install action,
// the manual instruction, then Retry; for npm and bun the instruction alone; for any other program
// one instruction about the project's dependencies.
std::vector<Remediation> remediations_for_unresolved(const toolchain::Unresolved& record,
                                                     frameworks::PackageManager install_pm,
                                                     const units::UnitId& unit) {
    const std::string& program = record.program;
    std::vector<Remediation> out;
    if (is_package_manager_name(program)) {
        std::optional<std::string> declared_text;
        // Stays empty when nothing is declared or the declaration has no version. When filled it
        // ends in a space, because it is put straight in front of the next sentence: "This
        // project's package.json asks for pnpm 9.1.0. ".
        std::string sentence;
        if (record.declared) {
            declared_text = record.declared->spec.declared_version();
            if (declared_text) {
                sentence = fmt::format("This project's {} asks for {} {}. ", declaring_file_name(*record.declared),
                                       program, *declared_text);
            }
        }
        Remediation::Instruction instruction{
            fmt::format("Install {} where your shell can find it", program),
            fmt::format("{}Tolvex searched the places listed above and none of them has {}. Tolvex reads your "
                        "login shell's PATH, so anything your terminal can find it can find — install it the way "
                        "you normally would. {}",
                        sentence, program, platform::instructions().reread_shell_environment),
            std::nullopt, std::nullopt};
        // These two get no install action and no Retry, only the instruction to install them by
        // hand.
        if (program == "npm" || program == "bun") {
            out.emplace_back(std::move(instruction));
            return out;
        }
        // With pnpm declared as 9.1.0 the label reads "Install pnpm 9.1.0"; with no usable
        // declaration it is just "Install pnpm".
        const auto version = install_version_label(declared_text);
        std::string label = version ? fmt::format("Install {} {}", program, *version) : fmt::format("Install {}", program);
        // The action carries only the unit and not the version; the version appears in the label
        // alone.
        out.emplace_back(Remediation::Action{std::move(label),
                                             InternalAction(InternalAction::InstallPackageManager{unit}), false});
        out.emplace_back(std::move(instruction));
        auto retry = remediations_for(unit);
        out.push_back(std::move(retry.front()));
        return out;
    }
    // With no node_modules, installing the dependencies is the likely cure. If the directory
    // exists, running the install again would probably not help, so the advice is to add the
    // program to the project.
    if (!has_node_modules(record.project_dir)) {
        out.push_back(install_dependencies_instruction(program, install_pm));
    } else {
        out.emplace_back(Remediation::Instruction{
            fmt::format("Add {} to this project", program),
            fmt::format("This project's dependencies are installed, but none of them provides {}, and it is not "
                        "on the PATH Tolvex searched.",
                        program),
            std::nullopt, std::nullopt});
    }
    return out;
}

bool is_tool_not_found(const app::AppError& error) {
    // Both the kind and the cause are needed: a framework error without a cause cannot be told
    // apart any further and is not treated as a missing tool.
    if (error.kind() != app::AppError::Kind::Framework || error.cause() == nullptr) {
        return false;
    }
    const auto* framework = error.cause()->as<frameworks::FrameworkError>();
    return framework != nullptr && std::holds_alternative<frameworks::FrameworkError::ToolNotFound>(framework->value);
}

// The holder is a bonus. Without a pool no probe is made, and when no holder is found the failure
// still names the role and port, with the holder's fields left empty.
rt::Awaitable<FailureKind> port_in_use_kind(std::string role, std::uint16_t port, PortProbe probe) {
    std::optional<units::PortHolder> holder;
    if (probe.pool != nullptr) {
        holder = co_await process::probe_port_proto(*probe.pool, port, process::PortProtocol::Tcp, probe.lsof);
    }
    if (holder) {
        // `role` is moved in this branch or in the one below, never in both, since this one
        // returns.
        co_return FailureKind::port_in_use_with_holder(std::move(role), port, std::move(*holder));
    }
    co_return FailureKind(FailureKind::PortInUse{std::move(role), port, std::nullopt, std::nullopt});
}

// The unit and error are taken by value because the coroutine may suspend during a port probe and
// still needs both afterwards.
rt::Awaitable<UnitFailure> map_app_error(units::UnitId unit, app::AppError error, PortProbe probe) {
    using Kind = app::AppError::Kind;
    switch (error.kind()) {
    // These describe the project's lifecycle state and not a faulty launch, so they become a
    // general failure without a Retry.
    case Kind::ProjectNotRunning:
    case Kind::ProjectAlreadyRunning:
    case Kind::ProjectNotFound:
        co_return UnitFailure(FailureKind::other(fmt::format("project lifecycle error for unit {}", unit.to_string())));
    case Kind::Framework: {
        const auto* framework = error.cause() ? error.cause()->as<frameworks::FrameworkError>() : nullptr;
        if (framework != nullptr) {
            // Has to be tested before the general framework case below, which would reduce a
            // missing tool to a configuration error and lose its searched places and install
            // advice.
            if (const auto* missing = std::get_if<frameworks::FrameworkError::ToolNotFound>(&framework->value)) {
                co_return tool_not_found(*missing, unit);
            }
            co_return with_retry(FailureKind(FailureKind::ConfigInvalid{framework->display()}), unit);
        }
        // Reached when the cause is absent or of another type; its text is preferred over the
        // outer error's because it is closer to the trouble.
        co_return with_retry(FailureKind(FailureKind::ConfigInvalid{error.cause() ? error.cause()->display()
                                                                                   : error.display()}),
                             unit);
    }
    case Kind::UnsupportedFramework:
        co_return with_retry(
            FailureKind(FailureKind::ConfigInvalid{fmt::format("unsupported framework: {}", error.message())}), unit);
    case Kind::Node: {
        const auto* node_error = error.cause() ? error.cause()->as<node::NodeError>() : nullptr;
        if (node_error != nullptr) {
            // The classifier goes first; the network and version checks below see only what it
            // left undecided.
            if (auto classified = node::classify_node_error(*node_error)) {
                co_return with_retry(std::move(*classified), unit);
            }
            // A runtime that could not be fetched because the host was not
            // reached or would not answer: the remedy is the network.
            if (const net::HttpError* http =
                    node_error->kind() == node::NodeError::Kind::DownloadError ? node_error->http_error() : nullptr;
                http != nullptr && (http->kind() == net::HttpError::Kind::Status ||
                                    http->kind() == net::HttpError::Kind::TimedOut ||
                                    http->kind() == net::HttpError::Kind::Transport)) {
                // Filled only for a real HTTP status that fits 16 bits: 503 is passed on, while 0
                // or 70000 leaves it empty. Timeouts and transport errors have no status, and an
                // empty value says so.
                std::optional<std::uint16_t> status;
                if (http->kind() == net::HttpError::Kind::Status && http->status() > 0 && http->status() <= 0xffff) {
                    status = static_cast<std::uint16_t>(http->status());
                }
                // Kind and remedies come from the mapping for HTTP responses, so no Retry list is
                // put on top of them here.
                UnitFailure failure =
                    release::failure_mapping::map_http_response_to_failure(http->url(), status, std::nullopt);
                // Replaces the mapping's own message with the launch error's text, which tells
                // what was being attempted when the download failed.
                failure.user_message = error.display();
                co_return failure;
            }
            // When no version could be found or settled on, there is no runtime to launch with,
            // which for the user amounts to a missing "node".
            if (node_error->kind() == node::NodeError::Kind::VersionNotFound ||
                node_error->kind() == node::NodeError::Kind::NoVersionResolved) {
                co_return with_retry(FailureKind(FailureKind::BinaryMissing{"node"}), unit);
            }
        }
        co_return with_retry(FailureKind::other(error.display()), unit);
    }
    case Kind::Wrangler:
        // The cause is not looked at: every error of this kind is shown as the missing program.
        co_return with_retry(FailureKind(FailureKind::BinaryMissing{"wrangler"}), unit);
    case Kind::Process: {
        const auto* process_error = error.cause() ? error.cause()->as<process::ProcessError>() : nullptr;
        if (process_error != nullptr) {
            switch (process_error->kind()) {
            case process::ProcessError::Kind::PortInUse: {
                // The port is known from the error itself here, whereas the death monitor has to
                // read it out of the error output; both use the role "dev-server".
                auto kind = co_await port_in_use_kind("dev-server", process_error->port(), probe);
                co_return with_retry(std::move(kind), unit);
            }
            case process::ProcessError::Kind::NoPortsAvailable:
                co_return with_retry(FailureKind::other(fmt::format("no ports available in range {}..{}",
                                                                    process_error->range_start(),
                                                                    process_error->range_end())),
                                     unit);
            case process::ProcessError::Kind::SpawnError:
                // Only a spawn that failed because the program does not exist counts as a missing
                // binary. Others, such as a denied permission, leave the switch and get the
                // general failure with the error's text.
                if (process_error->source() != nullptr && process_error->source()->is_not_found()) {
                    co_return with_retry(
                        FailureKind(FailureKind::BinaryMissing{process_error->program().string()}), unit);
                }
                break;
            default:
                break;
            }
        }
        co_return with_retry(FailureKind::other(error.display()), unit);
    }
    default:
        // Error kinds without a case of their own still reach the user with their text and a
        // Retry.
        co_return with_retry(FailureKind::other(error.display()), unit);
    }
}

} // namespace tolvex::projects::failure_mapping
