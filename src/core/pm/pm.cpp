/*
 * Decides which package manager a project uses and derives everything else from that decision.
 * resolve_pm reads the project's declarations and records the manager together with the source
 * that settled it. From this ResolvedPm, install_plan works out what to install, pm_target tells
 * the two yarn dialects apart, and the unhonored functions collect declarations that are not
 * followed. Version questions need a RunningVersion from the caller or, in pm_target, from running
 * the tool. UnhonoredDeclaration::describe puts the findings into sentences for the user.
 */
#include "core/pm/pm.hpp"

#include "core/frameworks/lockfile.hpp"
#include "core/semver/range.hpp"
#include "core/semver/semver.hpp"
#include "core/toolchain/yarn_dialect.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tolvex::pm {

namespace fs = std::filesystem;
using toolchain::DeclaredSpec;

namespace {

// The error_code overload keeps a failed lookup from throwing. Links are followed, so a link to
// nothing counts as absent.
bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::status(path, ec));
}

// The manager a declaration names: yarn for a yarnPath, otherwise the one
// its Named or Url value names.
std::optional<PackageManager> named_manager(const Declaration& d) {
    // The field is tested before the value, so a yarnPath stands for yarn even when the release it
    // points at is missing.
    if (d.field.kind == DeclarationField::Kind::YarnPath) {
        return PackageManager::Yarn;
    }
    return d.spec.manager();
}

std::string_view file_label(const Declaration& d) {
    return d.field.kind == DeclarationField::Kind::YarnPath ? ".yarnrc.yml" : "package.json";
}

} // namespace

// For a project setting the text is the project's name, as in "project setting (shop)"; for
// declarations and lockfiles it is the file as resolve_pm recorded it. The last two kinds carry no
// text and have fixed wording.
std::string ResolutionSource::describe() const {
    switch (kind) {
    case Kind::ProjectSetting:
        return fmt::format("project setting ({})", text);
    case Kind::Declared:
        if (field.kind == DeclarationField::Kind::DevEngines) {
            return fmt::format("{} (devEngines)", text);
        }
        return text;
    case Kind::YarnPathDeclared:
    case Kind::Lockfile:
        return text;
    case Kind::AppDefault:
        return "app default";
    case Kind::BuiltIn:
        return "Tolvex's default";
    }
    return text;
}

// Gives the declaration that settled the choice, or null when a setting, a lockfile or a default
// did. The pointer leads into this object's own declarations, so it must not outlive the
// ResolvedPm.
const Declaration* ResolvedPm::deciding_declaration() const {
    const Declaration* d = nullptr;
    if (source.kind == ResolutionSource::Kind::Declared && declarations.manifest) {
        d = &*declarations.manifest;
    } else if (source.kind == ResolutionSource::Kind::YarnPathDeclared && declarations.yarn_path) {
        d = &*declarations.yarn_path;
    }
    // A declaration decides only for the manager it names. If the two differ, its version must not
    // be applied to the chosen manager.
    if (d == nullptr || named_manager(*d) != manager) {
        return nullptr;
    }
    return d;
}

// The first source with an answer wins: project setting, manifest, yarnPath, lockfile, app
// default, then npm. The order of the blocks is the precedence, and each one records its source
// because later functions branch on it.
ResolvedPm resolve_pm(const std::optional<PmProject>& project, const fs::path& project_dir,
                      const settings::AppSettings& app, const std::optional<fs::path>& home) {
    ResolvedPm out;
    // Read before any source is tried, so the declarations are present in the result even when the
    // project setting overrules them.
    out.declarations = Declarations::read(project_dir, home);
    if (project && project->settings.package_manager) {
        out.manager = *project->settings.package_manager;
        out.source = ResolutionSource{ResolutionSource::Kind::ProjectSetting, project->name, {}};
        return out;
    }
    if (const auto& m = out.declarations.manifest) {
        // A manifest entry that yields no manager does not end the search. With such an entry and
        // a yarnPath beside it, the result is yarn with YarnPathDeclared as its source.
        if (const auto manager = m->spec.manager()) {
            out.manager = *manager;
            out.source = ResolutionSource{ResolutionSource::Kind::Declared, m->display_from(project_dir), m->field};
            return out;
        }
    }
    // The presence of a yarnPath is enough; whether its release can be used is left to
    // unhonored_static.
    if (const auto& y = out.declarations.yarn_path) {
        out.manager = PackageManager::Yarn;
        out.source = ResolutionSource{ResolutionSource::Kind::YarnPathDeclared, y->display_from(project_dir), {}};
        return out;
    }
    if (const auto lockfile = frameworks::detect_lockfile_with_name(project_dir)) {
        out.manager = lockfile->manager;
        out.source = ResolutionSource{ResolutionSource::Kind::Lockfile, std::string(lockfile->name), {}};
        return out;
    }
    if (app.default_package_manager) {
        out.manager = *app.default_package_manager;
        out.source = ResolutionSource{ResolutionSource::Kind::AppDefault, {}, {}};
        return out;
    }
    out.manager = PackageManager::Npm;
    out.source = ResolutionSource{ResolutionSource::Kind::BuiltIn, {}, {}};
    return out;
}

