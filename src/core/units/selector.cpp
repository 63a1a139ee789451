#include "core/units/selector.hpp"

#include "core/base/enum_names.hpp"
#include "core/base/icu_library.hpp"
#include "core/base/text.hpp"

#include <unicode/utf16.h>

#include <algorithm>
#include <array>

namespace tolvex::units {

// ---------------------------------------------------------------------------
// Kind words

namespace {

// The word a selector is written with, and the value's own name.
constexpr auto kKindWordTexts = enum_names<KindWord>({
    {KindWord::Service, "service"},
    {KindWord::Project, "project"},
    {KindWord::Stack, "stack"},
    {KindWord::Infra, "infra"},
    {KindWord::Download, "download"},
    {KindWord::Install, "install"},
    {KindWord::Tunnel, "tunnel"},
    {KindWord::Daemon, "daemon"},
    {KindWord::Unknown, "unknown"},
});

constexpr auto kKindWordNames = enum_names<KindWord>({
    {KindWord::Service, "Service"},
    {KindWord::Project, "Project"},
    {KindWord::Stack, "Stack"},
    {KindWord::Infra, "Infra"},
    {KindWord::Download, "Download"},
    {KindWord::Install, "Install"},
    {KindWord::Tunnel, "Tunnel"},
    {KindWord::Daemon, "Daemon"},
    {KindWord::Unknown, "Unknown"},
});

} // namespace

std::string_view kind_word_text(KindWord word) noexcept { return kKindWordTexts.name_of(word); }

std::string_view kind_word_debug(KindWord word) noexcept { return kKindWordNames.name_of(word); }

std::optional<KindWord> parse_kind_word(std::string_view text) {
    return kKindWordTexts.from_name(ascii_lowercase(text));
}

KindWord kind_word_for(UnitKind kind) noexcept {
    switch (kind) {
    case UnitKind::Service: return KindWord::Service;
    case UnitKind::Project: return KindWord::Project;
    case UnitKind::Stack: return KindWord::Stack;
    case UnitKind::InfraDns:
    case UnitKind::InfraProxy:
    case UnitKind::HelperBootstrap: return KindWord::Infra;
    case UnitKind::Download: return KindWord::Download;
    case UnitKind::Install: return KindWord::Install;
    case UnitKind::TunnelShare: return KindWord::Tunnel;
    case UnitKind::Daemon: return KindWord::Daemon;
    case UnitKind::Unknown: return KindWord::Unknown;
    }
    return KindWord::Unknown;
}

bool kind_word_admits(KindWord word, UnitKind kind) noexcept {
    return kind_word_for(kind) == word;
}

// ---------------------------------------------------------------------------
// Parsing

std::string SelectorParseError::display() const {
    switch (kind_) {
    case Kind::Empty:
        return "selector cannot be empty";
    case Kind::EmptyName:
        return "selector '" + input_ + "' names a kind but no unit \u2014 try '" + kind_word_ +
               ":<name>'";
    }
    return {};
}

std::string SelectorParseError::debug() const {
    switch (kind_) {
    case Kind::Empty:
        return "Empty";
    case Kind::EmptyName:
        return "EmptyName { input: " + debug_quote(input_) + ", kind: " + debug_quote(kind_word_) +
               " }";
    }
    return {};
}

Result<UnitSelector, SelectorParseError> UnitSelector::parse(std::string_view input) {
    if (input.empty()) {
        return Err(SelectorParseError::empty());
    }
    const auto colon = input.find(':');
    if (colon != std::string_view::npos) {
        if (auto word = parse_kind_word(input.substr(0, colon))) {
            if (colon + 1 == input.size()) {
                return Err(SelectorParseError::empty_name(std::string(input),
                                                          std::string(kind_word_text(*word))));
            }
            return UnitSelector{std::string(input.substr(colon + 1)), word};
        }
    }
    return UnitSelector{std::string(input), std::nullopt};
}

std::optional<Uuid> UnitSelector::as_uuid() const {
    auto id = Uuid::parse(text);
    if (!id) {
        return std::nullopt;
    }
    return *id;
}

std::optional<std::string> UnitSelector::as_id_prefix() const {
    return normalize_id_prefix(text);
}

// ---------------------------------------------------------------------------
// Ids

namespace {

bool is_hex_digit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

} // namespace

std::optional<std::string> normalize_id_prefix(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '-') {
            continue;
        }
        if (!is_hex_digit(c)) {
            return std::nullopt;
        }
        out.push_back(c);
    }
    if (out.size() < 8 || out.size() > 32) {
        return std::nullopt;
    }
    return ascii_lowercase(out);
}

IdPrefixMatch match_id_prefix(std::string_view text, std::span<const Uuid> ids) {
    IdPrefixMatch out;
    const auto prefix = normalize_id_prefix(text);
    if (!prefix) {
        return out;
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i].simple().starts_with(*prefix)) {
            out.positions.push_back(i);
        }
    }
    out.kind = out.positions.empty()      ? IdPrefixMatch::Kind::NoMatch
               : out.positions.size() == 1 ? IdPrefixMatch::Kind::Unique
                                           : IdPrefixMatch::Kind::Several;
    return out;
}

