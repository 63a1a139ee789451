/*
 * Maintains the managed block in shell startup files that puts the shim directories on PATH and
 * sources completions. To change a part, the file is read, parse_block recovers the present block,
 * the caller alters it, plan_patch strips old blocks and works out the target text, and apply_plan
 * appends, rewrites or deletes. Because the plan compares whole texts, a repeated run finds
 * nothing to do. Installing puts the shims in place first, then patches the profiles, confirms
 * them and removes the old shims. The unpatch functions take the PATH part or the whole block out
 * again.
 */
#include "core/shims/profile.hpp"

#include "core/shims/recognition.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <utility>

namespace tolvex::shims {

namespace fs = std::filesystem;

namespace {

// A profile larger than this is left alone as unreadable.
constexpr std::size_t kMaxProfileBytes = 16 * 1024 * 1024;

// render_block writes the PATH line with these two strings and parse_block recognises it by them,
// so changing either would leave the PATH line of an existing block unread. They are 13 and 7
// characters long, together the 20 that parse_block tests for.
constexpr std::string_view kPathLinePrefix = "export PATH=\"";
constexpr std::string_view kPathLineSuffix = ":$PATH\"";

// The views point into `text`, which must outlive them. A final line break does not start another
// line: "a\n" gives one line, "a\n\n" gives two, the second empty, and an empty text gives none.
std::vector<std::string_view> split_profile_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        // A "\r" belongs to the line end only when a "\n" follows. On an unterminated last line it
        // stays part of the text, and profile_lines counts on that.
        if (!last && line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        // After an unterminated last line this is one past the size, which ends the loop.
        start = end + 1;
    }
    return lines;
}

// One line of a profile: where it starts, its text (without "\r\n" or
// "\n") and where the next line starts.
struct ProfileLine {
    std::size_t start = 0;
    std::string_view text;
    std::size_t next = 0;
};

std::vector<ProfileLine> profile_lines(std::string_view text) {
    std::vector<ProfileLine> lines;
    std::size_t start = 0;
    // Recovers the offsets that the split dropped. In "a\r\nb" the first line starts at 0 and its
    // text ends at 1; the "\r" and the "\n" then move `next` to 3, where "b" starts.
    for (const std::string_view line : split_profile_lines(text)) {
        std::size_t next = start + line.size();
        if (next < text.size() && text[next] == '\r') {
            ++next;
        }
        if (next < text.size()) {
            ++next; // the "\n"
        }
        lines.push_back({start, line, next});
        start = next;
    }
    return lines;
}

bool profile_contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Markers are whole lines: a user's line that merely mentions one is theirs.
bool is_legacy_line(std::string_view line) {
    return line == legacy_marker_1() || line == kLegacyMarker2;
}

bool has_opening_line(std::string_view text) {
    const std::string opening = opening_marker();
    const auto lines = split_profile_lines(text);
    return std::find(lines.begin(), lines.end(), opening) != lines.end();
}

std::string_view trim_leading_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    return text;
}

// Undoes backslash escapes by keeping the character after the backslash: `a\$b` becomes `a$b`. A
// backslash at the very end has nothing to escape and is kept.
std::string unescape_double_quoted(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        }
        out += text[i];
    }
    return out;
}

