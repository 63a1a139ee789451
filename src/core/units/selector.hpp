#pragma once

// Selectors: the text by which people, scripts and AI clients name one unit,
// one registered project or one stack.
//
// Grammar: an optional kind word and a colon ("service:db"), then the text to
// match, tried in this order against a list the caller supplies:
//   1. a full id (any UUID text form)     -> that item or nothing at all
//   2. an exact name                      (full Unicode lower-casing)
//   3. an alias                           (a shared alias picks the one default
//                                          of items of one kind)
//   4. the beginning of a name            (skipped with exact_only)
//   5. an id prefix of 8 to 32 hex digits (hyphens ignored)
// The first step that finds anything decides; two or more matches there are
// an ambiguity, reported with candidates (never narrowed silently). When
// nothing matches, the closest name (Jaro-Winkler >= 0.8) is suggested.
//
// Resolution runs in clients only, never in the daemon. Nothing here keeps
// state, logs or does I/O; the module never sorts: ties and candidate order
// follow the caller's list.
//
// The Addressable contract is met by free functions found by
// argument-dependent lookup beside the item type:
//   addressable_id(x)         -> Uuid (or something convertible)
//   addressable_name(x)       -> text
//   addressable_kind(x)       -> UnitKind
//   addressable_aliases(x)    -> list of texts   (optional; none by default)
//   addressable_detail(x)     -> optional text   (optional; none by default)
//   addressable_is_default(x) -> bool            (optional; false by default)

#include "core/base/result.hpp"
#include "core/base/uuid.hpp"
#include "core/units/kind.hpp"

#include <concepts>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace tolvex::units {

// ---------------------------------------------------------------------------
// Kind words

enum class KindWord { Service, Project, Stack, Infra, Download, Install, Tunnel, Daemon, Unknown };

// The lower-case word: "service", "infra", ...
std::string_view kind_word_text(KindWord word) noexcept;
// The variant name: "Service", "Infra", ...
std::string_view kind_word_debug(KindWord word) noexcept;
// ASCII letters are lower-cased, nothing else; then an exact comparison with
// the nine words.
std::optional<KindWord> parse_kind_word(std::string_view text);
// The one kind word of each unit kind (the three infrastructure kinds give Infra).
KindWord kind_word_for(UnitKind kind) noexcept;
// Whether `word` admits items of `kind`.
bool kind_word_admits(KindWord word, UnitKind kind) noexcept;

// ---------------------------------------------------------------------------
// Parsing

class SelectorParseError {
public:
    enum class Kind { Empty, EmptyName };

    static SelectorParseError empty() { return SelectorParseError(Kind::Empty, {}, {}); }
    static SelectorParseError empty_name(std::string input, std::string kind) {
        return SelectorParseError(Kind::EmptyName, std::move(input), std::move(kind));
    }

    Kind kind() const noexcept { return kind_; }
    // EmptyName: the whole input as typed, and the kind word in lower case.
    const std::string& input() const noexcept { return input_; }
    const std::string& kind_word() const noexcept { return kind_word_; }

    //   selector cannot be empty
    //   selector 'service:' names a kind but no unit — try 'service:<name>'
    std::string display() const;
    //   Empty
    //   EmptyName { input: "service:", kind: "service" }
    std::string debug() const;

    friend bool operator==(const SelectorParseError&, const SelectorParseError&) = default;

private:
    SelectorParseError(Kind kind, std::string input, std::string kind_word)
        : kind_(kind), input_(std::move(input)), kind_word_(std::move(kind_word)) {}

    Kind kind_;
    std::string input_;
    std::string kind_word_;
};

struct UnitSelector {
    // The text to match: never empty after parsing, kept exactly as typed.
    std::string text;
    // Present when the input began with a kind word and a colon.
    std::optional<KindWord> kind;

    // No trimming anywhere: " service:db" has no kind word.
    static Result<UnitSelector, SelectorParseError> parse(std::string_view input);

    // The text as a UUID in any standard text form.
    std::optional<Uuid> as_uuid() const;
    // normalize_id_prefix(text).
    std::optional<std::string> as_id_prefix() const;

    friend bool operator==(const UnitSelector&, const UnitSelector&) = default;
};

// ---------------------------------------------------------------------------
// Ids

