#include "core/logs/redact.hpp"

#include "core/base/stderr_sink.hpp"

#include "core/base/icu_library.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/logs/secret_names.hpp"
#include "core/logs/secret_shapes.hpp"
#include "core/logs/word_boundary.hpp"

#include <boost/container/static_vector.hpp>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cctype>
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

// The rules: one for each shape of the table (secret_shapes.hpp), in its
// order, and after them one for all the token prefixes of the table.

using shapes::Confirm;
using shapes::Keep;
using RuleSpec = shapes::Shape;
constexpr const auto& kRuleSpecs = shapes::kShapes;
constexpr const auto& kPrefixes = shapes::kTokenPrefixes;
constexpr std::size_t kRuleCount = kRuleSpecs.size() + 1;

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
    eprint_line(std::string("redaction rule ") + name + ": " + what + ": " + error);
    std::abort();
}

// The rule of the token prefixes: each prefix with its body, one
// alternation.
const RuleSpec& prefix_rule_spec() {
    static const std::string pattern = [] {
        std::string out = "(?:";
        for (std::size_t i = 0; i < kPrefixes.size(); ++i) {
            if (i > 0) out += '|';
            out += RE2::QuoteMeta(re2::StringPiece(kPrefixes[i].prefix.data(), kPrefixes[i].prefix.size()));
            out += "(?:";
            out += kPrefixes[i].body;
            out += ')';
        }
        return out + ")";
    }();
    static const RuleSpec spec{"token prefix", pattern.c_str(), true, false, 0, Keep::Nothing, Confirm::Match,
                               "", "", "", "", ""};
    return spec;
}

const Rules& rules() {
    static const Rules built = [] {
        Rules r;
        const RE2::Options options = rule_options();
        r.set = std::make_unique<RE2::Set>(options, RE2::UNANCHORED);
        std::vector<const RuleSpec*> specs;
        for (const auto& spec : kRuleSpecs) specs.push_back(&spec);
        specs.push_back(&prefix_rule_spec());
        for (const RuleSpec* spec_ptr : specs) {
            const RuleSpec& spec = *spec_ptr;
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
// automaton. The generated-token shape names no literal: its
// candidates are the texts with a word holding twenty letters and digits
// after a '_', '-' or '.' of it, found in the same pass. The list is gathered
// from the rule table, so a rule cannot be added without its literals, and
// each rule's example must pass this look (checked by the tests).
// Literals of case-insensitive rules are compared in ASCII case. A name
// written beyond ASCII ("contraseña", "HASŁO", "to\u212Aen" with KELVIN
// SIGN) is compared only once folded (key_words), and a secret's word
// shortened to its consonants ("DB_PSWD") holds no literal: a text with
// such a word before a ':' or '=' skips this look (only the words before
// its separators are looked at).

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
    std::size_t n = kPrefixes.size();
    for (const auto& spec : kRuleSpecs) {
        if (spec.literals.empty()) continue;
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

constexpr std::array<Literal, literal_count()> gather_all_literals() {
    std::array<Literal, literal_count()> out{};
    std::size_t k = 0;
    for (const auto& spec : kRuleSpecs) {
        if (spec.literals.empty()) continue;
        const bool fold_case = std::string_view(spec.pattern).starts_with("(?i)");
        std::string_view rest = spec.literals;
        for (;;) {
            const std::size_t bar = rest.find('|');
            out[k++] = Literal{rest.substr(0, bar), fold_case, needed_mask(spec.needs_one_of)};
            if (bar == std::string_view::npos) break;
            rest.remove_prefix(bar + 1);
        }
    }
    for (const auto& row : kPrefixes) {
        out[k++] = Literal{row.prefix, false, 0};
    }
    return out;
}

constexpr bool same_literal(const Literal& a, const Literal& b) {
    return a.text == b.text && a.fold_case == b.fold_case && a.needs == b.needs;
}

// Shapes that share a name's words share their literals: each is looked
// for once.
constexpr std::size_t unique_literal_count() {
    const auto all = gather_all_literals();
    std::size_t n = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = same_literal(all[i], all[j]);
        if (!seen) ++n;
    }
    return n;
}

constexpr std::array<Literal, unique_literal_count()> gather_literals() {
    const auto all = gather_all_literals();
    std::array<Literal, unique_literal_count()> out{};
    std::size_t k = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool seen = false;
        for (std::size_t j = 0; j < i && !seen; ++j) seen = same_literal(all[i], all[j]);
        if (!seen) out[k++] = all[i];
    }
    return out;
}

constexpr std::array<Literal, unique_literal_count()> kLiterals = gather_literals();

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

// The literals ordered by their first byte in ASCII lower case, with where
// each first byte's literals begin: a position is compared only with the
// literals that can start there.
struct LiteralIndex {
    std::array<Literal, kLiterals.size()> sorted{};
    std::array<std::uint16_t, 257> begin{};
};

constexpr LiteralIndex make_literal_index() {
    LiteralIndex index;
    index.sorted = kLiterals;
    const auto key = [](const Literal& lit) { return fold(static_cast<unsigned char>(lit.text[0])); };
    for (std::size_t i = 1; i < index.sorted.size(); ++i) {
        for (std::size_t j = i; j > 0 && key(index.sorted[j]) < key(index.sorted[j - 1]); --j) {
            const Literal t = index.sorted[j];
            index.sorted[j] = index.sorted[j - 1];
            index.sorted[j - 1] = t;
        }
    }
    std::size_t k = 0;
    for (unsigned b = 0; b <= 256; ++b) {
        while (k < index.sorted.size() && key(index.sorted[k]) < b) ++k;
        index.begin[b] = static_cast<std::uint16_t>(k);
    }
    return index;
}

constexpr LiteralIndex kLiteralIndex = make_literal_index();

bool literal_at(std::string_view s, std::size_t i, const Literal& lit) {
    if (s.size() - i < lit.text.size()) {
        return false;
    }
    if (!lit.fold_case) {
        // Most literals that start with the byte here differ in the next
        // one: decided there without a call.
        return s[i + 1] == lit.text[1] && std::memcmp(s.data() + i, lit.text.data(), lit.text.size()) == 0;
    }
    for (std::size_t k = 0; k < lit.text.size(); ++k) {
        if (fold(static_cast<unsigned char>(s[i + k])) != static_cast<unsigned char>(lit.text[k])) {
            return false;
        }
    }
    return true;
}

bool is_abbreviated_secret_word(std::string_view word);
bool starts_a_flag_after(unsigned char before);

// Classes of bytes for the look at names the literals cannot see.
// A flag can start after a kFlagStart byte: the start of a word of a
// command line, or of an element of a printed list.
enum ByteClass : std::uint8_t { kNameByte = 1, kConsonant = 2, kFlagStart = 4 };

constexpr std::array<std::uint8_t, 256> make_byte_classes() {
    std::array<std::uint8_t, 256> t{};
    for (unsigned c = 0; c < 256; ++c) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (c >= 0x80 || digit || letter || c == '_' || c == '.' || c == '-' || c == '[' || c == ']') {
            t[c] |= kNameByte;
        }
        const unsigned lower = c | 0x20U;
        if (letter && lower != 'a' && lower != 'e' && lower != 'i' && lower != 'o' && lower != 'u') t[c] |= kConsonant;
    }
    for (const char c : std::string_view(" \t\"'([{,=")) t[static_cast<unsigned char>(c)] |= kFlagStart;
    return t;
}

constexpr std::array<std::uint8_t, 256> kByteClasses = make_byte_classes();

bool is_name_byte(unsigned char c) { return (kByteClasses[c] & kNameByte) != 0; }
bool is_consonant_byte(unsigned char c) { return (kByteClasses[c] & kConsonant) != 0; }

// The first and last letters a secret's word shortened to its consonants
// can have (is_abbreviated_secret_word): a run of consonants that starts
// and ends otherwise is no such word, and is not looked up.
const std::array<std::array<bool, 26>, 26>& abbreviation_ends() {
    static const auto ends = [] {
        std::array<std::array<bool, 26>, 26> t{};
        for (const auto& row : names::kNameWords) {
            const std::string_view full = row.word;
            if ((row.role != names::Role::Secret && row.role != names::Role::SecretEnding) || full.size() < 5) continue;
            const std::size_t last = full.find_last_not_of("aeiou");
            const auto first = static_cast<unsigned char>(full.front());
            const auto end = static_cast<unsigned char>(full[last]);
            if (first >= 'a' && first <= 'z' && end >= 'a' && end <= 'z') t[first - 'a'][end - 'a'] = true;
        }
        return t;
    }();
    return ends;
}

// The longest run of consonants looked up as a shortened word.
constexpr std::size_t kLongestAbbreviation = 24;

// Whether a name (its bytes in `s` from `begin` to `end`) may be a
// secret's that no literal finds: it holds a byte beyond ASCII, or a word
// of it is a run of consonants that shortens a secret's word ("PSWD").
bool name_may_need_a_closer_look(std::string_view s, std::size_t begin, std::size_t end) {
    // A word starts after what is no letter, and where lower case turns to
    // upper ("dbPswd" is "db", "Pswd").
    const auto starts_a_word = [&](std::size_t k) {
        const auto before = k > 0 ? static_cast<unsigned char>(s[k - 1]) : 0;
        return k == 0 || std::isalpha(before) == 0 ||
               (std::islower(before) != 0 && std::isupper(static_cast<unsigned char>(s[k])) != 0);
    };
    for (std::size_t i = begin; i < end; ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) return true;
        if (!is_consonant_byte(c) || !starts_a_word(i)) continue;
        // The start of a word made of consonants: a word when nothing but a
        // separator or a case change ends it.
        std::size_t after = i + 1;
        while (after < end && is_consonant_byte(static_cast<unsigned char>(s[after])) && !starts_a_word(after)) ++after;
        const std::size_t size = after - i;
        if (size >= 3 && size <= kLongestAbbreviation &&
            (after >= s.size() || std::islower(static_cast<unsigned char>(s[after])) == 0)) {
            std::array<char, kLongestAbbreviation> run{};
            for (std::size_t k = 0; k < size; ++k) run[k] = static_cast<char>(s[i + k] | 0x20);
            // A plural 's' aside, as the lookup takes it.
            const char last = size > 3 && run[size - 1] == 's' ? run[size - 2] : run[size - 1];
            if (abbreviation_ends()[static_cast<unsigned>(run[0] - 'a')][static_cast<unsigned>(last - 'a')] &&
                is_abbreviated_secret_word(std::string_view(run.data(), size))) {
                return true;
            }
        }
        i = after - 1;
    }
    return false;
}

