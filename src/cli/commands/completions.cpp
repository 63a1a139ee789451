/*
 * Connects a shell to completion in one of two ways: with no profile flag it writes the
 * registration script to the output, otherwise it adds or removes a line in the shell's profile.
 * Control runs straight through execute: find the shell, print and return, or go on to find the
 * profile, edit it and report. The edit comes before the report, so the text or JSON describes
 * what happened to the file.
 */
#include "cli/commands/completions.hpp"

#include "cli/completion.hpp"
#include "cli/error.hpp"
#include "cli/render/style.hpp"
#include "cli/sink.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/shims/profile.hpp"

#include <fmt/format.h>

#include <filesystem>

namespace tolvex::commands::completions {

namespace {

// What a user of a shell without profile support adds to its startup file.
std::string manual_line(cli::Shell shell) {
    if (shell == cli::Shell::Fish) {
        return "COMPLETE=fish tolvex | source";
    }
    return fmt::format("COMPLETE={} tolvex", cli::shell_name(shell));
}

// An explicit argument wins over the environment; an empty result means neither source named a
// known shell.
std::optional<cli::Shell> shell_of(const cli::CompletionsArgs& args, const char* shell_env) {
    if (args.shell) {
        return args.shell;
    }
    if (shell_env == nullptr) {
        return std::nullopt;
    }
    // Just the last path component is parsed, so /usr/bin/zsh is looked up as zsh.
    return cli::parse_shell(lossy_path(std::filesystem::path(shell_env).filename()));
}

} // namespace

Result<void, AnyError> execute(const cli::CompletionsArgs& args, bool json, const char* shell_env, std::FILE* out) {
    const auto shell = shell_of(args, shell_env);
    if (!shell) {
        return Err(error::laid_out("could not tell which shell you are running — name one:\n  tolvex completions zsh"));
    }
    const std::string_view name = cli::shell_name(*shell);
    if (!args.patch_profile && !args.remove) {
        (void)output::write_payload(out, completion::registration_script(name).value_or(""));
        return {};
    }
    // This parser accepts fewer shells than the command line does; the rest get a line to paste in
    // themselves.
    const auto profile_shell = ::tolvex::shims::parse_completion_shell(name);
    if (!profile_shell) {
        return Err(error::laid_out(fmt::format(
            "Tolvex can write the completion line for bash and zsh. For {}, add this to its startup file "
            "yourself:\n\n  {}\n",
            name, manual_line(*shell))));
    }
    const auto profile = ::tolvex::shims::profile_for_shell(*profile_shell);
    if (!profile) {
        return Err(AnyError(::tolvex::shims::ShimError::home_not_found()));
    }
    // An empty shell asks for removal, and removal wins when both flags are given. The shell is
    // still needed above, because it selects the profile to edit.
    auto written = ::tolvex::shims::set_completions_at(*profile, args.remove ? std::nullopt : profile_shell);
    if (!written) {
        return Err(AnyError(std::move(written).error()));
    }
    // Success has two forms: a value when the profile changed, and an empty optional when it
    // already was as asked.
    const bool changed = written->has_value();
    const std::string path = lossy_path(*profile);
    std::string text;
    if (json) {
        json::OrderedValue object = json::OrderedValue::object();
        object["changed"] = changed;
        object["profile"] = path;
        object["shell"] = std::string(name);
        object["status"] = args.remove ? "removed" : "installed";
        text = json::to_compact(object) + "\n";
    } else if (args.remove) {
        text = changed ? fmt::format("{} Completion removed from {}\n", render::green("ok"), path)
                       : fmt::format("{} No Tolvex completion line in {}\n", render::dim("•"), path);
    } else if (changed) {
        text = fmt::format("{} Completion for {} added to {}\n{} Open a new shell, or run: {}\n", render::green("ok"),
                           render::bold(name), path, render::dim("•"), render::bold("source " + path));
    } else {
        text = fmt::format("{} Completion for {} is already set up in {}\n", render::green("ok"), render::bold(name),
                           path);
    }
    (void)output::write(out, text);
    return {};
}

} // namespace tolvex::commands::completions
