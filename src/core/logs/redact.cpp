#include "core/logs/redact.hpp"

#include "core/logs/word_boundary.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

namespace tolvex::logs {

namespace {

// ---------------------------------------------------------------------------
// The rules.
//
// The patterns are Perl-style: `\s` is Unicode white space, `\b` a Unicode
// word boundary, `.` anything but a line feed, alternation leftmost-first.
// RE2 has the same leftmost-first semantics, but its `\s` is ASCII only and
// its `\b` ASCII only. So `\s` is spelled out as the Unicode White_Space
// class, and every `\b` is taken out of the RE2 pattern and checked here in
// code against the Unicode definition of a word character (a leading `\b`
// depends only on the match start; a trailing `\b` after a repetition of
// ASCII characters is found by stepping the end back, as a backtracking
// engine would).

// Unicode White_Space, the meaning of `\s`.
#define WS "\\t-\\r\\x{85}\\p{Z}"
// The first and last lines of a private key, in PEM form or OpenPGP armour.
#define KEY_HEADER "-----BEGIN [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"
#define KEY_FOOTER "-----END [A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?-----"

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
};

struct RuleSpec {
    const char* name;
    // The RE2 pattern: the rule's pattern without its `\b` assertions.
    const char* pattern;
    bool leading_boundary;
    bool trailing_boundary;
    // For a trailing boundary: the shortest match the pattern allows (the end
    // is stepped back no further than this).
    std::size_t min_length;
    Keep keep;
    Confirm confirm;
    // The cheap first look (below): texts separated by '|' of which every
    // match holds at least one, at least two bytes each, in lower case when
    // the pattern is case-insensitive.
    std::string_view literals;
    // Bytes of which every match holds at least one (none: no such byte);
    // each is one of kNeededBytes.
    std::string_view needs_one_of;
    // A text the rule must change and one of a like shape it must leave
    // alone. Credentials are split into pieces so that secret scanners leave
    // this file alone.
    const char* example;
    const char* counterexample;
};

// Original patterns, for reference:
//  1 (?i)(?P<key>[a-z0-9_.\-]*(?:token|secret|password|passwd|passphrase|credentials?|
//      client[_\-]?secret|api[_\-]?key|access[_\-]?key|private[_\-]?key|auth[_\-]?token)
//      [a-z0-9_.\-]*)(?P<sep>["']?\s*[:=]\s*)(?:"(?:[^"\\]|\\.)*"|'(?:[^'\\]|\\.)*'|
//      (?:(?:bearer|basic|token)\s+)?\S+)
//  2 \b(?:AKIA|ASIA)[A-Z0-9]{16}\b
//  3 \bgh[pousr]_[A-Za-z0-9]{36}\b  and  \bgithub_pat_[A-Za-z0-9_]{22,}\b
//  4 \bxox[baprs]-[A-Za-z0-9-]{10,}\b
//  5 \bAIza[A-Za-z0-9_-]{35}\b
//  6 \beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]*
//  7 (?i)\b(?P<scheme>bearer)\s+[A-Za-z0-9._~+/\-]{16,}=*
//  8 (?i)\b([a-z][a-z0-9+.\-]*://[^/?#\s:]*:)(?:[^/?#\s]+)@
//  9 \bsk-[A-Za-z0-9]{20,}\b
// 10 \bsk-(?:proj|svcacct)-[A-Za-z0-9_-]{20,}
// 11 \b(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}\b
// 12 \bwhsec_[A-Za-z0-9]{16,}\b
// 13 (?i)(?P<auth>authorization\s*:\s*basic\s+)[A-Za-z0-9+/]+={0,2}
// 14 \b(?P<key>env\.[A-Za-z_$][A-Za-z0-9_$]*)(?P<sep>\s+\(")(?:[^"\\]|\\.)*
// 15 \b(?:(?:AKIA|ASIA)[A-Z0-9]{8,}|gh[pousr]_[A-Za-z0-9]{8,}|github_pat_[A-Za-z0-9_]{8,}|
//      xox[baprs]-[A-Za-z0-9-]{8,}|AIza[A-Za-z0-9_-]{8,}|sk-[A-Za-z0-9_-]{8,}|
//      (?:sk|rk)_(?:live|test)_[A-Za-z0-9]{8,}|whsec_[A-Za-z0-9]{8,})(?:\.\.\.|…)
//
// Rule 1 takes a key only when its name says secret (name_says_secret, on
// its words split at '_', '.', '-' and at a change from lower to upper
// case): "clientSecret", "X-Api-Key", "PGPASSWORD" and "MYSQL_PWD" do,
// "secretary_count" and "Tokens" do not.
// An unquoted value ends at white space ("password: must be at least 8
// characters" keeps all but the first word), except that an authorization
// scheme's word takes the credential after it along.
//
// Rule 14 is the binding table the Workers dev server prints at every start
// (`env.API_TOKEN ("ghp_…...")`): the value of every variable, cut short
// when long, which neither the key=value rule nor a token rule can see. Its
// names are the user's own and say nothing about what the value holds, so
// every value of the table is masked. Rule 15 is a token of a known vendor
// cut short by a printer and marked with an ellipsis: too short for the
// token's own rule, but most of the secret all the same.
//
// Rule 16 is an AWS secret access key printed near its key id (either
// order, at most 80 characters of the same line between them: "key <id> in
// region us-east-1 with secret <secret>"): the id alone says what the 40
// characters near it are. It comes before the id's own rule, which would
// otherwise take the id away first. Rule 17 is a private key in PEM form or
// OpenPGP armour ("PRIVATE KEY BLOCK") written on one line (escaped line
// feeds in JSON): from its BEGIN line to its END line, or to the end of the
// quoted text when the END line is not there; a key printed over several
// lines is handled by KeyBlockMasker. Rules 18 and 19 are incoming-webhook
// addresses whose path is itself the credential (Discord's with or without
// an API version in it).
//
// Rule 8 reads a URL's user information as a URL parser does: it runs to the
// last '@' before the host, so a user name that is itself a mail address
// ("me@example.com:pw@host") or a password holding an '@' is still masked
// whole.
constexpr std::array<RuleSpec, 19> kRuleSpecs = {{
    {"secret key=value",
     "(?i)(?P<key>[a-z0-9_.\\-]*(?:token|secret|pass|pwd|credential|key|auth|pin)[a-z0-9_.\\-]*)(?P<sep>[\"']?[" WS "]*[:=][" WS "]*)"
     "(?:\"(?:[^\"\\\\]|\\\\.)*\"|'(?:[^'\\\\]|\\\\.)*'|(?:(?:bearer|basic|token)[" WS "]+)?[^" WS "]+)",
     false, false, 0, Keep::KeySeparator, Confirm::SecretKeyWord,
     "token|secret|pass|pwd|credential|key|auth|pin", ":=",
     "DB_PASSWORD: hunter2", "secretary_count = 3; Tokens: 5 used"},
    {"aws key pair",
     "(?:AKIA|ASIA)[A-Z0-9]{16}[^A-Za-z0-9/+\\n](?:[^\\n]{0,80}[^A-Za-z0-9/+\\n])?[A-Za-z0-9/+]{40,}|"
     "[A-Za-z0-9/+]{40}[^A-Za-z0-9/+\\n](?:[^\\n]{0,80}[^A-Za-z0-9/+\\n])?(?:AKIA|ASIA)[A-Z0-9]{16}",
     true, false, 0, Keep::Nothing, Confirm::Match, "AKIA|ASIA", "",
     "key AKIA" "ABCDEFGHIJKLMNOP in region us-east-1 with secret wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
     "key AKIA" "ABCDEFGHIJKLMNOP in region us-east-1, bucket assets-2024"},
    {"aws access-key", "(?:AKIA|ASIA)[A-Z0-9]{16}", true, true, 20, Keep::Nothing, Confirm::Match, "AKIA|ASIA", "",
     "id AKIA" "ABCDEFGHIJKLMNOP ok", "id AKIA" "ABCDEFGHIJKLMNO ok"},
    {"github token", "gh[pousr]_[A-Za-z0-9]{36}|github_pat_[A-Za-z0-9_]{22,}", true, true, 33,
     Keep::Nothing, Confirm::Match, "ghp_|gho_|ghu_|ghs_|ghr_|github_pat_", "",
     "token ghs" "_aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3aB3", "token ghs" "_aB3aB3"},
    {"slack token", "xox[baprs]-[A-Za-z0-9-]{10,}", true, true, 15, Keep::Nothing, Confirm::Match, "xox", "",
     "xox" "b-1234567890-abcdefghij", "xox" "b-12345"},
    {"google api-key", "AIza[A-Za-z0-9_-]{35}", true, true, 39, Keep::Nothing, Confirm::Match, "AIza", "",
     "use AIza" "Sy-_ASy-_ASy-_ASy-_ASy-_ASy-_ASy-_A.", "use AIza" "Sy-_A."},
    {"jwt", "eyJ[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]{8,}\\.[A-Za-z0-9_-]*", true, false, 0,
     Keep::Nothing, Confirm::Match, "eyJ", "", "got eyJ" "hbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig done",
     "got eyJ" "hbGciOiJIUzI1NiJ9 done"},
    {"bearer-token", "(?i)(?P<scheme>bearer)[" WS "]+[A-Za-z0-9._~+/\\-]{16,}=*", true, false, 0,
     Keep::SchemeBlank, Confirm::Match, "bearer", "", "sent BEARER abc.def~ghi" "+jkl/mno-p", "sent Bearer abc"},
    {"url userinfo", "(?i)([a-z][a-z0-9+.\\-]*://[^/?#" WS ":]*:)(?:[^/?#" WS "]+)@", true, false,
     0, Keep::UserInfo, Confirm::Match, "://", "@", "postgres://user:" "pa55w0rd@db:5432/app",
     "https://user@host/path"},
    {"openai legacy key", "sk-[A-Za-z0-9]{20,}", true, true, 23, Keep::Nothing, Confirm::Match, "sk-", "",
     "sk-" "Ab1Ab1Ab1Ab1Ab1Ab1Ab1Ab1", "sk-" "Ab1Ab1"},
    {"openai project key", "sk-(?:proj|svcacct)-[A-Za-z0-9_-]{20,}", true, false, 0, Keep::Nothing,
     Confirm::Match, "sk-", "", "k sk-" "proj-a_-9a_-9a_-9a_-9a_-9a_-9", "k sk-" "proj-a_-9"},
    {"stripe key", "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{16,}", true, true, 24, Keep::Nothing, Confirm::Match,
     "sk_|rk_", "", "[rk" "_test_A1b2C3d4E5f6G7h8]", "[rk" "_test_A1b2]"},
    {"stripe webhook-secret", "whsec_[A-Za-z0-9]{16,}", true, true, 22, Keep::Nothing, Confirm::Match, "whsec_",
     "", "whsec" "_A1b2C3d4E5f6G7h8", "whsec" "_A1b2"},
    {"basic-auth", "(?i)(?P<auth>authorization[" WS "]*:[" WS "]*basic[" WS "]+)[A-Za-z0-9+/]+={0,2}",
     false, false, 0, Keep::Prefix, Confirm::Match, "authorization", ":", "Authorization:   Basic  dXNlcjpwYXNz==",
     "Authorization: Digest username=x"},
    {"binding-table value",
     "(?P<key>env\\.[A-Za-z_$][A-Za-z0-9_$]*)(?P<sep>[" WS "]+\\(\")(?:[^\"\\\\]|\\\\.)*", true, false, 0,
     Keep::KeySeparator, Confirm::Match, "env.", "",
     "env.DATABASE_URL (\"postgres://app:pa55...\")   Environment Variable", "console.log(env.X(\"y\"))"},
    {"shortened token",
     "(?:(?:AKIA|ASIA)[A-Z0-9]{8,}|gh[pousr]_[A-Za-z0-9]{8,}|github_pat_[A-Za-z0-9_]{8,}|"
     "xox[baprs]-[A-Za-z0-9-]{8,}|AIza[A-Za-z0-9_-]{8,}|sk-[A-Za-z0-9_-]{8,}|"
     "(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{8,}|whsec_[A-Za-z0-9]{8,})(?:\\.\\.\\.|\\x{2026})",
     true, false, 0, Keep::Nothing, Confirm::Match,
     "AKIA|ASIA|ghp_|gho_|ghu_|ghs_|ghr_|github_pat_|xox|AIza|sk-|sk_|rk_|whsec_", "",
     "token gh" "p_Zq8Lm2Nw4Rt6Yv8Bx0Cd2Ef4Gh6... (cut)", "token gh" "p_abc... (cut)"},
    {"private key block", KEY_HEADER "(?:.*?" KEY_FOOTER "|[^\"]*)", false, false, 0, Keep::Nothing, Confirm::Match,
     "-----BEGIN", "",
     "{\"key\":\"-----BEGIN PGP " "PRIVATE KEY BLOCK-----\\n\\nlQOYBGN\\n-----END PGP PRIVATE KEY BLOCK-----\\n\"}",
     "-----BEGIN PGP PUBLIC KEY BLOCK-----"},
    {"slack webhook",
     "(?i)(?P<prefix>hooks\\.slack\\.com/(?:services|workflows|triggers)/)[A-Za-z0-9_/\\-]+",
     false, false, 0, Keep::Prefix, Confirm::Match, "hooks.slack.com", "",
     "https://hooks.slack.com/services/" "T0000/B0000/XXXXXXXXXXXX", "https://hooks.slack.com/ is down"},
    {"discord webhook",
     "(?i)(?P<prefix>discord(?:app)?\\.com/api/(?:v[0-9]{1,3}/)?webhooks/)[0-9]+/[A-Za-z0-9_\\-]+",
     false, false, 0, Keep::Prefix, Confirm::Match, "discord", "",
     "https://discord.com/api/v10/webhooks/" "123456/abcDEF-ghi_jkl",
     "https://discord.com/api/v10/channels/123456/messages"},
}};

#undef WS
#undef KEY_FOOTER

struct Rule {
    const RuleSpec* spec;
    std::unique_ptr<RE2> re;
    int groups = 0;
};

struct Rules {
    std::vector<Rule> rules;
    std::unique_ptr<RE2::Set> set;
};

RE2::Options rule_options() {
    RE2::Options options;
    options.set_log_errors(false);
    options.set_encoding(RE2::Options::EncodingUTF8);
    options.set_longest_match(false);
    // The Unicode classes under (?i) make large automata; give the DFA room
    // so that matching never falls back to the slow engines.
    options.set_max_mem(64 << 20);
    return options;
}

[[noreturn]] void die(const char* what, const char* name, const std::string& error) {
    std::fprintf(stderr, "redaction rule %s: %s: %s\n", name, what, error.c_str());
    std::abort();
}

const Rules& rules() {
    static const Rules built = [] {
        Rules r;
        const RE2::Options options = rule_options();
        r.set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
        for (const auto& spec : kRuleSpecs) {
            Rule rule{&spec, std::make_unique<RE2>(spec.pattern, options), 0};
            if (!rule.re->ok()) {
                die("does not compile", spec.name, rule.re->error());
            }
            rule.groups = rule.re->NumberOfCapturingGroups();
            std::string error;
            if (r.set->Add(spec.pattern, &error) < 0) {
                die("does not compile into the set", spec.name, error);
            }
            r.rules.push_back(std::move(rule));
        }
        if (!r.set->Compile()) {
            die("set", "all", "out of memory");
        }
        return r;
    }();
    return built;
}

// ---------------------------------------------------------------------------
// The cheap first look.
//
// Every match of every rule contains one of the literals its rule names (a
// keyword of the key=value rule, a vendor prefix, "bearer", "://" or
// "authorization") and, for some rules, one of a few bytes (the key=value
// rule a ':' or '=', basic-auth a ':', a URL's user information an '@'). A
// line without any of them cannot hold a secret and never reaches an
// automaton. The list is gathered
// from the rule table, so a rule cannot be added without its literals, and
// each rule's example must pass this look (checked by the tests).
// Literals of case-insensitive rules are compared in ASCII case; the only
// non-ASCII characters that fold onto ASCII letters of these words are
// KELVIN SIGN (k) and LATIN SMALL LETTER LONG S (s), and a text holding
// either skips this look.

// The bytes a rule may need, one bit each in a text's `present` mask.
constexpr std::string_view kNeededBytes = ":=@";
constexpr std::size_t kPresentMasks = std::size_t{1} << kNeededBytes.size();

constexpr unsigned needed_mask(std::string_view bytes) {
    unsigned mask = 0;
    for (const char c : bytes) {
        const std::size_t bit = kNeededBytes.find(c);
        if (bit == std::string_view::npos) return ~0U;
        mask |= 1U << bit;
    }
    return mask;
}

struct Literal {
    std::string_view text;
    bool fold_case;
    // Bits of kNeededBytes of which the text must hold one; 0 for none.
    unsigned needs;