std::string short_id_among(const Uuid& id, std::span<const Uuid> ids) {
    const std::string own = id.simple();
    std::vector<std::string> others;
    for (const auto& other : ids) {
        if (other != id) {
            others.push_back(other.simple());
        }
    }
    std::size_t length = 8;
    const auto shared = [&] {
        const std::string_view head = std::string_view(own).substr(0, length);
        return std::any_of(others.begin(), others.end(),
                           [&](const std::string& o) { return o.starts_with(head); });
    };
    while (shared()) {
        if (length == 32) {
            break;
        }
        ++length;
    }
    return own.substr(0, length);
}

// ---------------------------------------------------------------------------
// Text helpers

std::string unicode_lowercase(std::string_view text) {
    // ICU lower-cases the whole text at once, so context-dependent mappings
    // (a final sigma) and one-to-many mappings come out right. The root
    // locale keeps the result the same on every machine.
    return full_lowercase(text);
}

namespace {

std::vector<UChar32> code_points(std::string_view text) {
    const std::u16string s = utf16_of(text);
    std::vector<UChar32> out;
    for (std::size_t i = 0; i < s.size();) {
        UChar32 c = 0;
        U16_NEXT(s.data(), i, s.size(), c);
        out.push_back(c);
    }
    return out;
}

double jaro(const std::vector<UChar32>& a, const std::vector<UChar32>& b) {
    if (a.empty() && b.empty()) {
        return 1.0;
    }
    if (a.empty() || b.empty()) {
        return 0.0;
    }
    const std::size_t longer = std::max(a.size(), b.size());
    const std::size_t window = longer / 2 > 0 ? longer / 2 - 1 : 0;
    std::vector<bool> b_matched(b.size(), false);
    std::vector<UChar32> a_matches;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const std::size_t lo = i > window ? i - window : 0;
        const std::size_t hi = std::min(b.size(), i + window + 1);
        for (std::size_t j = lo; j < hi; ++j) {
            if (!b_matched[j] && a[i] == b[j]) {
                b_matched[j] = true;
                a_matches.push_back(a[i]);
                break;
            }
        }
    }
    const std::size_t m = a_matches.size();
    if (m == 0) {
        return 0.0;
    }
    std::size_t half_transpositions = 0;
    std::size_t k = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
        if (b_matched[j]) {
            if (b[j] != a_matches[k]) {
                ++half_transpositions;
            }
            ++k;
        }
    }
    const double md = static_cast<double>(m);
    const double t = static_cast<double>(half_transpositions / 2);
    return (md / static_cast<double>(a.size()) + md / static_cast<double>(b.size()) + (md - t) / md) /
           3.0;
}

} // namespace

double jaro_winkler(std::string_view a_text, std::string_view b_text) {
    const auto a = code_points(a_text);
    const auto b = code_points(b_text);
    const double j = jaro(a, b);
    if (j <= 0.7) {
        return j;
    }
    std::size_t prefix = 0;
    while (prefix < 4 && prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) {
        ++prefix;
    }
    // The order of operations matters at the 0.8 threshold: keep it fixed.
    return j + 0.1 * static_cast<double>(prefix) * (1.0 - j);
}

std::string quote_for_shell(std::string_view text) {
    if (text.empty()) {
        return "''";
    }
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '+' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
    });
    if (plain) {
        return std::string(text);
    }
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    out += "'";
    return out;
}

// ---------------------------------------------------------------------------
// Resolution

namespace {

// Lower-cased names and aliases of a whole list, computed once per call.
struct Lowered {
    std::vector<std::string> names;
    std::vector<std::vector<std::string>> aliases;

    explicit Lowered(std::span<const AddressableView> items) {
        names.reserve(items.size());
        aliases.reserve(items.size());
        for (const auto& item : items) {
            names.push_back(unicode_lowercase(item.name));
            std::vector<std::string> a;
            for (const auto& alias : item.aliases) {
                a.push_back(unicode_lowercase(alias));
            }
            aliases.push_back(std::move(a));
        }
    }
};

std::optional<std::string> distinguishing(const AddressableView& item,
                                          std::span<const AddressableView> items,
                                          const Lowered& lowered, KindWord word,
                                          std::string_view name) {
    const std::string own = unicode_lowercase(name);
    std::size_t same_name = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (kind_word_for(items[i].kind) == word && lowered.names[i] == own) {
            ++same_name;
        }
    }
    if (same_name == 1) {
        return std::string(kind_word_text(word)) + ":" + std::string(name);
    }
    for (const auto& alias : item.aliases) {
        const std::string a = unicode_lowercase(alias);
        std::size_t count = 0;
        for (std::size_t i = 0; i < items.size(); ++i) {
            const auto& al = lowered.aliases[i];
            if (lowered.names[i] == a || std::find(al.begin(), al.end(), a) != al.end()) {
                ++count;
            }
        }
        if (count == 1) {
            return alias;
        }
    }
    return std::nullopt;
}

