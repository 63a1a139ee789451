/*
 * Runs an ordered search in which the first usable match returns at once, while places searched in
 * vain are collected for the failure at the end. The context is built once per project: it reads
 * the declarations from disk and strips this system's shim directories from PATH, and later
 * lookups reuse both. Managed installs lie under runtime directory, program and version, and count
 * only with a valid record. A preference has to be set before resolving, since it changes which
 * copies are accepted and which steps run.
 */
#include "core/toolchain/resolve.hpp"

#include "core/base/utf8.hpp"
#include "core/environment/compose.hpp"
#include "core/npm/record.hpp"
#include "core/npm/shape.hpp"
#include "core/semver/semver.hpp"
#include "core/shims/recognition.hpp"
#include "core/toolchain/version.hpp"
#include "core/toolchain/yarn_dialect.hpp"

#include <system_error>

namespace tolvex::toolchain {

namespace fs = std::filesystem;

namespace {

// The programs a Node.js runtime ships in its own bin directory.
bool is_runtime_program(std::string_view program) {
    return program == "node" || program == "npm" || program == "npx" || program == "corepack";
}

SearchedPlace dir_place(fs::path path, ToolSource source) {
    return SearchedPlace{SearchedPlace::Dir{std::move(path), source}};
}

} // namespace

// Works on its own copy, so the caller's PATH stays as it was. Unscrubbed, a lookup could find our
// own shim in place of the real tool.
path_env::PathList scrub_shims(path_env::PathList path, const fs::path& data_dir) {
    path.remove_dir(shims::exec_shim_dir(data_dir));
    path.remove_dir(shims::alias_shim_dir(data_dir));
    return path;
}

// Errors go to an error code, not an exception, so a missing directory or a plain file yields an
// empty list. managed_search relies on this when it descends without checking what an entry is.
std::vector<std::string> read_dir_names(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return names;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::string name = it->path().filename().string();
        if (name.empty() || name.starts_with(".") || !is_valid_utf8(name)) {
            continue;
        }
        names.push_back(std::move(name));
    }
    return names;
}

// Only pointers to the project directory, runtime and environment are kept, so passing a temporary
// would leave the context dangling. Declarations are read here, once, and not refreshed.
ToolContext::ToolContext(const fs::path& project_dir, const environment::ResolvedEnvironment& env,
                         const exec::InstalledNode& node, const fs::path& data_dir)
    : project_dir_(&project_dir),
      node_(&node),
      env_(&env),
      path_(scrub_shims(env.path(), data_dir)),
      tools_root_(data_dir / "tools" / "node"),
      declarations_(Declarations::read(project_dir, env.path().home())) {}

ToolContext ToolContext::preferring(PreferredManaged preferred) && {
    preferred_ = std::move(preferred);
    return std::move(*this);
}

std::optional<ToolResolution> ToolContext::managed_install(std::string_view program,
                                                           const std::optional<std::string>& version) const {
    return managed_search(program, version, std::nullopt);
}

// With a version, the first usable copy under any runtime directory wins; without one, the highest
// is kept. Unusable candidates are skipped rather than ending the search, since another runtime
// directory may hold a copy that works.
std::optional<ToolResolution> ToolContext::managed_search(std::string_view program,
                                                          const std::optional<std::string>& version,
                                                          std::optional<bool> yarn_berry) const {
    std::optional<ToolResolution> best;
    std::optional<semver::Version> best_version;
    const fs::path node_binary = runtime_bin() / "node";
    for (const auto& runtime : read_dir_names(tools_root_)) {
        const fs::path tool_dir = tools_root_ / runtime / fs::path(std::string(program));
        for (const auto& name : read_dir_names(tool_dir)) {
            if (version && name != *version) {
                continue;
            }
            // is_berry gives nothing for a name that is no version, and nothing differs from
            // either answer, so such names drop out as well.
            if (!version && yarn_berry && is_berry(name) != yarn_berry) {
                continue;
            }
            const fs::path version_dir = tool_dir / name;
            const auto record = npm::read_valid_record(version_dir);
            if (!record) {
                continue;
            }
            const fs::path entry = record->program_path(version_dir);
            ToolResolution candidate;
            if (record->runs_on_node) {
                // The script will run on the project's runtime, whatever runtime directory it was
                // found under, so its engine range is checked against the project's version.
                if (!npm::node_satisfies(record->engines_node, node_->version) ||
                    !path_env::is_executable_file(node_binary)) {
                    continue;
                }
                candidate = ToolResolution{node_binary, {lossy_path(entry)}, ToolSource::ManagedInstall};
            } else {
                if (!path_env::is_executable_file(entry)) {
                    continue;
                }
                candidate = ToolResolution{entry, {}, ToolSource::ManagedInstall};
            }
            if (version) {
                return candidate;
            }
            // Names are compared as versions, not text, so 10.0.0 beats 9.1.0. An equal version
            // keeps the earlier find.
            auto parsed = semver::Version::parse(name);
            if (!parsed) {
                continue;
            }
            if (!best_version || *parsed > *best_version) {
                best_version = std::move(parsed);
                best = std::move(candidate);
            }
        }
    }
    return best;
}