    constexpr bool enabled(unsigned present) const { return needs == 0 || (needs & present) != 0; }
};

constexpr std::size_t literal_count() {
    std::size_t n = 0;
    for (const auto& spec : kRuleSpecs) {
        n += 1 + static_cast<std::size_t>(std::count(spec.literals.begin(), spec.literals.end(), '|'));
    }
    return n;
}

constexpr bool is_lower_ascii(std::string_view s) {
    for (const char c : s) {
        if (c >= 'A' && c <= 'Z') return false;
    }
    return true;
}

constexpr std::array<Literal, literal_count()> gather_literals() {
    std::array<Literal, literal_count()> out{};
    std::size_t k = 0;
    for (const auto& spec : kRuleSpecs) {
        const bool fold_case = std::string_view(spec.pattern).starts_with("(?i)");
        std::string_view rest = spec.literals;
        for (;;) {
            const std::size_t bar = rest.find('|');
            out[k++] = Literal{rest.substr(0, bar), fold_case, needed_mask(spec.needs_one_of)};
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
    }
    return out;
}

constexpr std::array<Literal, literal_count()> kLiterals = gather_literals();

constexpr bool literals_are_usable() {
    for (const auto& lit : kLiterals) {
        // The start tables look at two bytes; folded literals are compared
        // against the folded text.
        if (lit.text.size() < 2 || (lit.fold_case && !is_lower_ascii(lit.text))) return false;
        if (lit.needs == ~0U) return false;
    }
    return true;
}
static_assert(literals_are_usable(),
              "a redaction literal is shorter than two bytes or not in lower case, or a rule needs "
              "a byte missing from kNeededBytes");

constexpr unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

// Whether a literal can start at a position, decided from the byte there
// and the pair it starts: case-insensitive literals are entered with every
// letter case of their first two bytes. There is one table for each set of
// needed bytes a text may hold, with the literals that set enables.
struct StartTable {
    std::array<bool, 256> first{};
    std::array<std::uint64_t, 1024> pairs{};

    constexpr void add(unsigned char a, unsigned char b) {
        first[a] = true;
        const unsigned i = (static_cast<unsigned>(a) << 8) | b;
        pairs[i >> 6] |= std::uint64_t{1} << (i & 63);
    }
    bool pair(unsigned char a, unsigned char b) const {
        const unsigned i = (static_cast<unsigned>(a) << 8) | b;
        return ((pairs[i >> 6] >> (i & 63)) & 1U) != 0;
    }
};

constexpr unsigned char upper(unsigned char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
}

constexpr void add_literal(StartTable& t, const Literal& lit) {
    const auto a = static_cast<unsigned char>(lit.text[0]);
    const auto b = static_cast<unsigned char>(lit.text[1]);
    if (!lit.fold_case) {
        t.add(a, b);
        return;
    }
    for (const unsigned char x : {fold(a), upper(a)}) {
        for (const unsigned char y : {fold(b), upper(b)}) {
            t.add(x, y);
        }
    }
}

using StartTables = std::array<StartTable, kPresentMasks>;

constexpr StartTables make_start_tables() {
    StartTables t{};
    for (unsigned present = 0; present < kPresentMasks; ++present) {
        for (const auto& lit : kLiterals) {
            if (lit.enabled(present)) add_literal(t[present], lit);
        }
    }
    return t;
}

constexpr StartTables kStarts = make_start_tables();

bool literal_at(std::string_view s, std::size_t i, const Literal& lit) {
    if (s.size() - i < lit.text.size()) {
        return false;
    }
    if (!lit.fold_case) {
        return std::memcmp(s.data() + i, lit.text.data(), lit.text.size()) == 0;
    }
    for (std::size_t k = 0; k < lit.text.size(); ++k) {
        if (fold(static_cast<unsigned char>(s[i + k])) != static_cast<unsigned char>(lit.text[k])) {
            return false;
        }
    }
    return true;
}

bool has_folding_lookalike(std::string_view s) {
    // U+212A is E2 84 AA, U+017F is C5 BF.
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == 0xC5 && static_cast<unsigned char>(s[i + 1]) == 0xBF) return true;
        if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x84 &&
            static_cast<unsigned char>(s[i + 2]) == 0xAA) {
            return true;
        }
    }
    return false;
}