// Whether a name the literals cannot see stands before a ':' or '=' of `s`
// (a quote and blanks between them) or as a flag after '-' or "--" (one
// holding a byte beyond ASCII, or a word that is a secret's word shortened
// to its consonants: "DB_PSWD", "--pswd"). Only those words are looked at,
// so this costs an ordinary line little.
bool may_hold_name_without_literal(std::string_view s) {
    for (std::size_t sep = 0; sep < s.size(); ++sep) {
        if (s[sep] != ':' && s[sep] != '=') continue;
        std::size_t i = sep;
        while (i > 0 && (s[i - 1] == ' ' || s[i - 1] == '\t')) --i;
        if (i > 0 && (s[i - 1] == '"' || s[i - 1] == '\'')) --i;
        const std::size_t end = i;
        while (i > 0 && is_name_byte(static_cast<unsigned char>(s[i - 1]))) --i;
        if (name_may_need_a_closer_look(s, i, end)) return true;
    }
    for (std::size_t dash = s.find('-'); dash != std::string_view::npos; dash = s.find('-', dash + 1)) {
        if (dash > 0 && !starts_a_flag_after(static_cast<unsigned char>(s[dash - 1]))) continue;
        std::size_t begin = dash + 1;
        if (begin < s.size() && s[begin] == '-') ++begin;
        std::size_t end = begin;
        while (end < s.size() && is_name_byte(static_cast<unsigned char>(s[end]))) ++end;
        if (name_may_need_a_closer_look(s, begin, end)) return true;
        dash = end == begin ? dash : end - 1;
    }
    return false;
}

// The run of letters and digits after a '_', '-' or '.' that makes a text a
// candidate of the generated-token shape (its pattern's shortest run).
constexpr std::size_t kGeneratedRun = 20;
// The shortest word of the capital-prefix token shape.
constexpr std::size_t kCapitalPrefixRun = 23;

constexpr bool is_ascii_alnum(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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
    // The letters and digits of the current word of letters, digits, '_',
    // '-' and '.' after its first separator.
    std::size_t run = 0;
    bool run_after_separator = false;
    // The letters and digits since the last other byte, when the first of
    // them is a capital: a candidate of the capital-prefix token shape.
    std::size_t capital_run = 0;
    // Whether a name the literals cannot see may stand here: a byte beyond
    // ASCII, or three consonants in a row (may_hold_name_without_literal).
    std::size_t consonants = 0;
    bool closer_look = false;
    const auto count_consonant = [&](unsigned char a) {
        if (is_consonant_byte(a)) {
            closer_look = closer_look || ++consonants >= 3;
        } else {
            consonants = 0;
            closer_look = closer_look || a >= 0x80;
        }
    };
    const std::size_t last = s.size() - 1;
    for (std::size_t i = 0; i < last; ++i) {
        const unsigned char a = p[i];
        count_consonant(a);
        if (is_ascii_alnum(a)) {
            if (run_after_separator && ++run >= kGeneratedRun) return true;
            if (capital_run > 0 || (a >= 'A' && a <= 'Z' && (i == 0 || !is_ascii_alnum(p[i - 1])))) {
                if (++capital_run >= kCapitalPrefixRun) return true;
            }
        } else if (a == '_' || a == '-' || a == '.' || a == '~') {
            run_after_separator = true;
            capital_run = 0;
        } else if (a == '=' || a == ':') {
            // A value after a name: a generated one is a secret whatever
            // the name.
            run = 0;
            run_after_separator = true;
            capital_run = 0;
        } else if ((a == '"' || a == '\'' || a == ' ' || a == '\t' || a == '\\') && run == 0 && run_after_separator) {
            // The quote and blanks between a separator and its value, the
            // quote escaped in a string that holds serialised JSON.
        } else {
            run = 0;
            run_after_separator = false;
            capital_run = 0;
        }
        if (!table.first[a] || !table.pair(a, p[i + 1])) {
            continue;
        }
        const unsigned f = fold(a);
        for (std::size_t k = kLiteralIndex.begin[f]; k < kLiteralIndex.begin[f + 1]; ++k) {
            const Literal& lit = kLiteralIndex.sorted[k];
            if (lit.enabled(present) && literal_at(s, i, lit)) {
                return true;
            }
        }
    }
    if (is_ascii_alnum(p[last]) && run_after_separator && run + 1 >= kGeneratedRun) return true;
    if (is_ascii_alnum(p[last]) && capital_run + 1 >= kCapitalPrefixRun) return true;
    count_consonant(p[last]);
    return closer_look && may_hold_name_without_literal(s);
}

// ---------------------------------------------------------------------------
// Exact matching of one rule.

struct Found {
    std::size_t start = 0;
    std::size_t end = 0;
    // Groups 1 and 2 (empty when the rule has fewer).
    std::string_view group1;
    std::string_view group2;
    // For a credential after an authorization scheme's word: that word, kept
    // after the key and separator, and whether one blank follows it (as the
    // Bearer scheme is written back) rather than the white space as written.
    std::string_view scheme;
    bool one_blank = false;
    // For an object or a list printed as a secret's value: its text, which
    // is written judged (judge_printed_structure) after the key and
    // separator.
    std::string_view structure;
    // Where the next match is looked for when this one is no secret: past
    // an object or list that was judged whole and held none, so that the
    // names inside it are not judged again, each to the end of the line.
    std::size_t resume = 0;
};

// The words of a key, folded for comparison: split at '_', '.', '-' and the
// brackets of a form's nested field ("user[password]"), where lower case
// (or a digit) turns to upper, and before the last capital of a run of them
// that a lower-case letter follows ("APIToken" is "api", "token"); each
// word then case-folded and, beyond ASCII, taken to its plain-Latin
// spelling ("CONTRASEÑA_BD" is "contrasena", "bd"; "hasło" is "haslo"; a
// KELVIN SIGN is a "k").
std::vector<std::string> key_words(std::string_view key) {
    const auto lower = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    const auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    std::vector<std::string> words(1);
    bool beyond_ascii = false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const char c = key[i];
        if (c == '_' || c == '.' || c == '-' || c == '[' || c == ']') {
            words.emplace_back();
            continue;
        }
        if (i > 0 && upper(c) &&
            (lower(key[i - 1]) || (upper(key[i - 1]) && i + 1 < key.size() && key[i + 1] >= 'a' &&
                                   key[i + 1] <= 'z'))) {
            words.emplace_back();
        }
        beyond_ascii = beyond_ascii || (static_cast<unsigned char>(c) & 0x80) != 0;
        words.back() += upper(c) ? static_cast<char>(c + 32) : c;
    }
    if (beyond_ascii) {
        for (std::string& word : words) word = folded_for_comparison(word);
    }
    return words;
}

