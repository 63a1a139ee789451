#pragma once

// The shapes of secret the redaction knows, as one table of data: each
// shape's pattern, how much of a match it keeps, the cheap first look that
// finds its candidates, and two samples: a text holding such a secret with
// what the whole redaction makes of it, and a text of a like shape that
// holds none and passes the whole redaction unchanged. The redaction
// (redact.cpp) builds its rules from this table and nothing else; its test
// walks the same table, so a shape cannot be added without samples that
// prove it. Credentials in the samples are split into pieces so that secret
// scanners leave this file alone.
//
// The patterns are Perl-style: `\s` is Unicode white space, `\b` a Unicode
// word boundary, `.` anything but a line feed, alternation leftmost-first.
// RE2 has the same leftmost-first semantics, but its `\s` is ASCII only and
// its `\b` ASCII only. So `\s` is spelled out as the Unicode White_Space
// class, and every `\b` is taken out of the pattern and checked in code
// against the Unicode definition of a word character (a leading `\b` depends
// only on the match start; a trailing `\b` after a repetition of ASCII
// characters is found by stepping the end back, as a backtracking engine
// would).

#include "core/logs/secret_names.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tolvex::logs::shapes {

enum class Keep : std::uint8_t {
    // The whole match becomes the marker.
    Nothing,
    // `${1}${2}***REDACTED***` (key, separator).
    KeySeparator,
    // `${1} ***REDACTED***` (the scheme word, one blank).
    SchemeBlank,
    // `${1}***REDACTED***@` (scheme, user, colon).
    UserInfo,
    // `${1}***REDACTED***` (header name, colon, scheme and blanks).
    Prefix,
};

// What a match of the pattern must also satisfy.
enum class Confirm : std::uint8_t {
    // Nothing more.
    Match,
    // Its key (group 1) says secret (name_says_secret): "secretary_count"
    // and "Tokens" only hold the letters of one.
    SecretKeyWord,
    // Its key (group 1) holds a credential's word (key, token, secret,
    // password, pass, pwd, auth, credential, as a word or a word's end),
    // and its value (what follows the separator, group 2) is a generated
    // token: letters and digits mixed, and not hexadecimal digits and
    // hyphens only (a commit id, a UUID, a digest).
    CredentialWordAndToken,
    // Its prefix (group 1: words of letters, each ending in '_', '-' or
    // '.') starts a word of the text, and what follows it looks generated
    // (generated_token_confirmed in redact.cpp): either its first run of
    // letters and digits, twenty or more of them, mixed more than once, not
    // hexadecimal digits only (a digest under a name: "index-<hex>.js",
    // "v1-linux-node22-<hex>"), and both letter cases or 32 characters and
    // more; or its pieces joined by '_' and '-' (a base64url body), when
    // together they look so, change between lower case, upper case and
    // digits at least at two in five places, have at most half of their
    // letters in runs of three or more of one case (camel case), and hold
    // no piece that is a word, a number or a digest ("x64-npm-<hash>", a
    // date) before a piece of eight or more that looks generated itself.
    // An object's id (kIdPrefixes: the prefix alone, then one run)
    // and the ETag an HTTP server derives from a body's length and digest
    // ("fa-<base64>" in quotes) are no token. A body of 32 hexadecimal
    // digits or more after a short prefix (13 characters at most, no
    // digest's name: "sha256-", "md5-") is a token too, unless a file's
    // extension follows it, and so is a body of one letter case and digits
    // that change often, as random text does, unless it is a ULID (26
    // characters of Crockford's base 32, a time first).
    GeneratedToken,
    // A word of letters and digits only that starts with three to five
    // capitals ("LTAI", "AKCp", "ATBB") and whose rest looks generated (both
    // letter cases and digits, changing often); not a word inside base64 (a
    // '+', '/' or '=' beside it).
    CapitalPrefixToken,
    // What follows group 1 and the blanks after it is no name of lower-case
    // words joined by '_' ("token_type=bearer password_min_length=12").
    NoName,
    // What follows the name (group 1) and its separator (group 2) looks
    // generated (value_looks_generated in redact.hpp) and ends there, and
    // the name says no public form (an id, a digest, a version, a build, a
    // trace, a public key).
    GeneratedValue,
    // The URL's scheme (group 1 up to "://") is not one of the web's
    // (http, https, ws, wss), whose addresses end their user information
    // at '?' and '#'.
    NotWebScheme,
};

struct Shape {
    const char* name;
    // The RE2 pattern: the shape's pattern without its `\b` assertions.
    const char* pattern;
    bool leading_boundary;
    bool trailing_boundary;
    // For a trailing boundary: the shortest match the pattern allows (the end
    // is stepped back no further than this).
    std::size_t min_length;
    Keep keep;
    Confirm confirm;
    // The cheap first look: texts separated by '|' of which every match
    // holds at least one, at least two bytes each, in lower case when the
    // pattern is case-insensitive; empty for the generated-token shape,
    // whose candidates are found by their run of letters and digits.
    std::string_view literals;
    // Bytes of which every match holds at least one (none: no such byte);
    // each is one of the redaction's kNeededBytes (":=@").
    std::string_view needs_one_of;
    // A text holding a secret of this shape, and the whole redaction of it.
    const char* positive;
    const char* masked;
    // A text of a like shape that holds no secret: the whole redaction
    // leaves it as it is.
    const char* negative;
};

// Unicode White_Space, the meaning of `\s`.
#define TOLVEX_WS "\\t-\\r\\x{85}\\p{Z}"
// A character of a name in a key: a letter of any script, a mark, an ASCII
// digit, '_', '.', '-'.
#define TOLVEX_NAME_CHAR "\\p{L}\\p{M}0-9_.\\-"
// A letter beyond ASCII: what is none of ASCII, a separator, punctuation,
// a symbol, a control or a number.
#define TOLVEX_LETTER_BEYOND_ASCII "[^\\x00-\\x7F\\p{Z}\\p{P}\\p{S}\\p{C}\\p{N}]"
// A flag's name (after its dashes) that may say secret: a secret name's
// literal, a letter beyond ASCII or a run of consonants in it, as the
// key=value shape takes a key.
#define TOLVEX_SECRET_FLAG_NAME                                                                                  \
    "[" TOLVEX_NAME_CHAR "]*(?:(?:" TOLVEX_SECRET_NAME_LITERALS ")|" TOLVEX_LETTER_BEYOND_ASCII                   \
    "|[b-df-hj-np-tv-z]{3,})[" TOLVEX_NAME_CHAR "]*"
