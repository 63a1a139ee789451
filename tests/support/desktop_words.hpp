#pragma once

// The words that send a user to the desktop platform: its name, package
// manager, file manager, keychain, system folders, application bundles,
// service manager, settings and key shortcuts, and the remote install and
// removal scripts piped into a shell. Nothing this platform's build shows a
// user or writes into a script may hold one.

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::test {

inline constexpr std::array<std::string_view, 19> kDesktopWords = {
    "brew",        "Homebrew",       "Finder",      "Keychain",           "/Library",        ".app",
    "launchctl",   "System Settings", "Login Items", "Cmd-",               "osascript",       "macOS",
    "app bundle",  "application bundle", "verified bundle", "/Applications", "| sh",        "install.sh",
    "darwin"};

// The desktop words in `text`, matched without regard to letter case; ".app"
// only where no letter or digit follows (a bundle's name, not ".apply").
inline std::vector<std::string> desktop_words_in(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::vector<std::string> found;
    for (const std::string_view word : kDesktopWords) {
        std::string needle(word);
        std::transform(needle.begin(), needle.end(), needle.begin(), [](unsigned char c) { return std::tolower(c); });
        for (auto at = lower.find(needle); at != std::string::npos; at = lower.find(needle, at + 1)) {
            const auto end = at + needle.size();
            if (word == ".app" && end < lower.size() && std::isalnum(static_cast<unsigned char>(lower[end]))) {
                continue;
            }
            const auto from = text.rfind('\n', at);
            const auto to = text.find('\n', at);
            found.emplace_back(std::string(word) + " in: " +
                               std::string(text.substr(from == std::string_view::npos ? 0 : from + 1,
                                                       (to == std::string_view::npos ? text.size() : to) -
                                                           (from == std::string_view::npos ? 0 : from + 1))));
            break;
        }
    }
    return found;
}

} // namespace tolvex::test