// False when no rule can match `s`.
bool may_hold_secret(std::string_view s) {
    if (s.size() < 2) {
        return false;
    }
    unsigned present = 0;
    for (std::size_t bit = 0; bit < kNeededBytes.size(); ++bit) {
        if (std::memchr(s.data(), kNeededBytes[bit], s.size()) != nullptr) present |= 1U << bit;
    }
    const StartTable& table = kStarts[present];
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    unsigned char high = 0;
    const std::size_t last = s.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
        const unsigned char a = p[i];
        high |= a;
        if (!table.first[a] || !table.pair(a, p[i + 1])) {
            continue;
        }
        for (const auto& lit : kLiterals) {
            if (lit.enabled(present) && literal_at(s, i, lit)) {
                return true;
            }
        }
    }
    high |= p[last];
    return (high & 0x80) != 0 && has_folding_lookalike(s);
}

// ---------------------------------------------------------------------------
// Exact matching of one rule.

struct Found {
    std::size_t start = 0;
    std::size_t end = 0;
    // Groups 1 and 2 (empty when the rule has fewer).
    std::string_view group1;
    std::string_view group2;
};

// The words of a key, lower-cased: split at '_', '.' and '-', where lower
// case (or a digit) turns to upper, and before the last capital of a run of
// them that a lower-case letter follows ("APIToken" is "api", "token"). The
// two characters that case folding takes onto ASCII letters (KELVIN SIGN,
// LATIN SMALL LETTER LONG S) count as the letters they fold onto.
std::vector<std::string> key_words(std::string_view key) {
    std::string ascii;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key.substr(i, 3) == "\xE2\x84\xAA") {
            ascii += 'k';
            i += 2;
        } else if (key.substr(i, 2) == "\xC5\xBF") {
            ascii += 's';
            i += 1;
        } else {
            ascii += key[i];
        }
    }
    const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    std::vector<std::string> words(1);
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        const char c = ascii[i];
        if (c == '_' || c == '.' || c == '-') {
            words.emplace_back();
            continue;
        }
        if (i > 0 && upper(c) &&
            (lower(ascii[i - 1]) || (upper(ascii[i - 1]) && i + 1 < ascii.size() && ascii[i + 1] >= 'a' &&
                                     ascii[i + 1] <= 'z'))) {
            words.emplace_back();
        }
        words.back() += upper(c) ? static_cast<char>(c + 32) : c;
    }
    return words;
}

