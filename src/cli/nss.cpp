/*
 * Finds the user's NSS databases and checks, adds or deletes the local root in them by running
 * certutil as a child process. user_databases combines one fixed shared directory with the
 * profiles that profiles_listed reads from each profiles.ini; holds_trusted, add_trusted and
 * remove_ours then work on one such Database at a time. The first and the last read the database
 * through listing, which hands certutil's output to parse_listing. No state is kept between calls:
 * the nickname, computed from the certificate's DER, is what lets a later run recognise a root
 * added earlier.
 */
#include "cli/nss.hpp"

#include "core/base/error.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/certs/roots.hpp"
#include "core/process/child.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <cerrno>

#include <sys/stat.h>

namespace tolvex::cli::nss {

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A database of the SQLite kind, the one every current NSS reads.
constexpr std::string_view kDatabaseFile = "cert9.db";

// Where Firefox keeps its profiles.ini below the home directory, besides
// the configuration directory's mozilla/firefox (where Debian's firefox-esr
// makes its profiles): the older place of the distributions' packages, the
// snap and the Flatpak.
constexpr std::string_view kFirefoxHomeDirs[] = {".mozilla/firefox", "snap/firefox/common/.mozilla/firefox",
                                                 ".var/app/org.mozilla.firefox/.mozilla/firefox"};

// Whether `dbs` already has the directory `dir` (by another path, too: a
// profile listed by two profiles.ini files through a link is one database).
bool listed_already(const std::vector<Database>& dbs, const fs::path& dir) {
    // The plain comparison comes first, so a directory that is not on disk yet still matches
    // itself. fs::equivalent then sees through links, and with `ec` a path that cannot be examined
    // gives false instead of an exception.
    return std::ranges::any_of(dbs, [&](const Database& db) {
        std::error_code ec;
        return db.dir == dir || fs::equivalent(db.dir, dir, ec);
    });
}

// The "sql:" prefix names the cert9.db format outright, so certutil's default database type does
// not matter.
std::string database_arg(const Database& db) { return "sql:" + lossy_path(db.dir); }

bool database_exists(const Database& db) {
    // The error is dropped on purpose: a directory that cannot be examined counts as holding no
    // database.
    std::error_code ec;
    return fs::is_regular_file(db.dir / kDatabaseFile, ec);
}

// certutil with `args`, to its end; its output when it exited 0.
Result<std::string, NssError> certutil(std::vector<std::string> args) {
    process::ChildCommand command;
    command.program = "certutil";
    command.args = std::move(args);
    command.env = process::inherited_environment();
    // One run may take 30 seconds and give 1 MiB of output and 64 KiB of error text. Standard
    // error is collected because the failure message below is built from it.
    process::RunLimits limits;
    limits.collect_stderr = true;
    limits.max_output_bytes = std::size_t{1} << 20;
    limits.max_stderr_bytes = std::size_t{64} << 10;
    limits.time_limit = 30s;
    auto ran = process::run_to_completion_blocking(std::move(command), limits);
    if (!ran) {
        // ENOENT from the start of the process is read as "certutil is not installed"; display()
        // then ignores the message and names the package.
        if (ran.error().raw_os_error() == ENOENT) {
            return Err(NssError{true, {}});
        }
        return Err(NssError{false, "certutil could not be run: " + ran.error().display()});
    }
    if (ran->status.code != 0) {
        // certutil's own words are preferred: standard error first, standard output when that is
        // blank, and a fixed text when both are.
        std::string said = std::string(trim(ran->stderr_text));
        if (said.empty()) {
            said = std::string(trim(ran->stdout_text));
        }
        return Err(NssError{false, said.empty() ? std::string("certutil failed") : "certutil failed: " + said});
    }
    return std::move(ran->stdout_text);
}

bool is_our_nickname(std::string_view name) {
    if (!name.starts_with(kNicknamePrefix)) {
        return false;
    }
    // The prefix alone is not enough. Exactly 40 lower-case hex digits must follow, so a
    // certificate somebody named "Tolvex Local CA test" is not ours and remove_ours leaves it in
    // place.
    const std::string_view digest = name.substr(kNicknamePrefix.size());
    return digest.size() == 40 && digest.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<std::vector<Listed>, NssError> listing(const Database& db) {
    auto out = certutil({"-L", "-d", database_arg(db)});
    if (!out) {
        return Err(std::move(out).error());
    }
    return parse_listing(*out);
}

} // namespace

std::string NssError::display() const {
    if (certutil_missing) {
        return "certutil is not installed (sudo apt install " + std::string(kCertutilPackage) + ")";
    }
    return message;
}

std::vector<Profile> profiles_listed(std::string_view ini_text, const fs::path& ini_dir) {
    std::vector<Profile> profiles;
    struct Section {
        bool profile = false;
        std::string name;
        std::string path;
        std::string is_relative;
    } section;
    // Stores the section read so far if it is a profile with a path, then empties it for the next
    // one. It runs at each header and once more after the loop, since no header follows the last
    // section.
    const auto flush = [&] {
        if (section.profile && !section.path.empty()) {
            const fs::path path(section.path);
            // Only the exact value "0" switches IsRelative off; a missing key counts as relative.
            // An absolute path is used as it stands in either case.
            const bool relative = section.is_relative != "0" && path.is_relative();
            Profile profile{section.name, relative ? ini_dir / path : path};
            if (profile.name.empty()) {
                profile.name = lossy_path(profile.dir.filename());
            }
            profiles.push_back(std::move(profile));
        }
        section = Section{};
    };
    std::istringstream in{std::string(ini_text)};
    for (std::string raw; std::getline(in, raw);) {
        const std::string_view line = trim(raw);
        if (line.starts_with("[") && line.ends_with("]")) {
            flush();
            // Accepts [Profile0], [Profile1] and so on. Keys of other sections, such as [General],
            // are still collected, but flush throws them away.
            section.profile = line.substr(1).starts_with("Profile");
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        const std::string_view key = trim(line.substr(0, eq));
        // The split is at the first '=', so a name or path may itself contain one.
        const std::string value(trim(line.substr(eq + 1)));
        if (key == "Name") {
            section.name = value;
        } else if (key == "Path") {
            section.path = value;
        } else if (key == "IsRelative") {
            section.is_relative = value;
        }
    }
    flush();
    return profiles;
}

fs::path config_home(const fs::path& home) {
    const char* set = std::getenv("XDG_CONFIG_HOME");
    // An empty value fails the '/' test as well and gets the default, like an unset variable.
    if (set != nullptr && *set == '/') {
        return fs::path(set);
    }
    return home / ".config";
}

std::vector<Database> user_databases(const fs::path& home, const fs::path& config_home) {
    // Listed whether or not it exists, so that add_trusted can create it; the profiles below must
    // have a directory.
    std::vector<Database> dbs{{home / ".pki" / "nssdb", "Chromium-family browsers", true}};
    std::vector<fs::path> firefox_dirs{config_home / "mozilla" / "firefox"};
    for (const std::string_view dir : kFirefoxHomeDirs) {
        firefox_dirs.push_back(home / fs::path(dir));
    }
    for (const fs::path& base : firefox_dirs) {
        std::ifstream in(base / "profiles.ini", std::ios::binary);
        if (!in) {
            continue;
        }
        std::ostringstream text;
        text << in.rdbuf();
        for (Profile& profile : profiles_listed(text.str(), base)) {
            std::error_code ec;
            if (!fs::is_directory(profile.dir, ec)) {
                continue;
            }
            // Normalising removes "." and ".." parts, so that the same directory written in two
            // ways already compares equal by its text.
            Database db{profile.dir.lexically_normal(), "Firefox profile " + profile.name, false};
            if (!listed_already(dbs, db.dir)) {
                dbs.push_back(std::move(db));
            }
        }
    }
    return dbs;
}

std::string nickname(std::string_view der) { return std::string(kNicknamePrefix) + certs::sha1_hex(der); }

std::vector<Listed> parse_listing(std::string_view output) {
    // After a header, one line per certificate: the nickname, spaces, and
    // the trust "SSL,S/MIME,JAR/XPI" as the last word.
    std::vector<Listed> listed;
    std::istringstream in{std::string(output)};
    for (std::string raw; std::getline(in, raw);) {
        const std::string_view line = trim(raw);
        // A nickname may contain blanks, so the split is at the last one: "My Root CA   C,," gives
        // "My Root CA" and "C,,". The header's "SSL,S/MIME,JAR/XPI" has two commas too, but stands
        // alone on its line and is dropped for having no blank.
        const auto gap = line.find_last_of(" \t");
        if (gap == std::string_view::npos) {
            continue;
        }
        const std::string_view trust = line.substr(gap + 1);
        if (std::count(trust.begin(), trust.end(), ',') != 2) {
            continue;
        }
        listed.push_back({std::string(trim(line.substr(0, gap))), std::string(trust.substr(0, trust.find(',')))});
    }
    return listed;
}

Result<bool, NssError> holds_trusted(const Database& db, std::string_view der) {
    if (!database_exists(db)) {
        return false;
    }
    auto listed = listing(db);
    if (!listed) {
        return Err(std::move(listed).error());
    }
    const std::string ours = nickname(der);
    // Being present is not enough: the SSL field must contain a capital 'C', the mark of an
    // authority trusted to issue server certificates. A root whose trust was taken away gives
    // false.
    return std::ranges::any_of(*listed, [&](const Listed& entry) {
        return entry.nickname == ours && entry.ssl_trust.find('C') != std::string::npos;
    });
}

Result<void, NssError> add_trusted(const Database& db, const fs::path& cert, std::string_view der) {
    std::error_code ec;
    // mkdir makes one level at a time, so the parent comes first. EEXIST is accepted because the
    // parent is often there already or another process may have just made it; an existing
    // directory keeps its mode.
    if (db.shared && !fs::is_directory(db.dir, ec)) {
        // As the browsers make it: private to the user.
        for (const fs::path& dir : {db.dir.parent_path(), db.dir}) {
            if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
                return Err(NssError{false, "could not create " + lossy_path(dir) + ": " +
                                               IoError::last_os_error().display()});
            }
        }
    }
    // Only the first of the three trust fields is set, so the root is not trusted for e-mail or
    // code signing.
    auto added = certutil({"-A", "-d", database_arg(db), "-n", nickname(der), "-t", "C,,", "-i", lossy_path(cert)});
    if (!added) {
        return Err(std::move(added).error());
    }
    return {};
}

Result<std::vector<std::string>, NssError> remove_ours(const Database& db) {
    std::vector<std::string> removed;
    if (!database_exists(db)) {
        return removed;
    }
    auto listed = listing(db);
    if (!listed) {
        return Err(std::move(listed).error());
    }
    for (const Listed& entry : *listed) {
        // A nickname listed more than once is deleted once and reported once.
        if (!is_our_nickname(entry.nickname) ||
            std::find(removed.begin(), removed.end(), entry.nickname) != removed.end()) {
            continue;
        }
        // The first failure ends the loop. Roots deleted before it stay deleted, and a new call
        // goes on with the rest, as it reads the listing afresh.
        if (auto deleted = certutil({"-D", "-d", database_arg(db), "-n", entry.nickname}); !deleted) {
            return Err(std::move(deleted).error());
        }
        removed.push_back(entry.nickname);
    }
    return removed;
}

} // namespace tolvex::cli::nss