bool name_word_is(std::string_view word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

bool name_word_ends_in(std::string_view word, std::initializer_list<std::string_view> ends) {
    return std::any_of(ends.begin(), ends.end(), [&](std::string_view end) { return word.ends_with(end); });
}

using names::Role;

bool name_word_has(std::string_view word, Role role) {
    return std::any_of(names::kNameWords.begin(), names::kNameWords.end(),
                       [&](const names::NameWord& row) { return row.role == role && row.word == word; });
}

// A word without the digits that end it ("password2", "key1"), when
// something is left.
std::string_view word_core(std::string_view word) {
    std::size_t end = word.size();
    while (end > 1 && word[end - 1] >= '0' && word[end - 1] <= '9') --end;
    return word.substr(0, end);
}

bool is_vowel(char c) { return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u'; }

// Whether a word is a secret's word shortened to its consonants, as names
// shorten words ("PSWD", "TKN", "SCRT"): three consonants or more (a plural
// 's' aside), the first letter and the last consonant of a secret's word of
// the table (five letters or more) and, between them, letters of it in its
// order. A word the table lists itself is judged by its row ("pwd").
bool is_abbreviated_secret_word(std::string_view word) {
    if (word.size() > 3 && word.back() == 's') word.remove_suffix(1);
    if (word.size() < 3 || !std::all_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z' && !is_vowel(c); })) {
        return false;
    }
    const auto abbreviates = [&](const names::NameWord& row) {
        const std::string_view full = row.word;
        if ((row.role != Role::Secret && row.role != Role::SecretEnding) || full.size() < 5) return false;
        if (full.front() != word.front()) return false;
        const std::size_t last_consonant = full.find_last_not_of("aeiou");
        if (full[last_consonant] != word.back()) return false;
        std::size_t at = 0;
        for (const char c : word) {
            at = full.find(c, at);
            if (at == std::string_view::npos || at > last_consonant) return false;
            ++at;
        }
        return true;
    };
    return std::any_of(names::kNameWords.begin(), names::kNameWords.end(), abbreviates) &&
           std::none_of(names::kNameWords.begin(), names::kNameWords.end(),
                        [&](const names::NameWord& row) { return row.word == word; });
}

// Whether a word is a secret's word wherever it stands in a name: one of
// the table's, a word ending in one of its endings ("pgpassword",
// "clientsecret") that is not an ordinary word ("bypass", "askpass"), or
// one of them shortened to its consonants ("pswd").
bool is_secret_word(std::string_view word) {
    if (word.empty()) return false;
    if (is_abbreviated_secret_word(word)) return true;
    if (std::any_of(names::kNameWords.begin(), names::kNameWords.end(), [&](const names::NameWord& row) {
            return row.role == Role::NotSecret && word.ends_with(row.word);
        })) {
        return false;
    }
    return std::any_of(names::kNameWords.begin(), names::kNameWords.end(), [&](const names::NameWord& row) {
        return (row.role == Role::Secret && row.word == word) ||
               (row.role == Role::SecretEnding && word.ends_with(row.word));
    });
}

// Whether a word at the end of a name qualifies it: a version ("v2"), a
// number, or one of the table's qualifiers (an encoding, a stage, a role).
bool is_qualifier_word(std::string_view word) {
    if (name_word_has(word, Role::Qualifier)) return true;
    const std::string_view digits = word.starts_with('v') ? word.substr(1) : word;
    return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the word before "key" makes it a key of a table, a cache, a map
// a keyboard or a handshake rather than a secret ("primary_key", "cache_key",
// "hot_key", "Sec-WebSocket-Key").
bool names_a_table_key(std::string_view before) {
    return std::any_of(names::kNameWords.begin(), names::kNameWords.end(), [&](const names::NameWord& row) {
        return row.role == Role::OtherKind && row.of == "key" && row.word == before;
    });
}

bool is_other_kind(std::string_view before, std::string_view last) {
    return std::any_of(names::kNameWords.begin(), names::kNameWords.end(), [&](const names::NameWord& row) {
        return row.role == Role::OtherKind && row.of == last && row.word == before;
    });
}

} // namespace

namespace {

// The word of a name that makes it a secret's (the secret's word, or the
// two neighbours that make one together), or empty when the name says no
// secret: its qualifiers at the end passed over, no secret when its last
// word says what the value is about (unless that word and the one before it
// make a secret's word: "PIN_CODE", "session_id"), else a secret when any
// word, or two neighbours joined, is a secret's word, when a word that
// names a secret after another word follows one ("signing_key",
// "ENCRYPTION_KEY_PRIMARY", "DB_PWD_REPLICA": what comes after it
// qualifies the secret), or when its last word is one that names a secret
// only there.
std::string secret_word_of_name(std::string_view name) {
    auto words = key_words(name);
    std::erase_if(words, [](const std::string& w) { return w.empty(); });
    while (words.size() > 1 && is_qualifier_word(words.back())) words.pop_back();
    if (words.empty()) return {};
    const std::size_t n = words.size();
    const std::string_view last_raw = words.back();
    const std::string_view last = word_core(last_raw);
    const std::string_view before = n > 1 ? word_core(words[n - 2]) : std::string_view();
    const bool last_pair_secret = n > 1 && is_secret_word(std::string(before) + std::string(last));
    if ((name_word_has(last_raw, Role::About) || name_word_has(last, Role::About)) && !last_pair_secret) {
        return {};
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view word = word_core(words[i]);
        if (is_secret_word(word)) return std::string(word);
        if (i + 1 < n) {
            std::string pair = std::string(word) + std::string(word_core(words[i + 1]));
            if (is_secret_word(pair)) return pair;
        }
        if (i > 0 && name_word_has(word, Role::SecretAfterWord) && !is_other_kind(word_core(words[i - 1]), word)) {
            return std::string(word);
        }
    }
    if (name_word_has(last, Role::SecretLast)) return std::string(last);
    return {};
}

} // namespace

bool name_says_secret(std::string_view name) { return !secret_word_of_name(name).empty(); }

bool query_parameter_says_secret(std::string_view name) {
    if (name_says_secret(name)) return true;
    std::string lower(name);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return name_word_has(lower, Role::QueryParameter);
}

PlainWord plain_word(std::string_view value) {
    const bool quoted = !value.empty() && (value.front() == '"' || value.front() == '\'');
    while (!value.empty() && std::string_view("\"'([{").find(value.front()) != std::string_view::npos) {
        value.remove_prefix(1);
    }
    // An unquoted value runs to white space: in a JSON text on one line the
    // members after it ("private":true,"version":"1.2.3"}) are no part of it.
    if (const std::size_t end = value.find_first_of(",]}"); !quoted && end != std::string_view::npos) {
        const std::string_view rest = value.substr(end);
        if (rest.starts_with(",\"") || rest.front() == ']' || rest.front() == '}') value = value.substr(0, end);
    }
    while (!value.empty() && std::string_view(",;.)]}\"'").find(value.back()) != std::string_view::npos) {
        value.remove_suffix(1);
    }
    if (value.empty()) return PlainWord::None;
    std::string lower;
    for (const char c : value) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const bool count = value.size() <= 3 && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (count ||
        name_word_is(lower, {"ok", "true", "false", "yes", "no", "none", "null", "nil", "undefined", "on", "off",
                             "enabled", "disabled", "bearer", "basic", "required", "optional", "missing", "unset",
                             "empty", "redacted", "set", "valid", "invalid", "expired"}) ||
        value == kRedactedMarker || lower == "<redacted>") {
        return PlainWord::State;
    }
    const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const auto is_letter = [&](char c) { return is_lower(c) || (c >= 'A' && c <= 'Z'); };
    if (std::all_of(value.begin(), value.end(), is_letter) &&
        (std::all_of(value.begin() + 1, value.end(), is_lower) || std::none_of(value.begin(), value.end(), is_lower))) {
        return PlainWord::Word;
    }
    return PlainWord::None;
}

namespace {

// A piece of a path or URL that looks generated rather than named: sixteen
// characters or more, or eight or more that mix letters and digits or go
// from lower to upper case.
bool looks_generated_piece(std::string_view piece) {
    if (piece.size() >= 16) return true;
    if (piece.size() < 8) return false;
    bool letter = false;
    bool digit = false;
    bool hump = false;
    for (std::size_t i = 0; i < piece.size(); ++i) {
        const char c = piece[i];
        digit = digit || (c >= '0' && c <= '9');
        letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        hump = hump || (i > 0 && piece[i - 1] >= 'a' && piece[i - 1] <= 'z' && c >= 'A' && c <= 'Z');
    }
    return (letter && digit) || hump;
}

} // namespace

bool named_pieces_only(std::string_view text, std::string_view separators) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find_first_of(separators, start);
        if (looks_generated_piece(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start))) {
            return false;
        }
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

namespace {

std::size_t next_char(std::string_view s, std::size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
        ++i;
    }
    return i;
}

// Whether a key names a credential by one of its words or a word's end
// ("ACME_KEY_V2", "apiToken", "dbpass", "x-auth"), for the last-resort rule.
bool names_a_credential(std::string_view key) {
    const auto words = key_words(key);
    if (words.size() >= 2 && (words.back() == "key" || words.back() == "keys") &&
        names_a_table_key(words[words.size() - 2])) {
        return false;
    }
    for (const std::string& w : words) {
        if (name_word_ends_in(w, {"key", "keys", "token", "tokens", "secret", "secrets", "password", "passwd", "pass",
                                  "pwd", "auth", "credential", "credentials"})) {
            return true;
        }
    }
    return false;
}

// Whether a piece of a value mixes letters and digits and is more than
// hexadecimal digits.
bool mixes_beyond_hex(std::string_view piece) {
    bool letter = false;
    bool digit = false;
    bool beyond_hex = false;
    for (const char c : piece) {
        const bool is_digit = c >= '0' && c <= '9';
        const bool is_letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        digit = digit || is_digit;
        letter = letter || is_letter;
        beyond_hex = beyond_hex || (!is_digit && !((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')));
    }
    return letter && digit && beyond_hex;
}

// Whether a value is a generated token: a piece of it (between '-', '_'
// and '.') of eight characters or more mixes letters and digits and is more
// than hexadecimal digits. Not a commit id, a UUID, or named pieces with a
// digest ("v1-linux-node22-<hex>", "index-<hex>.js").
bool is_generated_token(std::string_view value) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = value.find_first_of("-_.", start);
        const std::string_view piece =
            value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (piece.size() >= 8 && mixes_beyond_hex(piece)) return true;
        if (end == std::string_view::npos) return false;
        start = end + 1;
    }
}

// Whether a run of letters and digits looks generated rather than named:
// more than hexadecimal digits, letters and digits alternating at least
// twice ("Ab3dE9", not "Numbers123"), and both letter cases or 32
// characters and more.
bool looks_generated_run(std::string_view run) {
    if (!mixes_beyond_hex(run)) return false;
    bool lower = false;
    bool upper = false;
    int changes = 0;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const char c = run[i];
        lower = lower || (c >= 'a' && c <= 'z');
        upper = upper || (c >= 'A' && c <= 'Z');
        if (i > 0 && ((c >= '0' && c <= '9') != (run[i - 1] >= '0' && run[i - 1] <= '9'))) ++changes;
    }
    return changes >= 2 && ((lower && upper) || run.size() >= 32);
}

enum class CharClass : std::uint8_t { Lower, Upper, Digit };

CharClass char_class(char c) {
    if (c >= '0' && c <= '9') return CharClass::Digit;
    return (c >= 'a' && c <= 'z') ? CharClass::Lower : CharClass::Upper;
}

// Whether a piece of a body joined by '_' or '-' is a word, a number or a
// digest of a name rather than a part of a random body: three letters or
// more of one case ("npm", "add", "HDR"), four digits or more ("2024"), or
// eight hexadecimal digits or more.
bool is_named_piece(std::string_view piece) {
    if (piece.size() >= 4 && std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return true;
    }
    if (piece.size() >= 8 && std::all_of(piece.begin(), piece.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        })) {
        return true;
    }
    if (piece.size() < 3) return false;
    const CharClass first = char_class(piece.front());
    return first != CharClass::Digit &&
           std::all_of(piece.begin(), piece.end(), [&](char c) { return char_class(c) == first; });
}

// Whether pieces of letters and digits joined by '_' or '-' (a base64url
// body: "Zq8Lm2Nw-4Rt6Yv8Bx0_Cd2Ef4Gh6") look generated as a whole: joined,
// twenty characters or more that look generated (looks_generated_run), the
// class of a character (lower case, upper case, digit) changing at least at
// two of five places, as it does in random text, and at most half of its
// letters in runs of three or more of one case, as in a name spelled in
// camel case ("Refactor2FAFlow-Login2Step"), and no piece a word, a number
// or a digest ("x64-npm-<hash>", "2024-01-15_at_10-30-45") before a piece
// of eight characters or more that looks generated itself: after one, such
// a piece is what a random body holds now and then ("Zq8Lm2Nw-abc-4Rt6…").
bool looks_generated_pieces(std::string_view body) {
    std::string joined;
    std::size_t start = 0;
    bool random_before = false;
    for (;;) {
        const std::size_t sep = body.find_first_of("_-", start);
        const std::string_view piece = body.substr(start, sep == std::string_view::npos ? sep : sep - start);
        if (is_named_piece(piece)) {
            if (!random_before) return false;
        } else if (piece.size() >= 8 && looks_generated_run(piece)) {
            random_before = true;
        }
        joined += piece;
        if (sep == std::string_view::npos) break;
        start = sep + 1;
    }
    if (joined.size() < kGeneratedRun || !looks_generated_run(joined)) return false;
    std::size_t changes = 0;
    // The letters in runs of three or more of one case: most of a name in
    // camel case ("MyComponent2-Story3"), a few of a random text.
    std::size_t in_word_runs = 0;
    std::size_t run = 1;
    for (std::size_t i = 1; i <= joined.size(); ++i) {
        const bool same = i < joined.size() && char_class(joined[i]) == char_class(joined[i - 1]);
        if (i < joined.size() && !same) ++changes;
        if (same) {
            ++run;
            continue;
        }
        if (run >= 3 && char_class(joined[i - 1]) != CharClass::Digit) in_word_runs += run;
        run = 1;
    }
    return changes * 5 >= (joined.size() - 1) * 2 && in_word_runs * 2 <= joined.size();
}