bool name_word_is(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool name_word_ends_in(std::string_view word, std::initializer_list<std::string_view> ends) {
    return std::any_of(ends.begin(), ends.end(), [&](std::string_view end) { return word.ends_with(end); });
}

} // namespace

// A name says secret by its words (key_words):
// - a word that is, or ends in, a secret's own word: "token", "secret",
//   "password", "passwd", "passphrase", "credential(s)" ("PGPASSWORD",
//   "dbPassword", "clientsecret"), or one of the joined key words
//   ("apikey", "accesskey", "privatekey");
// - "api", "access" or "private" followed by "key";
// - as its last word: "pass" (or a word ending in it that is no English
//   word: "REDIS_PASS", "dbpass", but not "bypass"), "pin" and "pincode"
//   ("PIN", "USER_PIN"), "auth" ("AUTH", "proxy-auth", not "auth_mode");
// - as the last of two words or more: "pwd" ("MYSQL_PWD"; the shell's "PWD"
//   and "OLDPWD" are directories) and "key" ("signing_key", "MASTER_KEY",
//   "sessionKey"), unless the word before it names a key of a table or a
//   keyboard ("primary_key", "sort_key", "public_key", "hot_key").
// "secretary_count", "Tokens", "max_tokens", "keyboard" and "bypass_cache"
// hold the letters of one, but none of these words.
bool name_says_secret(std::string_view name) {
    const auto words = key_words(name);
    if (words.empty()) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (name_word_ends_in(w, {"token", "secret", "password", "passwd", "passphrase", "credential", "credentials"}) ||
            name_word_is(w, {"apikey", "accesskey", "privatekey"})) {
            return true;
        }
        if (i + 1 < words.size() && words[i + 1] == "key" && name_word_is(w, {"api", "access", "private"})) {
            return true;
        }
    }
    const std::string& last = words.back();
    if (last.ends_with("pass") &&
        !name_word_is(last, {"bypass", "compass", "encompass", "overpass", "underpass", "surpass", "trespass"})) {
        return true;
    }
    if (name_word_is(last, {"pin", "pincode", "auth"})) return true;
    if (words.size() < 2) return false;
    if (last == "pwd") return words[words.size() - 2] != "old";
    return last == "key" &&
           !name_word_is(words[words.size() - 2], {"public", "primary", "foreign", "sort", "partition", "range", "cache",
                                             "unique", "composite", "lookup", "row", "index", "object", "hot",
                                             "shortcut"});
}

