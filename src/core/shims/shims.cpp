/*
 * Generates the shell scripts that stand in for node, npm, npx and tpm, writes, repairs and
 * removes them under the data directory, and reports how far an installation is in effect. Script
 * texts come from one list, which installing writes outright and reconciling compares with the
 * disk. A shim tries each program location and then hands over to the fallback script, which looks
 * for the user's own copy on PATH. Status is worked out afresh from the disk, the shell profiles
 * and the shell facts passed in; nothing is cached between calls.
 */
#include "core/platform/instructions.hpp"
#include "core/shims/shims.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/cli_location/cli_location.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/shims/profile.hpp"
#include "core/shims/recognition.hpp"


#include <fmt/format.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

namespace tolvex::shims {

namespace fs = std::filesystem;

namespace {

constexpr std::array<const char*, 3> kExecShims{"node", "npm", "npx"};
constexpr const char* kFallbackName = "tolvex-shim-fallback";

std::string quoted(const fs::path& path) {
    return "\"" + escape_double_quoted(lossy_path(path)) + "\"";
}

// Lines 3 to 5 of a shim: try each program location in order.
std::string render_shim_targets(const std::vector<fs::path>& locations, std::string_view subcommand,
                                const fs::path& data_dir) {
    // The subcommand goes in unescaped because it is already shell text, while paths are quoted
    // here. `exec` replaces the shell, so the loop moves on to the next location only when the
    // current one is not executable, and passes "done" only when none is.
    std::string out = "for tolvex in";
    for (const auto& location : locations) {
        out += " " + quoted(location);
    }
    out += "; do\n";
    out += "  [ -x \"$tolvex\" ] && exec \"$tolvex\" --data-dir " + quoted(data_dir) + " " + std::string(subcommand) +
           " \"$@\"\n";
    out += "done\n";
    return out;
}

std::string render_shim(const fs::path& data_dir, std::string_view subcommand, std::string_view command) {
    std::string out = "#!/bin/sh\n";
    // The marker has to stay the second line: the fallback script tests exactly that line, and
    // `is_tolvex_shim` reads only the first 64 bytes.
    out += std::string(kShimMarker) + "\n";
    out += render_shim_targets(cli_location::installed_cli_candidates_at(data_dir, true), subcommand, data_dir);
    // Reached only when the loop found no program. The command name goes first, ahead of the
    // user's arguments, because the fallback takes it from "$1" and shifts it off.
    out += "exec " + quoted(fallback_script_dir(data_dir) / kFallbackName) + " \"" + std::string(command) +
           "\" \"$@\"\n";
    return out;
}

// `stat` follows links, so a link whose target is gone counts as absent, as does a path that
// cannot be examined.
bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Written beside the target and renamed over it, then made executable.
Result<void, IoError> write_script(const fs::path& path, std::string_view text) {
    TRY(persistence::atomic_write_to_target(path, text));
    // When this fails the caller gets an error although the new text is already in place.
    if (::chmod(path.c_str(), 0755) != 0) {
        return Err(IoError::last_os_error());
    }
    return {};
}

Result<void, IoError> create_dirs(const fs::path& dir) {
    std::error_code ec;
    // A directory that already exists is not an error, so installing over an earlier installation
    // passes through here unchanged.
    fs::create_directories(dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

// Removes `path` when it exists; true when it was removed.
Result<bool, IoError> remove_if_present(const fs::path& path) {
    // `unlink` acts on a link itself, not on its target, so a dangling link is removed too. Only a
    // missing path counts as "nothing to do"; other failures, a directory of that name included,
    // are returned.
    if (::unlink(path.c_str()) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    return Err(IoError::last_os_error());
}

// The five files a shim installation consists of, with their texts.
std::vector<std::pair<fs::path, std::string>> expected_files(const fs::path& data_dir) {
    std::vector<std::pair<fs::path, std::string>> files;
    for (const char* name : kExecShims) {
        files.emplace_back(exec_shim_dir(data_dir) / name, build_shim_script(data_dir, name));
    }
    files.emplace_back(alias_shim_dir(data_dir) / "tpm", build_alias_shim_script(data_dir));
    // Keep the fallback last: `install_shims` finds it by that position.
    files.emplace_back(fallback_script_dir(data_dir) / kFallbackName, build_shim_fallback_script(data_dir));
    return files;
}

// fish reads none of the profiles the block goes into.
bool is_fish(std::string_view shell) {
    return shell.find("fish") != std::string_view::npos;
}

// Gives a command to paste where the shell and home are known, otherwise the bare line to add. The
// shim directory comes before the alias directory, and both before the existing PATH, so that the
// shims win over other copies of node.
std::string path_instruction(const fs::path& data_dir, const ShellFacts& facts) {
    const std::string shims = lossy_path(exec_shim_dir(data_dir));
    const std::string alias = lossy_path(alias_shim_dir(data_dir));
    if (is_fish(facts.shell)) {
        return "fish_add_path " + shims + " " + alias;
    }
    const std::string line = "export PATH=\"" + shims + ":" + alias + ":$PATH\"";
    if (!facts.home) {
        return "Add to your shell profile: " + line;
    }
    // The single quotes keep `$PATH` unexpanded until the profile is read, and the "~" stays
    // outside them so that the shell expands it. For zsh the command ends in `>> ~/.zshenv`.
    return "echo '" + line + "' >> " + home_relative(path_profile_for_shell(*facts.home, facts.shell), facts.home);
}

} // namespace

std::string home_relative(const fs::path& path, const std::optional<fs::path>& home) {
    std::string text = lossy_path(path);
    const std::string prefix = home ? lossy_path(*home) : std::string();
    // The prefix must end at a path boundary: with home /home/al, /home/al/.zshenv becomes
    // ~/.zshenv, but /home/alex/.zshenv stays whole. An empty home is ruled out first, since every
    // text starts with an empty prefix and /etc would turn into ~/etc.
    if (!prefix.empty() && text.starts_with(prefix) && (text.size() == prefix.size() || text[prefix.size()] == '/')) {
        text = "~" + text.substr(prefix.size());
    }
    return text;
}

std::string profile_list(const std::vector<fs::path>& profiles, const std::optional<fs::path>& home) {
    std::string out;
    for (std::size_t i = 0; i < profiles.size(); ++i) {
        if (i > 0) {
            // Only the last separator is " and ": three profiles read "a, b and c", two read "a
            // and b", and one stands alone.
            out += i + 1 == profiles.size() ? " and " : ", ";
        }
        out += home_relative(profiles[i], home);
    }
    return out;
}

ShimError ShimError::io(IoError error) {
    return {Kind::Io, AnyError(std::move(error))};
}

ShimError ShimError::home_not_found() {
    return {Kind::HomeNotFound, std::nullopt};
}

std::string ShimError::display() const {
    if (kind_ == Kind::HomeNotFound) {
        return "could not determine home directory";
    }
    return "IO error: " + (cause_ ? cause_->display() : std::string());
}

ShellFacts ambient_shell_facts() {
    ShellFacts facts;
    if (const char* home = std::getenv("HOME")) {
        facts.home = fs::path(home);
    }
    const char* path = std::getenv("PATH");
    // An unset PATH, or one that is not valid UTF-8, is treated as an empty list rather than as an
    // error.
    if (path && is_valid_utf8(path)) {
        facts.path = path_env::PathList::parse_with_home(std::string_view(path), facts.home);
    } else {
        facts.path = path_env::PathList({}, facts.home);
    }
    if (const char* shell = std::getenv("SHELL"); shell && is_valid_utf8(shell)) {
        facts.shell = shell;
    }
    return facts;
}

template <json::JsonType J>
J to_json(const ShimStatus& status) {
    // The keys are what readers of the JSON depend on. `missing_from_path` and the two lists of
    // profiles with and without the block are not written.
    J out = J::object();
    out["shims_installed"] = status.shims_installed;
    out["legacy_shims_present"] = status.legacy_shims_present;
    out["path_configured"] = status.path_configured;
    out["profile_configured"] = status.profile_configured;
    out["shim_dir"] = lossy_path(status.shim_dir);
    out["alias_dir"] = lossy_path(status.alias_dir);
    out["installed_shims"] = json::write<J>(status.installed_shims);
    out["path_instruction"] = status.path_instruction;
    return out;
}

// The template's body is visible only in this source file, so another JSON type needs its own
// instantiation here or it fails to link.
template json::Value to_json<json::Value>(const ShimStatus&);
template json::OrderedValue to_json<json::OrderedValue>(const ShimStatus&);

// These four characters stay special between double quotes in sh; the rest pass unchanged. For
// example, a"b$c becomes a\"b\$c.
std::string escape_double_quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"' || c == '$' || c == '\\' || c == '`') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

std::string build_shim_script(const fs::path& data_dir, std::string_view command) {
    // For node the program is run as `exec "node" "$@"` after its data directory option. The name
    // is quoted but not escaped, so it must be a plain word.
    return render_shim(data_dir, "exec \"" + std::string(command) + "\"", command);
}

std::string build_alias_shim_script(const fs::path& data_dir) {
    return render_shim(data_dir, "pm", "tpm");
}

namespace {

// `text` inside double quotes with every "$cmd" left for the shell to fill.
std::string double_quoted_with_cmd(std::string_view text) {
    constexpr std::string_view kCmd = "$cmd";
    std::string out;
    // Each round escapes the text before a "$cmd", copies the placeholder raw and drops both from
    // the front. "$cmd costs $5" thus becomes "$cmd costs \$5": the shell fills in the first and
    // prints the second as it stands.
    for (auto at = text.find(kCmd); at != std::string_view::npos; at = text.find(kCmd)) {
        out += escape_double_quoted(text.substr(0, at));
        out += kCmd;
        text.remove_prefix(at + kCmd.size());
    }
    return out + escape_double_quoted(text);
}

} // namespace

std::string build_shim_fallback_script(const fs::path& data_dir) {
    const auto& words = platform::instructions();
    const std::string reinstall = double_quoted_with_cmd(words.shim_reinstall_line);
    // Formatting comes before escaping so that special characters in the data directory are
    // escaped as well. The format string is known only at run time, and one that does not fit its
    // argument makes fmt throw.
    const std::string remove =
        escape_double_quoted(fmt::format(fmt::runtime(words.shim_remove_line), lossy_path(data_dir)));
    const std::string running_system = double_quoted_with_cmd(words.shim_install_gone_running_system);
    const std::string not_installed = double_quoted_with_cmd(words.shim_install_gone_not_installed);
    std::string s;
    s += "#!/bin/sh\n";
    s += std::string(kShimMarker) + "\n";
    s += "# Runs when no tolvex program is left for a shim to hand its command to.\n"
         "# The shim directories stay on PATH, so refusing here would break node,\n"
         "# npm and npx in every terminal: instead the user's own copy from PATH\n"
         "# runs (fail open). Shell builtins only, so that a minimal or broken PATH\n"
         "# cannot stop it and no PATH entry can stand in for a utility it uses.\n";
    s += "cmd=\"$1\"\n";
    // `shift` with no arguments is an error that ends some shells, hence the test. Afterwards "$@"
    // holds only the user's own arguments.
    s += "[ \"$#\" -gt 0 ] && shift\n";
    s += "shim_dir=" + quoted(exec_shim_dir(data_dir)) + "\n";
    s += "bin_dir=" + quoted(alias_shim_dir(data_dir)) + "\n";
    s += "app_bundle=\"" + escape_double_quoted(kAppBundle) + "\"\n";
    // The search appends ":" to PATH so that the last entry is cut off like the others: "/a:/b:"
    // yields /a, then /b, then an empty rest that ends the loop. Shims are passed over both by
    // directory and by marker, since a copy elsewhere on PATH would lead back here. The marker is
    // spelled out in this text, so a change to `kShimMarker` must be repeated in it.
    s += R"SH(
# "//" and "/./" become "/", one trailing "/" goes (except for "/ itself).
normalize() {
  norm=$1
  while :; do
    case $norm in
      *//*) norm="${norm%%//*}/${norm#*//}" ;;
      */./*) norm="${norm%%/./*}/${norm#*/./}" ;;
      *) break ;;
    esac
  done
  case $norm in
    /) ;;
    */) norm="${norm%/}" ;;
  esac
}

is_tolvex_shim() {
  { IFS= read -r first && IFS= read -r second; } 2>/dev/null <"$1" || return 1
  case $first in
    '#!'*) ;;
    *) return 1 ;;
  esac
  case $second in
    *'# tolvex-shim'*) return 0 ;;
  esac
  return 1
}