Candidate make_candidate(const AddressableView& item, std::span<const AddressableView> items,
                         const Lowered& lowered) {
    std::vector<Uuid> ids;
    ids.reserve(items.size());
    for (const auto& i : items) {
        ids.push_back(i.id);
    }
    const KindWord word = kind_word_for(item.kind);
    return Candidate{item.id,
                     item.name,
                     word,
                     item.detail,
                     short_id_among(item.id, ids),
                     distinguishing(item, items, lowered, word, item.name)};
}

std::optional<ViewResolution> decide_lowered(const std::vector<std::size_t>& matches,
                                             std::span<const AddressableView> items,
                                             const Lowered& lowered) {
    if (matches.empty()) {
        return std::nullopt;
    }
    if (matches.size() == 1) {
        return ViewResolution{ViewResolution::Match{matches[0]}};
    }
    ViewResolution::Ambiguous ambiguous;
    for (std::size_t index : matches) {
        ambiguous.candidates.push_back(make_candidate(items[index], items, lowered));
    }
    return ViewResolution{std::move(ambiguous)};
}

} // namespace

std::optional<ViewResolution> decide_views(const std::vector<std::size_t>& matches,
                                           std::span<const AddressableView> items) {
    return decide_lowered(matches, items, Lowered(items));
}

Candidate candidate_of(const AddressableView& item, std::span<const AddressableView> items) {
    return make_candidate(item, items, Lowered(items));
}

std::optional<std::string> distinguishing_selector_of(const AddressableView& item,
                                                      std::span<const AddressableView> items,
                                                      KindWord word, std::string_view name) {
    return distinguishing(item, items, Lowered(items), word, name);
}

ViewResolution resolve_views(const UnitSelector& selector, std::span<const AddressableView> items,
                             bool exact_only) {
    std::vector<std::size_t> pool;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (!selector.kind || kind_word_admits(*selector.kind, items[i].kind)) {
            pool.push_back(i);
        }
    }

    // A text that reads as a UUID names exactly that id and is never
    // compared with names.
    if (auto uuid = selector.as_uuid()) {
        for (std::size_t i : pool) {
            if (items[i].id == *uuid) {
                return ViewResolution{ViewResolution::Match{i}};
            }
        }
        return ViewResolution{ViewResolution::NotFound{}};
    }

    const Lowered lowered(items);
    const std::string q = unicode_lowercase(selector.text);
    const auto matching = [&](auto pred) {
        std::vector<std::size_t> out;
        for (std::size_t i : pool) {
            if (pred(i)) {
                out.push_back(i);
            }
        }
        return out;
    };

    if (auto r = decide_lowered(matching([&](std::size_t i) { return lowered.names[i] == q; }),
                                items, lowered)) {
        return std::move(*r);
    }

    const auto by_alias = matching([&](std::size_t i) {
        const auto& a = lowered.aliases[i];
        return std::find(a.begin(), a.end(), q) != a.end();
    });
    if (by_alias.size() > 1) {
        // Several installed versions of one service answer to its name; the
        // default version is what that name means.
        const UnitKind kind = items[by_alias[0]].kind;
        const bool one_kind = std::all_of(by_alias.begin(), by_alias.end(),
                                          [&](std::size_t i) { return items[i].kind == kind; });
        const auto defaults = std::count_if(by_alias.begin(), by_alias.end(),
                                            [&](std::size_t i) { return items[i].is_default; });
        if (one_kind && defaults == 1) {
            for (std::size_t i : by_alias) {
                if (items[i].is_default) {
                    return ViewResolution{ViewResolution::Match{i}};
                }
            }
        }
    }
    if (auto r = decide_lowered(by_alias, items, lowered)) {
        return std::move(*r);
    }

    if (!exact_only) {
        if (auto r = decide_lowered(
                matching([&](std::size_t i) { return lowered.names[i].starts_with(q); }), items,
                lowered)) {
            return std::move(*r);
        }
    }

    if (auto prefix = selector.as_id_prefix()) {
        if (auto r = decide_lowered(
                matching([&](std::size_t i) { return items[i].id.simple().starts_with(*prefix); }),
                items, lowered)) {
            return std::move(*r);
        }
    }

    std::optional<std::size_t> best;
    double best_score = 0.0;
    for (std::size_t i : pool) {
        const double score = jaro_winkler(q, lowered.names[i]);
        if (score >= 0.8 && (!best || score > best_score)) {
            best = i;
            best_score = score;
        }
    }
    if (best) {
        return ViewResolution{ViewResolution::NotFound{items[*best].name}};
    }
    return ViewResolution{ViewResolution::NotFound{}};
}

} // namespace tolvex::units