namespace {

std::size_t next_char(std::string_view s, std::size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        ++i;
    }
    return i;
}

// The first match of `rule` in `s` at or after `from`, with the rule's word
// boundaries checked the Unicode way.
std::optional<Found> find(const Rule& rule, std::string_view s, std::size_t from) {
    const RuleSpec& spec = *rule.spec;
    re2::StringPiece sub[3];
    const int n = std::min(rule.groups + 1, 3);
    std::size_t pos = from;
    while (pos <= s.size()) {
        if (!rule.re->Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED,
                            sub, n)) {
            return std::nullopt;
        }
        const auto start = static_cast<std::size_t>(sub[0].data() - s.data());
        std::size_t end = start + sub[0].size();
        bool ok = !spec.leading_boundary || is_word_boundary(s, start);
        if (ok && spec.trailing_boundary) {
            // Step the end back over the final repetition until a boundary
            // holds, never below the shortest possible match.
            ok = false;
            for (std::size_t e = end; e >= start + spec.min_length; --e) {
                if (is_word_boundary(s, e)) {
                    end = e;
                    ok = true;
                    break;
                }
                if (e == 0) break;
            }
        }
        if (ok) {
            Found f{start, end, {}, {}};
            if (n > 1 && sub[1].data() != nullptr) f.group1 = {sub[1].data(), sub[1].size()};
            if (n > 2 && sub[2].data() != nullptr) f.group2 = {sub[2].data(), sub[2].size()};
            if (spec.confirm == Confirm::Match || name_says_secret(f.group1)) {
                return f;
            }
            // No match starts later within this key: its words are the
            // key's own, less the first, cut short.
            pos = static_cast<std::size_t>(f.group1.data() - s.data()) + f.group1.size();
            if (pos > start) continue;
        }
        if (start >= s.size()) {
            return std::nullopt;
        }
        pos = next_char(s, start);
    }
    return std::nullopt;
}