# The first executable regular file named $1 on PATH outside the shim
# directories that is not itself a shim, in $target.
find_system() {
  normalize "$shim_dir"
  own_shims=$norm
  normalize "$bin_dir"
  own_bin=$norm
  target=
  rest="$PATH:"
  while [ -n "$rest" ]; do
    entry=${rest%%:*}
    rest=${rest#*:}
    [ -n "$entry" ] || entry=.
    normalize "$entry"
    [ "$norm" = "$own_shims" ] && continue
    [ "$norm" = "$own_bin" ] && continue
    candidate="$entry/$1"
    if [ -f "$candidate" ] && [ -x "$candidate" ]; then
      is_tolvex_shim "$candidate" && continue
      target=$candidate
      return 0
    fi
  done
  return 1
}

# Once per shell session, and only to a terminal.
notice() {
  [ -t 2 ] || return 0
  stamp="${TMPDIR:-/tmp}/tolvex-shim-notice-$PPID"
  [ -e "$stamp" ] && return 0
  true 2>/dev/null >"$stamp"
  for line in "$@"; do
    printf '%s\n' "$line" >&2
  done
}

if find_system "$cmd"; then
  if [ -d "$app_bundle" ]; then
    notice "  ⚠  Tolvex's CLI is missing — running your system $cmd instead." \
      "     Tolvex is not managing your Node version." \
)SH";
    s += "      \"     " + escape_double_quoted(platform::instructions().shim_cli_missing_fix) + "\"\n";
    // The texts prepared above are already escaped and go in as they are; a second pass would
    // print stray backslashes. Each is one argument of `notice`, which prints one line per
    // argument, and the trailing backslashes join them into a single command.
    s += "  else\n    notice \"" + running_system + "\" \\\n";
    s += R"SH(      "     Tolvex no longer manages your Node version." \
)SH";
    s += "      \"" + reinstall + "\" \\\n";
    s += "      \"" + remove + "\"\n";
    s += R"SH(  fi
  exec "$target" "$@"