bool profile_file_exists(const fs::path& path) {
    // stat follows symbolic links, so a dangling link counts as missing, and so does a path that
    // cannot be examined. A directory of that name counts as existing.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The profile's bytes; a missing, unreadable or oversized file reads as
// empty (appending to it then loses nothing).
std::string read_profile(const fs::path& profile) {
    auto bytes = bounded_read::read_file_capped(profile, kMaxProfileBytes);
    if (!bytes || !*bytes) {
        return {};
    }
    return std::move(**bytes);
}

std::optional<fs::path> env_home() {
    const char* home = std::getenv("HOME");
    // A HOME that is not valid UTF-8 is treated like an unset one; callers then report that no
    // home was found or return nothing.
    if (!home || !is_valid_utf8(home)) {
        return std::nullopt;
    }
    return fs::path(home);
}

std::string env_shell() {
    const char* shell = std::getenv("SHELL");
    // An unset or non-UTF-8 SHELL becomes the empty string, for which resolve_shell_profile
    // chooses by the files that exist.
    return shell && is_valid_utf8(shell) ? std::string(shell) : std::string();
}

std::vector<fs::path> shim_dirs(const fs::path& data_dir) {
    // The order reaches PATH as it stands here: the exec directory is searched before the alias
    // one. Swapping them would make existing blocks count as outdated, because the rendered line
    // is compared as text.
    return {exec_shim_dir(data_dir), alias_shim_dir(data_dir)};
}

// Every profile a managed block may be in, this version's or an earlier
// one's.
constexpr std::array<const char*, 6> kProfileNames = {".zshrc", ".zshenv", ".bash_profile",
                                                      ".bash_login", ".bashrc", ".profile"};

// The block opens `~/.bashrc`: Debian's (and most distributions') copy
// returns early in a shell that is not interactive, and a login shell that
// reads it through `~/.profile` would never reach a block below that.
Placement placement_for(const fs::path& profile) {
    return profile.filename() == ".bashrc" ? Placement::Top : Placement::End;
}

} // namespace

// Matches the bare lower-case name exactly, so `/bin/bash` gives nothing. parse_block applies it
// to the word after `COMPLETE=`.
std::optional<CompletionShell> parse_completion_shell(std::string_view text) {
    if (text == "bash") {
        return CompletionShell::Bash;
    }
    if (text == "zsh") {
        return CompletionShell::Zsh;
    }
    return std::nullopt;
}

// Blocks are found by comparing whole lines with this text. If it or kProductUrl changed, blocks
// already present in profiles would no longer be recognised, and a second block would be added
// beside them.
std::string opening_marker() {
    return "# >>> tolvex (" + std::string(kProductUrl) + ") >>>";
}

std::string legacy_marker_1() {
    return "# Added by Tolvex (" + std::string(kProductUrl) + ")";
}

std::string render_block(const ManagedBlock& block) {
    // With neither part there is no block at all, and plan_patch takes the empty text as a request
    // for removal.
    if (!block.path_dirs && !block.completion) {
        return {};
    }
    // The leading line break sets the block off with an empty line when the profile ends in a line
    // break. strip_tolvex_blocks cuts it away again and the Top placement drops it, so the three
    // have to change together.
    std::string out = "\n";
    out.append(opening_marker()).append("\n");
    if (block.created_file) {
        out.append(kCreatedLine).append("\n");
    }
    if (block.path_dirs) {
        std::string joined;
        // Directories /x/a and /x/b give `export PATH="/x/a:/x/b:$PATH"`. Standing before $PATH,
        // they win over the directories already listed there.
        for (const auto& dir : *block.path_dirs) {
            if (!joined.empty()) {
                joined += ':';
            }
            joined += escape_double_quoted(lossy_path(dir));
        }
        out += kPathLinePrefix;
        out += joined;
        out += kPathLineSuffix;
        out += '\n';
    }
    // The completion line follows the PATH line, so `command -v` already searches the directories
    // added above. Where the program is not found, the line does nothing.
    if (block.completion == CompletionShell::Bash) {
        out += "command -v tolvex >/dev/null 2>&1 && source <(COMPLETE=bash tolvex)\n";
    } else if (block.completion == CompletionShell::Zsh) {
        // zsh has the function compdef once its completion system is initialised; the extra test
        // skips the completions in a shell where that has not happened.
        out += "command -v tolvex >/dev/null 2>&1 && (( $+functions[compdef] )) && source <(COMPLETE=zsh tolvex)\n";
    }
    out += kClosingMarker;
    out += '\n';
    return out;
}