// Hyphens removed and ASCII lower-cased; an id prefix when 8 to 32 characters
// remain and the text held only hexadecimal digits and hyphens.
std::optional<std::string> normalize_id_prefix(std::string_view text);

struct IdPrefixMatch {
    enum class Kind { Unique, Several, NoMatch };
    Kind kind = Kind::NoMatch;
    // Unique: one position; Several: every position, in list order.
    std::vector<std::size_t> positions;

    friend bool operator==(const IdPrefixMatch&, const IdPrefixMatch&) = default;
};

IdPrefixMatch match_id_prefix(std::string_view text, std::span<const Uuid> ids);

// The shortest beginning (at least 8 digits, at most 32) of the id's simple
// form that no other id of the list shares; the id itself and repeats of it
// do not count.
std::string short_id_among(const Uuid& id, std::span<const Uuid> ids);

// ---------------------------------------------------------------------------
// Text helpers

// Full Unicode lower-casing of the whole text (one character may become
// several); invalid UTF-8 is replaced by U+FFFD first.
std::string unicode_lowercase(std::string_view text);

// The Jaro-Winkler similarity of two texts, over Unicode characters.
double jaro_winkler(std::string_view a, std::string_view b);

// The text quoted for pasting into a POSIX shell: '' for the empty text;
// unchanged when every character is an ASCII letter, digit or one of
// + - . / : @ _; otherwise single-quoted with each ' written as '\''.
std::string quote_for_shell(std::string_view text);

// ---------------------------------------------------------------------------
// Addressable items

template <class T>
concept Addressable = requires(const T& x) {
    { addressable_id(x) } -> std::convertible_to<Uuid>;
    { addressable_name(x) } -> std::convertible_to<std::string_view>;
    { addressable_kind(x) } -> std::convertible_to<UnitKind>;
};

// What resolution needs of one item, copied out of it.
struct AddressableView {
    Uuid id;
    std::string name;
    UnitKind kind = UnitKind::Unknown;
    std::vector<std::string> aliases;
    std::optional<std::string> detail;
    bool is_default = false;
};

template <Addressable T>
AddressableView view_of(const T& x) {
    AddressableView v;
    v.id = addressable_id(x);
    v.name = std::string(std::string_view(addressable_name(x)));
    v.kind = addressable_kind(x);
    if constexpr (requires { addressable_aliases(x); }) {
        for (const auto& alias : addressable_aliases(x)) {
            v.aliases.emplace_back(std::string_view(alias));
        }
    }
    if constexpr (requires { addressable_detail(x); }) {
        v.detail = addressable_detail(x);
    }
    if constexpr (requires { addressable_is_default(x); }) {
        v.is_default = addressable_is_default(x);
    }
    return v;
}

// One row of an ambiguity explanation.
struct Candidate {
    Uuid id;
    // As stored, in its own letter case.
    std::string name;
    KindWord kind = KindWord::Unknown;
    std::optional<std::string> detail;
    // Computed among all items of the list.
    std::string short_id;
    // A selector naming this item and no other; none when there is none (front
    // ends then offer the short id).
    std::optional<std::string> selector;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The outcome over views: the position of the match in the list.
struct ViewResolution {
    struct Match {
        std::size_t index;
        friend bool operator==(const Match&, const Match&) = default;
    };
    struct NotFound {
        std::optional<std::string> suggestion;
        friend bool operator==(const NotFound&, const NotFound&) = default;
    };
    struct Ambiguous {
        std::vector<Candidate> candidates;
        friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
    };
    std::variant<Match, NotFound, Ambiguous> value;
};

// The resolver behind resolve/resolve_with, over views in the caller's order.
ViewResolution resolve_views(const UnitSelector& selector, std::span<const AddressableView> items,
                             bool exact_only);
// decide over views: none for no match, Match for one, Ambiguous otherwise.
std::optional<ViewResolution> decide_views(const std::vector<std::size_t>& matches,
                                           std::span<const AddressableView> items);
Candidate candidate_of(const AddressableView& item, std::span<const AddressableView> items);
std::optional<std::string> distinguishing_selector_of(const AddressableView& item,
                                                      std::span<const AddressableView> items,
                                                      KindWord word, std::string_view name);

// ---------------------------------------------------------------------------
// Resolution over the caller's items

namespace detail {
template <class E>
struct is_reference_wrapper : std::false_type {};
template <class U>
struct is_reference_wrapper<std::reference_wrapper<U>> : std::true_type {};

template <class E>
const auto& deref_item(const E& e) {
    if constexpr (std::is_pointer_v<E>) {
        return *e;
    } else if constexpr (is_reference_wrapper<E>::value) {
        return e.get();
    } else {
        return e;
    }
}

template <class Range>
using item_t = std::remove_cvref_t<decltype(deref_item(*std::begin(std::declval<const Range&>())))>;

template <class Range>
std::vector<AddressableView> views_of(const Range& items) {
    std::vector<AddressableView> views;
    for (const auto& e : items) {
        views.push_back(view_of(deref_item(e)));
    }
    return views;
}

template <class Range>
const auto& item_at(const Range& items, std::size_t index) {
    auto it = std::begin(items);
    std::advance(it, static_cast<std::ptrdiff_t>(index));
    return deref_item(*it);
}
} // namespace detail

// Borrows from the caller's list: a Match points into it, so the list must
// outlive the resolution.
template <class T>
struct Resolution {
    // The one matching element of the caller's list (no copy is made).
    struct Match {
        const T* item;
        std::size_t index;
    };
    struct NotFound {
        std::optional<std::string> suggestion;
    };
    struct Ambiguous {
        std::vector<Candidate> candidates;
    };
    std::variant<Match, NotFound, Ambiguous> value;