// Whether the value of an authorization header, given without a scheme's
// word before it, is a credential: a generated token, or sixteen hexadecimal
// digits or more. A scheme's word ("Bearer", "AWS4-HMAC-SHA256") and a word
// of prose ("required") are none.
bool is_raw_credential(std::string_view value) {
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && std::string_view(",;)]}\"'").find(value.back()) != std::string_view::npos) {
        value.remove_suffix(1);
    }
    if (value.find_first_of(" \t") != std::string_view::npos) return false;
    const bool hex = value.size() >= 16 && std::all_of(value.begin(), value.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    return hex || is_generated_token(value);
}

// Whether `value` is the word of an authorization scheme: letters first,
// then letters, digits and '-', as "SSWS", "Splunk" or "AWS4-HMAC-SHA256".
bool is_scheme_word(std::string_view value) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    return !value.empty() && value.size() <= 32 && letter(value.front()) &&
           std::all_of(value.begin(), value.end(),
                       [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

// Whether `before` ends with what separates a URL's query parameters: '?',
// '&', or an '&' escaped in HTML ("&amp;", as often as it was escaped,
// "&#38;", "&#x26;") or in a JSON text ("\u0026").
bool follows_query_separator(std::string_view before) {
    if (before.ends_with('?') || before.ends_with('&')) return true;
    const auto ends_with_folded = [&](std::string_view tail) {
        if (before.size() < tail.size()) return false;
        const std::string_view end = before.substr(before.size() - tail.size());
        return std::equal(end.begin(), end.end(), tail.begin(), [](char a, char b) {
            return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
        });
    };
    if (ends_with_folded("&#38;") || ends_with_folded("&#x26;") || ends_with_folded("\\u0026")) return true;
    bool escaped = false;
    while (ends_with_folded("amp;")) {
        before.remove_suffix(4);
        escaped = true;
    }
    return escaped && before.ends_with('&');
}

bool is_id_prefix(std::string_view prefix) {
    return std::any_of(shapes::kIdPrefixes.begin(), shapes::kIdPrefixes.end(),
                       [&](const shapes::IdPrefix& row) { return row.prefix == prefix; });
}

// The weak or strong ETag an HTTP server derives from a body's length (in
// lower-case hexadecimal) and its digest in base64: `W/"fa-<digest>"`. Only a
// length of letters alone forms a prefix of the shape.
bool is_etag(std::string_view s, const Found& f) {
    const std::string_view prefix = f.group1;
    return f.start > 0 && s[f.start - 1] == '"' && prefix.size() >= 2 && prefix.back() == '-' &&
           std::all_of(prefix.begin(), prefix.end() - 1, [](char c) { return c >= 'a' && c <= 'f'; });
}

// Whether a prefix names a digest rather than an issuer ("sha512-" of an
// integrity string, "md5-", "commit-").
bool names_a_digest(std::string_view prefix) {
    std::string lower(prefix);
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    for (const std::string_view digest : {"sha", "md5", "hash", "digest", "commit", "rev", "etag", "crc", "blake", "xxh"}) {
        if (lower.find(digest) != std::string::npos) return true;
    }
    return false;
}

// Whether the first run after a token's prefix is a hexadecimal secret:
// 32 digits or more after a short prefix that names no digest, and no
// file's extension after it ("index-<hex>.js").
bool is_hex_token_body(std::string_view s, std::string_view prefix, std::string_view run, std::size_t end) {
    if (run.size() < 32 || prefix.size() > 13) return false;
    // Hexadecimal digits of one letter case, as a program writes them.
    const auto lower_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    const auto upper_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    if (!std::all_of(run.begin(), run.end(), lower_hex) && !std::all_of(run.begin(), run.end(), upper_hex)) {
        return false;
    }
    if (end + 1 < s.size() && s[end] == '.' && ((s[end + 1] | 0x20) >= 'a' && (s[end + 1] | 0x20) <= 'z')) return false;
    return !names_a_digest(prefix);
}

// Whether a run of capitals and digits looks random: twenty or more, the
// class changing between letter and digit at one place in five at least,
// and no ULID (26 characters of Crockford's base 32, its time first).
bool looks_random_one_case(std::string_view run) {
    if (run.size() < kGeneratedRun) return false;
    std::size_t changes = 0;
    bool letter = false;
    bool digit = false;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const char c = run[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
        letter = letter || (c >= 'A' && c <= 'Z');
        digit = digit || (c >= '0' && c <= '9');
        if (i > 0 && ((c >= '0' && c <= '9') != (run[i - 1] >= '0' && run[i - 1] <= '9'))) ++changes;
    }
    if (!letter || !digit || changes * 5 < run.size() - 1) return false;
    const bool ulid = run.size() == 26 && run[0] >= '0' && run[0] <= '7' &&
                      run.find_first_of("ILOU") == std::string_view::npos;
    return !ulid;
}

// The capital-prefix token shape's test: the word stands alone (no '+',
// '/' or '=' of base64 beside it), and what follows its capitals mixes both
// letter cases and digits as random text does.
bool capital_prefix_token_confirmed(std::string_view s, const Found& f) {
    const auto base64_beside = [&](std::size_t at) { return at < s.size() && std::string_view("+/=").find(s[at]) != std::string_view::npos; };
    if ((f.start > 0 && base64_beside(f.start - 1)) || base64_beside(f.end)) return false;
    // The base64 of a DER structure (a certificate's or a public key's line)
    // starts so.
    if (s.substr(f.start).starts_with("MII")) return false;
    std::size_t body = f.start;
    while (body < f.end && s[body] >= 'A' && s[body] <= 'Z') ++body;
    return looks_generated_run(s.substr(body, f.end - body));
}

// The generated-token shape's test: its prefix starts a word of the text
// (no '.' or '-' joins it to what stands before), and the first run of
// letters and digits after it, or its pieces joined by '_' or '-', look
// generated; an object's id and an ETag stay.
bool generated_token_confirmed(std::string_view s, const Found& f) {
    if (f.start > 0 && (s[f.start - 1] == '.' || s[f.start - 1] == '-')) return false;
    const auto body = static_cast<std::size_t>(f.group1.data() - s.data()) + f.group1.size();
    std::size_t end = body;
    while (end < f.end && is_ascii_alnum(static_cast<unsigned char>(s[end]))) ++end;
    if (end == f.end && is_id_prefix(f.group1)) return false;
    if (is_etag(s, f) || names_a_digest(f.group1)) return false;
    const std::string_view first_run = s.substr(body, end - body);
    if (end - body >= kGeneratedRun && looks_generated_run(first_run)) return true;
    if (is_hex_token_body(s, f.group1, first_run, end) || looks_random_one_case(first_run)) return true;
    // A version between the prefix and a hexadecimal body ("…-v1-<hex>").
    if (first_run.size() <= 3 && end < f.end && (s[end] == '-' || s[end] == '_')) {
        std::size_t next = end + 1;
        while (next < f.end && is_ascii_alnum(static_cast<unsigned char>(s[next]))) ++next;
        const std::string_view prefix(f.group1.data(), f.group1.size() + first_run.size() + 1);
        if (is_hex_token_body(s, prefix, s.substr(end + 1, next - end - 1), next)) return true;
    }
    while (end < f.end && (s[end] == '_' || s[end] == '-' || is_ascii_alnum(static_cast<unsigned char>(s[end])))) {
        ++end;
    }
    return looks_generated_pieces(s.substr(body, end - body));
}

} // namespace

bool value_looks_generated(std::string_view value) {
    while (!value.empty() && value.back() == '=') value.remove_suffix(1);
    if (value.size() < kGeneratedRun) return false;
    const std::string_view first_piece = value.substr(0, value.find_first_of("-_+/"));
    if (first_piece.size() < value.size() && names_a_digest(first_piece)) return false;
    const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    static const RE2 uuid("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}");
    if (RE2::FullMatch(re2::StringPiece(value.data(), value.size()), uuid)) return false;
    if (std::all_of(value.begin(), value.end(), hex)) {
        // A commit id, an ObjectId, a digest of 32: ids and sums printed
        // for reading; a key of hexadecimal digits is longer.
        const bool one_case = std::none_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'f'; }) ||
                              std::none_of(value.begin(), value.end(), [](char c) { return c >= 'A' && c <= 'F'; });
        return one_case && value.size() >= 48;
    }
    // A cuid: 'c', then 24 letters and digits of lower case.
    if (value.size() == 25 && value.front() == 'c' &&
        std::all_of(value.begin(), value.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); })) {
        return false;
    }
    if (looks_random_one_case(value)) return true;
    std::string pieces(value);
    std::replace(pieces.begin(), pieces.end(), '+', '-');
    std::replace(pieces.begin(), pieces.end(), '/', '-');
    return pieces.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-") ==
               std::string::npos &&
           looks_generated_pieces(pieces);
}

