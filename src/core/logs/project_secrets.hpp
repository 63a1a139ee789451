#pragma once

// The values a project declares as its Worker's local variables and
// secrets: what its .dev.vars files, its .env files and the [vars] of its
// Wrangler configuration hold. The names are the user's own: a name that
// says secret makes its value one; in a .dev.vars file, which holds a
// Worker's secrets by Wrangler's convention, any other value is taken as a
// secret unless it states an ordinary fact, and in a .env file or [vars]
// only a value that looks generated is. The values are handed to the
// redaction (remember_secret_values) before the project's output or a copy
// of it is stored or sent.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::logs {

// The variables of a .dev.vars or .env text as the program sees them:
// read by the rules of the dotenv parser that Wrangler and Node.js programs
// use. Line ends are CRLF, CR or LF; a line is `NAME=VALUE` or `NAME: VALUE`
// (an `export ` before the name is allowed); a value in single, double or
// back quotes may span lines and loses its quotes (a double-quoted one has
// its `\n` and `\r` turned into line ends); an unquoted value ends at a `#`,
// which starts a comment, as does one after a quoted value; blanks around a
// value are dropped. A later line of a name overrides an earlier one. (The
// Unicode line separators U+2028 and U+2029 count as characters here.)
std::map<std::string, std::string> parse_dotenv(std::string_view text);

// Whether a value states an ordinary fact of a configuration rather than a
// secret: a number, an IP address (with or without a port), a time zone of
// the tz database ("Europe/Berlin"), a path ("/var/lib/app", "./data") or a
// URL without credentials ("http://localhost:8787/api"). A path or URL with
// user information, or with a piece that looks generated (eight characters
// or more mixing letters and digits, or lower and upper case, or sixteen or
// more), is no ordinary fact.
bool is_ordinary_value(std::string_view value);

// Whether a declared value is worth masking: at least kMinKnownSecretLength
// long, not an ordinary fact (is_ordinary_value) and not one of the few
// words projects name their mode with ("development", "production",
// "localhost"), which would mask ordinary text wherever it appears. Its
// alphabet does not matter: a passphrase of lower-case words is a secret.
bool is_maskable_value(std::string_view value);

// Whether the value of a variable called `name` is worth masking: as
// is_maskable_value, except that a name that says secret
// (name_says_secret: "DB_PASSWORD", "PIN", "MYSQL_PWD") makes any value of
// that length a secret, an address, a number or a time zone too.
bool is_maskable_variable(std::string_view name, std::string_view value);

// The maskable values (is_maskable_variable) of every .dev.vars*, .env* file (regular files of at
// most a megabyte, read as they are) and of the Wrangler configuration's
// [vars] (top level and every environment) of the project in `project_dir`,
// by the convention of each (see above);
// a value over several lines gives each of its lines. Files that cannot be
// read give nothing.
std::vector<std::string> project_secret_values(const std::filesystem::path& project_dir);

// project_secret_values, remembered by the redaction.
void remember_project_secrets(const std::filesystem::path& project_dir);

// What the environment a program runs with holds that is worth masking,
// whatever file or login it came from: the value of every variable whose
// name says secret (is_maskable_variable: "MY_SECRET_PIN", "DB_PW",
// "APP_KEYS"), and the password of the user information of a URL in any
// variable ("DATABASE_URL=postgres://app:<password>@db/app"), as written
// and percent-decoded, or the key that is a URL's user name without a
// password ("SENTRY_DSN=https://<key>@o4504.ingest.example.io/42").
std::vector<std::string> environment_secret_values(const std::map<std::string, std::string>& env);

// environment_secret_values, remembered by the redaction.
void remember_environment_secrets(const std::map<std::string, std::string>& env);

} // namespace tolvex::logs