    const Match* match() const { return std::get_if<Match>(&value); }
    const NotFound* not_found() const { return std::get_if<NotFound>(&value); }
    const Ambiguous* ambiguous() const { return std::get_if<Ambiguous>(&value); }
};

namespace detail {
template <class Range>
Resolution<item_t<Range>> lift(ViewResolution r, const Range& items) {
    using T = item_t<Range>;
    if (auto* m = std::get_if<ViewResolution::Match>(&r.value)) {
        return {typename Resolution<T>::Match{&item_at(items, m->index), m->index}};
    }
    if (auto* n = std::get_if<ViewResolution::NotFound>(&r.value)) {
        return {typename Resolution<T>::NotFound{std::move(n->suggestion)}};
    }
    return {typename Resolution<T>::Ambiguous{
        std::move(std::get<ViewResolution::Ambiguous>(r.value).candidates)}};
}
} // namespace detail

// `items`: a list (any range) of one Addressable type, held by value, by
// pointer or by reference_wrapper. exact_only switches off the name-prefix
// step, for operations that must not act on a partly typed name.
template <class Range>
Resolution<detail::item_t<Range>> resolve_with(const UnitSelector& selector, const Range& items,
                                               bool exact_only) {
    const auto views = detail::views_of(items);
    return detail::lift(resolve_views(selector, views, exact_only), items);
}

template <class Range>
Resolution<detail::item_t<Range>> resolve(const UnitSelector& selector, const Range& items) {
    return resolve_with(selector, items, false);
}

// The matches of one step (positions in `items`) decided: none, Match or
// Ambiguous with candidates computed against the whole list.
template <class Range>
std::optional<Resolution<detail::item_t<Range>>> decide(const std::vector<std::size_t>& matches,
                                                        const Range& items) {
    const auto views = detail::views_of(items);
    auto r = decide_views(matches, views);
    if (!r) {
        return std::nullopt;
    }
    return detail::lift(std::move(*r), items);
}

// The candidate row of `item`, short id and selector computed against the
// whole list `items`.
template <Addressable T, class Range>
Candidate candidate(const T& item, const Range& items) {
    const auto views = detail::views_of(items);
    return candidate_of(view_of(item), views);
}

template <Addressable T, class Range>
std::optional<std::string> distinguishing_selector(const T& item, const Range& items, KindWord word,
                                                   std::string_view name) {
    const auto views = detail::views_of(items);
    return distinguishing_selector_of(view_of(item), views, word, name);
}

template <class Range>
std::string short_id(const Uuid& id, const Range& items) {
    std::vector<Uuid> ids;
    for (const auto& e : items) {
        ids.push_back(addressable_id(detail::deref_item(e)));
    }
    return short_id_among(id, ids);
}

} // namespace tolvex::units