void append_replacement(std::string& out, const RuleSpec& spec, const Found& f) {
    switch (spec.keep) {
    case Keep::Nothing: out += kRedactedMarker; break;
    case Keep::KeySeparator:
        out += f.group1;
        out += f.group2;
        out += kRedactedMarker;
        break;
    case Keep::SchemeBlank:
        out += f.group1;
        out += ' ';
        out += kRedactedMarker;
        break;
    case Keep::UserInfo:
        out += f.group1;
        out += kRedactedMarker;
        out += '@';
        break;
    case Keep::Prefix:
        out += f.group1;
        out += kRedactedMarker;
        break;
    }
}

// Every non-overlapping match of `rule` in `s`, left to right, replaced; or
// nothing when the rule does not match. `first`, when given, is the rule's
// first match in this very `s`, already found.
std::optional<std::string> replace_all(const Rule& rule, std::string_view s,
                                       std::optional<Found> first = std::nullopt) {
    auto f = first ? first : find(rule, s, 0);
    if (!f) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(s.size() + 16);
    std::size_t copied = 0;
    while (f) {
        out.append(s.data() + copied, f->start - copied);
        append_replacement(out, *rule.spec, *f);
        copied = f->end;
        // A match is never empty here, but guard the loop anyway.
        const std::size_t next = f->end > f->start ? f->end : next_char(s, f->end);
        if (next > s.size()) break;
        f = find(rule, s, next);
    }
    if (copied < s.size()) {
        out.append(s.data() + copied, s.size() - copied);
    }
    return out;
}