Result<ToolResolution, Unresolved> ToolContext::resolve(std::string_view program_text) const {
    const std::string program(program_text);
    const fs::path& project = *project_dir_;

    // 1. A path rather than a name.
    if (program.find('/') != std::string::npos) {
        // Relative paths count from the project directory, not from the working directory of this
        // process. A path that is not executable ends the search here; no later step is tried.
        const fs::path given(program);
        const fs::path candidate = given.is_absolute() ? given : project / given;
        if (path_env::is_executable_file(candidate)) {
            return ToolResolution{candidate, {}, ToolSource::Explicit};
        }
        return Err(Unresolved{program, project, {dir_place(candidate, ToolSource::Explicit)}, candidate, std::nullopt});
    }

    std::vector<SearchedPlace> searched;
    const bool runtime_program = is_runtime_program(program);
    const bool prefers_this = preferred_ && preferred_->tool == program;

    // 2. The runtime's own programs.
    if (runtime_program) {
        const fs::path candidate = runtime_bin() / program;
        if (path_env::is_executable_file(candidate)) {
            return ToolResolution{candidate, {}, ToolSource::ManagedNode};
        }
        searched.push_back(dir_place(runtime_bin(), ToolSource::ManagedNode));
    }

    // 3. The project's own copy; with a preference for this tool only at
    // the preferred version.
    const fs::path project_bin = project / "node_modules" / ".bin";
    {
        // A preference for pnpm 9.1.0 passes over a project copy at 9.0.0, or one whose version
        // cannot be read. The program name doubles as the package name here.
        const fs::path candidate = project_bin / program;
        bool taken = false;
        if (path_env::is_executable_file(candidate)) {
            if (prefers_this) {
                const auto installed = installed_package_version(project, program);
                taken = installed && *installed == preferred_->version;
            } else {
                taken = true;
            }
        }
        if (taken) {
            return ToolResolution{candidate, {}, ToolSource::ProjectBin};
        }
        searched.push_back(dir_place(project_bin, ToolSource::ProjectBin));
    }

    // 4. The preferred managed version.
    if (prefers_this) {
        if (auto found = managed_install(program, preferred_->version)) {
            return std::move(*found);
        }
        searched.push_back(dir_place(tools_root_, ToolSource::ManagedInstall));
    }

    // 5. The user's PATH, stepping over our own shims.
    // Made in place: g++ 12 -O2 wrongly sees a string read uninitialised when
    // a temporary of the variant is moved in.
    searched.emplace_back(SearchedPlace::UserPath{path_.dirs().size()});
    if (!path_.dirs().empty()) {
        // Matches are tried in turn because a shim can also be reached through a directory that
        // scrubbing left in; a real program further along still wins.
        for (auto& match : path_env::resolve_program(program, path_, project)) {
            if (!shims::is_tolvex_shim(match)) {
                return ToolResolution{std::move(match), {}, ToolSource::UserPath};
            }
        }
    }

    // 6. Packages installed globally into the runtime.
    if (!runtime_program) {
        // Runtime programs already tried this directory in step 2, so they skip it and it is not
        // reported twice.
        const fs::path candidate = runtime_bin() / program;
        if (path_env::is_executable_file(candidate)) {
            return ToolResolution{candidate, {}, ToolSource::ManagedNodeGlobal};
        }
        searched.push_back(dir_place(runtime_bin(), ToolSource::ManagedNodeGlobal));
    }

    // 7. A yarn release the project commits.
    if (program == "yarn" && declarations_.yarn_path) {
        const DeclaredSpec& spec = declarations_.yarn_path->spec;
        // An existing release is a script, so it runs through the runtime's node. Other forms,
        // such as a release path that climbs out, match neither branch and the search goes on.
        if (const auto* release = spec.as<DeclaredSpec::ReleaseFile>()) {
            const fs::path node_binary = runtime_bin() / "node";
            if (path_env::is_executable_file(node_binary)) {
                return ToolResolution{node_binary, {lossy_path(release->path)}, ToolSource::YarnRelease};
            }
        } else if (const auto* missing = spec.as<DeclaredSpec::ReleaseMissing>()) {
            searched.push_back(dir_place(missing->path, ToolSource::YarnRelease));
        }
    }

    // 8. Any managed version, the highest. A project that tells which yarn
    // it is written for is not handed the other one: Berry refuses to run
    // scripts in a classic project and rewrites its lockfile, and classic
    // yarn cannot read a Berry project.
    if (!prefers_this) {
        // Left unset, for other programs or when the yarn dialect is not known, it filters
        // nothing.
        std::optional<bool> yarn_berry;
        if (program == "yarn") {
            yarn_berry = yarn_dialect_known(declarations_, project, env_->path().home());
        }
        if (auto found = managed_search(program, std::nullopt, yarn_berry)) {
            return std::move(*found);
        }
        searched.push_back(dir_place(tools_root_, ToolSource::ManagedInstall));
    }

    // 9. Nowhere.
    std::optional<Declaration> declared;
    if (const auto& manifest = declarations_.manifest) {
        const auto manager = manifest->spec.manager();
        if (manager && frameworks::package_manager_name(*manager) == program) {
            declared = manifest;
        }
    }
    if (!declared && program == "yarn" && declarations_.yarn_path) {
        declared = declarations_.yarn_path;
    }
    return Err(Unresolved{program, project, std::move(searched), project_bin / program, std::move(declared)});
}

std::map<std::string, std::string> ToolContext::child_env(const std::optional<ToolResolution>& resolution) const {
    // Composed by the same rule as every other child's environment, so that
    // the exec nesting counter and variables of this process that the
    // environment does not hold never reach a tool.
    std::optional<fs::path> tool_dir;
    // A resolution with leading arguments has the runtime's node as its path, and that directory
    // already comes first on PATH, so there is no tool directory to add.
    if (resolution && resolution->args.empty() && resolution->path.has_parent_path()) {
        tool_dir = resolution->path.parent_path();
    }
    return environment::ChildEnv::for_node_with_active_ca(*env_, node_->path, tool_dir).into_vars();
}

} // namespace tolvex::toolchain