fs::path resolve_shell_profile(const fs::path& home, std::string_view shell) {
    // Without a shell name the first existing file in this order is taken, and .zshrc when there
    // is none.
    if (shell.empty()) {
        for (const char* name : {".zshrc", ".bash_profile", ".bashrc", ".profile"}) {
            if (profile_file_exists(home / name)) {
                return home / name;
            }
        }
        return home / ".zshrc";
    }
    // The bare name `zsh` has three characters, so it must be compared before the length test,
    // which sends short names such as `sh` to .profile. Full paths such as `/usr/bin/zsh` are
    // matched by substring further down.
    if (shell == "zsh") {
        return home / ".zshrc";
    }
    if (shell.size() < 4) {
        return home / ".profile";
    }
    if (profile_contains(shell, "zsh")) {
        return home / ".zshrc";
    }
    if (profile_contains(shell, "bash")) {
        return profile_file_exists(home / ".bash_profile") ? home / ".bash_profile" : home / ".bashrc";
    }
    return home / ".profile";
}

Result<fs::path, ShimError> detect_shell_profile() {
    const auto home = env_home();
    if (!home) {
        return Err(ShimError::home_not_found());
    }
    return resolve_shell_profile(*home, env_shell());
}

std::optional<fs::path> profile_for_shell(CompletionShell shell) {
    const auto home = env_home();
    if (!home) {
        return std::nullopt;
    }
    return resolve_shell_profile(*home, shell == CompletionShell::Bash ? "bash" : "zsh");
}

// Starts from an empty block and reads the lines between the markers into it. If a profile holds
// several blocks, they merge: the last PATH line and the last completion line win, and
// created_file stays set once seen. Other lines inside a block are not kept, so they disappear
// when the block is rendered again.
ManagedBlock parse_block(std::string_view text) {
    ManagedBlock block;
    bool inside = false;
    const std::string opening = opening_marker();
    for (const std::string_view line : split_profile_lines(text)) {
        if (line == opening) {
            inside = true;
            continue;
        }
        if (line == kClosingMarker) {
            inside = false;
            continue;
        }
        if (!inside) {
            continue;
        }
        if (line == kCreatedLine) {
            block.created_file = true;
        } else if (line.starts_with(kPathLinePrefix) && line.ends_with(kPathLineSuffix) && line.size() >= 20) {
            // The test for 20 characters keeps this length from dropping below zero. From `export
            // PATH="/x/a:/x/b:$PATH"` the inner text is `/x/a:/x/b`, which is unescaped and then
            // split at its colons.
            const std::string inner = unescape_double_quoted(
                line.substr(kPathLinePrefix.size(), line.size() - kPathLinePrefix.size() - kPathLineSuffix.size()));
            std::vector<fs::path> dirs;
            std::size_t start = 0;
            for (;;) {
                const auto colon = inner.find(':', start);
                // The piece after the last colon is added before the loop ends, so a text without
                // a colon gives exactly one directory.
                dirs.emplace_back(inner.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
                if (colon == std::string::npos) {
                    break;
                }
                start = colon + 1;
            }
            block.path_dirs = std::move(dirs);
        } else if (const auto at = line.find("COMPLETE="); at != std::string_view::npos) {
            // 9 is the length of `COMPLETE=`. In `source <(COMPLETE=bash tolvex)` the word is
            // `bash`. When no blank follows, `end` is npos and the word runs to the end of the
            // line.
            std::string_view word = line.substr(at + 9);
            const auto end = word.find_first_of(" \t");
            word = word.substr(0, end);
            if (auto shell = parse_completion_shell(word)) {
                block.completion = shell;
            }
        }
    }
    return block;
}

std::string strip_tolvex_blocks(std::string_view text) {
    // Byte ranges are cut out of the text; every other byte stays as it is
    // (line ends included).
    const auto lines = profile_lines(text);
    const std::string opening = opening_marker();
    std::vector<std::pair<std::size_t, std::size_t>> cuts;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = lines[i].text;
        if (line == opening) {
            // Stays at i when no closing marker follows, which is how the test after the loop
            // recognises an unterminated block.
            std::size_t last = i;
            for (std::size_t j = i + 1; j < lines.size(); ++j) {
                if (lines[j].text == kClosingMarker) {
                    last = j;
                    break;
                }
            }
            if (last == i) {
                // Unterminated: only the opening line is ours for sure.
                cuts.emplace_back(lines[i].start, lines[i].next);
                continue;
            }
            std::size_t from = lines[i].start;
            const std::size_t to = lines[last].next;
            // The line break written before the block: the empty line that
            // opens it, or, at the end of a profile whose last line had no
            // line break, the one that ended that line.
            if (from >= 2 && text[from - 1] == '\n' && text[from - 2] == '\n') {
                // In "a\n\n" followed by a block, the block starts at 3 and the cut at 2, which
                // leaves "a\n".
                from -= 1;
            } else if (from == 1 || (from >= 1 && to == text.size())) {
                // Covers two cases: an otherwise empty profile, where the line break is byte 0,
                // and a block at the very end after a line that had none. For "a\n" followed by a
                // block, the cut starts at 1 and leaves "a".
                from -= 1;
            }
            cuts.emplace_back(from, to);
            i = last;
        } else if (is_legacy_line(line)) {
            // A legacy entry has no closing marker, so its extent is judged from what follows: the
            // `export PATH=` line if it comes next, indented or not, and then one empty line.
            // Anything else after the marker is kept.
            std::size_t last = i;
            if (i + 1 < lines.size() && trim_leading_blanks(lines[i + 1].text).starts_with("export PATH=")) {
                ++last;
            }
            if (last + 1 < lines.size() && lines[last + 1].text.empty()) {
                ++last;
            }
            cuts.emplace_back(lines[i].start, lines[last].next);
            i = last;
        }
    }
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    for (const auto& [from, to] : cuts) {
        // Cuts can overlap by one byte: a legacy entry takes the empty line after it, and a block
        // that follows directly starts its own cut at that same line break. This test and the max
        // below keep the position from moving back, which would copy removed text again.
        if (from > at) {
            out.append(text.substr(at, from - at));
        }
        at = std::max(at, to);
    }
    out.append(text.substr(std::min(at, text.size())));
    return out;
}

