#pragma once

// Secret redaction: the one rule set that masks recognisable secrets
// (values of secret-looking keys, well-known token formats, URL passwords,
// HTTP authorization values) with "***REDACTED***" in every text that leaves
// a child program or a browser before it is stored or shown.
//
// The rules and their pattern set are compiled once, on first use (a racing
// first use waits for the one that builds), and then only read: every
// function here may be called from any thread at any time. None fails.
//
// Cost: a text in which no rule can match costs one pass of a cheap byte
// prefilter (and, when that cannot rule it out, one pass of the pattern set)
// and no allocation.

#include "core/logs/types.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::logs {

inline constexpr std::string_view kRedactedMarker = "***REDACTED***";

// The text with every recognised secret replaced; when nothing is
// recognised, the very text given (borrowed, not copied).
CowText redact_secrets(std::string_view text);

// The same for an owned text: when nothing is recognised, the string given
// is returned as it is (moved through, no copy).
std::string redact_owned(std::string text);

// strip_ansi, then redact_secrets: a secret split by colour codes is still
// found. Always an owned text.
std::string redact_captured(std::string_view text);

// redact_captured applied to each piece between line feeds, joined again
// with the same line feeds (a trailing line feed stays).
std::string redact_text(std::string_view text);

// JSON as JSON: a document or a file of JSON lines whose string values may
// hold secrets (a failure snapshot, a ledger, a copy of a registry) is
// redacted string by string, so that it stays the JSON it was; the text
// redaction run over serialised JSON would take a masked value's closing
// quote and the members after it along.
// The text with every string value of its JSON redacted (redact_text on the
// value's characters, escapes undone, then written back as a JSON string);
// a member whose name says secret (name_says_secret) has a string value
// masked whole. Member names, numbers, literals, white space and the order
// of members stay byte for byte, and a string in which nothing was masked
// keeps its escapes and colour codes. The text is one JSON document (over any number of lines) or
// lines of JSON; a line that is no JSON (cut short, or plain text) is
// redacted as text, so that nothing escapes the redaction.
std::string redact_json_text(std::string_view text);

// Whether a key's or variable's name says that its value is a secret, by
// its words (split at '_', '.', '-' and where lower case turns to upper),
// as the table of names has them (secret_names.hpp): a secret's word
// anywhere in it ("DB_PASSWORD_PROD", "DB_CREDS", "WIFI_PSK", "senha",
// "API_KEY_STAGING"), unless its last word says what the value is about
// ("token_count", "password_min_length", "auth_provider", "pin_count"). The
// one rule for secret names: logs, JSON members, captured headers and query
// parameters, and a project's variables all ask it.
bool name_says_secret(std::string_view name);

// Whether an element of an argument list is a flag whose value, the next
// element, is a secret ("--password", "-password", "--api-token"): one dash
// or two, a name that says secret, no value of its own ("--token=…") and
// nothing turned off ("--no-auth").
bool is_secret_flag(std::string_view word);

// Whether a parameter of a URL's query holds a secret: its name says secret
// (name_says_secret), or it is one of the usual credential parameters of a
// query ("key", "sig", "pwd"), which only there name a secret.
bool query_parameter_says_secret(std::string_view name);

// What a value's letters alone say of it, whatever name it stands under
// (quotes and closing punctuation around it aside); the one rule of plain
// values for the rules, JSON members and a project's variables:
// - State: a word of a program's state ("ok", "true", "none", "bearer",
//   "redacted", ...) or a count (a number of at most three digits:
//   "pass=3", "pin=17"), which stays readable even after a secret's name;
// - Word: a word of ASCII letters in one case or capitalised ("postgres",
//   "Admin"), which a weak password can be: masked where it stands after a
//   secret's name, but never remembered, since masked wherever it occurs
//   it would hide the text's own words;
// - None: anything else.
enum class PlainWord : std::uint8_t { None, Word, State };
PlainWord plain_word(std::string_view value);

// Whether a value looks generated rather than written, so that it is a
// secret under any name: twenty letters and digits or more (alone, in
// pieces joined by '_' or '-', or in base64 with '+' and '/') whose class
// changes as often as random text's does and that is no name in camel
// case, a run of capitals and digits that does so, or 48 hexadecimal
// digits or more of one case. The public forms that look so are none: a
// UUID, a commit id (40 hexadecimal digits), an ObjectId (24), a ULID, a
// cuid, an integrity string ("sha512-…").
bool value_looks_generated(std::string_view value);

// Whether no piece of `text` between any of `separators` looks generated
// rather than named: sixteen characters or more, or eight or more that mix
// letters and digits or go from lower to upper case.
bool named_pieces_only(std::string_view text, std::string_view separators);

// Values shorter than this are not remembered: masking them would hide
// ordinary words of the text.
inline constexpr std::size_t kMinKnownSecretLength = 8;

// Adds literal values this program knows to be secrets (a project's local
// variables and the like) to what every function here masks, wherever they
// stand whole: not where they are only a part of a longer word of letters
// and digits. Values shorter than kMinKnownSecretLength or spanning lines
// are ignored.
void remember_secret_values(const std::vector<std::string>& values);
// Forgets every remembered value (for tests).
void forget_secret_values();

// A private key printed over several lines (PEM, or OpenPGP armour whose
// lines end "PRIVATE KEY BLOCK-----"): the BEGIN line opens a block,
// and every later line up to the END line has its runs of key characters
// masked (the rules mask the BEGIN line itself and a key on one line); and
// a secret a server prints alone on the line after a line that announces
// it (a line naming a password, a token or a secret and ending with a
// colon) is masked whole, and so is the element on the line after a secret
// flag of an argument list printed one element a line ("'--password',").
// One masker follows one stream of lines, in order;
// a block is closed after kMaxKeyBlockLines lines without an END line.
class KeyBlockMasker {
public:
    static constexpr std::size_t kMaxKeyBlockLines = 200;
    // The line with the body of an open block, or an announced secret,
    // masked.
    std::string mask(std::string line);

private:
    std::string mask_key_block(std::string line);

    std::size_t lines_left_ = 0;
    bool value_next_ = false;
    // The line before ended in a secret flag of an argument list printed
    // one element a line.
    bool flag_value_next_ = false;
};

namespace detail {
// The names of the rules whose own example text is either turned away by the
// cheap first look or not matched by the rule, or whose counterexample (a
// text of a like shape that holds no secret) is matched, and the issuers
// of the token prefixes whose sample token is not matched whole or whose
// prefix alone is: empty when the rule
// table is consistent (the tests check it).
std::vector<std::string_view> rules_failing_their_samples();
} // namespace detail

} // namespace tolvex::logs