// An exact version is tried first, because a full version can also be read as a range. "9.1.0"
// becomes Exact and "^9.0.0" becomes Range; text that parses as neither gives nothing, and
// install_plan then has no version to install.
std::optional<VersionWant> declared_want(std::string_view declared) {
    if (semver::Version::parse(declared)) {
        return VersionWant{VersionWant::Kind::Exact, std::string(declared)};
    }
    if (semver::Range::parse(declared)) {
        return VersionWant{VersionWant::Kind::Range, std::string(declared)};
    }
    return std::nullopt;
}

// CannotTell is about the running version only, when it does not parse. With "^9.0.0" declared, a
// running 8.15.4 gives No and 9.1.0 gives Yes.
Satisfied declared_version_satisfied(std::string_view declared, std::string_view running) {
    const auto version = semver::Version::parse(running);
    if (!version) {
        return Satisfied::CannotTell;
    }
    if (const auto exact = semver::Version::parse(declared)) {
        return *exact == *version ? Satisfied::Yes : Satisfied::No;
    }
    if (const auto range = semver::Range::parse(declared)) {
        return range->satisfies(*version) ? Satisfied::Yes : Satisfied::No;
    }
    // A declaration that is neither a version nor a range cannot be contradicted, so it counts as
    // satisfied and causes no install or complaint.
    return Satisfied::Yes;
}

// Chooses between installing the declared version, installing a default, reporting the manager as
// unavailable, and doing nothing. For example, with pnpm declared as 9.1.0 and 8.15.4 running, the
// plan is InstallDeclared with an Exact want of 9.1.0 and the reason Running 8.15.4.
PmInstallPlan install_plan(const ResolvedPm& resolved, bool missing, const std::optional<RunningVersion>& running) {
    const Declaration* deciding = resolved.deciding_declaration();
    const std::optional<std::string> declared = deciding ? deciding->spec.declared_version() : std::nullopt;
    const PackageManager manager = resolved.manager;
    // Only yarn and pnpm are ever planned for installation. A missing npm or bun is reported as
    // Unavailable, and one that is present is left alone whatever the project declares.
    const bool managed = manager == PackageManager::Yarn || manager == PackageManager::Pnpm;
    if (missing) {
        if (!managed) {
            return {PmInstallPlan::Unavailable{std::string(frameworks::package_manager_name(manager)), manager}};
        }
        // A declared version that declared_want cannot read falls through to the default install,
        // since the manager is missing either way.
        if (declared) {
            if (auto want = declared_want(*declared)) {
                return {PmInstallPlan::InstallDeclared{std::move(*want), {ObeyReason::Kind::NotInstalled, {}}, manager}};
            }
        }
        return {PmInstallPlan::InstallDefault{manager}};
    }
    // When the manager is present, a plan needs both a declared version and knowledge of what
    // runs; without either there is nothing to compare.
    if (!managed || !declared || !running) {
        return {PmInstallPlan::Nothing{}};
    }
    std::optional<ObeyReason> reason;
    // A shim counts as a reason by itself, without a version comparison. An Undetermined version,
    // or one that does not parse, gives no reason, so doubt alone never triggers an install.
    if (running->kind == RunningVersion::Kind::CorepackShim) {
        reason = ObeyReason{ObeyReason::Kind::CorepackShim, {}};
    } else if (running->kind == RunningVersion::Kind::Version &&
               declared_version_satisfied(*declared, running->text) == Satisfied::No) {
        reason = ObeyReason{ObeyReason::Kind::Running, running->text};
    }
    if (!reason) {
        return {PmInstallPlan::Nothing{}};
    }
    // This can come out empty only for a shim: a mismatch already implies that the declared text
    // parsed as a version or a range.
    if (auto want = declared_want(*declared)) {
        return {PmInstallPlan::InstallDeclared{std::move(*want), std::move(*reason), manager}};
    }
    return {PmInstallPlan::Nothing{}};
}

// An unknown dialect counts as classic.
bool yarn_dialect_declared(const ResolvedPm& resolved, const fs::path& project_dir, const std::optional<fs::path>& home) {
    return toolchain::yarn_dialect_known(resolved.declarations, project_dir, home).value_or(false);
}