// A rule that occurs in a text, with its first match there.
struct Selected {
    const Rule* rule = nullptr;
    Found first;
};

struct Selection {
    std::array<Selected, kRuleSpecs.size()> items;
    std::size_t size = 0;
};

// The rules that occur in `s`, in rule order.
Selection select_rules(std::string_view s) {
    Selection selected;
    if (!may_hold_secret(s)) {
        return selected;
    }
    const Rules& r = rules();
    thread_local std::vector<int> hits;
    hits.clear();
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    const bool any = r.set->Match(re2::StringPiece(s.data(), s.size()), &hits, &info);
    std::array<bool, kRuleSpecs.size()> candidate{};
    if (any) {
        for (int i : hits) candidate[static_cast<std::size_t>(i)] = true;
    } else if (info.kind != RE2::Set::kNoError) {
        // The set could not decide (its automaton ran out of memory): try
        // every rule rather than let a secret through.
        candidate.fill(true);
    } else {
        return selected;
    }
    // The set's patterns lack the word-boundary checks; confirm each rule.
    for (std::size_t i = 0; i < candidate.size(); ++i) {
        if (!candidate[i]) continue;
        if (auto first = find(r.rules[i], s, 0)) {
            selected.items[selected.size++] = Selected{&r.rules[i], *first};
        }
    }
    return selected;
}

// The values the program knows to be secrets (remember_secret_values),
// longest first so that a value holding another is masked whole.
struct KnownValues {
    std::shared_mutex mutex;
    std::vector<std::string> values;
    std::atomic<bool> any{false};
};

KnownValues& known_values() {
    static KnownValues known;
    return known;
}

// The text with every known value masked, or nothing when none occurs.
std::optional<std::string> mask_known_values(std::string_view text) {
    KnownValues& known = known_values();
    if (!known.any.load(std::memory_order_acquire) || text.empty()) {
        return std::nullopt;
    }
    std::shared_lock lock(known.mutex);
    std::optional<std::string> current;
    for (const std::string& value : known.values) {
        const std::string_view now = current ? std::string_view(*current) : text;
        std::size_t at = now.find(value);
        if (at == std::string_view::npos) {
            continue;
        }
        std::string out;
        out.reserve(now.size());
        std::size_t copied = 0;
        while (at != std::string_view::npos) {
            out.append(now.substr(copied, at - copied));
            out += kRedactedMarker;
            copied = at + value.size();
            at = now.find(value, copied);
        }
        out.append(now.substr(copied));
        current = std::move(out);
    }
    return current;
}

