#pragma once

// The local root in the user's NSS certificate databases: the ones browsers
// read instead of the system's store. Chromium and the browsers built on it
// share ~/.pki/nssdb; each Firefox profile has its own, listed in the
// profiles.ini of Firefox's directories: the configuration directory's
// (Debian's firefox-esr), the older one in the home directory, the snap's
// and the Flatpak's.
//
// Every change goes through NSS's own `certutil` (Debian's libnss3-tools),
// run as the calling user. The root is added as a trusted authority for
// servers ("C,,") under a nickname that carries its SHA-1, so that removal
// takes out only roots of this system and leaves every other certificate of
// a database as it was. Functions block while certutil runs; none throws.

#include "core/base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::cli::nss {

// The Debian package that has certutil.
inline constexpr std::string_view kCertutilPackage = "libnss3-tools";
// A root's nickname is this followed by its SHA-1 in lower-case hex.
inline constexpr std::string_view kNicknamePrefix = "Tolvex Local CA ";

// One NSS database of the user's.
struct Database {
    // The directory that holds (or will hold) cert9.db.
    std::filesystem::path dir;
    // What reads it, as a user knows it: "Chromium-family browsers" or
    // "Firefox profile <name>".
    std::string reader;
    // The shared database is created when it is missing (as those browsers
    // would on their first start); a Firefox profile's only when its
    // directory is there.
    bool shared = false;
    friend bool operator==(const Database&, const Database&) = default;
};

// The user's configuration directory: $XDG_CONFIG_HOME when it is an
// absolute path, else `home`/.config.
std::filesystem::path config_home(const std::filesystem::path& home);

// The shared ~/.pki/nssdb, then each profile directory that exists among
// those listed by the profiles.ini files of `config_home`/mozilla/firefox,
// ~/.mozilla/firefox, the snap's and the Flatpak's, in that order and in
// file order.
std::vector<Database> user_databases(const std::filesystem::path& home, const std::filesystem::path& config_home);

// The profile directories one profiles.ini lists ([Profile…] sections:
// Path, relative to `ini`'s directory unless IsRelative=0 or the path is
// absolute), with each profile's Name (the directory's name without one).
struct Profile {
    std::string name;
    std::filesystem::path dir;
    friend bool operator==(const Profile&, const Profile&) = default;
};
std::vector<Profile> profiles_listed(std::string_view ini_text, const std::filesystem::path& ini_dir);

// The nickname of the root whose DER is `der`.
std::string nickname(std::string_view der);

// The nicknames in `certutil -L` output and the SSL field of their trust.
struct Listed {
    std::string nickname;
    std::string ssl_trust;
    friend bool operator==(const Listed&, const Listed&) = default;
};
std::vector<Listed> parse_listing(std::string_view output);

// Why certutil could not do its part: it is not installed, or it failed
// with its own words.
struct NssError {
    bool certutil_missing = false;
    std::string message;
    // "certutil is not installed (sudo apt install libnss3-tools)" or the
    // failure.
    std::string display() const;
};

// Whether the database holds the root as a trusted authority for servers.
// A database that does not exist yet holds nothing.
Result<bool, NssError> holds_trusted(const Database& db, std::string_view der);

// Adds the root (the PEM file `cert`, whose DER is `der`) as trusted for
// servers, creating the database where `db.shared` says it may be made.
Result<void, NssError> add_trusted(const Database& db, const std::filesystem::path& cert, std::string_view der);

// Removes every root of this system the database holds; the nicknames
// removed. A database that does not exist is left alone.
Result<std::vector<std::string>, NssError> remove_ours(const Database& db);

} // namespace tolvex::cli::nss