bool has_legacy_marker(std::string_view text) {
    const auto lines = split_profile_lines(text);
    return std::any_of(lines.begin(), lines.end(), is_legacy_line);
}

// Works out the complete target text and compares it with `current`, so a profile that is already
// right yields a plan without work. `current` must be what the file holds when the plan is
// applied, because an Append plan carries only the new part.
EditPlan plan_patch(std::string_view current, const ManagedBlock& wanted, Placement placement) {
    const std::string stripped = strip_tolvex_blocks(current);
    // After a last line without a line break, the line break that opens the
    // block ends that line instead of making an empty one: removing the
    // block then gives the profile back as it was.
    std::string addition = render_block(wanted);
    if (placement == Placement::Top) {
        // Without its opening line break, the block cut from the top leaves
        // the rest byte for byte.
        const std::string target = addition.empty() ? stripped : addition.substr(1) + stripped;
        if (target == current) {
            return {};
        }
        return {EditPlan::Kind::Rewrite, target};
    }
    const std::string target = stripped + addition;
    if (target == current) {
        return {};
    }
    // Old markers mean that text has to be removed or replaced, which takes a rewrite. Without
    // them `stripped` equals `current`, so appending the addition gives the same target and leaves
    // the existing bytes untouched.
    if (has_opening_line(current) || has_legacy_marker(current)) {
        return {EditPlan::Kind::Rewrite, target};
    }
    if (!addition.empty()) {
        return {EditPlan::Kind::Append, addition};
    }
    return {};
}