fi

if [ -d "$app_bundle" ]; then
  printf '%s\n' "  ⚠  $cmd is not installed on this system, and Tolvex's CLI is missing." \
)SH";
    s += "    \"     " + escape_double_quoted(platform::instructions().shim_cli_missing_fix) + "\" >&2\n";
    s += "else\n  printf '%s\\n' \"" + not_installed + "\" \\\n";
    s += R"SH(    "     Tolvex installed its Node, so that went too." \
)SH";
    s += "    \"" + reinstall + "\" \\\n";
    s += "    \"" + remove + "\" >&2\n";
    // 127 is the status a shell itself gives for a command it cannot find, so calling scripts see
    // the usual result.
    s += "fi\nexit 127\n";
    return s;
}

Result<ShimStatus, ShimError> install_shims(const fs::path& data_dir, const ShellFacts& facts) {
    auto io = [](IoError e) { return ShimError::io(std::move(e)); };
    for (const auto& dir : {exec_shim_dir(data_dir), alias_shim_dir(data_dir), fallback_script_dir(data_dir)}) {
        if (auto made = create_dirs(dir); !made) {
            return Err(io(std::move(made).error()));
        }
    }
    // The fallback first: a shim written before it would point at nothing.
    auto files = expected_files(data_dir);
    // Moves the last entry to the front and keeps the order of the others: node, npm, npx, tpm,
    // fallback becomes fallback, node, npm, npx, tpm.
    std::rotate(files.begin(), files.end() - 1, files.end());
    for (const auto& [path, text] : files) {
        if (auto written = write_script(path, text); !written) {
            return Err(io(std::move(written).error()));
        }
    }
    return shim_status(data_dir, facts);
}

