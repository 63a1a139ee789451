/*
 * Checks how text typed by a user is turned into one item of a list. The text is parsed into an
 * optional kind word and a name, the kind word narrows the list to a pool, and full ids, exact
 * names and aliases, name prefixes and id prefixes are then tried against that pool. The result is
 * a match, a list of candidates or a not-found answer that may carry a suggestion. The tests feed
 * small Item lists through sel() and resolve() and compare the short string made by outcome(); the
 * helpers for ids, similarity, lower-casing and shell quoting are also tested directly.
 */
#include "core/units/selector.hpp"

#include "core/units/unit.hpp"

#include <gtest/gtest.h>

namespace tolvex::units {
namespace {

// An item with every part of the contract, so that aliases, details and
// defaults can be set per case.
struct Item {
    // The defaults let a case give just an id and a name. Such an item is a Service, which matters
    // wherever the selector carries a kind word: "project:" leaves it out.
    Item(Uuid i, std::string n, UnitKind k = UnitKind::Service, std::vector<std::string> a = {},
         std::optional<std::string> d = std::nullopt, bool def = false)
        : id(i), name(std::move(n)), kind(k), aliases(std::move(a)), detail(std::move(d)),
          is_default(def) {}

    Uuid id;
    std::string name;
    UnitKind kind = UnitKind::Service;
    std::vector<std::string> aliases;
    std::optional<std::string> detail;
    bool is_default = false;
};

// The addressable_ functions expose an Item's fields to the resolver. This one and those for name
// and aliases return references into the item, so the item has to outlive their use.
const Uuid& addressable_id(const Item& i) {
    return i.id;
}
const std::string& addressable_name(const Item& i) {
    return i.name;
}
UnitKind addressable_kind(const Item& i) {
    return i.kind;
}
const std::vector<std::string>& addressable_aliases(const Item& i) {
    return i.aliases;
}
std::optional<std::string> addressable_detail(const Item& i) {
    return i.detail;
}
bool addressable_is_default(const Item& i) {
    return i.is_default;
}

Uuid uuid(std::string_view text) {
    auto id = Uuid::parse(text);
    // Records a failure but lets the test go on with a default id, because a helper that returns a
    // value cannot use the ASSERT macros.
    EXPECT_TRUE(id) << text;
    return id ? *id : Uuid();
}

// Distinct ids from a number.
Uuid id_of(std::uint64_t n) {
    // Adding n to the second hex digit of the first word keeps the ids apart from the start: 1
    // gives 0x11 followed by zeros, 2 gives 0x12. The tests here use 1 to 7.
    return Uuid::from_u64_pair(0x1000'0000'0000'0000ULL + n * 0x0100'0000'0000'0000ULL, n);
}

UnitSelector sel(std::string_view text) {
    auto s = UnitSelector::parse(text);
    // Meant for selectors that must parse. A test of a parse failure calls UnitSelector::parse
    // itself, since this would report the failure as its own.
    EXPECT_TRUE(s) << text;
    return s ? *s : UnitSelector{};
}

// The matched item's name, "?" for NotFound (with the suggestion), or the
// candidate names joined by "|".
template <class T>
std::string outcome(const Resolution<T>& r) {
    // The order of the checks matters for the end of the function: once match and not-found are
    // ruled out, ambiguous() is dereferenced without a test.
    if (auto m = r.match()) {
        return m->item->name;
    }
    if (auto n = r.not_found()) {
        // A lone "?" means not found without a suggestion, so expected values can tell that apart
        // from "?api".
        return "?" + n->suggestion.value_or("");
    }
    std::string out;
    for (const auto& c : r.ambiguous()->candidates) {
        out += (out.empty() ? "" : "|") + c.name;
    }
    return out;
}

TEST(UnitsSelector, ParsesKindWordsAndText) {
    struct Case {
        const char* input;
        std::optional<KindWord> kind;
        const char* text;
    };
    // Just the first colon splits, and just when the word before it is a known kind in any case.
    // So "service:a:b" keeps "a:b" as its name, while "web:x" stays whole with no kind. Nothing is
    // trimmed: a space after the colon belongs to the name, and one before "service" stops it from
    // being a kind word.
    const Case cases[] = {
        {"service:db", KindWord::Service, "db"},
        {"SERVICE:db", KindWord::Service, "db"},
        {"Service:db", KindWord::Service, "db"},
        {"service:a:b", KindWord::Service, "a:b"},
        {"service: db", KindWord::Service, " db"},
        {"infra:dns", KindWord::Infra, "dns"},
        {"tunnel:x", KindWord::Tunnel, "x"},
        {"unknown:x", KindWord::Unknown, "x"},
        {"web:x", std::nullopt, "web:x"},
        {"share:x", std::nullopt, "share:x"},
        {" service:db", std::nullopt, " service:db"},
        {":x", std::nullopt, ":x"},
        {"db", std::nullopt, "db"},
        {"Db Server", std::nullopt, "Db Server"},
    };
    for (const auto& c : cases) {
        auto s = UnitSelector::parse(c.input);
        ASSERT_TRUE(s) << c.input;
        EXPECT_EQ(s->kind, c.kind) << c.input;
        EXPECT_EQ(s->text, c.text) << c.input;
    }

    auto empty = UnitSelector::parse("");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().display(), "selector cannot be empty");
    EXPECT_EQ(empty.error().debug(), "Empty");