Result<std::optional<fs::path>, IoError> apply_plan(const fs::path& profile, const EditPlan& plan, bool created_file) {
    struct stat st {};
    // When nothing is left of a file that was created for the block, the file itself is removed.
    // lstat looks at the path and not at a link's target, so a symbolic link is kept and goes on
    // to the rewrite below.
    if (plan.kind == EditPlan::Kind::Rewrite && plan.text.empty() && created_file &&
        ::lstat(profile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        // A file that has vanished in the meantime is already in the wanted state, so ENOENT is no
        // failure.
        if (::unlink(profile.c_str()) != 0 && errno != ENOENT) {
            return Err(IoError::last_os_error());
        }
        return std::optional<fs::path>(profile);
    }
    switch (plan.kind) {
    case EditPlan::Kind::Unchanged:
        return std::optional<fs::path>();
    case EditPlan::Kind::Append: {
        // O_APPEND writes at the file's end as it is at that moment. O_CREAT makes a missing
        // profile, with mode 0666 reduced by the umask.
        const UniqueFd file(::open(profile.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
        if (!file.valid()) {
            return Err(IoError::last_os_error());
        }
        std::string_view rest = plan.text;
        while (!rest.empty()) {
            // write may accept fewer bytes than offered, so the remainder is offered again. EINTR
            // means a signal came before anything was written, and the same bytes are retried.
            const ssize_t n = ::write(file.get(), rest.data(), rest.size());
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Err(IoError::last_os_error());
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        return std::optional<fs::path>(profile);
    }
    case EditPlan::Kind::Rewrite:
        TRY(persistence::atomic_write_following_symlinks(profile, plan.text));
        return std::optional<fs::path>(profile);
    }
    return std::optional<fs::path>();
}

namespace {

// Sets the block's part that `change` changes; a profile that is missing
// is created for the block and marked so.
Result<std::optional<fs::path>, IoError> change_block(const fs::path& profile,
                                                     const std::function<void(ManagedBlock&)>& change) {
    const std::string text = read_profile(profile);
    ManagedBlock block = parse_block(text);
    // Keeps the mark as the file had it. The flag in `block` may be cleared below, yet apply_plan
    // still has to know whether a profile left empty may be deleted.
    const bool created_before = block.created_file;
    // Has to be decided before apply_plan creates the file. Once written into the block, the mark
    // is read back by parse_block and survives later changes.
    block.created_file = block.created_file || !profile_file_exists(profile);
    change(block);
    // A block with neither part renders as nothing, so no mark can remain with it.
    if (!block.path_dirs && !block.completion) {
        block.created_file = false;
    }
    return apply_plan(profile, plan_patch(text, block, placement_for(profile)), created_before);
}

} // namespace

Result<std::optional<fs::path>, IoError> patch_profile_at(const fs::path& profile, const std::vector<fs::path>& dirs) {
    // Replaces just the directories; a completion line in the block is parsed and rendered again.
    // The result is empty when the profile already names these directories in the right place.
    return change_block(profile, [&](ManagedBlock& block) { block.path_dirs = dirs; });
}

Result<std::optional<fs::path>, IoError> set_completions_at(const fs::path& profile,
                                                           std::optional<CompletionShell> shell) {
    // An empty `shell` takes the completion line out. If the block has no directories either, the
    // whole block goes, and with it a file that was created for the block and holds nothing else.
    return change_block(profile, [&](ManagedBlock& block) { block.completion = shell; });
}

// As a login shell bash reads the first of .bash_profile, .bash_login and .profile that it finds
// and ignores the rest. Creating a .bash_profile would therefore hide an existing .profile, so
// .profile is the fallback whether it exists or not.
fs::path bash_login_profile(const fs::path& home) {
    for (const char* name : {".bash_profile", ".bash_login"}) {
        if (profile_file_exists(home / name)) {
            return home / name;
        }
    }
    return home / ".profile";
}

std::vector<fs::path> path_profiles(const fs::path& home) {
    std::vector<fs::path> profiles{bash_login_profile(home)};
    // A shell other than bash started as a login shell reads `~/.profile`
    // even where bash reads another file.
    if (profiles.front().filename() != ".profile" && profile_file_exists(home / ".profile")) {
        profiles.push_back(home / ".profile");
    }
    // These two are listed even when missing, and patching then creates them. bash reads .bashrc
    // in interactive shells that are not login shells, and zsh reads .zshenv in scripts too. A
    // home with .bash_profile and .profile gives four entries, an empty home three.
    profiles.push_back(home / ".bashrc");
    profiles.push_back(home / ".zshenv");
    return profiles;
}

namespace {

// Puts `dirs` on PATH in each of `profiles`, in order; the profiles changed.
Result<std::vector<fs::path>, ShimError> patch_profiles(const std::vector<fs::path>& profiles,
                                                        const std::vector<fs::path>& dirs) {
    std::vector<fs::path> changed;
    // The first failure ends the loop. Profiles already patched stay so, and a repeated run finds
    // them unchanged and goes on to the others.
    for (const fs::path& profile : profiles) {
        auto written = patch_profile_at(profile, dirs);
        if (!written) {
            return Err(ShimError::io(std::move(written).error()));
        }
        if (*written) {
            changed.push_back(std::move(**written));
        }
    }
    return changed;
}

} // namespace

Result<std::vector<fs::path>, ShimError> patch_shell_profiles(const fs::path& data_dir) {
    const auto home = env_home();
    if (!home) {
        return Err(ShimError::home_not_found());
    }
    return patch_profiles(path_profiles(*home), shim_dirs(data_dir));
}

// Names the file for PATH, where resolve_shell_profile names the one for interactive use:
// `/bin/zsh` gives .zshenv here and .zshrc there. An unknown or empty shell gives .profile.
fs::path path_profile_for_shell(const fs::path& home, std::string_view shell) {
    if (profile_contains(shell, "zsh")) {
        return home / ".zshenv";
    }
    if (profile_contains(shell, "bash")) {
        return bash_login_profile(home);
    }
    return home / ".profile";
}

Result<std::vector<fs::path>, ShimError> unpatch_shims_from_profiles() {
    const auto home = env_home();
    if (!home) {
        return Err(ShimError::home_not_found());
    }
    // The current shell's profile first, then every other one install-shims
    // may have patched under another shell.
    std::vector<fs::path> profiles{resolve_shell_profile(*home, env_shell())};
    for (const char* name : kProfileNames) {
        // The profile of the current shell is itself among the listed names, and this test keeps
        // it from being handled twice.
        if (std::find(profiles.begin(), profiles.end(), *home / name) == profiles.end()) {
            profiles.push_back(*home / name);
        }
    }
    std::vector<fs::path> changed;
    for (const auto& profile : profiles) {
        const std::string text = read_profile(profile);
        ManagedBlock block = parse_block(text);
        // A block holding just completions is left as it is, and so is a profile without a block.
        if (!block.path_dirs) {
            continue;
        }
        block.path_dirs.reset();
        // Saved before the flag may be cleared, so apply_plan can still delete a created file that
        // ends up empty. With a completion line left, the block stays and keeps its mark.
        const bool created = block.created_file;
        if (!block.completion) {
            block.created_file = false;
        }
        auto written = apply_plan(profile, plan_patch(text, block, placement_for(profile)), created);
        if (!written) {
            return Err(ShimError::io(std::move(written).error()));
        }
        if (*written) {
            changed.push_back(std::move(**written));
        }
    }
    return changed;
}

// Removes whole blocks, completions included, and legacy entries, whereas
// unpatch_shims_from_profiles takes out the PATH part. A profile that cannot be read or has no
// marker is not touched and gives an empty result.
Result<std::optional<fs::path>, IoError> unpatch_profile_at(const fs::path& profile) {
    auto bytes = bounded_read::read_file_capped(profile, kMaxProfileBytes);
    if (!bytes || !*bytes) {
        return std::optional<fs::path>();
    }
    const std::string& text = **bytes;
    if (!has_opening_line(text) && !has_legacy_marker(text)) {
        return std::optional<fs::path>();
    }
    // The mark of a created file is read from the text before stripping, because it disappears
    // together with the block.
    return apply_plan(profile, {EditPlan::Kind::Rewrite, strip_tolvex_blocks(text)}, parse_block(text).created_file);
}

Result<std::vector<fs::path>, ShimError> unpatch_all_shell_profiles() {
    const auto home = env_home();
    if (!home) {
        return Err(ShimError::home_not_found());
    }
    std::vector<fs::path> changed;
    for (const char* name : kProfileNames) {
        auto written = unpatch_profile_at(*home / name);
        // A profile that fails is passed over so that the remaining ones are still handled; the
        // result names those that were changed.
        if (written && *written) {
            changed.push_back(**written);
        }
    }
    return changed;
}

// Plans the edit that would set `dirs` and checks that it has nothing to do. Leftover legacy
// lines, a second block or a block in the wrong place therefore make it false, as does a missing
// profile.
bool profile_block_is_current(const fs::path& profile, const std::vector<fs::path>& dirs) {
    const std::string text = read_profile(profile);
    ManagedBlock block = parse_block(text);
    block.path_dirs = dirs;
    return plan_patch(text, block, placement_for(profile)).kind == EditPlan::Kind::Unchanged;
}

bool profile_is_patched(const fs::path& profile) {
    auto bytes = bounded_read::read_file_capped(profile, kMaxProfileBytes);
    if (!bytes || !*bytes) {
        return false;
    }
    // Tells whether a marker is present, not whether the directories are right;
    // profile_block_is_current answers that.
    return has_opening_line(**bytes) || has_legacy_marker(**bytes);
}

Result<InstallOutcome, ShimError> converge_profiles(const fs::path& data_dir, const std::vector<fs::path>& profiles,
                                                    const ShellFacts& facts) {
    InstallOutcome outcome;
    const auto dirs = shim_dirs(data_dir);
    outcome.profiles_written = TRY(patch_profiles(profiles, dirs));
    // The old copies go only once the profiles are confirmed to name both
    // new directories.
    if (!profiles.empty()) {
        // all_of is true for an empty list, so the test above is needed: without it, a run that
        // patched no profile would go on to remove the old shims. The profiles are read again
        // here, so the answer rests on what is on disk.
        const bool confirmed = std::all_of(profiles.begin(), profiles.end(),
                                           [&](const fs::path& profile) { return profile_block_is_current(profile, dirs); });
        if (confirmed) {
            auto purged = purge_pre_split_shims(data_dir);
            if (!purged) {
                return Err(ShimError::io(std::move(purged).error()));
            }
            outcome.pre_split_removed = *purged;
        }
    }
    // Taken last, so that it describes the state after patching and purging.
    outcome.status = shim_status(data_dir, facts);
    return outcome;
}

Result<InstallOutcome, ShimError> install_and_configure_with(const fs::path& data_dir, bool patch_profile,
                                                             const ShellFacts& facts) {
    // Comes before the profiles, so a failed installation leaves them unedited.
    TRY(install_shims(data_dir, facts));
    std::vector<fs::path> profiles;
    if (patch_profile) {
        // The home comes from `facts` and not from the environment directly, so a caller can
        // direct the edits to another home. Without patch_profile the list stays empty: no profile
        // is written, no old shim is purged, and the status is still reported.
        if (!facts.home) {
            return Err(ShimError::home_not_found());
        }
        profiles = path_profiles(*facts.home);
    }
    return converge_profiles(data_dir, profiles, facts);
}

Result<InstallOutcome, ShimError> install_and_configure(const fs::path& data_dir, bool patch_profile) {
    return install_and_configure_with(data_dir, patch_profile, ambient_shell_facts());
}

Result<InstallOutcome, ShimError> install_and_configure_at(const fs::path& data_dir,
                                                           const std::optional<fs::path>& profile) {
    // Taken once, so that the installation and the final status judge the same environment.
    const ShellFacts facts = ambient_shell_facts();
    TRY(install_shims(data_dir, facts));
    // An absent `profile` becomes an empty list, which skips both patching and purging.
    return converge_profiles(data_dir, profile ? std::vector<fs::path>{*profile} : std::vector<fs::path>{}, facts);
}

} // namespace tolvex::shims