Result<std::size_t, IoError> reconcile_installed_shims(const fs::path& data_dir) {
    // Repairs an installation but never starts one: if any of the three command shims is missing,
    // nothing is written and the count is 0. A missing tpm or fallback script does not stop it,
    // and is written below.
    for (const char* name : kExecShims) {
        if (!exists_following_links(exec_shim_dir(data_dir) / name)) {
            return std::size_t{0};
        }
    }
    std::size_t rewritten = 0;
    for (const auto& [path, text] : expected_files(data_dir)) {
        // The expected length is enough as a cap, because only an exact match counts. A file that
        // cannot be read or yields no content is rewritten like one that differs.
        const auto current = bounded_read::read_file_capped(path, text.size());
        if (current && *current && **current == text) {
            continue;
        }
        TRY(create_dirs(path.parent_path()));
        TRY(write_script(path, text));
        ++rewritten;
    }
    return rewritten;
}

// Stops at the first failure, leaving later files in place. Files already gone are not errors, so
// it can be run again. The directories themselves stay.
Result<void, IoError> remove_shims(const fs::path& data_dir) {
    for (const char* name : kExecShims) {
        TRY(remove_if_present(exec_shim_dir(data_dir) / name));
        TRY(remove_if_present(alias_shim_dir(data_dir) / name));
    }
    TRY(remove_if_present(alias_shim_dir(data_dir) / "tpm"));
    TRY(remove_if_present(fallback_script_dir(data_dir) / kFallbackName));
    return {};
}