    auto lower = UnitSelector::parse("service:");
    ASSERT_FALSE(lower);
    EXPECT_EQ(lower.error().display(),
              "selector 'service:' names a kind but no unit \u2014 try 'service:<name>'");
    auto upper = UnitSelector::parse("SERVICE:");
    ASSERT_FALSE(upper);
    // The error keeps the input as typed but the kind in lower case, so the message quotes
    // 'SERVICE:' and still suggests 'service:<name>'.
    EXPECT_EQ(upper.error(), SelectorParseError::empty_name("SERVICE:", "service"));
    EXPECT_EQ(upper.error().display(),
              "selector 'SERVICE:' names a kind but no unit \u2014 try 'service:<name>'");
    EXPECT_EQ(upper.error().debug(), R"(EmptyName { input: "SERVICE:", kind: "service" })");
}

TEST(UnitsSelector, KindWordTable) {
    struct Case {
        const char* word;
        KindWord kind;
        std::vector<UnitKind> admits;
    };
    // Most words admit the one kind of the same meaning; "infra" admits three, and "tunnel" maps
    // to TunnelShare.
    const Case cases[] = {
        {"service", KindWord::Service, {UnitKind::Service}},
        {"project", KindWord::Project, {UnitKind::Project}},
        {"stack", KindWord::Stack, {UnitKind::Stack}},
        {"infra", KindWord::Infra, {UnitKind::InfraDns, UnitKind::InfraProxy, UnitKind::HelperBootstrap}},
        {"download", KindWord::Download, {UnitKind::Download}},
        {"install", KindWord::Install, {UnitKind::Install}},
        {"tunnel", KindWord::Tunnel, {UnitKind::TunnelShare}},
        {"daemon", KindWord::Daemon, {UnitKind::Daemon}},
        {"unknown", KindWord::Unknown, {UnitKind::Unknown}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_kind_word(c.word), c.kind);
        std::string upper(c.word);
        for (char& ch : upper) {
            // Plain arithmetic is enough because the words in the table consist of lower-case
            // ASCII letters. A word with a digit or hyphen would be mangled here.
            ch = static_cast<char>(ch - 'a' + 'A');
        }
        EXPECT_EQ(parse_kind_word(upper), c.kind) << upper;
        EXPECT_EQ(kind_word_text(c.kind), c.word);
        // Goes over all kinds, not just the admitted ones, so a word that lets in too much fails
        // as well.
        for (UnitKind kind : kAllUnitKinds) {
            const bool admitted = std::find(c.admits.begin(), c.admits.end(), kind) != c.admits.end();
            EXPECT_EQ(kind_word_admits(c.kind, kind), admitted) << c.word << " " << unit_kind_name(kind);
        }
    }
    EXPECT_EQ(parse_kind_word("InFrA"), KindWord::Infra);
    // The whole word has to match; a known word followed by more letters is not a kind.
    EXPECT_EQ(parse_kind_word("infras"), std::nullopt);
    EXPECT_EQ(parse_kind_word("ſervice"), std::nullopt); // only ASCII letters fold
    EXPECT_EQ(kind_word_debug(KindWord::Tunnel), "Tunnel");
}

TEST(UnitsSelector, FullIdsNeverFallBackToNames) {
    const std::string id_text = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    // The first item merely carries the id's text as its name, the second really has the id. If
    // names were tried for a full id, the first could win or the result could be ambiguous.
    std::vector<Item> items = {
        {id_of(1), id_text, UnitKind::Project},
        {uuid(id_text), "db", UnitKind::Service},
    };
    EXPECT_EQ(outcome(resolve(sel(id_text), items)), "db");
    // Braces and upper case are accepted forms of a full id.
    EXPECT_EQ(outcome(resolve(sel("{67E55044-10B1-426F-9247-BB680E5FE0C8}"), items)), "db");
    // The split at the first colon leaves "urn:uuid:" and the id as the text, which is still read
    // as a full id.
    EXPECT_EQ(outcome(resolve(sel("service:urn:uuid:" + id_text), items)), "db");
    // Another kind is never found, not even by its full id.
    EXPECT_EQ(outcome(resolve(sel("project:" + id_text), items)), "?");
    // Removes the item that owns the id and leaves the one with the misleading name.
    items.pop_back();
    // The only item is *named* like the id: still nothing, and no suggestion.
    EXPECT_EQ(outcome(resolve(sel(id_text), items)), "?");
}

TEST(UnitsSelector, ResolutionOrderNamesAliasesPrefixes) {
    const std::vector<Item> items = {
        {id_of(1), "api", UnitKind::Project},
        {id_of(2), "api-gateway", UnitKind::Project},
        {id_of(3), "Web", UnitKind::Project, {"web-alias"}},
    };
    struct Case {
        const char* text;
        bool exact_only;
        const char* want;
    };
    // With exact_only, "ap" skips the prefix step and falls through to the suggestion. Against
    // "api" the similarity is about 0.91, against "api-gateway" about 0.78, so just the first
    // reaches 0.8. An alias counts as an exact match and so works with exact_only. A kind word
    // that admits no item empties the pool, which leaves nothing to suggest either.
    const Case cases[] = {
        {"api", false, "api"},            // an exact name beats a prefix
        {"API", false, "api"},            // compared lower-cased
        {"ap", false, "api|api-gateway"}, // both, in list order
        {"ap", true, "?api"},             // no prefix step; api is similar enough
        {"api-g", false, "api-gateway"},
        {"web", false, "Web"},
        {"WEB-ALIAS", true, "Web"},
        {"project:api", true, "api"},
        {"service:api", false, "?"},      // the kind word admits nothing here
        {"zzz", false, "?"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(resolve_with(sel(c.text), items, c.exact_only)), c.want) << c.text;
    }
    const std::vector<Item> none;
    EXPECT_EQ(outcome(resolve(sel("api"), none)), "?");
}

TEST(UnitsSelector, SharedAliasPicksTheOneDefault) {
    // Both rows of a case share the alias "postgres", while the name and the versioned alias are
    // unique. The selector "postgres" therefore hits both rows at the alias step, and the default
    // flag is the one thing left to decide.
    const auto row = [](std::uint64_t n, std::string version, UnitKind kind, bool is_default) {
        return Item{id_of(n), "postgres@" + version, kind, {"postgres@" + version, "postgres"},
                    "postgres@" + version, is_default};
    };
    struct Case {
        const char* what;
        std::vector<Item> items;
        const char* want;
    };
    // A default settles the tie if it is the single one and the matches are of one kind. In the
    // mixed case the Install row is the only default and still does not win over the Service row.
    const Case cases[] = {
        {"one default", {row(1, "15", UnitKind::Service, false), row(2, "16", UnitKind::Service, true)},
         "postgres@16"},
        {"no default", {row(1, "15", UnitKind::Service, false), row(2, "16", UnitKind::Service, false)},
         "postgres@15|postgres@16"},
        {"two defaults", {row(1, "15", UnitKind::Service, true), row(2, "16", UnitKind::Service, true)},
         "postgres@15|postgres@16"},
        {"mixed kinds", {row(1, "15", UnitKind::Service, false), row(2, "16", UnitKind::Install, true)},
         "postgres@15|postgres@16"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(resolve(sel("postgres"), c.items)), c.want) << c.what;
    }
}

TEST(UnitsSelector, IdPrefixes) {
    struct Case {
        const char* text;
        std::optional<std::string> prefix;
    };
    // Hyphens are dropped wherever they stand and letters are lowered; what remains must be 8 to
    // 32 hex digits. "67E5-5044" has exactly 8 and passes, "67e5504" has 7 and does not. Any other
    // character, even a trailing space, rejects the text.
    const Case cases[] = {
        {"67e5504", std::nullopt},
        {"67e55044", "67e55044"},
        {"67E5-5044", "67e55044"},
        {"-6-7-e-5-5-0-4-4-", "67e55044"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", "67e5504410b1426f9247bb680e5fe0c8"},
        {"67e5504410b1426f9247bb680e5fe0c80", std::nullopt}, // 33 digits
        {"67e5504g", std::nullopt},
        {"67e55044 ", std::nullopt},
        {"--------", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_id_prefix(c.text), c.prefix) << c.text;
    }

    const std::vector<Uuid> ids = {uuid("aaaaaaaa-1111-4000-8000-000000000000"),
                                   uuid("bbbbbbbb-0000-4000-8000-000000000000"),
                                   uuid("aaaaaaaa-2222-4000-8000-000000000000")};
    // The numbers are positions in ids, in list order. "AAAA-AAAA" fits positions 0 and 2, and a
    // ninth digit, 2, leaves just position 2.
    EXPECT_EQ(match_id_prefix("bbbbbbbb", ids), (IdPrefixMatch{IdPrefixMatch::Kind::Unique, {1}}));
    EXPECT_EQ(match_id_prefix("AAAA-AAAA", ids), (IdPrefixMatch{IdPrefixMatch::Kind::Several, {0, 2}}));
    EXPECT_EQ(match_id_prefix("aaaaaaaa2", ids), (IdPrefixMatch{IdPrefixMatch::Kind::Unique, {2}}));
    // Two ids begin with these 7 digits, but the text is below the minimum of 8 and so matches
    // nothing.
    EXPECT_EQ(match_id_prefix("aaaaaaa", ids).kind, IdPrefixMatch::Kind::NoMatch);
    EXPECT_EQ(match_id_prefix("cccccccc", ids).kind, IdPrefixMatch::Kind::NoMatch);

    // A name that begins with the text wins over an id that does; with
    // exact_only the id decides.
    const std::vector<Item> items = {
        {uuid("deadbeef-0000-4000-8000-000000000001"), "first"},
        {id_of(2), "deadbeef-cache"},
    };
    EXPECT_EQ(outcome(resolve(sel("deadbeef"), items)), "deadbeef-cache");
    EXPECT_EQ(outcome(resolve_with(sel("deadbeef"), items, true)), "first");
    // The hyphen and the capitals are removed before the comparison, so this finds the id that
    // starts with deadbeef.
    EXPECT_EQ(outcome(resolve_with(sel("DEAD-BEEF"), items, true)), "first");
}

TEST(UnitsSelector, ShortIds) {
    const Uuid a = uuid("0123456789abcdef0123456789abcdef");
    EXPECT_EQ(short_id_among(a, std::vector<Uuid>{a}), "01234567");
    // An id equal to the one being shortened does not count as a clash; otherwise a repeated entry
    // would push the result to all 32 digits.
    EXPECT_EQ(short_id_among(a, std::vector<Uuid>{a, a}), "01234567");
    // The id need not be in the list, and with nothing to clash with it gets the minimum of 8
    // digits.
    EXPECT_EQ(short_id_among(a, std::vector<Uuid>{}), "01234567");
    // Sharing the first 10 digits: 11 each.
    const Uuid b = uuid("0123456789ffffff0123456789abcdef");
    EXPECT_EQ(short_id_among(a, std::vector<Uuid>{a, b}), "0123456789a");
    EXPECT_EQ(short_id_among(b, std::vector<Uuid>{a, b}), "0123456789f");
    // 8 digits with one, 9 with another: 10.
    const Uuid c = uuid("01234567ffffffff0123456789abcdef");
    const Uuid d = uuid("012345678fffffff0123456789abcdef");
    EXPECT_EQ(short_id_among(a, std::vector<Uuid>{c, a, d}), "0123456789");
    // Two ids equal but for the last digit: all 32.
    const Uuid e = uuid("0123456789abcdef0123456789abcdee");
    EXPECT_EQ(short_id_among(a, std::vector<Uuid>{a, e}), a.simple());

    const std::vector<Item> items = {{a, "x"}, {b, "y"}};
    // The version for items must agree with the one for plain ids: the same a and b again need 11
    // digits.
    EXPECT_EQ(short_id(a, items), "0123456789a");
}

TEST(UnitsSelector, JaroWinklerSuggestion) {
    // Three characters match (a, b, d), giving (3/4 + 3/6 + 3/3) / 3 = 0.75. The shared prefix of
    // two adds 2 * 0.1 * 0.25, which makes 0.8. The comparison is exact because the suggestion
    // limit sits on this very value.
    EXPECT_EQ(jaro_winkler("abcd", "abxyzd"), 0.8);
    // Two matches give (2/4 + 2/5 + 1) / 3 = 0.6333. With the bonus it would be about 0.7067.
    EXPECT_NEAR(jaro_winkler("abcd", "abxyz"), 0.6333, 1e-4); // no prefix bonus at or below 0.7
    EXPECT_EQ(jaro_winkler("", ""), 1.0);
    EXPECT_EQ(jaro_winkler("a", ""), 0.0);
    // All six letters match with one transposition: 0.9444, raised to 0.9611 by the common prefix
    // "mar".
    EXPECT_NEAR(jaro_winkler("martha", "marhta"), 0.9611, 1e-4);
    EXPECT_NEAR(jaro_winkler("dixon", "dicksonx"), 0.8133, 1e-4);
    // Counted over characters, not bytes.
    EXPECT_NEAR(jaro_winkler("\u00f1and\u00fa", "\u00f1andu"), 0.92, 1e-9);

    // Exactly 0.8 is enough.
    EXPECT_EQ(outcome(resolve(sel("abcd"), std::vector<Item>{{id_of(1), "ABXYZD"}})), "?ABXYZD");
    // Equal best similarity: the earlier item wins.
    EXPECT_EQ(outcome(resolve(sel("abcd"), std::vector<Item>{{id_of(1), "zz"}, {id_of(2), "abxyzd"},
                                                             {id_of(3), "abxyzd"}})),
              "?abxyzd");
    // Here the later item wins, since "abcx" scores 0.8333 plus a bonus for three shared letters,
    // about 0.8833, against 0.8 for "abxyzd".
    EXPECT_EQ(outcome(resolve(sel("abcd"), std::vector<Item>{{id_of(1), "abxyzd"}, {id_of(2), "abcx"}})),
              "?abcx");
    // The score is 0.6333, as computed above, so there is no suggestion.
    EXPECT_EQ(outcome(resolve(sel("abcd"), std::vector<Item>{{id_of(1), "abxyz"}})), "?");
    // Below 0.8: nothing; aliases are never suggested.
    EXPECT_EQ(outcome(resolve(sel("abcd"), std::vector<Item>{{id_of(1), "zzzz", UnitKind::Service, {"abcx"}}})),
              "?");
    // The suggestion comes from the pool only.
    EXPECT_EQ(outcome(resolve(sel("project:abcd"), std::vector<Item>{{id_of(1), "abcx"}})), "?");
}

TEST(UnitsSelector, FullUnicodeLowerCasing) {
    EXPECT_EQ(unicode_lowercase("\u00c9COLE"), "\u00e9cole");
    EXPECT_EQ(unicode_lowercase("\u0130"), "i\u0307"); // one character becomes two
    EXPECT_EQ(unicode_lowercase("\u039f\u0394\u039f\u03a3"), "\u03bf\u03b4\u03bf\u03c2"); // final sigma
    // The same capital sigma becomes the ordinary small letter at the start and the final form at
    // the end, so the lowering has to look at the neighbouring characters.
    EXPECT_EQ(unicode_lowercase("\u03a3\u0391\u03a3"), "\u03c3\u03b1\u03c2");
    // A byte that is not valid UTF-8 becomes the replacement character, and the text before it is
    // kept.
    EXPECT_EQ(unicode_lowercase("bad\xff"), "bad\uFFFD");

    const std::vector<Item> items = {{id_of(1), "\u00c9cole"}, {id_of(2), "\u0130stanbul"},
                                     {id_of(3), "\u039f\u0394\u039f\u03a3"}};
    EXPECT_EQ(outcome(resolve(sel("\u00c9COLE"), items)), "\u00c9cole");
    EXPECT_EQ(outcome(resolve(sel("\u00e9cole"), items)), "\u00c9cole");
    EXPECT_EQ(outcome(resolve_with(sel("\u0130STANBUL"), items, true)), "\u0130stanbul");
    // Works just because the stored name is lowered with a final sigma. Lowering letter by letter
    // would end it in the ordinary sigma and miss the typed text.
    EXPECT_EQ(outcome(resolve_with(sel("\u03bf\u03b4\u03bf\u03c2"), items, true)),
              "\u039f\u0394\u039f\u03a3");
}

TEST(UnitsSelector, CandidatesCarryDistinguishingSelectors) {
    // The first five names are equal once lowered, so the plain name singles out none of them. The
    // two web projects differ by alias, the service by its kind, and the two stacks by neither.
    const std::vector<Item> items = {
        {id_of(1), "web", UnitKind::Project, {"web-one"}, "/src/a \u00b7 web-one"},
        {id_of(2), "Web", UnitKind::Service, {}, "web@1"},
        {id_of(3), "web", UnitKind::Project, {"web-two"}, "/src/b \u00b7 web-two"},
        {id_of(4), "web", UnitKind::Stack},
        {id_of(5), "WEB", UnitKind::Stack},
        {id_of(6), "api", UnitKind::Project, {"shared"}},
        {id_of(7), "api", UnitKind::Project, {"shared"}},
    };
    auto r = resolve(sel("web"), items);
    ASSERT_TRUE(r.ambiguous());
    const auto& c = r.ambiguous()->candidates;
    // Guards the indexing below. The two items named api must not be among the candidates.
    ASSERT_EQ(c.size(), 5u);
    // "project:web" would fit the third item as well, so the alias is what tells this one apart.
    EXPECT_EQ(c[0].selector, "web-one");
    EXPECT_EQ(c[0].kind, KindWord::Project);
    EXPECT_EQ(c[0].detail, "/src/a \u00b7 web-one");
    EXPECT_EQ(c[1].selector, "service:Web"); // kind word lower case, name as stored
    EXPECT_EQ(c[1].name, "Web");
    EXPECT_EQ(c[2].selector, "web-two");
    // Both stacks have the same lowered name and kind and no alias, so no selector can be offered;
    // the id remains to tell them apart.
    EXPECT_EQ(c[3].selector, std::nullopt);
    EXPECT_EQ(c[4].selector, std::nullopt);
    EXPECT_EQ(c[0].id, id_of(1));
    // The short id is worked out against all seven items, including those that did not match, so
    // that it stays unique in the whole list.
    EXPECT_EQ(c[0].short_id, short_id_among(id_of(1), std::vector<Uuid>{id_of(1), id_of(2), id_of(3), id_of(4),
                                                                      id_of(5), id_of(6), id_of(7)}));

    // Shared aliases leave no selector.
    EXPECT_EQ(candidate(items[5], items).selector, std::nullopt);
    // A project and a service both named web, alone: kind-qualified names.
    const std::vector<Item> pair = {{id_of(1), "web", UnitKind::Project}, {id_of(2), "web", UnitKind::Service}};
    EXPECT_EQ(candidate(pair[0], pair).selector, "project:web");
    EXPECT_EQ(candidate(pair[1], pair).selector, "service:web");
    // Candidates are computed against the whole list, not the pool.
    auto within = resolve(sel("project:web"), items);
    ASSERT_TRUE(within.ambiguous());
    // Within the pool of two projects the selector is the same as for the whole list, and so still
    // works when typed without a kind word.
    EXPECT_EQ(within.ambiguous()->candidates[0].selector, "web-one");
    EXPECT_EQ(within.ambiguous()->candidates.size(), 2u);

    // Every distinguishing selector names its own item.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const auto cand = candidate(items[i], items);
        // Items that cannot be told apart by text, such as the two stacks, have nothing to check.
        if (!cand.selector) {
            continue;
        }
        auto back = resolve(sel(*cand.selector), items);
        ASSERT_TRUE(back.match()) << *cand.selector;
        EXPECT_EQ(back.match()->index, i) << *cand.selector;
        // The match points into the caller's list and is not a copy, so the list has to outlive
        // the result.
        EXPECT_EQ(back.match()->item, &items[i]);
    }
}

TEST(UnitsSelector, ItemsByPointerAndUnits) {
    Unit a;
    a.id = UnitId(id_of(1));
    a.kind = UnitKind::InfraDns;
    a.display_name = "DNS";
    Unit b;
    b.id = UnitId(id_of(2));
    b.kind = UnitKind::Daemon;
    b.display_name = "Tolvex daemon";
    // The resolver also takes lists of pointers and of reference wrappers. In both cases the match
    // gives the address of the Unit itself, not of the list element.
    const std::vector<const Unit*> by_pointer = {&a, &b};
    auto r = resolve(sel("infra:dns"), by_pointer);
    ASSERT_TRUE(r.match());
    EXPECT_EQ(r.match()->item, &a);
    const std::vector<std::reference_wrapper<const Unit>> by_ref = {std::cref(a), std::cref(b)};
    // A prefix match: "tolvex" begins the lowered name "tolvex daemon".
    auto d = resolve(sel("tolvex"), by_ref);
    ASSERT_TRUE(d.match());
    EXPECT_EQ(d.match()->item, &b);
    // decide() starts from positions already found. Two of them make an ambiguous result with
    // candidates.
    auto decided = decide(std::vector<std::size_t>{0, 1}, by_pointer);
    ASSERT_TRUE(decided);
    ASSERT_TRUE(decided->ambiguous());
    // The selector holds the display name as it is, space included and without quotes.
    EXPECT_EQ(decided->ambiguous()->candidates[1].selector, "daemon:Tolvex daemon");
    // With no positions there is no decision at all, which differs from a not-found result and
    // lets the caller go on to another step.
    EXPECT_FALSE(decide(std::vector<std::size_t>{}, by_pointer));
}

TEST(UnitsSelector, ShellQuoting) {
    struct Case {
        const char* text;
        const char* quoted;
    };
    // Text made of ASCII letters, digits and the punctuation in the second and third rows stays
    // bare; the rest is put in single quotes, accented letters included. Empty text needs a pair
    // of quotes or the shell would drop the argument. A single quote cannot stand inside single
    // quotes, so it closes them, adds an escaped quote and opens them again: it's becomes
    // 'it'\''s'.
    const Case cases[] = {
        {"", "''"},
        {"my-app_1.0", "my-app_1.0"},
        {"a+b/c:d@e", "a+b/c:d@e"},
        {"my app", "'my app'"},
        {"caf\u00e9", "'caf\u00e9'"},
        {"it's", "'it'\\''s'"},
        {"$(rm -rf)", "'$(rm -rf)'"},
        {"''", "''\\'''\\'''"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_for_shell(c.text), c.quoted) << c.text;
    }
}

} // namespace
} // namespace tolvex::units
