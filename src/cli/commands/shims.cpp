#include "cli/commands/shims.hpp"

#include "cli/commands/util.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/app/data_dir.hpp"
#include "core/cli_location/cli_location.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/shims/recognition.hpp"

#include <fmt/format.h>

#include <array>
#include <algorithm>

namespace tolvex::commands::shims {

namespace {

namespace core = ::tolvex::shims;

// The shims that live in the exec-shim directory; the others are aliases.
constexpr std::array<std::string_view, 3> kExecShims = {"node", "npm", "npx"};

std::filesystem::path shim_path(const core::ShimStatus& status, const std::string& name) {
    const bool exec_shim = std::find(kExecShims.begin(), kExecShims.end(), name) != kExecShims.end();
    return (exec_shim ? status.shim_dir : status.alias_dir) / name;
}

json::OrderedValue path_or_null(const std::optional<std::filesystem::path>& path) {
    return path ? json::OrderedValue(lossy_path(*path)) : json::OrderedValue(nullptr);
}

void write(std::FILE* out, const std::string& text) { (void)output::write(out, text); }

} // namespace

std::string render_install(const core::ShimStatus& status, const std::vector<std::filesystem::path>& patched) {
    std::string text = fmt::format("{} Installed shims:\n", render::green("ok"));
    for (const auto& name : status.installed_shims) {
        text += fmt::format("  {} {}\n", render::dim("→"), lossy_path(shim_path(status, name)));
    }
    if (!patched.empty()) {
        text += "\n";
        for (const auto& profile : patched) {
            text += fmt::format("  {} Patched {}\n", render::green("ok"), render::bold(lossy_path(profile)));
        }
        // Several files, each read by another kind of shell: a new shell
        // reads the ones it should.
        text += "  Restart your shell or run: exec $SHELL\n";
    } else if (status.profile_configured && !status.path_configured) {
        text += fmt::format("\n  {} already put them on PATH; this shell started before that.\n",
                            core::profile_list(status.profiles_with_block, std::nullopt));
        text += "  Restart your shell or run: exec $SHELL\n";
    } else if (!status.path_configured) {
        text += fmt::format("\n  Add {} and {} to your PATH:\n", render::bold(lossy_path(status.shim_dir)),
                            render::bold(lossy_path(status.alias_dir)));
        text += fmt::format("  {}\n", render::dim(status.path_instruction));
        text += fmt::format("\n  Or re-run with {} to patch your shell profile automatically.\n",
                            render::bold("--patch-profile"));
    }
    return text;
}

std::string render_install_json(const core::ShimStatus& status, const std::vector<std::filesystem::path>& patched) {
    json::OrderedValue names = json::OrderedValue::array();
    for (const auto& name : status.installed_shims) {
        names.push_back(json::OrderedValue(name));
    }
    json::OrderedValue object = json::OrderedValue::object();
    object["alias_dir"] = lossy_path(status.alias_dir);
    object["installed_shims"] = std::move(names);
    object["patched_profile"] =
        path_or_null(patched.empty() ? std::nullopt : std::optional<std::filesystem::path>(patched.front()));
    json::OrderedValue all = json::OrderedValue::array();
    for (const auto& profile : patched) {
        all.push_back(json::OrderedValue(lossy_path(profile)));
    }
    object["patched_profiles"] = std::move(all);
    object["path_configured"] = status.path_configured;
    object["shim_dir"] = lossy_path(status.shim_dir);
    return json::to_pretty(object) + "\n";
}

Result<void, AnyError> install(bool patch_profile, const std::filesystem::path& data_dir, bool json, std::FILE* out) {
    // The shims and the profiles' PATH go only to a data directory the
    // judgement takes, made private as every command makes it.
    auto judged = app::AppDataDir::create(data_dir);
    if (!judged) {
        return Err(AnyError::message(judged.error().message()));
    }
    // A shim is only as good as the program it hands its command to.
    if (auto program = util::program_for_clients(judged->root(), cli_location::kSystemCliPath); !program) {
        return Err(std::move(program).error());
    }
    auto outcome = core::install_and_configure(judged->root(), patch_profile);
    if (!outcome) {
        return Err(AnyError(std::move(outcome).error()));
    }
    write(out, json ? render_install_json(outcome->status, outcome->profiles_written)
                    : render_install(outcome->status, outcome->profiles_written));
    return {};
}

Result<void, AnyError> uninstall(const std::filesystem::path& data_dir, bool json, std::FILE* out) {
    if (auto removed = core::remove_shims(data_dir); !removed) {
        return Err(AnyError(std::move(removed).error()));
    }
    auto unpatched = core::unpatch_shims_from_profiles();
    if (!unpatched) {
        return Err(AnyError(std::move(unpatched).error()));
    }
    if (json) {
        json::OrderedValue object = json::OrderedValue::object();
        object["removed"] = true;
        object["unpatched_profile"] =
            path_or_null(unpatched->empty() ? std::nullopt : std::optional<std::filesystem::path>(unpatched->front()));
        json::OrderedValue all = json::OrderedValue::array();
        for (const auto& profile : *unpatched) {
            all.push_back(json::OrderedValue(lossy_path(profile)));
        }
        object["unpatched_profiles"] = std::move(all);
        write(out, json::to_pretty(object) + "\n");
        return {};
    }
    std::string text = fmt::format("{} Removed shims from {} and {}\n", render::green("ok"),
                                   lossy_path(core::exec_shim_dir(data_dir)), lossy_path(core::alias_shim_dir(data_dir)));
    for (const auto& profile : *unpatched) {
        text += fmt::format("  {} Removed PATH entry from {}\n", render::green("ok"), lossy_path(profile));
    }
    write(out, text);
    return {};
}

} // namespace tolvex::commands::shims