// Answers from declarations and files without running yarn. pm_target falls back to it when the
// program gives no usable answer.
PmTarget pm_target_declared(const ResolvedPm& resolved, const fs::path& project_dir, const std::optional<fs::path>& home) {
    switch (resolved.manager) {
    case PackageManager::Npm:
        return PmTarget::Npm;
    case PackageManager::Pnpm:
        return PmTarget::Pnpm;
    case PackageManager::Bun:
        return PmTarget::Bun;
    case PackageManager::Yarn:
        return yarn_dialect_declared(resolved, project_dir, home) ? PmTarget::YarnBerry : PmTarget::YarnClassic;
    }
    return PmTarget::Npm;
}

// The parameters are taken by value because the coroutine may be suspended while yarn is asked for
// its version, and references to the caller's objects might no longer hold when it resumes.
rt::Awaitable<PmTarget> pm_target(ResolvedPm resolved, fs::path project_dir, std::optional<fs::path> home,
                                  std::optional<toolchain::ToolResolution> yarn, std::map<std::string, std::string> env) {
    // What actually runs outranks what is declared. If no yarn was resolved, its version is
    // undetermined, or is_berry cannot judge the text, the declared target is used instead.
    if (resolved.manager == PackageManager::Yarn && yarn) {
        const auto running = co_await toolchain::resolved_version(*yarn, project_dir, "yarn", std::move(env));
        if (running.kind == RunningVersion::Kind::Version) {
            if (const auto berry = toolchain::is_berry(running.text)) {
                co_return *berry ? PmTarget::YarnBerry : PmTarget::YarnClassic;
            }
        }
    }
    co_return pm_target_declared(resolved, project_dir, home);
}

// The order of the names is the preference. Yarn is published under two package names, so both are
// returned, with the one that fits the project's dialect first; every other manager has a single
// name.
std::vector<std::string> yarn_candidates(PackageManager manager, const fs::path& project_dir) {
    if (manager != PackageManager::Yarn) {
        return {std::string(frameworks::package_manager_name(manager))};
    }
    // Either sign is enough: a .yarnrc.yml file puts the berry package first even if is_yarn_berry
    // says no.
    if (frameworks::is_yarn_berry(project_dir) || path_exists(project_dir / ".yarnrc.yml")) {
        return {"@yarnpkg/cli-dist", "yarn"};
    }
    return {"yarn", "@yarnpkg/cli-dist"};
}

// ---- declarations that are not followed ----

std::vector<UnhonoredDeclaration> unhonored_static(const ResolvedPm& resolved) {
    using Kind = ResolutionSource::Kind;
    // The source determines which declarations are worth a remark: one that was deliberately
    // overruled is not reported as ignored.
    const Kind source = resolved.source.kind;
    std::vector<UnhonoredDeclaration> out;
    for (const Declaration* d : resolved.declarations.all()) {
        bool examined = true;
        switch (d->field.kind) {
        case DeclarationField::Kind::PackageManager:
            examined = source != Kind::ProjectSetting;
            break;
        case DeclarationField::Kind::DevEngines:
            // on_fail_ignore silences a devEngines entry here just as it does in
            // version_judged_declaration.
            examined = source != Kind::ProjectSetting && !d->field.on_fail_ignore;
            break;
        case DeclarationField::Kind::YarnPath:
            // When something ranked higher made the choice, a yarnPath matters only if that choice
            // is yarn as well, and then only if its release is missing or outside. With pnpm set
            // for the project, a broken yarnPath goes unmentioned.
            if (source == Kind::ProjectSetting || source == Kind::Declared) {
                examined = resolved.manager == PackageManager::Yarn &&
                           (d->spec.as<DeclaredSpec::ReleaseMissing>() || d->spec.as<DeclaredSpec::ReleaseOutside>());
            }
            break;
        }
        if (!examined) {
            continue;
        }
        // Stays empty for a declaration that can be followed. A version mismatch is not looked for
        // here, as that takes the running version; unhonored_with_running adds it.
        std::optional<UnhonoredReason> reason;
        if (d->spec.as<DeclaredSpec::Url>()) {
            reason = UnhonoredReason{UnhonoredReason::Kind::Url, {}, false};
        } else if (d->spec.as<DeclaredSpec::ReleaseMissing>()) {
            reason = UnhonoredReason{UnhonoredReason::Kind::MissingRelease, {}, false};
        } else if (const auto* outside = d->spec.as<DeclaredSpec::ReleaseOutside>()) {
            reason = UnhonoredReason{UnhonoredReason::Kind::RejectedRelease, {}, outside->relative};
        } else if (const auto* unknown = d->spec.as<DeclaredSpec::UnknownManager>()) {
            reason = UnhonoredReason{UnhonoredReason::Kind::Unsupported, unknown->name, false};
        } else if (d->spec.as<DeclaredSpec::Unreadable>()) {
            reason = UnhonoredReason{UnhonoredReason::Kind::Unreadable, {}, false};
        }
        if (reason) {
            out.push_back(UnhonoredDeclaration{*d, std::move(*reason)});
        }
    }
    return out;
}