// The text with the selected rules applied in order, or nothing when none
// changed it.
std::optional<std::string> apply_rules(std::string_view original) {
    std::optional<std::string> masked = mask_known_values(original);
    const std::string_view text = masked ? std::string_view(*masked) : original;
    const Selection selected = select_rules(text);
    std::optional<std::string> current;
    for (std::size_t i = 0; i < selected.size; ++i) {
        const Selected& item = selected.items[i];
        // The match found while selecting holds only while the text is
        // still the one it was found in.
        auto next = current ? replace_all(*item.rule, *current)
                            : replace_all(*item.rule, text, item.first);
        if (next) {
            current = std::move(next);
        }
    }
    if (!current) {
        return masked;
    }
    return current;
}

// The BEGIN line of a private key (as rule 17 knows it).
const RE2& key_header() {
    static const RE2 re(KEY_HEADER, rule_options());
    return re;
}
#undef KEY_HEADER

// Runs of the characters of a key's body (base64) long enough to be key
// material rather than a field of the line around it.
const RE2& key_body_run() {
    static const RE2 re("[A-Za-z0-9+/]{16,}={0,2}", rule_options());
    return re;
}

} // namespace

std::vector<std::string_view> detail::rules_failing_their_samples() {
    std::vector<std::string_view> failing;
    const Rules& r = rules();
    for (const Rule& rule : r.rules) {
        const std::string_view example = rule.spec->example;
        if (!may_hold_secret(example) || !find(rule, example, 0) || find(rule, rule.spec->counterexample, 0)) {
            failing.push_back(rule.spec->name);
        }
    }
    return failing;
}

void remember_secret_values(const std::vector<std::string>& values) {
    KnownValues& known = known_values();
    std::unique_lock lock(known.mutex);
    for (const std::string& value : values) {
        if (value.size() < kMinKnownSecretLength || value.find('\n') != std::string::npos) {
            continue;
        }
        if (std::find(known.values.begin(), known.values.end(), value) == known.values.end()) {
            known.values.push_back(value);
        }
    }
    std::stable_sort(known.values.begin(), known.values.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    known.any.store(!known.values.empty(), std::memory_order_release);
}

void forget_secret_values() {
    KnownValues& known = known_values();
    std::unique_lock lock(known.mutex);
    known.values.clear();
    known.any.store(false, std::memory_order_release);
}

std::string KeyBlockMasker::mask(std::string line) {
    static constexpr std::string_view kEnd = "-----END ";
    if (lines_left_ == 0) {
        // A BEGIN line whose END is not on the same line opens a block; the
        // rules mask the BEGIN line itself.
        re2::StringPiece header;
        if (line.find("-----BEGIN ") != std::string::npos &&
            key_header().Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, &header,
                               1)) {
            const auto header_end = static_cast<std::size_t>(header.data() - line.data()) + header.size();
            if (line.find(kEnd, header_end) == std::string::npos) {
                lines_left_ = kMaxKeyBlockLines;
            }
        }
        return line;
    }
    --lines_left_;
    const std::size_t end = line.find(kEnd);
    if (end != std::string::npos) {
        lines_left_ = 0;
    }
    std::string head = end == std::string::npos ? line : line.substr(0, end);
    RE2::GlobalReplace(&head, key_body_run(), std::string(kRedactedMarker));
    if (end == std::string::npos) {
        return head;
    }
    return head + line.substr(end);
}

CowText redact_secrets(std::string_view text) {
    auto replaced = apply_rules(text);
    if (!replaced) {
        return CowText::borrowed(text);
    }
    return CowText::owned(std::move(*replaced));
}

std::string redact_owned(std::string text) {
    auto replaced = apply_rules(text);
    if (!replaced) {
        return text;
    }
    return std::move(*replaced);
}

std::string redact_captured(std::string_view text) {
    CowText stripped = strip_ansi(text);
    auto replaced = apply_rules(stripped.view());
    if (replaced) {
        return std::move(*replaced);
    }
    return std::move(stripped).into_owned();
}

std::string redact_text(std::string_view text) {
    KeyBlockMasker blocks;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view piece =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += redact_captured(blocks.mask(std::string(piece)));
        if (nl == std::string_view::npos) {
            break;
        }
        out += '\n';
        start = nl + 1;
    }
    return out;
}

} // namespace tolvex::logs
