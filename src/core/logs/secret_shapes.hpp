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
    // pattern is case-insensitive.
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
// The first and last lines of a private key, in PEM form or OpenPGP armour.
#define TOLVEX_KEY_HEADER "-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"
#define TOLVEX_KEY_FOOTER "-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"

inline constexpr std::string_view kKeyHeader = TOLVEX_KEY_HEADER;

// The order is the order of application: a shape sees the text as the
// shapes before it left it.
//
// "secret key=value" takes a key only when its name says secret
// (name_says_secret): "clientSecret", "X-Api-Key", "PGPASSWORD" and
// "MYSQL_PWD" do, "secretary_count" and "Tokens" do not. An unquoted value
// ends at white space ("password: must be at least 8 characters" keeps all
// but the first word), except that an authorization scheme's word takes the
// credential after it along.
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
//
// "cookie header" is a Cookie or Set-Cookie header as printed, or a member
// "cookie" of a printed object: its value, name=value pairs, is masked to
// the end of the header (a quote, a comma or a bracket ends it too).
//
// "token after a credential word" is the last resort for a vendor no shape
// above knows: a long generated token after a key, token, secret, password
// or auth word, in `KEY=…`, `KEY: …` or `token …` form.
inline constexpr std::array<Shape, 27> kShapes = {{
    {"secret key=value",
     "(?i)(?P<key>[a-z0-9_.\\-]*(?:token|secret|pass|pwd|credential|key|auth|pin)[a-z0-9_.\\-]*)"
     "(?P<sep>[\"']?[" TOLVEX_WS "]*[:=][" TOLVEX_WS "]*)"
     "(?:\"(?:[^\"\\\\]|\\\\.)*\"|'(?:[^'\\\\]|\\\\.)*'|(?:(?:bearer|basic|token)[" TOLVEX_WS "]+)?[^" TOLVEX_WS "]+)",
     false, false, 0, Keep::KeySeparator, Confirm::SecretKeyWord, "token|secret|pass|pwd|credential|key|auth|pin", ":=",
     "DB_PASSWORD: hunter2 and PGPASSWORD=s3cr3t", "DB_PASSWORD: ***REDACTED*** and PGPASSWORD=***REDACTED***",
     "secretary_count = 3; Tokens: 5 used; KEYBOARD=us"},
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
     Keep::SchemeBlank, Confirm::Match, "bearer", "", "sent BEARER abc.def~ghi" "+jkl/mno-p",
     "sent BEARER ***REDACTED***", "sent Bearer abc"},
    {"url userinfo", "(?i)([a-z][a-z0-9+.\\-]*://[^/?#" TOLVEX_WS ":]*:)(?:[^/?#" TOLVEX_WS "]+)@", true, false, 0,
     Keep::UserInfo, Confirm::Match, "://", "@", "postgres://user:" "pa55w0rd@db:5432/app",
     "postgres://user:***REDACTED***@db:5432/app", "https://user@host/path"},
    {"anthropic key", "sk-ant-[a-z]+[0-9]*-[A-Za-z0-9_\\-]{20,}", true, false, 0, Keep::Nothing, Confirm::Match,
     "sk-ant-", "", "key sk-ant" "-api03-Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6Ij8Kl0Mn2Op_-AA", "key ***REDACTED***",
     "key sk-ant-api03-short"},
    {"openai legacy key", "sk-[A-Za-z0-9]{20,}", true, true, 23, Keep::Nothing, Confirm::Match, "sk-", "",
     "sk-" "Ab1Ab1Ab1Ab1Ab1Ab1Ab1Ab1", "***REDACTED***", "sk-" "Ab1Ab1"},
    {"openai project key", "sk-(?:proj|svcacct)-[A-Za-z0-9_-]{20,}", true, false, 0, Keep::Nothing, Confirm::Match,
     "sk-", "", "k sk-" "proj-a_-9a_-9a_-9a_-9a_-9a_-9", "k ***REDACTED***", "k sk-" "proj-a_-9"},
    {"stripe key", "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}", true, true, 24, Keep::Nothing, Confirm::Match,
     "sk_|rk_", "", "[rk" "_test_A1b2C3d4E5f6G7h8]", "[***REDACTED***]", "[rk" "_test_A1b2]"},
    {"stripe webhook-secret", "whsec_[A-Za-z0-9]{16,}", true, true, 22, Keep::Nothing, Confirm::Match, "whsec_", "",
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
     "{\"cookie\":\"***REDACTED***\"} Set-Cookie: ***REDACTED***",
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
     "(?P<sep>[\"']?(?:[" TOLVEX_WS "]*[:=][" TOLVEX_WS "]*|[" TOLVEX_WS "]+)[\"']?)"
     "[A-Za-z0-9][A-Za-z0-9_+/~\\-]{23,}(?:\\.[A-Za-z0-9_+/~\\-]+)*=*",
     false, false, 0, Keep::KeySeparator, Confirm::CredentialWordAndToken, "key|token|secret|pass|pwd|auth|credential",
     "", "key=Zq8Lm2" "Nw4Rt6Yv8Bx0Cd2Ef4Gh and token Xa9Kd7" "Fh3Jq1Wz5Rt8Yu2Io4Pv",
     "key=***REDACTED*** and token ***REDACTED***",
     "key 3f2a9c1b7e4d6a8f0b2c4e6a8d0f1b3c5e7a9d1f, token 123e4567-e89b-12d3-a456-426614174000, "
     "key: user_profile, tokens: 5, keyboard: ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
}};

#undef TOLVEX_WS
#undef TOLVEX_KEY_HEADER
#undef TOLVEX_KEY_FOOTER

} // namespace tolvex::logs::shapes