// No value means the declaration is met. Unlike install_plan, which does nothing when in doubt,
// this reports doubt as CouldNotTell, so the user learns that the version was not confirmed.
std::optional<UnhonoredReason> version_verdict(std::string_view declared, const RunningVersion& running) {
    switch (running.kind) {
    case RunningVersion::Kind::Version:
        switch (declared_version_satisfied(declared, running.text)) {
        case Satisfied::Yes:
            return std::nullopt;
        case Satisfied::No:
            return UnhonoredReason{UnhonoredReason::Kind::Running, running.text, false};
        case Satisfied::CannotTell:
            return UnhonoredReason{UnhonoredReason::Kind::CouldNotTell, {}, false};
        }
        break;
    case RunningVersion::Kind::CorepackShim:
        return UnhonoredReason{UnhonoredReason::Kind::CorepackShim, {}, false};
    // Leaves the switch for the CouldNotTell result below.
    case RunningVersion::Kind::Undetermined:
        break;
    }
    return UnhonoredReason{UnhonoredReason::Kind::CouldNotTell, {}, false};
}

// Wider than deciding_declaration: it returns each declaration that names the chosen manager with
// a version, including those that did not settle the choice.
std::vector<const Declaration*> versioned_declarations(const ResolvedPm& resolved) {
    std::vector<const Declaration*> out;
    for (const Declaration* d : resolved.declarations.all()) {
        if (d->spec.manager() == resolved.manager && d->spec.declared_version()) {
            out.push_back(d);
        }
    }
    return out;
}

namespace {

// The declaration the running manager's version is judged against.
const Declaration* version_judged_declaration(const ResolvedPm& resolved) {
    const Declaration* d = resolved.deciding_declaration();
    if (d == nullptr) {
        return nullptr;
    }
    // unhonored_with_running dereferences declared_version() without testing it and relies on this
    // check that a version was given.
    const auto* named = d->spec.as<DeclaredSpec::Named>();
    if (named == nullptr || !named->version) {
        return nullptr;
    }
    // The project asked for a mismatch to pass unremarked.
    if (d->field.kind == DeclarationField::Kind::DevEngines && d->field.on_fail_ignore) {
        return nullptr;
    }
    return d;
}

} // namespace

// Adds at most one entry to the static findings, because only the deciding declaration is compared
// with the running version.
std::vector<UnhonoredDeclaration> unhonored_with_running(const ResolvedPm& resolved, const RunningVersion& running) {
    std::vector<UnhonoredDeclaration> out = unhonored_static(resolved);
    if (const Declaration* d = version_judged_declaration(resolved)) {
        if (auto reason = version_verdict(*d->spec.declared_version(), running)) {
            out.push_back(UnhonoredDeclaration{*d, std::move(*reason)});
        }
    }
    return out;
}

std::string UnhonoredDeclaration::describe() const {
    using Kind = UnhonoredReason::Kind;
    const std::string_view label = file_label(declaration);
    const auto manager = named_manager(declaration);
    // A declaration that names no known manager is shown by its raw text, so the sentence still
    // says what was asked for.
    const std::string manager_name = manager ? std::string(frameworks::package_manager_name(*manager)) : declaration.raw;
    // The shared opening of the three version messages. A Running reason reads, for example,
    // "package.json asks for pnpm 9.1.0, and 8.15.4 is running."
    const auto request = [&] {
        return fmt::format("{} asks for {} {}", label, manager_name, declaration.spec.declared_version().value_or(""));
    };
    switch (reason.kind) {
    case Kind::Running:
        return fmt::format("{}, and {} is running.", request(), reason.text);
    case Kind::CouldNotTell:
        return fmt::format("{}, and Tolvex could not tell which version is running.", request());
    case Kind::CorepackShim:
        return fmt::format("{}, and this {} is a corepack shim \u2014 starting this project lets corepack fetch it.",
                           request(), manager_name);
    case Kind::Url:
        return fmt::format("{} asks for a package manager from a URL, which Tolvex does not download.", label);
    case Kind::Unsupported:
        return fmt::format("{} asks for {}, which Tolvex does not run.", label, reason.text);
    case Kind::MissingRelease:
        return fmt::format("{} points at {}, and there is no such release in this project.", label, declaration.raw);
    case Kind::RejectedRelease:
        return fmt::format("{} points at {}, which Tolvex will not run: {}.", label, declaration.raw,
                           reason.relative ? "the path leads outside the project"
                                           : "a release a project commits is named relative to the file that names "
                                             "it, and this is an absolute path");
    case Kind::Unreadable:
        return fmt::format("Tolvex could not read the package manager {} declares.", label);
    }
    return {};
}

} // namespace tolvex::pm