// Clears node, npm and npx out of the alias directory, where `install_shims` does not put them,
// and leaves tpm alone. It goes by name and counts only files really removed, so a second run
// returns 0.
Result<std::size_t, IoError> purge_pre_split_shims(const fs::path& data_dir) {
    std::size_t removed = 0;
    for (const char* name : kExecShims) {
        if (TRY(remove_if_present(alias_shim_dir(data_dir) / name))) {
            ++removed;
        }
    }
    return removed;
}

bool legacy_shims_present(const fs::path& data_dir) {
    for (const char* name : kExecShims) {
        if (exists_following_links(alias_shim_dir(data_dir) / name)) {
            return true;
        }
    }
    return false;
}

ShimStatus shim_status(const fs::path& data_dir, const ShellFacts& facts) {
    ShimStatus status;
    status.shim_dir = exec_shim_dir(data_dir);
    status.alias_dir = alias_shim_dir(data_dir);
    status.shims_installed = true;
    for (const char* name : kExecShims) {
        if (exists_following_links(status.shim_dir / name)) {
            status.installed_shims.emplace_back(name);
        } else {
            status.shims_installed = false;
        }
    }
    // These names are listed when found, but their absence does not clear `shims_installed`, which
    // depends on the three command shims alone.
    for (const char* name : {"tpm", "pm"}) {
        if (exists_following_links(status.alias_dir / name)) {
            status.installed_shims.emplace_back(name);
        }
    }
    status.legacy_shims_present = legacy_shims_present(data_dir);
    for (const fs::path& dir : {status.shim_dir, status.alias_dir}) {
        if (!facts.path.contains_dir(dir)) {
            status.missing_from_path.push_back(dir);
        }
    }
    // Tells whether the PATH in `facts` holds both directories. It is independent of
    // `profile_configured`: a freshly written profile does not change the PATH of a shell already
    // running.
    status.path_configured = status.missing_from_path.empty();
    bool patched = false;
    std::vector<fs::path> lacking;
    if (facts.home) {
        for (const fs::path& profile : path_profiles(*facts.home)) {
            if (profile_block_is_current(profile, {status.shim_dir, status.alias_dir})) {
                status.profiles_with_block.push_back(profile);
            } else {
                // A profile can lack the current block and still be patched, for instance with
                // other directories. That difference decides below whether the lacking profiles
                // are reported.
                patched = patched || profile_is_patched(profile);
                lacking.push_back(profile);
            }
        }
    }
    status.profile_configured = facts.home && lacking.empty() && !is_fish(facts.shell);
    // The lacking profiles are named only when at least one profile has been patched. With no
    // block anywhere the list stays empty, which tells "never set up" from "partly set up".
    if (patched || !status.profiles_with_block.empty()) {
        status.profiles_without_block = std::move(lacking);
    }
    status.path_instruction = path_instruction(data_dir, facts);
    return status;
}

Result<fs::path, AnyError> FileShimOps::detect_shell_profile() const {
    // The `shims::` qualifier is needed: the bare name would find this member function instead of
    // the free one.
    auto profile = shims::detect_shell_profile();
    if (!profile) {
        return Err(AnyError(std::move(profile).error()));
    }
    return std::move(*profile);
}

bool FileShimOps::profile_is_patched(const fs::path& profile) const {
    return shims::profile_is_patched(profile);
}

Result<migrations::v9_shim_layout::ShimInstallReport, AnyError> FileShimOps::install_and_configure_at(
    const fs::path& data_dir, const fs::path& profile) const {
    auto outcome = shims::install_and_configure_at(data_dir, profile);
    if (!outcome) {
        return Err(AnyError(std::move(outcome).error()));
    }
    // Only the count of removed files goes into the report; the status and the list of changed
    // profiles are dropped here.
    return migrations::v9_shim_layout::ShimInstallReport{outcome->pre_split_removed};
}

} // namespace tolvex::shims