namespace {

// Whether a name says that its value is a public form rather than a secret,
// though one that looks generated: an id, a digest, a version, a trace, a
// build, a public key ("requestId", "GIT_SHA", "x-amz-id-2", "buildId").
bool names_a_public_form(std::string_view name) {
    for (const std::string& word : key_words(name)) {
        if (names_a_digest(word) ||
            name_word_is(word_core(word), {"id", "ids", "uuid", "guid", "ulid", "cuid", "oid", "ref", "tag", "v",
                                           "version", "build", "trace", "traceparent", "span", "parent", "request",
                                           "correlation", "public", "image", "integrity", "checksum", "fingerprint",
                                           "revision", "nonce", "match"})) {
            return true;
        }
    }
    return false;
}

// The generated-value shape's test: what follows a name and its separator
// looks generated (value_looks_generated) and ends there (no '.' or '~'
// goes on into a host's or a file's name), under a name that says no
// public form.
bool generated_value_confirmed(std::string_view s, const Found& f) {
    const auto value_start = static_cast<std::size_t>(f.group2.data() - s.data()) + f.group2.size();
    if (f.end < s.size() && (is_ascii_alnum(static_cast<unsigned char>(s[f.end])) || s[f.end] == '.' || s[f.end] == '~')) {
        return false;
    }
    return !names_a_public_form(f.group1) && value_looks_generated(s.substr(value_start, f.end - value_start));
}

// Whether a value is an object's path or a cache's key of named pieces
// ("uploads/2024/avatar.png", "user:42:profile"), as a name that says
// secret only by its "key" ("s3_key", "redis_key") often holds.
bool is_path_or_cache_key(std::string_view value) {
    while (!value.empty() && (value.front() == '"' || value.front() == '\'')) value.remove_prefix(1);
    while (!value.empty() && std::string_view(",;)]}\"'").find(value.back()) != std::string_view::npos) {
        value.remove_suffix(1);
    }
    return value.find_first_of("/:") != std::string_view::npos &&
           value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/:") ==
               std::string_view::npos &&
           named_pieces_only(value, "/:.");
}

// Whether a value under a name whose secret's word is `word` is none after
// all: a word of state or a count, or, under a key's name, a path or a
// cache key.
bool is_no_secret_under(std::string_view word, std::string_view value) {
    if (plain_word(value) == PlainWord::State) return true;
    return (word == "key" || word == "keys") && is_path_or_cache_key(value);
}

// The length of the white space at `at` (ASCII blanks, NO-BREAK SPACE and
// the other Unicode spaces of `\\s`), 0 when there is none.
std::size_t blank_at(std::string_view s, std::size_t at) {
    std::size_t i = at;
    for (;;) {
        if (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
            ++i;
            continue;
        }
        const std::string_view rest = s.substr(std::min(i, s.size()));
        if (rest.starts_with("\xC2\xA0") || rest.starts_with("\xC2\x85")) {
            i += 2;
            continue;
        }
        if (rest.size() >= 3 && ((rest.starts_with("\xE2\x80") && (static_cast<unsigned char>(rest[2]) <= 0x8A ||
                                                                   rest[2] == '\xAF')) ||
                                 rest.starts_with("\xE2\x81\x9F") || rest.starts_with("\xE3\x80\x80"))) {
            i += 3;
            continue;
        }
        return i - at;
    }
}

bool is_authorization_scheme(std::string_view word) {
    return std::any_of(names::kAuthorizationSchemes.begin(), names::kAuthorizationSchemes.end(),
                       [&](const names::AuthorizationScheme& row) {
                           return row.word.size() == word.size() &&
                                  std::equal(word.begin(), word.end(), row.word.begin(), [](char a, char b) {
                                      return (a >= 'A' && a <= 'Z' ? static_cast<char>(a + 32) : a) == b;
                                  });
                       });
}

// The value of an authorization header (or a member or parameter so
// named), at `value_start`: after the word of a known scheme and white space
// (of any kind), the credential up to the next white space, whatever its
// letters, with the scheme's word kept; a credential given without a
// scheme's word; or after a scheme of a service's own ("Splunk <token>",
// "SSWS <token>"), a credential that looks like one. A scheme's word alone,
// its parameters ("Credential=…", "username=…") and prose stay.
bool confirm_authorization(std::string_view s, Found& f, std::size_t value_start) {
    std::size_t quote = value_start < s.size() && (s[value_start] == '"' || s[value_start] == '\'') ? 1 : 0;
    std::size_t word_end = value_start + quote;
    while (word_end < s.size() && (is_ascii_alnum(static_cast<unsigned char>(s[word_end])) || s[word_end] == '-')) {
        ++word_end;
    }
    const std::string_view word = s.substr(value_start + quote, word_end - value_start - quote);
    const std::size_t blank = blank_at(s, word_end);
    const std::size_t credential_start = word_end + blank;
    std::size_t credential_end = credential_start;
    while (credential_end < s.size() && blank_at(s, credential_end) == 0 &&
           std::string_view("\"',;").find(s[credential_end]) == std::string_view::npos) {
        ++credential_end;
    }
    const std::string_view credential = s.substr(credential_start, credential_end - credential_start);
    const auto keep_scheme = [&](bool one_blank) {
        f.scheme = s.substr(value_start, (one_blank ? word_end : credential_start) - value_start);
        f.one_blank = one_blank;
        f.end = credential_end;
        return true;
    };
    if (!word.empty() && blank > 0 && !credential.empty() && is_authorization_scheme(word)) {
        const std::size_t equals = credential.find('=');
        // A parameter of the scheme is none ("Token realm=…"); base64's padding is.
        if (equals == std::string_view::npos || credential.find_first_not_of('=', equals) == std::string_view::npos) {
            return keep_scheme(word.size() == 6 && (word[0] | 0x20) == 'b' && (word[1] | 0x20) == 'e');
        }
        return false;
    }
    if (is_raw_credential(s.substr(value_start, f.end - value_start))) return true;
    if (word.empty() || blank == 0 || !is_scheme_word(word)) return false;
    // A parameter of the scheme ("Credential=…", "username=…") is left to the
    // other shapes, and an object's id after a word of prose ("failed evt_…") is none.
    const std::size_t equals = credential.find('=');
    if (equals != std::string_view::npos && credential.find_first_not_of("=,;\"'", equals) != std::string_view::npos) {
        return false;
    }
    const std::size_t underscore = credential.find('_');
    if (underscore != std::string_view::npos && is_id_prefix(credential.substr(0, underscore + 1))) return false;
    if (!is_raw_credential(credential)) return false;
    return keep_scheme(false);
}

// Whether a key found at `key_start` stands where a name can: not inside a
// word of base64 ('+' before it), not an integrity string's algorithm, and
// not followed by '=' as its value (base64's padding).
bool stands_as_a_name(std::string_view s, std::size_t key_start, std::size_t value_start) {
    if (key_start > 0 && s[key_start - 1] == '+') return false;
    if (value_start < s.size() && s[value_start] == '=' && value_start > 0 && s[value_start - 1] == '=') return false;
    std::string head(s.substr(key_start, 7));
    for (char& c : head) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    return !(head.starts_with("sha1-") || head.starts_with("sha256-") || head.starts_with("sha384-") ||
             head.starts_with("sha512-"));
}

// The end of a value quoted with `quote` whose text starts at `from`: the
// quote that closes it (escaped ones passed over), or the end of the text.
std::size_t quoted_end(std::string_view s, std::size_t from, char quote) {
    std::size_t i = from;
    while (i < s.size() && s[i] != quote) i += s[i] == '\\' ? 2 : 1;
    return std::min(i, s.size());
}

// Whether a flag can start after this byte: the start of a word of a
// command line, or of an element of a printed list.
bool starts_a_flag_after(unsigned char before) { return (kByteClasses[before] & kFlagStart) != 0; }

// Whether a value is the start of an object or a list ("{"type":…",
// "{ type: 'x'", "[ '-h'") rather than a word that happens to begin with a
// brace or a bracket ("[REDACTED]", "{{secret}}").
bool opens_a_structure(std::string_view value) {
    if (value.empty() || (value.front() != '{' && value.front() != '[')) return false;
    std::size_t i = 1;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    if (i == value.size()) return true;
    const char c = value[i];
    if (std::string_view("\"'{}[]").find(c) != std::string_view::npos) return true;
    if (value.front() != '{') return false;
    // A member of a printed object: a name, then ':'.
    while (i < value.size() && (is_ascii_alnum(static_cast<unsigned char>(value[i])) || value[i] == '_' ||
                                value[i] == '$')) {
        ++i;
    }
    return i < value.size() && value[i] == ':';
}

} // namespace

bool is_secret_flag(std::string_view word) {
    if (!word.starts_with('-')) return false;
    const std::string_view name = word.substr(word.starts_with("--") ? 2 : 1);
    if (name.empty() || name.front() == '-' || name.find_first_of("= \t") != std::string_view::npos) return false;
    if (name.size() > 3 && (name[0] | 0x20) == 'n' && (name[1] | 0x20) == 'o' && name[2] == '-') return false;
    return name_says_secret(name);
}

