/*
 * Decodes the text of a login-shell run. Fence supplies both the script that prints the markers
 * and the markers parse_capture looks for, so one object must be used for the run and for the
 * parsing. parse_source_trace and candidate_profiles are two ways to get the startup files, from
 * evidence and from convention, and profiles_moved later checks the recorded files for changes.
 */
#include "core/environment/parse.hpp"

#include "core/base/utf8.hpp"
#include "core/path_env/path_env.hpp"

#include <algorithm>

namespace tolvex::environment {

namespace fs = std::filesystem;

Fence::Fence(std::string_view nonce)
    : begin("--tolvex-env-begin-" + std::string(nonce) + "--"), end("--tolvex-env-end-" + std::string(nonce) + "--") {}

// `printf %s` adds no newline, so nothing but the output of `env -0` stands between the markers.
// NUL-ended entries keep values with line breaks whole. The markers sit in single quotes, so a
// nonce must not contain one; hexadecimal digits do not.
std::string Fence::script() const { return "printf %s '" + begin + "'; env -0; printf %s '" + end + "'"; }

std::optional<VarMap> parse_capture(std::string_view stdout_bytes, const Fence& fence) {
    const std::string text = lossy_utf8(stdout_bytes);
    const auto b = text.find(fence.begin);
    if (b == std::string::npos) {
        return std::nullopt;
    }
    // The search for the end starts behind the begin marker, so an end marker printed earlier does
    // not count. The views point into `text`, which is why names and values are copied into the
    // map.
    const std::string_view after = std::string_view(text).substr(b + fence.begin.size());
    const auto e = after.rfind(fence.end);
    if (e == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view body = after.substr(0, e);
    VarMap vars;
    while (!body.empty()) {
        const auto nul = body.find('\0');
        const std::string_view piece = body.substr(0, nul);
        // Without a further NUL the rest is the last piece, and the body is emptied so that the
        // loop ends.
        body.remove_prefix(nul == std::string_view::npos ? body.size() : nul + 1);
        // The first "=" splits the entry, so "A=b=c" gives A the value "b=c".
        const auto eq = piece.find('=');
        if (piece.empty() || eq == std::string_view::npos || eq == 0) {
            continue;
        }
        vars.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    }
    return vars;
}

std::vector<fs::path> parse_source_trace(std::string_view stderr_text, const std::optional<fs::path>& home) {
    std::vector<fs::path> kept;
    std::optional<path_env::Components> home_parts;
    if (home) {
        home_parts = path_env::path_components(*home);
    }
    while (!stderr_text.empty()) {
        const auto nl = stderr_text.find('\n');
        std::string_view line = stderr_text.substr(0, nl);
        stderr_text.remove_prefix(nl == std::string_view::npos ? stderr_text.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() != '+') {
            continue;
        }
        // "+/home/u/.zshrc:12> export X=1" is cut at "> " to "/home/u/.zshrc:12", then at its last
        // colon to "/home/u/.zshrc", so colons within the path survive. A bare ">" serves as the
        // cut when no "> " is found.
        line.remove_prefix(1);
        auto cut = line.find("> ");
        if (cut == std::string_view::npos) {
            cut = line.find('>');
        }
        if (cut == std::string_view::npos) {
            continue;
        }
        const std::string_view head = line.substr(0, cut);
        const auto colon = head.rfind(':');
        if (colon == std::string_view::npos) {
            continue;
        }
        fs::path path{std::string(head.substr(0, colon))};
        if (!path.is_absolute()) {
            continue;
        }
        if (std::any_of(kept.begin(), kept.end(), [&](const fs::path& k) { return path_env::paths_equal(k, path); })) {
            continue;
        }
        if (home_parts) {
            const auto parts = path_env::path_components(path);
            // Whole components are compared, so /home/alice is not taken to lie under /home/al.
            // The length test must come first, because std::equal would read past the end of a
            // shorter path.
            if (parts.size() < home_parts->size() ||
                !std::equal(home_parts->begin(), home_parts->end(), parts.begin())) {
                continue;
            }
        }
        kept.push_back(std::move(path));
    }
    return kept;
}

std::vector<fs::path> candidate_profiles(const fs::path& shell, const VarMap& captured) {
    const auto home_it = captured.find("HOME");
    if (home_it == captured.end()) {
        return {};
    }
    const fs::path home(home_it->second);
    const std::string name = lossy_path(shell.filename());
    // The name is matched by substring, so "zsh-5.9" counts as zsh; anything unrecognised gets
    // ~/.profile. The files need not exist: an absent one is recorded as absent, and creating it
    // later shows up as a change.
    if (name.find("zsh") != std::string::npos) {
        const auto zdot = captured.find("ZDOTDIR");
        const fs::path dir = zdot != captured.end() ? fs::path(zdot->second) : home;
        return {dir / ".zshenv", dir / ".zprofile", dir / ".zshrc", dir / ".zlogin"};
    }
    if (name.find("bash") != std::string::npos) {
        return {home / ".bash_profile", home / ".bash_login", home / ".profile", home / ".bashrc"};
    }
    if (name.find("fish") != std::string::npos) {
        const auto xdg = captured.find("XDG_CONFIG_HOME");
        const fs::path config = xdg != captured.end() ? fs::path(xdg->second) : home / ".config";
        return {config / "fish" / "config.fish"};
    }
    return {home / ".profile"};
}

bool profiles_moved(const std::vector<ProfileFile>& profiles,
                    const std::function<ProfileState(const fs::path&)>& probe) {
    return std::any_of(profiles.begin(), profiles.end(),
                       [&](const ProfileFile& p) { return probe(p.path) != p.state; });
}

} // namespace tolvex::environment