// The first and last lines of a private key, in PEM form or OpenPGP armour.
#define TOLVEX_KEY_HEADER "-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"
#define TOLVEX_KEY_FOOTER "-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"

inline constexpr std::string_view kKeyHeader = TOLVEX_KEY_HEADER;
inline constexpr std::string_view kKeyFooter = TOLVEX_KEY_FOOTER;

// The order is the order of application: a shape sees the text as the
// shapes before it left it.
//
// "secret key=value" takes a key only when its name says secret
// (name_says_secret), whatever script it is written in; its literals find
// the names of ASCII, a letter beyond ASCII or a run of consonants the
// others ("contraseña", "DB_PSWD"): "clientSecret", "X-Api-Key", "PGPASSWORD" and
// "MYSQL_PWD" do, "secretary_count" and "Tokens" do not. An unquoted value
// ends at white space ("password: must be at least 8 characters" keeps all
// but the first word), except that an authorization scheme's word takes the
// credential after it along; a value in triple quotes (TOML's and Python's
// `"""…"""` and `'''…'''`) runs to its closing triple quote, not to the
// empty string its first two quotes would make.
//
// "secret long option" is the same name given as a program's long option
// with its value after a blank (`--password <v>`, `--pass '<v>'`): the word
// after it is the value, unless it is an option itself or "--no-…" turns
// something off.
//
// "aws key pair" is an AWS secret access key printed near its key id
// (either order, at most 80 characters of the same line between them): the
// id alone says what the 40 characters near it are. It comes before the
// id's own shape, which would otherwise take the id away first.
//
// "binding-table value" is the table the Workers dev server prints at every
// start (`env.API_TOKEN ("ghp_…...")`): the value of every variable, cut
// short when long, which neither the key=value shape nor a token shape can
// see. Its names are the user's own and say nothing about what the value
// holds, so every value of the table is masked. "shortened token" is a
// token of a known vendor cut short by a printer and marked with an
// ellipsis: too short for the token's own shape, but most of the secret.
//
// "private key block" is a private key in PEM form or OpenPGP armour
// written on one line (escaped line feeds in JSON): from its BEGIN line to
// its END line, or to the end of the quoted text when the END line is not
// there; a key printed over several lines is handled by KeyBlockMasker.
//
// "url userinfo" reads a URL's user information as a URL parser does: it
// runs to the last '@' before the host, so a user name that is itself a
// mail address or a password holding an '@' is still masked whole.
// "database url userinfo" is the same for the schemes of databases, queues
// and caches, whose drivers take the user information as everything
// between "//" and the last '@' before the host: a password there may hold
// '#' and '?' as written. The web's schemes end it at those, as browsers do.
//
// "cookie header" is a Cookie or Set-Cookie header as printed, or a member
// "cookie" of a printed object: its value, name=value pairs, is masked to
// the end of the header (a quote, a comma or a bracket ends it too).
//
// "url user key" is a key given as a URL's user name without a password
// (an error tracker's DSN): sixteen letters and digits or more.
//
// "token after a credential word" is the last resort for a vendor no shape
// above knows: a generated token after a key, token, secret, password or
// auth word, in `KEY=…`, `KEY: …`, `token …` or `password is …` form.
//
// "generated value under a name" is a value that looks generated after any
// name (`UPSTREAM_BLOB=<random>`, `"x_conf": "<64 hex>"`): the name says
// nothing of it, but the value is a secret unless the name says it is an
// id, a digest, a version, a build or a public key.
//
// "generated token" masks a token that announces itself by its form
// wherever it stands, in prose too: a short prefix of words ending in '_',
// '-', '.' or '~', each starting with a letter, the first of which may hold
// digits and the others end in one (`acme_live_`, `lin_api_`, `dp.st.`,
// `kx9_`, `tk1-v2.`), then twenty letters and
// digits or more, alone or in pieces joined by '_' or '-', that look
// generated. The token prefixes below it (kTokenPrefixes) are for the tokens
// it cannot see; the id prefixes (kIdPrefixes) for the ids it must keep.
//
// The key=value shape also takes "sig" (a signature), but only as a
// parameter of a URL's query ("?sv=…&sig=…"): in prose "sig=SIGTERM" names a
// signal.
inline constexpr std::array<Shape, 37> kShapes = {{
    {"secret key=value",
     "(?i)(?P<key>[" TOLVEX_NAME_CHAR "\\[]*(?:(?:" TOLVEX_SECRET_NAME_LITERALS ")|" TOLVEX_LETTER_BEYOND_ASCII
     "|[b-df-hj-np-tv-z]{3,})"
     "[" TOLVEX_NAME_CHAR "\\]]*)"
     "(?P<sep>[\"']?[" TOLVEX_WS "]*(?:=>|:=|[:=])[" TOLVEX_WS "]*)"
     "(?:\"\"\"(?:[^\\\\]|\\\\.)*?\"\"\"|'''(?:[^\\\\]|\\\\.)*?'''|"
     "\"(?:[^\"\\\\]|\\\\.)*\"|'(?:[^'\\\\]|\\\\.)*'|(?:(?:bearer|basic|token)[" TOLVEX_WS "]+)?[^" TOLVEX_WS "]+)",
     false, false, 0, Keep::KeySeparator, Confirm::SecretKeyWord,
     TOLVEX_SECRET_NAME_LITERALS, ":=",
     "DB_PASSWORD: hunter2 and PGPASSWORD=s3cr3t and 'db_password' => 'Mead" "ow!5521qq', pass" "word := \"a b\"",
     "DB_PASSWORD: ***REDACTED*** and PGPASSWORD=***REDACTED*** and 'db_password' => ***REDACTED***, "
     "password := ***REDACTED***",
     "secretary_count = 3; Tokens: 5 used; KEYBOARD=us; credentials={\"type\":\"service_account\"}"},
    {"secret long option",
     "(?i)(?P<key>--?" TOLVEX_SECRET_FLAG_NAME ")(?P<sep>[ \\t]+)"
     "(?:\"(?:[^\"\\\\]|\\\\.)*\"|'(?:[^'\\\\]|\\\\.)*'|[^-" TOLVEX_WS "\"'<>|;&$][^" TOLVEX_WS "]*)",
     false, false, 0, Keep::KeySeparator, Confirm::SecretKeyWord,
     TOLVEX_SECRET_NAME_LITERALS, "",
     "mysql --password Zz81" "kq2mwp app; redis-cli --pass 'S3c ret' ping; deploy --api-token hunter22 and "
     "./server -password Juni" "per!6672x -port 8080",
     "mysql --password ***REDACTED*** app; redis-cli --pass ***REDACTED*** ping; deploy --api-token ***REDACTED*** and "
     "./server -password ***REDACTED*** -port 8080",
     "docker login --password-stdin reg.test; npx tool --token-file ./t --password -v --auth none --no-auth app.js; "
     "send the reset-password link to the user"},
    {"secret flag in a list",
     "(?i)(?P<key>[\"']--?" TOLVEX_SECRET_FLAG_NAME ")"
     "(?P<sep>[\"'][" TOLVEX_WS "]*,[" TOLVEX_WS "]*[\"'])(?:[^-\"'\\\\\\n]|\\\\.)(?:[^\"'\\\\\\n]|\\\\.)*",
     false, false, 0, Keep::KeySeparator, Confirm::SecretKeyWord,
     TOLVEX_SECRET_NAME_LITERALS, "",
     "spawnargs: [ '-h', 'db', '--password', 'Sequ" "oia!2201z' ], argv=[\"psql\",\"--password\",\"Red\\\"wo" "od'8812z\"]",
     "spawnargs: [ '-h', 'db', '--password', '***REDACTED***' ], argv=[\"psql\",\"--password\",\"***REDACTED***\"]",
     "args: ['--password-stdin', 'reg.test', '--no-auth', 'app.js', '--password', '-v', '--token-file', './t']"},
    {"command-line password",
     "(?P<prefix>(?:(?:mysql|mysqldump|mysqladmin|mysqlimport|mysqlcheck|mysqlpump|mariadb|mariadb-dump|"
     "mariadb-admin)(?:[ \\t]+[^ \\t\\n;|&]+)*?[ \\t]+-p|sshpass(?:[ \\t]+[^ \\t\\n;|&]+)*?[ \\t]+-p[ \\t]*|"
     "(?:redis|valkey|keydb)-cli(?:[ \\t]+[^ \\t\\n;|&]+)*?[ \\t]+-a[ \\t]+|"
     "(?:mongo|mongosh|mongodump|mongorestore)(?:[ \\t]+[^ \\t\\n;|&]+)*?[ \\t]+(?:-p|--password)[ \\t]+|"
     "docker[ \\t]+login(?:[ \\t]+[^ \\t\\n;|&]+)*?[ \\t]+(?:-p|--password)[ \\t]+|"
     "sqlcmd(?:[ \\t]+[^ \\t\\n;|&]+)*?[ \\t]+-P[ \\t]*|"
     "ldap(?:search|add|modify|delete|passwd|whoami)(?:[ \\t]+[^ \\t\\n;|&]+)*?[ \\t]+-w[ \\t]+|"
     "curl(?:[ \\t]+[^ \\t\\n;|&]+)*?[ \\t]+(?:-u|--user|--proxy-user)[ \\t]*['\"]?[^ \\t\\n:'\"]*:))"
     "(?:'[^'\\n]*'|\"[^\"\\n]*\"|[^ \\t\\n'\"]+)",
     true, false, 0, Keep::Prefix, Confirm::Match,
     "ysql|iadb|sshpass|-cli|mongo|ocker|qlcm|ldap|curl", "",
     "mysql -uroot -pZz81" "kq2mwp app; sshpass -p 'S3cret" "Pass!x' ssh u@h; curl -u bob:hun" "ter2x https://a.test",
     "mysql -uroot -p***REDACTED*** app; sshpass -p ***REDACTED*** ssh u@h; curl -u bob:***REDACTED*** https://a.test",
     "mysql -u root -p app; mkdir -p dir; docker run -p 8080:80 app; curl -u bob https://a.test"},
    {"aws key pair",
     "(?:AKIA|ASIA)[A-Z0-9]{16}[^A-Za-z0-9/+\\n](?:[^\\n]{0,80}[^A-Za-z0-9/+\\n])?[A-Za-z0-9/+]{40,}|"
     "[A-Za-z0-9/+]{40}[^A-Za-z0-9/+\\n](?:[^\\n]{0,80}[^A-Za-z0-9/+\\n])?(?:AKIA|ASIA)[A-Z0-9]{16}",
     true, false, 0, Keep::Nothing, Confirm::Match, "AKIA|ASIA", "",
     "key AKIA" "ABCDEFGHIJKLMNOP in region us-east-1 with secret wJalrXUtnFEMI/K7MDENG/bPxRfiCY" "EXAMPLEKEY",
     "key ***REDACTED***",
     "key ZKIAABCDEFGHIJKLMNOP in region us-east-1 with digest wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
    {"aws access-key", "(?:AKIA|ASIA)[A-Z0-9]{16}", true, true, 20, Keep::Nothing, Confirm::Match, "AKIA|ASIA", "",
     "id AKIA" "ABCDEFGHIJKLMNOP ok", "id ***REDACTED*** ok", "id AKIA" "ABCDEFGHIJKLMNO ok"},
    {"github token", "gh[pousr]_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{22,}", true, true, 33, Keep::Nothing,
     Confirm::Match, "ghp_|gho_|ghu_|ghs_|ghr_|github_pat_", "",
     "token ghs" "_aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3", "token ***REDACTED***", "token ghs" "_aB3aB3"},
    {"gitlab token", "gl(?:pat|ptt|dt|rt|cbt|soat|ffct)-[A-Za-z0-9_\\-]{20,}(?:\\.[A-Za-z0-9_\\-]+)*", true, false, 0,
     Keep::Nothing, Confirm::Match, "glpat-|glptt-|gldt-|glrt-|glcbt-|glsoat-|glffct-", "",
     "token glpat" "-CQCy7bN2xR4mK9pL3sT8 used", "token ***REDACTED*** used", "see glpat-docs and gldt-howto"},
    {"slack token", "xox[baprs]-[A-Za-z0-9-]{10,}", true, true, 15, Keep::Nothing, Confirm::Match, "xox", "",
     "xox" "b-1234567890-abcdefghij", "***REDACTED***", "xox" "b-12345"},
    {"google api-key", "AIza[A-Za-z0-9_-]{35}", true, true, 39, Keep::Nothing, Confirm::Match, "AIza", "",
     "use AIza" "Sy-_ASy-_ASy-_ASy-_ASy-_ASy-_ASy-_A.", "use ***REDACTED***.", "use AIza" "Sy-_A."},
    {"jwt", "eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]*", true, false, 0, Keep::Nothing, Confirm::Match,
     "eyJ", "", "got eyJ" "hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig done", "got ***REDACTED*** done",
     "got eyJ" "hbGciOiJIUzI1NiJ9 done"},
    {"bearer-token", "(?i)(?P<scheme>bearer)[" TOLVEX_WS "]+[A-Za-z0-9._~+/\\-]{16,}=*", true, false, 0,
     Keep::SchemeBlank, Confirm::NoName, "bearer", "", "sent BEARER abc.def~ghi" "+jkl/mno-p",
     "sent BEARER ***REDACTED***", "sent Bearer abc, token_type=bearer password_min_length=12"},
    {"database url userinfo",
     "(?i)([a-z][a-z0-9+.\\-]*://[^/?#" TOLVEX_WS ":]*:)[^/" TOLVEX_WS "]*[?#][^/" TOLVEX_WS "]*@", true, false, 0,
     Keep::UserInfo, Confirm::NotWebScheme, "://", "@", "postgres://app:" "Harrier#2201q@db/app",
     "postgres://app:***REDACTED***@db/app", "https://example.com:8080?next=a@b.test and https://h/#x@y"},
    {"url userinfo", "(?i)([a-z][a-z0-9+.\\-]*://[^/?#" TOLVEX_WS ":]*:)(?:[^/?#" TOLVEX_WS "]+)@", true, false, 0,
     Keep::UserInfo, Confirm::Match, "://", "@", "postgres://user:" "pa55w0rd@db:5432/app",
     "postgres://user:***REDACTED***@db:5432/app", "https://user@host/path"},
    {"url user key", "(?i)(?P<scheme>[a-z][a-z0-9+.\\-]*://)[A-Za-z0-9]{16,}@", true, false, 0, Keep::UserInfo, Confirm::Match,
     "://", "@", "dsn https://0f3a9c1b7e4d6a8f" "0b2c4e6a8d0f1b3c@o4504.ingest.example.io/42",
     "dsn https://***REDACTED***@o4504.ingest.example.io/42", "git clone https://deploy-bot@git.example.com/app"},
    {"anthropic key", "sk-ant-[a-z]+[0-9]*-[A-Za-z0-9_\\-]{20,}", true, false, 0, Keep::Nothing, Confirm::Match,
     "sk-ant-", "", "key sk-ant" "-api03-Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op_-AA", "key ***REDACTED***",
     "key sk-ant-api03-short"},
    {"openai legacy key", "sk-[A-Za-z0-9]{20,}", true, true, 23, Keep::Nothing, Confirm::Match, "sk-", "",
     "sk-" "Ab1Ab1Ab1Ab1Ab1Ab1Ab1Ab1", "***REDACTED***", "sk-" "Ab1Ab1"},
    {"openai project key", "sk-(?:proj|svcacct)-[A-Za-z0-9_-]{20,}", true, false, 0, Keep::Nothing, Confirm::Match,
     "sk-", "", "k sk-" "proj-a_-9a_-9a_-9a_-9a_-9a_-9", "k ***REDACTED***", "k sk-" "proj-a_-9"},
    {"stripe key", "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}", true, true, 24, Keep::Nothing, Confirm::Match,
     "sk_|rk_", "", "[rk" "_test_A1b2C3d4E5f6G7h8]", "[***REDACTED***]", "[rk" "_test_A1b2]"},
    {"stripe webhook-secret", "whsec_[A-Za-z0-9+/]{16,}", true, true, 22, Keep::Nothing, Confirm::Match, "whsec_", "",
     "whsec" "_A1b2C3d4E5f6G7h8", "***REDACTED***", "whsec" "_A1b2"},
    {"twilio sid", "(?:AC|SK)[0-9a-f]{32}", true, true, 34, Keep::Nothing, Confirm::Match, "AC|SK", "",
     "account AC" "0f3a9c1b7e4d6a8f0b2c4e6a8d0f1b3c, key SK" "9e8d7c6b5a4f3e2d1c0b9a8f7e6d5c4b ok",
     "account ***REDACTED***, key ***REDACTED*** ok", "account AC0f3a9c1b7e4d6a8f0b2c4e6a8d0f1b3 ok"},
    {"twilio auth token",
     "(?i)(?P<key>auth(?:[_\\-. ]?token)?)(?P<sep>[\"']?(?:[" TOLVEX_WS "]*[:=][" TOLVEX_WS "]*|[" TOLVEX_WS
     "]+)[\"']?)[0-9a-f]{32}",
     true, true, 37, Keep::KeySeparator, Confirm::Match, "auth", "",
     "twilio auth 7c2e" "9a4b1d8f6e3c0a5b7d9e1f2a4c6b, auth token 3b5d" "7f9a1c2e4b6d8f0a1c3e5b7d9f2a",
     "twilio auth ***REDACTED***, auth token ***REDACTED***", "auth 7c2e9a4b1d8f6e3c in 3 ms, oauth ok"},
    {"sendgrid key", "SG\\.[A-Za-z0-9_\\-]{16,}\\.[A-Za-z0-9_\\-]{16,}", true, false, 0, Keep::Nothing,
     Confirm::Match, "SG.", "", "mail SG" ".aBcDeFgHiJkLmNoPqRsTuV.wXyZ0123456789aBcDeFgHiJkLmNoPqRsTuVwXyZ012 sent",
     "mail ***REDACTED*** sent", "mail SG.1.2 released"},
    {"hugging face token", "hf_[A-Za-z0-9]{30,}", true, true, 33, Keep::Nothing, Confirm::Match, "hf_", "",
     "model hf" "_AbCdEfGhIjKlMnOpQrStUvWxYz01234567 loaded", "model ***REDACTED*** loaded",
     "model hf_hub_download(repo) loaded"},
    {"basic-auth", "(?i)(?P<auth>authorization[" TOLVEX_WS "]*:[" TOLVEX_WS "]*basic[" TOLVEX_WS "]+)[A-Za-z0-9+/]+={0,2}",
     false, false, 0, Keep::Prefix, Confirm::Match, "authorization", ":", "Authorization:   Basic  dXNlcjpwYXNz==",
     "Authorization:   Basic  ***REDACTED***", "Authorization: Digest username=x"},
    {"cookie header",
     "(?i)(?P<prefix>(?:set-)?cookie[\"']?[" TOLVEX_WS "]*:[" TOLVEX_WS "]*[\"']?)[^\"'\\\\\\n=;,{}\\[\\]]+="
     "[^\"'\\\\\\n,{}\\[\\]]*",
     true, false, 0, Keep::Prefix, Confirm::Match, "cookie", ":",
     "{\"cookie\":\"session=94hJ" "k2Lm7Qx\"} Set-Cookie: sid=Zx81" "Lm4q; Path=/; HttpOnly",
     "{\"cookie\":***REDACTED***} Set-Cookie: ***REDACTED***",
     "{\"cookie\":null} cookies: 3, x-cookie-policy: strict"},
    {"binding-table value", "(?P<key>env\\.[A-Za-z_$][A-Za-z0-9_$]*)(?P<sep>[" TOLVEX_WS "]+\\(\")(?:[^\"\\\\]|\\\\.)*",
     true, false, 0, Keep::KeySeparator, Confirm::Match, "env.", "",
     "env.DATABASE_URL (\"postgres://app:pa55...\")   Environment Variable",
     "env.DATABASE_URL (\"***REDACTED***\")   Environment Variable", "console.log(env.X(\"y\"))"},
    {"shortened token",
     "(?:(?:AKIA|ASIA)[A-Z0-9]{8,}|gh[pousr]_[A-Za-z0-9]{8,}|github_pat_[A-Za-z0-9_]{8,}|"
     "xox[baprs]-[A-Za-z0-9-]{8,}|AIza[A-Za-z0-9_-]{8,}|sk-[A-Za-z0-9_-]{8,}|"
     "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{8,}|whsec_[A-Za-z0-9]{8,})(?:\\.\\.\\.|\\x{2026})",
     true, false, 0, Keep::Nothing, Confirm::Match,
     "AKIA|ASIA|ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|xox|AIza|sk-|sk_|rk_|whsec_", "",
     "token gh" "p_Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6... (cut)", "token ***REDACTED*** (cut)", "token gh" "p_abc... (cut)"},
    {"private key block", TOLVEX_KEY_HEADER "(?:.*?" TOLVEX_KEY_FOOTER "|[^\"]*)", false, false, 0, Keep::Nothing,
     Confirm::Match, "-----BEGIN", "",
     "{\"key\":\"-----BEGIN PGP " "PRIVATE KEY BLOCK-----\\n\\nlQOYBGN\\n-----END PGP PRIVATE KEY BLOCK-----\\n\"}",
     "{\"key\":\"***REDACTED***\\n\"}", "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
    {"slack webhook", "(?i)(?P<prefix>hooks\\.slack\\.com/(?:services|workflows|triggers)/)[A-Za-z0-9_/\\-]+", false,
     false, 0, Keep::Prefix, Confirm::Match, "hooks.slack.com", "",
     "https://hooks.slack.com/services/" "T0000/B0000/XXXXXXXXXXXX", "https://hooks.slack.com/services/***REDACTED***",
     "https://hooks.slack.com/ is down"},
    {"discord webhook", "(?i)(?P<prefix>discord(?:app)?\\.com/api/(?:v[0-9]{1,3}/)?webhooks/)[0-9]+/[A-Za-z0-9_\\-]+",
     false, false, 0, Keep::Prefix, Confirm::Match, "discord", "",
     "https://discord.com/api/v10/webhooks/" "123456/abcDEF-ghi_jkl", "https://discord.com/api/v10/webhooks/***REDACTED***",
     "https://discord.com/api/v10/channels/123456/messages"},
    {"token after a credential word",
     "(?i)(?P<key>[a-z0-9_.\\-]*(?:key|token|secret|pass|pwd|auth|credential)[a-z0-9_.\\-]*)"
     "(?P<sep>[\"']?(?:[" TOLVEX_WS "]*[:=][" TOLVEX_WS "]*|[" TOLVEX_WS "]+(?:(?:is|was|to)[" TOLVEX_WS "]+)?)[\"']?)"
     "[A-Za-z0-9][A-Za-z0-9_+/~\\-]{11,}(?:\\.[A-Za-z0-9_+/~\\-]+)*=*",
     false, false, 0, Keep::KeySeparator, Confirm::CredentialWordAndToken, "key|token|secret|pass|pwd|auth|credential",
     "", "key=Zq8Lm2" "Nw4Rt6Yv8Bx0Cd2Ef4Gh and token Xa9Kd7" "Fh3Jq1Wz5Rt8Yu2Io4Pv, password is Tq4w" "Zr8Lp2Mn",
     "key=***REDACTED*** and token ***REDACTED***, password is ***REDACTED***",
     "key 3f2a9c1b7e4d6a8f0b2c4e6a8d0f1b3c5e7a9d1f, token 123e4567-e89b-12d3-a456-426614174000, "
     "key: user_profile, tokens: 5, keyboard: ABCDEFGHIJKLMNOPQRSTUVWXYZ, cache key v1-linux-node22-"
     "3f2a9c1b7e4d6a8f0b2c4e6a8d0f1b3c hit, the password is incorrect"},
    {"telegram bot token", "[0-9]{5,16}:AA[A-Za-z0-9_\\-]{33,}", true, false, 0, Keep::Nothing, Confirm::Match, ":AA",
     "", "bot 123456789:AA" "Hk3Lm9Qr2Tx7Vb4Nc8Zp1Wd6Fg5Jy0Ks3E ready", "bot ***REDACTED*** ready",
     "at 12:00:AA ready"},
    {"generated value under a name",
     "(?P<key>[A-Za-z_][A-Za-z0-9_.\\-]*)(?P<sep>[\"']?[ \\t]*[:=][ \\t]*[\"']?)[A-Za-z0-9+/_\\-]{20,}={0,2}", true,
     false, 0, Keep::KeySeparator, Confirm::GeneratedValue, "", "",
     "UPSTREAM_BLOB=sgY375iufNdNIJHw" "I3t8gl3G4YPcLRs3C6AQoWrp ok", "UPSTREAM_BLOB=***REDACTED*** ok",
     "commit=3f2a9c1b7e4d6a8f0b2c4e6a8d0f1b3c5e7a9d1f requestId=sgY375iufNdNIJHwI3t8gl3G4YPcLRs3C6AQoWrp "
     "id=01HQ3Z8K5M7N9P2R4T6V8W0XYZ host=very-long-subdomain-for-testing-only.example.com "
     "name=MyVeryLongComponentNameForStories"},
    {"generated token",
     "(?P<prefix>[A-Za-z][A-Za-z0-9]*[_.\\-~](?:[A-Za-z]+[0-9]?[_.\\-~])*)[A-Za-z0-9](?:[_\\-]?[A-Za-z0-9]){19,}(?:[_.\\-~]?[A-Za-z0-9]+)*=*", true,
     false, 0, Keep::Nothing,
     Confirm::GeneratedToken, "", "",
     "deploy with acme_live_Zq8Lm2" "Nw4Rt6Yv8Bx0Cd2Ef4Gh done", "deploy with ***REDACTED*** done",
     "cache v1-linux-node22-3f2a9c1b7e4d6a8f0b2c4e6a8d0f1b3c, /assets/index-3f2a9c1b7e4d6a8f0b2c.js, "
     "integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==, "
     "react-dom_3fjd5k2h4tsj3umdnqr4ksd4ky, test_LoginWithLongNameAndNumbers123"},
    {"capital-prefix token", "[A-Z]{3,5}[a-z]?[A-Za-z0-9]{19,}", true, true, 23, Keep::Nothing,
     Confirm::CapitalPrefixToken, "", "",
     "deploy with LTAI" "5tQ8Zq8Lm2Nw4Rt6Yv8Bx0 done", "deploy with ***REDACTED*** done",
     "IMG HDRPhotoFromCameraRoll2024 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAA ETAG9FKSKDJFKSJDFK2 "
     "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC+x fly-request-id: 01HZX3K5M8Q9R2T4V6W8Y0A1B3-fra"},
    {"hex key with a data-centre suffix", "[0-9a-f]{32}-us[0-9]{1,2}", true, true, 36, Keep::Nothing,
     Confirm::Match, "-us", "", "key 0f3a9c1b7e4d6a8f" "0b2c4e6a8d0f1b3c-us21 ok", "key ***REDACTED*** ok",
     "commit 0f3a9c1b7e4d6a8f0b2c4e6a8d0f1b3c-used ok"},
}};

// Tokens that announce themselves by their issuer's prefix, as the public
// secret-scanning rule sets know them: each prefix (compared as written),
// the pattern of what follows it, and a sample of that (the tests mask
// "deploy with <prefix><sample> done" and keep "<prefix>docs"). The
// generated-token shape sees most tokens of this kind by their form; these
// rows are for what it cannot: a body of hexadecimal digits only, a prefix
// with digits or without a separator, a body of one letter case. All of
// them form one rule, applied after the shapes above.
struct TokenPrefix {
    const char* issuer;
    std::string_view prefix;
    const char* body;
    const char* sample;
};

#define HEX32 "0f3a9c1b7e4d6a8f0b2c4e6a8d0f1b3c"
#define B62 "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op4Qr6St8Uv0Wx"
#define UUID "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"
inline constexpr std::array<TokenPrefix, 61> kTokenPrefixes = {{
    {"DigitalOcean", "dop_v1_", "[a-f0-9]{64,}", HEX32 HEX32},
    {"DigitalOcean OAuth", "doo_v1_", "[a-f0-9]{64,}", HEX32 HEX32},
    {"DigitalOcean refresh", "dor_v1_", "[a-f0-9]{64,}", HEX32 HEX32},
    {"npm", "npm_", "[A-Za-z0-9]{36,}", B62},
    {"Shopify access", "shpat_", "[a-fA-F0-9]{32,}", HEX32},
    {"Shopify custom app", "shpca_", "[a-fA-F0-9]{32,}", HEX32},
    {"Shopify private app", "shppa_", "[a-fA-F0-9]{32,}", HEX32},
    {"Shopify shared secret", "shpss_", "[a-fA-F0-9]{32,}", HEX32},
    {"PyPI", "pypi-AgEIcHlwaS5vcmc", "[A-Za-z0-9_\\-]{50,}", B62 B62},
    {"Mailgun", "key-", "[a-f0-9]{32,}", HEX32},
    {"Databricks", "dapi", "[a-f0-9]{32,}(?:-[0-9]+)?", HEX32},
    {"Linear", "lin_api_", "[A-Za-z0-9]{40,}", B62},
    {"Linear OAuth", "lin_oauth_", "[a-f0-9]{64,}", HEX32 HEX32},
    {"Postman", "PMAK-", "[a-f0-9]{24}-[a-f0-9]{34,}", "0f3a9c1b7e4d6a8f0b2c4e6a-" HEX32 "ab"},
    {"Grafana service account", "glsa_", "[A-Za-z0-9]{32}_[A-Fa-f0-9]{8}", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl_0f3a9c1b"},
    {"Grafana cloud", "glc_", "[A-Za-z0-9+/]{32,}={0,2}", B62},
    {"Vault service", "hvs.", "[A-Za-z0-9_\\-]{24,}", B62},
    {"Vault batch", "hvb.", "[A-Za-z0-9_\\-]{24,}", B62},
    {"age", "AGE-SECRET-KEY-1", "[QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7L]{58}",
     "QPZRY9X8GF2TVDW0S3JN54KHCE6MUA7LQPZRY9X8GF2TVDW0S3JN54KHCE"},
    {"Slack app", "xapp-", "[0-9]+-[A-Za-z0-9]+-[0-9]+-[A-Za-z0-9]+", "1-A0123BCDE-1234567890-" HEX32},
    {"Slack refresh", "xoxe-", "[0-9]+-[A-Za-z0-9]{40,}", "1-" B62},
    {"Square access", "EAAA", "[A-Za-z0-9_\\-]{60,}", B62 "Zq8Lm2Nw4Rt6"},
    {"Square OAuth", "sq0atp-", "[A-Za-z0-9_\\-]{22,}", B62},
    {"Square OAuth secret", "sq0csp-", "[A-Za-z0-9_\\-]{43,}", B62},
    {"Groq", "gsk_", "[A-Za-z0-9]{52,}", B62 "Zq8"},
    {"Figma", "figd_", "[A-Za-z0-9_\\-]{40,}", B62},
    {"Notion", "secret_", "[A-Za-z0-9]{43,}", B62},
    {"Notion", "ntn_", "[A-Za-z0-9]{46,}", B62},
    {"Airtable", "pat", "[A-Za-z0-9]{14}\\.[a-f0-9]{64,}", "Zq8Lm2Nw4Rt6Yv." HEX32 HEX32},
    {"PlanetScale password", "pscale_pw_", "[A-Za-z0-9_\\-.]{32,}", B62},
    {"PlanetScale token", "pscale_tkn_", "[A-Za-z0-9_\\-.]{32,}", B62},
    {"PlanetScale OAuth", "pscale_oauth_", "[A-Za-z0-9_\\-.]{32,}", B62},
    {"Doppler service", "dp.st.", "(?:[a-z0-9_\\-]{2,35}\\.)?[A-Za-z0-9]{40,}", "dev." B62},
    {"Doppler personal", "dp.pt.", "[A-Za-z0-9]{40,}", B62},
    {"Doppler service account", "dp.sa.", "[A-Za-z0-9]{40,}", B62},
    {"Doppler CLI", "dp.ct.", "[A-Za-z0-9]{40,}", B62},
    {"Replicate", "r8_", "[A-Za-z0-9]{37,}", B62},
    {"Netlify", "nfp_", "[A-Za-z0-9]{36,}", B62},
    {"Fly.io", "fo1_", "[A-Za-z0-9_\\-]{43,}", B62},
    {"Fly.io macaroon", "fm2_", "[A-Za-z0-9+/_\\-]{100,}={0,2}", B62 B62 B62},
    {"Sentry organization", "sntrys_", "eyJ[A-Za-z0-9+/=_\\-]{60,}", "eyJ" B62 B62},
    {"Sentry user", "sntryu_", "[a-f0-9]{64,}", HEX32 HEX32},
    {"Atlassian", "ATATT3", "[A-Za-z0-9_=\\-]{100,}", B62 B62 B62},
    {"Dropbox", "sl.", "[A-Za-z0-9_\\-]{130,}", B62 B62 B62},
    {"Heroku", "HRKU-", "[A-Za-z0-9_\\-]{58,}", B62 "Zq8Lm2Nw4"},
    {"Pulumi", "pul-", "[a-f0-9]{40,}", HEX32 "0f3a9c1b"},
    {"Prefect", "pnu_", "[A-Za-z0-9]{36,}", B62},
    {"RubyGems", "rubygems_", "[a-f0-9]{48,}", HEX32 "0f3a9c1b7e4d6a8f"},
    {"Docker Hub", "dckr_pat_", "[A-Za-z0-9_\\-]{27,}", B62},
    {"New Relic user", "NRAK-", "[A-Z0-9]{27,}", "QPZRY9X8GF2TVDW0S3JN54KHCE6"},
    {"Tailscale", "tskey-", "[a-z]+-[A-Za-z0-9]+-[A-Za-z0-9]+", "auth-kQ8Lm2CNTRL-" B62},
    {"Perplexity", "pplx-", "[A-Za-z0-9]{48,}", B62},
    {"Supabase", "sbp_", "[a-f0-9]{40,}", HEX32 "0f3a9c1b"},
    {"Google OAuth client", "GOCSPX-", "[A-Za-z0-9_\\-]{28,}", B62},
    {"Google OAuth access", "ya29.", "[A-Za-z0-9_\\-]{30,}", B62},
    {"Buildkite", "bkua_", "[a-f0-9]{40,}", HEX32 "0f3a9c1b"},
    {"Sendinblue", "xkeysib-", "[a-f0-9]{64}-[A-Za-z0-9]{16,}", HEX32 HEX32 "-Zq8Lm2Nw4Rt6Yv8B"},
    {"Plaid access (sandbox)", "access-sandbox-", UUID, "8f2a9c1b-7e4d-4a8f-9b2c-4e6a8d0f1b3c"},
    {"Plaid access (development)", "access-development-", UUID, "8f2a9c1b-7e4d-4a8f-9b2c-4e6a8d0f1b3c"},
    {"Plaid access (production)", "access-production-", UUID, "8f2a9c1b-7e4d-4a8f-9b2c-4e6a8d0f1b3c"},
    {"Google OAuth refresh", "1//0", "[A-Za-z0-9_\\-]{40,}", B62},
}};
#undef HEX32
#undef B62
#undef UUID

// Prefixes of the ids that services give their objects: events, payments,
// customers, users, completions, messages, requests. They look generated as
// a token does ("evt_1NG8Du2eZvKYlo2CUI79vXWy"), but they are the facts a
// webhook or an API log is read for, and no credential: the generated-token
// shape keeps a word that is one of these prefixes followed by a single run
// of letters and digits. Anything more after the run is no id: a payment's
// client secret ("pi_<id>_secret_<token>") is still masked whole. Prefixes
// that some issuer also gives its secrets are not here ("re_", "sess_",
// "tok_", "sk_", "rk_", "pk_", "whsec_"). Each row's sample is an id as the
// service prints it (the tests keep "event <prefix><sample> ok").
struct IdPrefix {
    const char* issuer;
    std::string_view prefix;
    const char* sample;
};

inline constexpr std::array<IdPrefix, 40> kIdPrefixes = {{
    {"Stripe event", "evt_", "1NG8Du2eZvKYlo2CUI79vXWy"},
    {"Stripe payment intent", "pi_", "3MtwBwLkdIwHu7ix28a3tqPa"},
    {"Stripe charge", "ch_", "3MmlLrLkdIwHu7ix0snN0B15"},
    {"Stripe price", "price_", "1MoBy5LkdIwHu7ixZhnattbh"},
    {"Stripe customer", "cus_", "NffrFeUfNV2Hib4Xq7Lm2Ab9"},
    {"Stripe product", "prod_", "NWjs8kKbJWmuuc3Lm2Xq7Zq8"},
    {"Stripe subscription", "sub_", "1MowQVLkdIwHu7ixeRlqHVzs"},
    {"Stripe invoice", "in_", "1MtHbELkdIwHu7ixl4OzzPMv"},
    {"Stripe invoice item", "ii_", "1MtGUsLkdIwHu7ixBYwjAM00"},
    {"Stripe payment method", "pm_", "1MqLiJLkdIwHu7ixUEgbFdYF"},
    {"Stripe setup intent", "seti_", "1Mm8s8LkdIwHu7ix0OXBfTRG"},
    {"Stripe checkout session (test)", "cs_test_", "a11YYufWQzNY63zpQ6QSNRQhkUpVph4WRmzW0zWJO2znZKdVujZ0N0S22u"},
    {"Stripe checkout session", "cs_live_", "a1Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op4Qr6St8Uv0Wx"},
    {"Stripe account", "acct_", "1032D82eZvKYlo2C"},
    {"Stripe balance transaction", "txn_", "1MiN3gLkdIwHu7ixxapQrznl"},
    {"Stripe payout", "po_", "1OaFDbEcg9tTZuTgNYmX0PKB"},
    {"Stripe transfer", "tr_", "1MiN3gLkdIwHu7ixNiiD1Rt5"},
    {"Stripe refund's payment", "py_", "1MqDnpLkdIwHu7ixoE2Tfe3R"},
    {"Stripe subscription item", "si_", "NcLYdDxLHxlodrZq8Lm2Nw4R"},
    {"Stripe dispute", "du_", "1MtJUtLkdIwHu7ixxwOsKN2m"},
    {"Stripe payment link", "plink_", "1MoC3ULkdIwHu7ixZjtGpVl2"},
    {"Stripe promotion code", "promo_", "1MiBWsLkdIwHu7ixRfQ5bXf2"},
    {"Clerk user", "user_", "2NNEqL2nrIRdJ194ndJqAHwEfxC"},
    {"Clerk organization", "org_", "2Z7Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6"},
    {"OpenAI chat completion", "chatcmpl-", "9pXzQ7Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh"},
    {"OpenAI completion", "cmpl-", "9pXzQ7Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh"},
    {"OpenAI response", "resp_", "67ccd2bed1ec8190b14f964abc0542670bb6a6b452d3795b"},
    {"OpenAI assistant", "asst_", "abc123Zq8Lm2Nw4Rt6Yv8Bx0"},
    {"OpenAI thread", "thread_", "abc123Zq8Lm2Nw4Rt6Yv8Bx0"},
    {"OpenAI run", "run_", "abc123Zq8Lm2Nw4Rt6Yv8Bx0"},
    {"OpenAI file", "file-", "BK7bzQj3FfZFXr7DbL6xJwfo"},
    {"OpenAI batch", "batch_", "abc123Zq8Lm2Nw4Rt6Yv8Bx0"},
    {"OpenAI tool call", "call_", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4"},
    {"Anthropic message", "msg_", "01XFDUDYJgAACzvnptvVoYEL"},
    {"Anthropic tool use", "toolu_", "01A09q90qw90lq917835lq9"},
    {"Anthropic request", "req_", "011CVh7Qz8Lm2Nw4Rt6Yv8Bx"},
    {"OpenAI organization", "org-", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4"},
    {"OpenAI project", "proj_", "Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4"},
    {"Stripe file", "file_", "1MqLiJLkdIwHu7ixUEgbFdYF"},
    {"Vercel deployment", "dpl_", "5WJWYSyB7BpgTj3EuwF37WMRBXBt"},
}};

#undef TOLVEX_WS
#undef TOLVEX_NAME_CHAR
#undef TOLVEX_LETTER_BEYOND_ASCII
#undef TOLVEX_SECRET_FLAG_NAME
#undef TOLVEX_KEY_HEADER
#undef TOLVEX_KEY_FOOTER

} // namespace tolvex::logs::shapes