namespace {

// Whether an element after a secret flag is its value: not a flag itself,
// and no plain word of a program's state.
bool is_flag_value(std::string_view value) {
    return !value.empty() && value.front() != '-' && plain_word(value) != PlainWord::State;
}

std::optional<std::string> judge_printed_structure(std::string_view s, std::size_t from, std::string_view name,
                                                   std::size_t& end);

bool confirmed(Confirm confirm, std::string_view s, Found& f) {
    switch (confirm) {
    case Confirm::Match: return true;
    case Confirm::SecretKeyWord: {
        const auto value_start = static_cast<std::size_t>(f.group2.data() - s.data()) + f.group2.size();
        // A flag printed as an element of a list ("'--password', '<v>'"):
        // the quote before it stays, and its value runs to the quote that
        // opened it, whatever other quotes it holds.
        if (f.group1.starts_with('"') || f.group1.starts_with('\'')) {
            f.group1.remove_prefix(1);
            ++f.start;
        }
        if (f.group2.ends_with('"') || f.group2.ends_with('\'')) {
            f.end = quoted_end(s, value_start, f.group2.back());
        }
        // An authorization header's value after a scheme's word is left to
        // the shapes of its schemes, which keep that word readable; without
        // one it is the credential itself.
        const auto words = key_words(f.group1);
        auto key_start = static_cast<std::size_t>(f.group1.data() - s.data());
        // The key of "\u0026sig=" starts after the escape, whose digits the
        // key's letters took in.
        if (key_start > 0 && s[key_start - 1] == '\\' && f.group1.size() > 5 &&
            (f.group1.starts_with("u0026") || f.group1.starts_with("U0026"))) {
            f.group1.remove_prefix(5);
            key_start += 5;
            f.start = key_start;
        }
        // A query parameter of a URL: right after its '?' or '&' (or an
        // escaped '&': "&amp;" of an address in HTML, also escaped twice,
        // "&#38;", "\u0026" of a JSON text), with '='.
        const bool in_query = key_start > 0 && follows_query_separator(s.substr(0, key_start)) && f.group2 == "=";
        if (in_query) {
            // The value ends where the parameter does: at the next '&' (or
            // its escape), or at the quote or bracket that ends an attribute
            // or a JSON string (none of them stands unescaped in a query).
            const std::string_view value = s.substr(value_start, f.end - value_start);
            if (!value.empty() && value.front() != '"' && value.front() != '\'') {
                const std::size_t cut = value.find_first_of("&\"'<>\\");
                if (cut == 0) return false;
                if (cut != std::string_view::npos) f.end = value_start + cut;
            }
        }
        if (!words.empty() && words.back() == "authorization") {
            return confirm_authorization(s, f, value_start);
        }
        // A long option "--no-…" turns something off and takes no value:
        // the word after it is the command's own.
        if (f.group1.starts_with("--") && (f.group1.substr(2, 3) == "no-" || f.group1.substr(2, 3) == "NO-")) return false;
        // A flag followed by its value starts a word of the command line
        // ("-password <v>"), not the end of one ("reset-password link").
        const bool flag_form = f.group2.find_first_of(":=") == std::string_view::npos;
        if (flag_form && key_start > 0 && !starts_a_flag_after(static_cast<unsigned char>(s[key_start - 1]))) {
            return false;
        }
        // A value that opens an object or a list is judged member by member:
        // its names say which of them are secrets, and under a secret's name
        // the values of those that say nothing are the secret's.
        if (opens_a_structure(s.substr(value_start, f.end - value_start))) {
            if (!name_says_secret(f.group1)) return false;
            std::size_t end = f.end;
            auto judged = judge_printed_structure(s, value_start, f.group1, end);
            if (!judged) {
                f.resume = end;
                return false;
            }
            f.structure = s.substr(value_start, end - value_start);
            f.end = end;
            return true;
        }
        // A name stands at the start of a word, never inside base64 ("…+SfaPw==": the end of an integrity
        // string, not a "pw" key), and '=' after it as the value is base64's padding.
        if (!stands_as_a_name(s, key_start, value_start)) return false;
        std::string word = secret_word_of_name(f.group1);
        if (word.empty() && in_query && query_parameter_says_secret(f.group1)) word = ascii_lowercase(f.group1);
        return !word.empty() && !is_no_secret_under(word, s.substr(value_start, f.end - value_start));
    }
    case Confirm::GeneratedValue: return generated_value_confirmed(s, f);
    case Confirm::NotWebScheme: {
        const std::string scheme = ascii_lowercase(f.group1.substr(0, f.group1.find("://")));
        return scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss";
    }
    case Confirm::CredentialWordAndToken: {
        const auto value_start = static_cast<std::size_t>(f.group2.data() - s.data()) + f.group2.size();
        const std::string_view value = s.substr(value_start, f.end - value_start);
        if (is_path_or_cache_key(value)) {
            const std::string word = secret_word_of_name(f.group1);
            if (word.empty() || is_no_secret_under(word, value)) return false;
        }
        return names_a_credential(f.group1) && is_generated_token(value);
    }
    case Confirm::GeneratedToken: return generated_token_confirmed(s, f);
    case Confirm::CapitalPrefixToken: return capital_prefix_token_confirmed(s, f);
    case Confirm::NoName: {
        std::size_t at = static_cast<std::size_t>(f.group1.data() - s.data()) + f.group1.size();
        while (at < f.end && (s[at] == ' ' || s[at] == '\t')) ++at;
        std::string_view rest = s.substr(at, f.end - at);
        while (!rest.empty() && rest.back() == '=') rest.remove_suffix(1);
        return !std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
    }
    }
    return false;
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
            Found f;
            f.start = start;
            f.end = end;
            if (n > 1 && sub[1].data() != nullptr) f.group1 = {sub[1].data(), sub[1].size()};
            if (n > 2 && sub[2].data() != nullptr) f.group2 = {sub[2].data(), sub[2].size()};
            if (confirmed(spec.confirm, s, f)) {
                return f;
            }
            if (f.resume > start) {
                pos = f.resume;
                continue;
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
        if (!f.structure.empty()) {
            std::size_t end = 0;
            out += judge_printed_structure(f.structure, 0, f.group1, end).value_or(std::string(kRedactedMarker));
            break;
        }
        if (!f.scheme.empty()) {
            out += f.scheme;
            if (f.one_blank) out += ' ';
        }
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

// Only the rules selected are written: a line passes through here often,
// and the rules are many.
struct Selection {
    boost::container::static_vector<Selected, kRuleCount> items;
};

// The rules that occur in `s`, in rule order; `s` passed the cheap first
// look (may_hold_secret).
Selection select_rules(std::string_view s) {
    Selection selected;
    const Rules& r = rules();
    thread_local std::vector<int> hits;
    hits.clear();
    RE2::Set::ErrorInfo info{RE2::Set::kNoError};
    const bool any = r.set->Match(re2::StringPiece(s.data(), s.size()), &hits, &info);
    std::array<bool, kRuleCount> candidate{};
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
            selected.items.push_back(Selected{&r.rules[i], *first});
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

// Whether a known value found at `at` stands whole: no letter or digit
// joins it to what stands before or after it, so that a value is not
// masked inside a longer word that only holds it.
bool stands_whole(std::string_view text, std::size_t at, std::size_t size) {
    const auto alnum = [&](std::size_t i) { return is_ascii_alnum(static_cast<unsigned char>(text[i])); };
    const bool open_before = !alnum(at) || at == 0 || !alnum(at - 1);
    const std::size_t end = at + size;
    const bool open_after = !alnum(end - 1) || end == text.size() || !alnum(end);
    return open_before && open_after;
}

// The text with every known value masked where it stands whole, or nothing
// when none does.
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
        std::string out;
        std::size_t copied = 0;
        while (at != std::string_view::npos) {
            if (stands_whole(now, at, value.size())) {
                out.append(now.substr(copied, at - copied));
                out += kRedactedMarker;
                copied = at + value.size();
                at = now.find(value, copied);
            } else {
                at = now.find(value, at + 1);
            }
        }
        if (copied == 0) {
            continue;
        }
        out.append(now.substr(copied));
        current = std::move(out);
    }
    return current;
}

// How deep serialised JSON inside a JSON string is judged as JSON: a
// logger that logs a request body as a string, inside an object it
// serialises again, nests two or three.
constexpr int kMaxNesting = 4;

// A JSON text judged as JSON (redact_json_strings), or nothing when the text
// is no JSON or nothing in it changed.
std::optional<std::string> redact_json_document(std::string_view text, int depth, bool& is_json);
// The text with every quoted value whose escapes hide a structure
// (`body="{\"password\":\"…\"}"`) judged with its escapes undone; nothing
// when none changed.
std::optional<std::string> redact_escaped_strings(std::string_view text, int depth);

// The text with the selected rules applied in order, or nothing when none
// changed it. A text that is JSON is judged as JSON, string by string, and a
// quoted value with escapes by what it says once they are undone, down to
// kMaxNesting serialisations.
std::optional<std::string> apply_rules(std::string_view original, int depth = 0) {
    std::optional<std::string> masked = mask_known_values(original);
    std::string_view text = masked ? std::string_view(*masked) : original;
    if (!may_hold_secret(text)) return masked;
    if (depth < kMaxNesting) {
        bool is_json = false;
        auto judged = redact_json_document(text, depth, is_json);
        if (is_json) return judged ? std::move(judged) : std::move(masked);
        if (auto decoded = redact_escaped_strings(text, depth)) {
            masked = std::move(decoded);
            text = *masked;
            if (!may_hold_secret(text)) return masked;
        }
    }
    const Selection selected = select_rules(text);
    std::optional<std::string> current;
    for (const Selected& item : selected.items) {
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

// The BEGIN line of a private key (as the private key block shape knows it).
const RE2& key_header() {
    static const RE2 re(std::string(shapes::kKeyHeader), rule_options());
    return re;
}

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
    for (std::size_t i = 0; i < kRuleSpecs.size(); ++i) {
        const Rule& rule = r.rules[i];
        const std::string_view positive = rule.spec->positive;
        if (!may_hold_secret(positive) || !find(rule, positive, 0) || find(rule, rule.spec->negative, 0)) {
            failing.push_back(rule.spec->name);
        }
    }
    const Rule& prefixes = r.rules.back();
    for (const auto& row : kPrefixes) {
        const std::string positive = "deploy with " + std::string(row.prefix) + row.sample + " done";
        const std::string negative = "see " + std::string(row.prefix) + "docs";
        const auto found = find(prefixes, positive, 0);
        if (!may_hold_secret(positive) || !found || found->start != 12 || found->end != positive.size() - 5 ||
            find(prefixes, negative, 0)) {
            failing.push_back(row.issuer);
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

namespace {

// Whether a line announces a secret printed alone on the line after it: it
// names a password, a token or a secret and ends with a colon ("Password for
// the elastic user (reset with …):", "Copy the following enrollment token
// …:").
bool announces_value_below(std::string_view line) {
    const auto last = line.find_last_not_of(" \t\r");
    if (last == std::string_view::npos || line[last] != ':') return false;
    std::string lower(line.substr(0, last));
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    for (const std::string_view word : {"password", "passwd", "passphrase", "token", "secret", "api key", "apikey",
                                        "credential"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Whether a line of an argument list printed one element a line ends in
// a secret flag's element ("    '--password',"): the next line's first
// element is its value.
bool ends_in_secret_flag_element(std::string_view line) {
    std::size_t end = line.find_last_not_of(" \t\r");
    if (end == std::string_view::npos || line[end] != ',') return false;
    end = line.find_last_not_of(" \t", end - 1);
    if (end == std::string_view::npos || end == 0 || (line[end] != '\'' && line[end] != '"')) return false;
    const std::size_t open = line.rfind(line[end], end - 1);
    return open != std::string_view::npos && is_secret_flag(line.substr(open + 1, end - open - 1));
}

// The line with its first quoted element masked, when it starts with one
// that can be a flag's value.
std::optional<std::string> mask_first_element(std::string_view line) {
    const std::size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || (line[first] != '\'' && line[first] != '"')) return std::nullopt;
    const std::size_t close = quoted_end(line, first + 1, line[first]);
    if (!is_flag_value(line.substr(first + 1, close - first - 1))) return std::nullopt;
    return std::string(line.substr(0, first + 1)) + std::string(kRedactedMarker) + std::string(line.substr(close));
}

} // namespace

std::string KeyBlockMasker::mask(std::string line) {
    if (lines_left_ == 0) {
        const CowText plain = strip_ansi(line);
        const std::string_view text = plain.view();
        const bool flag_before = flag_value_next_;
        flag_value_next_ = ends_in_secret_flag_element(text);
        if (flag_before) {
            if (auto masked = mask_first_element(text)) return std::move(*masked);
        }
        const auto first = text.find_first_not_of(" \t\r");
        if (value_next_ && first != std::string_view::npos) {
            value_next_ = false;
            const auto last = text.find_last_not_of(" \t\r");
            const std::string_view word = text.substr(first, last + 1 - first);
            if (word.size() >= kMinKnownSecretLength && word.find_first_of(" \t") == std::string_view::npos &&
                word.find(kRedactedMarker) == std::string_view::npos) {
                return std::string(text.substr(0, first)) + std::string(kRedactedMarker);
            }
        }
        if (first != std::string_view::npos) value_next_ = announces_value_below(text);
    }
    return mask_key_block(std::move(line));
}

std::string KeyBlockMasker::mask_key_block(std::string line) {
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

namespace {

// `text` line by line through `redact_line`, which is given each line (the
// newlines kept as they stand) and the masker of private-key blocks the
// lines share.
template <typename RedactLine>
std::string redact_lines(std::string_view text, RedactLine redact_line) {
    KeyBlockMasker blocks;
    std::string out;
    out.reserve(text.size());
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        const std::string_view line =
            text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += redact_line(line, blocks);
        if (nl == std::string_view::npos) {
            break;
        }
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::string redact_text_line(std::string_view line, KeyBlockMasker& blocks, int depth = 0) {
    const std::string unblocked = blocks.mask(std::string(line));
    CowText stripped = strip_ansi(unblocked);
    auto replaced = apply_rules(stripped.view(), depth);
    if (replaced) {
        return std::move(*replaced);
    }
    return std::move(stripped).into_owned();
}

} // namespace

std::string redact_text(std::string_view text) {
    return redact_lines(text, [](std::string_view line, KeyBlockMasker& blocks) { return redact_text_line(line, blocks); });
}

// ---------------------------------------------------------------------------
// JSON, string by string.

namespace {

bool is_json_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a text can be one JSON object or array: its first and last
// characters other than blanks say so (the parse decides).
bool may_be_json(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    const std::size_t last = text.find_last_not_of(" \t\r\n");
    return (text[first] == '{' && text[last] == '}') || (text[first] == '[' && text[last] == ']');
}

// The index of the quote that closes the string literal opening at `open`
// (the text's size when none does).
std::size_t json_string_close(std::string_view text, std::size_t open) {
    std::size_t i = open + 1;
    while (i < text.size() && text[i] != '"') {
        i += text[i] == '\\' ? 2 : 1;
    }
    return std::min(i, text.size());
}

// The characters of a string literal, its escapes undone; nothing when it
// is no JSON string.
std::optional<std::string> json_string_value(std::string_view literal) {
    if (literal.size() >= 2 && literal.find('\\') == std::string_view::npos) {
        return std::string(literal.substr(1, literal.size() - 2));
    }
    auto parsed = json::parse(literal);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    return parsed->get_ref<const std::string&>();
}

// A private key whose lines a string holds, from its BEGIN line to its END
// line (or to the string's end).
const RE2& key_block_in_a_string() {
    static const RE2 re(std::string(shapes::kKeyHeader) + "(?s:.*?" + std::string(shapes::kKeyFooter) + "|.*)",
                        rule_options());
    return re;
}

// A string's characters redacted as text, line by line, a private key in
// them masked whole; serialised JSON in it is judged as JSON one level
// deeper.
std::string redact_string_value(std::string_view value, int depth) {
    std::string keyless;
    if (value.find("-----BEGIN ") != std::string_view::npos) {
        keyless = value;
        if (RE2::GlobalReplace(&keyless, key_block_in_a_string(), std::string(kRedactedMarker)) > 0) value = keyless;
    }
    return redact_lines(value, [depth](std::string_view line, KeyBlockMasker& blocks) {
        return redact_text_line(line, blocks, depth);
    });
}

// The string literal that replaces `literal`, whose characters `value` the
// judge redacted to `redacted`: the literal with the text rules applied to
// it as written, when that means the same (its escapes stay as they were),
// else `redacted` written as a JSON string.
std::string masked_literal(std::string_view literal, std::string_view value, std::string redacted) {
    if (!may_be_json(value)) {
        if (auto flat = apply_rules(literal.substr(1, literal.size() - 2), kMaxNesting)) {
            std::string again = "\"" + *flat + "\"";
            if (json_string_value(again) == redacted) return again;
        }
    }
    return json::to_compact(json::Value(std::move(redacted)));
}

// Whether a member's name is that of an authorization header
// ("authorization", "Proxy-Authorization").
bool names_an_authorization(std::string_view name) {
    const auto words = key_words(name);
    return !words.empty() && words.back() == "authorization";
}

// Where the rules that read across the members of a JSON text match it.
std::vector<std::pair<std::size_t, std::size_t>> matches_across_members(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> found;
    if (text.find("AKIA") == std::string_view::npos && text.find("ASIA") == std::string_view::npos) return found;
    const Rules& r = rules();
    for (const Rule& rule : r.rules) {
        if (std::string_view(rule.spec->name) != "aws key pair") continue;
        for (auto f = find(rule, text, 0); f; f = find(rule, text, f->end)) found.emplace_back(f->start, f->end);
    }
    return found;
}

bool is_secret_member_under(std::string_view outer, std::string_view member, std::string_view value);

// Whether the value of a member is a secret by its name: the name says
// secret and the value is one under it (is_no_secret_under), or the name
// says no public form and the value looks generated.
bool is_secret_member(std::string_view member, std::string_view value) {
    return is_secret_member_under({}, member, value);
}

// Whether a name says what kind of fact its value is: its last word, past
// the qualifiers, is one a value is about ("type", "client_email",
// "token_uri", "username"), or it names a public form ("project_id"). A
// member so named inside an object or list that a secret's name holds
// ("credentials": {"type": …}) is judged by its own name alone.
bool says_what_it_holds(std::string_view name) {
    auto words = key_words(name);
    std::erase_if(words, [](const std::string& w) { return w.empty(); });
    while (words.size() > 1 && is_qualifier_word(words.back())) words.pop_back();
    if (words.empty()) return false;
    const auto about = [](std::string_view word) {
        return name_word_has(word, Role::About) || name_word_has(word_core(word), Role::About);
    };
    // A list of such facts is named by the plural ("names", "users", "hosts").
    const std::string_view last = words.back();
    return about(last) || (last.size() > 3 && last.ends_with('s') && about(last.substr(0, last.size() - 1))) ||
           names_a_public_form(name);
}

// The name under which the values of an object or a list are judged, when
// it is the value of member `member` of an object whose values stand under
// `outer` (empty when none does): the member's own name when it says
// secret, else `outer` unless the member says what it holds. A secret's
// name reaches everything below it ("secrets": {"db": "<v>"},
// "credentials": {"replica": {"pw": …}}) but the facts named as facts.
std::string name_over_values(std::string_view member, std::string_view outer) {
    if (name_says_secret(member)) return std::string(member);
    if (outer.empty() || says_what_it_holds(member)) return {};
    return std::string(outer);
}

// Whether `value` is a secret by the secret's name `outer` that it stands
// under (empty for none), the name of an object or list above the one it is
// a value of when `inherited`: a short word of letters alone is then the
// setting its own member names ("cookie": {"sameSite": "lax"},
// "credentials": {"profile": "default"}), not the secret; a word as long as
// a remembered secret may be one ("secrets": {"db": "postgres"}).
bool is_secret_under(std::string_view outer, bool inherited, std::string_view value) {
    const bool setting = inherited && value.size() < kMinKnownSecretLength && plain_word(value) == PlainWord::Word;
    return !outer.empty() && !value.empty() && !setting && is_secret_member(outer, value);
}

// Whether the value of member `member` is a secret, the member standing in
// an object whose values stand under the secret's name `outer` (empty when
// none): by its own name (is_secret_member), or, when it says nothing of
// what it holds, by `outer`.
bool is_secret_member_under(std::string_view outer, std::string_view member, std::string_view value) {
    const std::string word = secret_word_of_name(member);
    if (!word.empty()) return !is_no_secret_under(word, value);
    if (!names_a_public_form(member) && value_looks_generated(value)) return true;
    return !outer.empty() && !says_what_it_holds(member) && is_secret_under(outer, true, value);
}

// A printed object or list that a secret's name opens in a text that is
// no JSON ("secrets: {"db": "<v>"}", "secrets={ db: '<v>', n: 3 }", a
// Python dict, a Ruby hash with "=>"): its values are judged as a JSON
// text's are (name_over_values, is_secret_member_under), in the notations
// that print one (names bare or quoted, '"', '\'' and '`' quotes, ':', '='
// and "=>"); a masked value goes whole, its quotes too, as the key=value
// rule writes it; any other value of some length is redacted as text.
// `end` is set to where the structure closes (the end of the text when it
// does not on this line); nothing is returned when nothing in it changed.
std::optional<std::string> judge_printed_structure(std::string_view s, std::size_t from, std::string_view name,
                                                   std::size_t& end) {
    constexpr std::size_t kMaxPrintedDepth = 64;
    struct Level {
        bool object = false;
        std::string under;
        // `under` is the name of an object or list above the member whose
        // value this level is.
        bool inherited = false;
    };
    std::vector<Level> levels;
    std::size_t beyond = 0;
    std::string out;
    std::size_t copied = from;
    std::string member;
    bool named = false;    // a member's name read, its separator awaited
    bool after_sep = false; // a member's value comes next
    const auto separator_at = [&](std::size_t i) -> std::size_t {
        if (s.compare(i, 2, "=>") == 0) return 2;
        if (s[i] == ':' && (i + 1 >= s.size() || s[i + 1] != ':')) return 1;
        return s[i] == '=' ? 1 : 0;
    };
    std::size_t i = from;
    end = s.size();
    while (i < s.size()) {
        const char c = s[i];
        // What Node prints for a value it does not list ("[Function: session]",
        // "[class Store]", "[Getter]", "[Circular *1]"): a word right after
        // the bracket, no list of values.
        if (c == '[' && !levels.empty() && i + 1 < s.size() && std::isalpha(static_cast<unsigned char>(s[i + 1])) != 0) {
            std::size_t word_end = i + 1;
            while (word_end < s.size() && std::isalpha(static_cast<unsigned char>(s[word_end])) != 0) ++word_end;
            const std::size_t close = s.find(']', word_end);
            if (word_end < s.size() && std::string_view(": ]").find(s[word_end]) != std::string_view::npos &&
                close != std::string_view::npos) {
                named = after_sep = false;
                i = close + 1;
                continue;
            }
        }
        if ((c == '{' || c == '[' || c == '(') && levels.size() >= kMaxPrintedDepth) {
            // Deeper than any printer nests: the levels below are counted,
            // not kept, and their values judged as the deepest kept one's.
            ++beyond;
            named = after_sep = false;
            ++i;
            continue;
        }
        if ((c == '}' || c == ']' || c == ')') && beyond > 0) {
            --beyond;
            named = after_sep = false;
            ++i;
            continue;
        }
        if (c == '{' || c == '[' || c == '(') {
            std::string over = levels.empty() ? std::string(name) : levels.back().under;
            bool inherited = !levels.empty() && levels.back().inherited;
            if (after_sep && levels.back().object) {
                over = name_over_values(member, over);
                inherited = !name_says_secret(member);
            }
            levels.push_back(Level{c == '{', std::move(over), inherited});
            named = after_sep = false;
            ++i;
            continue;
        }
        if (c == '}' || c == ']' || c == ')') {
            levels.pop_back();
            named = after_sep = false;
            ++i;
            if (levels.empty()) {
                end = i;
                break;
            }
            continue;
        }
        if (c == ',' || c == ';') {
            named = after_sep = false;
            ++i;
            continue;
        }
        if (const std::size_t blank = blank_at(s, i); blank > 0) {
            i += blank;
            continue;
        }
        if (const std::size_t sep = separator_at(i); sep > 0) {
            // A Ruby symbol's colon before its name (":db => …") is no
            // separator.
            if (s[i] == ':' && !named && !after_sep && levels.back().object) {
                ++i;
                continue;
            }
            after_sep = named || after_sep;
            named = false;
            i += sep;
            continue;
        }
        // A string, or a bare word up to what ends one.
        std::size_t token_end = i;
        std::string_view value;
        if (c == '"' || c == '\'' || c == '`') {
            token_end = std::min(quoted_end(s, i + 1, c) + 1, s.size());
            value = s.substr(i + 1, std::max<std::size_t>(token_end - i, 2) - 2);
        } else {
            while (token_end < s.size() && std::string_view(" \t,;:={}[]()\"'`").find(s[token_end]) == std::string_view::npos) {
                ++token_end;
            }
            if (token_end == i) token_end = i + 1;
            value = s.substr(i, token_end - i);
        }
        std::size_t next = token_end;
        while (next < s.size() && (s[next] == ' ' || s[next] == '\t')) ++next;
        const Level& level = levels.back();
        if (level.object && !after_sep && next < s.size() && separator_at(next) > 0) {
            member = std::string(value);
            named = true;
            i = token_end;
            continue;
        }
        const bool secret = level.object && after_sep ? is_secret_member_under(level.under, member, value)
                                                      : is_secret_under(level.under, level.inherited, value);
        std::optional<std::string> redacted;
        if (secret) {
            redacted = std::string(kRedactedMarker);
        } else if (value.size() >= kMinKnownSecretLength) {
            if (auto judged = apply_rules(value, kMaxNesting)) {
                redacted = std::string(s.substr(i, value.data() - s.data() - i)) + *judged +
                           std::string(s.substr(value.data() + value.size() - s.data(),
                                                token_end - (value.data() + value.size() - s.data())));
            }
        }
        if (redacted) {
            out.append(s.substr(copied, i - copied));
            out += *redacted;
            copied = token_end;
        }
        named = after_sep = false;
        i = token_end;
    }
    if (copied == from) return std::nullopt;
    out.append(s.substr(copied, end - copied));
    return out;
}

// `text` is valid JSON: each string literal is a member name when a ':'
// follows it, a member's value when a ':' precedes it, and an element of an
// array otherwise. A member whose name says secret has its string value
// masked whole, and a number too when the text rules would mask it under
// that name; below such a member (in the object or array that is its value,
// at any depth) every value stands under that name, but a member's that
// says what it holds (name_over_values); an element after a secret flag in
// an array is masked whole; any other string is redacted as text, one
// level deeper. `under`: the secret's name the whole text stands under
// (empty for none).
std::optional<std::string> redact_json_strings(std::string_view text, int depth, std::string_view under) {
    struct Level {
        bool object = false;
        // The array's element before: a secret flag.
        bool after_secret_flag = false;
        // The name of the secret the level's values stand under, or empty
        // ("passwords": [...], "secrets": {"db": …}).
        std::string member;
        // `member` is the name of an object or array above the member whose
        // value this level is.
        bool inherited = false;
    };
    std::vector<Level> levels;
    std::string out;
    std::size_t copied = 0;
    std::string member;
    bool after_colon = false;
    const auto replace = [&](std::size_t from, std::size_t to, std::string literal) {
        out.append(text.substr(copied, from - copied));
        out += literal;
        copied = to;
    };
    const std::string masked = json::to_compact(json::Value(std::string(kRedactedMarker)));
    // A rule that reads across members (a key pair: an id and, near it,
    // the secret it names): the strings its matches touch go whole.
    const std::vector<std::pair<std::size_t, std::size_t>> across = matches_across_members(text);
    const auto touched = [&](std::size_t from, std::size_t to) {
        return std::any_of(across.begin(), across.end(), [&](const auto& m) { return from < m.second && m.first < to; });
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_json_blank(c) || c == ',') continue;
        if (c == ':') {
            after_colon = true;
            continue;
        }
        if (c == '{' || c == '[') {
            std::string over = levels.empty() ? std::string(under) : levels.back().member;
            bool inherited = !levels.empty() && levels.back().inherited;
            if (after_colon && !levels.empty() && levels.back().object) {
                over = name_over_values(member, over);
                inherited = !name_says_secret(member);
            }
            levels.push_back(Level{c == '{', false, std::move(over), inherited});
            after_colon = false;
            continue;
        }
        if (c == '}' || c == ']') {
            if (!levels.empty()) levels.pop_back();
            after_colon = false;
            continue;
        }
        const bool in_array = !levels.empty() && !levels.back().object;
        const bool member_value = after_colon && !levels.empty() && levels.back().object;
        after_colon = false;
        if (c != '"') {
            // A number or a literal.
            std::size_t end = i;
            while (end < text.size() && !is_json_blank(text[end]) && text[end] != ',' && text[end] != '}' &&
                   text[end] != ']') {
                ++end;
            }
            const std::string_view scalar = text.substr(i, end - i);
            if (member_value) {
                const std::string over = name_over_values(member, levels.back().member);
                if (!over.empty() && apply_rules(over + "=" + std::string(scalar), kMaxNesting)) replace(i, end, masked);
            } else if (in_array && !levels.back().member.empty() &&
                       apply_rules(levels.back().member + "=" + std::string(scalar), kMaxNesting)) {
                replace(i, end, masked);
            }
            if (in_array) levels.back().after_secret_flag = false;
            i = end - 1;
            continue;
        }
        const std::size_t close = json_string_close(text, i);
        const std::size_t next_at = std::min(close + 1, text.size());
        std::size_t next = next_at;
        while (next < text.size() && is_json_blank(text[next])) ++next;
        const std::string value = json_string_value(text.substr(i, next_at - i)).value_or(std::string());
        if (next < text.size() && text[next] == ':' && !member_value && !in_array) {
            member = value;
            // A name is no place for a secret, but one printed there (a
            // token as a map's key) goes as in any text.
            std::string redacted = redact_string_value(value, depth + 1);
            if (redacted != value && redacted != strip_ansi(value).view()) {
                replace(i, next_at, masked_literal(text.substr(i, next_at - i), value, std::move(redacted)));
            }
        } else if (member_value && !value.empty() && !touched(i, next_at) && names_an_authorization(member)) {
            // An authorization's scheme word stays readable, as in a header.
            const std::string head = member + ": ";
            const auto header = apply_rules(head + value, kMaxNesting);
            const bool scheme_kept = header && header->starts_with(head) && header->ends_with(kRedactedMarker);
            if (header) replace(i, next_at, scheme_kept ? json::to_compact(json::Value(header->substr(head.size()))) : masked);
        } else if ((member_value && !value.empty() && is_secret_member_under(levels.back().member, member, value)) ||
                   (in_array && levels.back().after_secret_flag && is_flag_value(value)) ||
                   (in_array && is_secret_under(levels.back().member, levels.back().inherited, value)) ||
                   touched(i, next_at)) {
            replace(i, next_at, masked);
        } else {
            std::string redacted = redact_string_value(value, depth + 1);
            // The text redaction drops colour codes; a string it masked
            // nothing in keeps them.
            if (redacted != value && redacted != strip_ansi(value).view()) {
                replace(i, next_at, masked_literal(text.substr(i, next_at - i), value, std::move(redacted)));
            }
        }
        if (in_array) levels.back().after_secret_flag = is_secret_flag(value);
        i = next_at - 1;
    }
    if (copied == 0) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

std::optional<std::string> redact_json_document(std::string_view text, int depth, bool& is_json) {
    is_json = may_be_json(text) && json::parse(text).has_value();
    if (!is_json) return std::nullopt;
    return redact_json_strings(text, depth, {});
}

std::optional<std::string> redact_escaped_strings(std::string_view text, int depth) {
    if (std::memchr(text.data(), '\\', text.size()) == nullptr || text.find("\\\"") == std::string_view::npos) {
        return std::nullopt;
    }
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = text.find('"'); i < text.size(); i = text.find('"', i + 1)) {
        const std::size_t close = json_string_close(text, i);
        if (close == text.size()) break;
        const std::string_view literal = text.substr(i, close + 1 - i);
        if (literal.find("\\\"") != std::string_view::npos) {
            if (const auto value = json_string_value(literal)) {
                std::string redacted = redact_string_value(*value, depth + 1);
                if (redacted != *value && redacted != strip_ansi(*value).view()) {
                    out.append(text.substr(copied, i - copied));
                    out += masked_literal(literal, *value, std::move(redacted));
                    copied = close + 1;
                }
            }
        }
        i = close;
    }
    if (copied == 0) return std::nullopt;
    out.append(text.substr(copied));
    return out;
}

} // namespace

std::string redact_json_text(std::string_view text) {
    if (may_be_json(text) && json::parse(text)) {
        return redact_json_strings(text, 0, {}).value_or(std::string(text));
    }
    return redact_text(text);
}

} // namespace tolvex::logs
