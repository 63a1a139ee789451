/*
 * Turns range text into sets of comparators by rewriting strings, then tests versions against
 * those sets. Range::parse collapses white space and splits at "||"; parse_set then rewrites
 * hyphen, caret, tilde and partial forms until plain comparators such as ">=1.2.0" remain, which
 * make_comparator turns into values. Hyphen ranges and operators followed by a space must be dealt
 * with before the text is split at spaces, so the order of the steps matters. Text that no rewrite
 * recognises passes through unchanged and is refused when make_comparator cannot parse it. A
 * version must pass all comparators of a set, but one passing set is enough for the range.
 */
#include "core/semver/range.hpp"

#include <re2/re2.h>

#include <algorithm>

namespace tolvex::semver {

namespace {

// The grammar pieces, written as npm writes them so that the desugaring
// below matches npm's token for token. Inputs reach these patterns with all
// white space collapsed to single spaces.
const std::string kNum = "0|[1-9]\\d*";
const std::string kNumLoose = "\\d+";
const std::string kNonNum = "\\d*[a-zA-Z-][a-zA-Z0-9-]*";
const std::string kPreId = "(?:" + kNonNum + "|" + kNum + ")";
const std::string kPreIdLoose = "(?:" + kNonNum + "|" + kNumLoose + ")";
const std::string kPre = "(?:-(" + kPreId + "(?:\\." + kPreId + ")*))";
const std::string kPreLoose = "(?:-?(" + kPreIdLoose + "(?:\\." + kPreIdLoose + ")*))";
const std::string kBuild = "(?:\\+([a-zA-Z0-9-]+(?:\\.[a-zA-Z0-9-]+)*))";
const std::string kLoosePlain = "[v=\\s]*(" + kNumLoose + ")\\.(" + kNumLoose + ")\\.(" + kNumLoose +
                                ")" + kPreLoose + "?" + kBuild + "?";
const std::string kGtlt = "((?:<|>)?=?)";
// A bare alternation, like kNum, so the patterns that use it wrap it in a group; otherwise its "|"
// would split the whole pattern in two.
const std::string kXId = kNum + "|x|X|\\*";
// Holds five capturing groups: major, minor, patch, pre-release and build. The replace functions
// read them by number, so a group added or removed here shifts their indexes.
const std::string kXPlain = "[v=\\s]*(" + kXId + ")(?:\\.(" + kXId + ")(?:\\.(" + kXId + ")(?:" +
                            kPre + ")?" + kBuild + "?)?)?";

struct Patterns {
    RE2 build{kBuild};
    // Each side has an outer group before its own five, so groups 1 to 6 describe the lower end
    // and 7 to 12 the upper end.
    RE2 hyphen{"\\s*(" + kXPlain + ")\\s+-\\s+(" + kXPlain + ")\\s*"};
    RE2 comparator_trim{"(\\s*)" + kGtlt + "\\s*(" + kLoosePlain + "|" + kXPlain + ")"};
    RE2 tilde_trim{"(\\s*)(?:~>?)\\s+"};
    RE2 caret_trim{"(\\s*)(?:\\^)\\s+"};
    RE2 tilde{"(?:~>?)" + kXPlain};
    RE2 caret{"(?:\\^)" + kXPlain};
    RE2 xrange{kGtlt + "\\s*" + kXPlain};
    RE2 star{"(<|>)?=?\\s*\\*"};
    RE2 gte0{"\\s*>=\\s*0\\.0\\.0\\s*"};
};

const Patterns& patterns() {
    // Compiled once, on the first call, and shared by later calls, since building a pattern costs
    // far more than matching with it.
    static const Patterns p;
    return p;
}

std::string sp(const re2::StringPiece& piece) {
    // An optional group that took no part in the match has null data. It becomes an empty string,
    // which is_x counts as a wildcard; that is how "1.2" comes to mean the same as "1.2.x".
    return piece.data() ? std::string(piece.data(), piece.size()) : std::string();
}

// Full match of `re` against `text`, filling `groups` (unmatched groups are
// empty).
bool full_match(std::string_view text, const RE2& re, std::vector<std::string>& groups) {
    const int n = re.NumberOfCapturingGroups();
    // The three vectors get their full size up front because arg_ptrs points into args and args
    // into pieces; growing one later would leave those pointers dangling.
    std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(n));
    std::vector<RE2::Arg> args(static_cast<std::size_t>(n));
    std::vector<const RE2::Arg*> arg_ptrs(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        args[static_cast<std::size_t>(i)] = &pieces[static_cast<std::size_t>(i)];
        arg_ptrs[static_cast<std::size_t>(i)] = &args[static_cast<std::size_t>(i)];
    }
    if (!RE2::FullMatchN(re2::StringPiece(text.data(), text.size()), re, arg_ptrs.data(), n)) {
        return false;
    }
    groups.assign(1, std::string()); // group 0 unused: numbering as in npm
    for (const auto& p : pieces) {
        // The pieces are views into `text`, so they are copied into strings that the caller can
        // keep.
        groups.push_back(sp(p));
    }
    return true;
}

bool is_x(const std::string& id) { return id.empty() || id == "x" || id == "X" || id == "*"; }

// The decimal text one above `digits` (any length; the comparator parser
// later refuses what is too large).
std::string inc(const std::string& digits) {
    // Works on text with a carry from the right: "199" becomes "200". When all digits are 9, the
    // loop ends with i at -1 and a 1 goes in front: "99" turns to "00", then "100". Callers rule
    // out wildcards and empty parts first.
    std::string out = digits;
    int i = static_cast<int>(out.size()) - 1;
    for (; i >= 0; --i) {
        if (out[static_cast<std::size_t>(i)] == '9') {
            out[static_cast<std::size_t>(i)] = '0';
        } else {
            ++out[static_cast<std::size_t>(i)];
            break;
        }
    }
    if (i < 0) {
        out.insert(out.begin(), '1');
    }
    return out;
}

std::vector<std::string> split_on(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        // Empty parts are kept, so the result has at least one element: "1.x||" gives "1.x" and
        // "". The empty part later becomes a comparator without a version.
        const std::size_t at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

// Splits at runs of white space, keeping empty leading and trailing parts as
// JavaScript's split(/\s+/) does.
std::vector<std::string> split_ws(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    std::size_t i = 0;
    while (i < s.size()) {
        if (std::size_t n = js_space_at(s, i)) {
            out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is cleared before it collects
            // the next part.
            cur.clear();
            while (n) {
                i += n;
                n = js_space_at(s, i);
            }
        } else {
            cur += s[i++];
        }
    }
    out.push_back(std::move(cur));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) {
            out += sep;
        }
        out += parts[i];
    }
    return out;
}

// "1.2.3 - 2.3" => ">=1.2.3 <2.4.0-0"
std::string hyphen_replace(const std::string& range) {
    std::vector<std::string> g;
    if (!full_match(range, patterns().hyphen, g)) {
        return range;
    }
    std::string from = g[1];
    const std::string &fM = g[2], &fm = g[3], &fp = g[4];
    std::string to = g[7];
    const std::string &tM = g[8], &tm = g[9], &tp = g[10], &tpr = g[11];
    // A wildcard major leaves its end of the range open: "* - 2" yields only "<3.0.0-0", and the
    // final trim removes the space left by the empty lower end.
    if (is_x(fM)) {
        from = "";
    } else if (is_x(fm)) {
        from = ">=" + fM + ".0.0";
    } else if (is_x(fp)) {
        from = ">=" + fM + "." + fm + ".0";
    } else {
        from = ">=" + from; // as written, pre-release and all
    }
    if (is_x(tM)) {
        to = "";
    } else if (is_x(tm)) {
        // "0" is the lowest pre-release identifier, so "<3.0.0-0" shuts out the pre-releases of
        // 3.0.0 as well. A plain "<3.0.0" would have 3.0.0-beta below the bound.
        to = "<" + inc(tM) + ".0.0-0";
    } else if (is_x(tp)) {
        to = "<" + tM + "." + inc(tm) + ".0-0";
    } else if (!tpr.empty()) {
        to = "<=" + tM + "." + tm + "." + tp + "-" + tpr;
    } else {
        to = "<=" + to;
    }
    return std::string(trim_js_space(from + " " + to));
}

// "~1.2" => ">=1.2.0 <1.3.0-0"
std::string replace_tilde(const std::string& comp) {
    std::vector<std::string> g;
    if (!full_match(comp, patterns().tilde, g)) {
        return comp;
    }
    const std::string &M = g[1], &m = g[2], &p = g[3], &pr = g[4];
    if (is_x(M)) {
        return "";
    }
    if (is_x(m)) {
        return ">=" + M + ".0.0 <" + inc(M) + ".0.0-0";
    }
    if (is_x(p)) {
        return ">=" + M + "." + m + ".0 <" + M + "." + inc(m) + ".0-0";
    }
    if (!pr.empty()) {
        // The pre-release goes into the lower bound only: "~1.2.3-beta.1" gives ">=1.2.3-beta.1
        // <1.3.0-0".
        return ">=" + M + "." + m + "." + p + "-" + pr + " <" + M + "." + inc(m) + ".0-0";
    }
    return ">=" + M + "." + m + "." + p + " <" + M + "." + inc(m) + ".0-0";
}

// "^0.2.3" => ">=0.2.3 <0.3.0-0"
std::string replace_caret(const std::string& comp) {
    std::vector<std::string> g;
    if (!full_match(comp, patterns().caret, g)) {
        return comp;
    }
    const std::string &M = g[1], &m = g[2], &p = g[3], &pr = g[4];
    if (is_x(M)) {
        return "";
    }
    if (is_x(m)) {
        return ">=" + M + ".0.0 <" + inc(M) + ".0.0-0";
    }
    if (is_x(p)) {
        // Under major 0 the minor number sets the limit: "^0.2" gives ">=0.2.0 <0.3.0-0", while
        // "^1.2" gives ">=1.2.0 <2.0.0-0".
        if (M == "0") {
            return ">=" + M + "." + m + ".0 <" + M + "." + inc(m) + ".0-0";
        }
        return ">=" + M + "." + m + ".0 <" + inc(M) + ".0.0-0";
    }
    const std::string lower = ">=" + M + "." + m + "." + p + (pr.empty() ? "" : "-" + pr);
    // The upper bound raises the leftmost part that is not 0, or the patch when major and minor
    // are both 0: "^0.0.3" gives ">=0.0.3 <0.0.4-0". Comparing with the text "0" is enough because
    // the grammar allows no leading zeros.
    if (M == "0") {
        if (m == "0") {
            return lower + " <" + M + "." + m + "." + inc(p) + "-0";
        }
        return lower + " <" + M + "." + inc(m) + ".0-0";
    }
    return lower + " <" + inc(M) + ".0.0-0";
}

// ">1.2" => ">=1.3.0", "1.x" => ">=1.0.0 <2.0.0-0", "<=7.x" => "<8.0.0-0"
std::string replace_xrange(std::string_view raw) {
    const std::string comp(trim_js_space(raw));
    std::vector<std::string> g;
    if (!full_match(comp, patterns().xrange, g)) {
        return comp;
    }
    std::string gtlt = g[1];
    std::string M = g[2], m = g[3], p = g[4];
    // A number after a wildcard, as in "1.x.3" or "x.1", has no meaning as a range. The text is
    // returned as it is, and make_comparator then refuses it.
    if ((is_x(M) && !is_x(m)) || (is_x(m) && !p.empty() && !is_x(p))) {
        return comp;
    }
    const bool xM = is_x(M);
    const bool xm = xM || is_x(m);
    const bool xp = xm || is_x(p);
    // Equality with a partial version means the whole span it covers, so "=1.2" is handled as
    // "1.2" and gives ">=1.2.0 <1.3.0-0".
    if (gtlt == "=" && xp) {
        gtlt = "";
    }
    std::string pr;
    if (xM) {
        // No version lies strictly above or below all others, so ">*" and "<*" become the set that
        // admits nothing. The other operators give "*", which parse_comparator later empties.
        return gtlt == ">" || gtlt == "<" ? "<0.0.0-0" : "*";
    }
    if (!gtlt.empty() && xp) {
        if (xm) {
            m = "0";
        }
        p = "0";
        // Being above a partial version means starting after its whole span, so ">1" becomes
        // ">=2.0.0" and ">1.2" becomes ">=1.3.0".
        if (gtlt == ">") {
            gtlt = ">=";
            if (xm) {
                M = inc(M);
                m = "0";
            } else {
                m = inc(m);
            }
            // In the same way "<=1.2" takes in all of 1.2.x and becomes "<1.3.0-0". For "<" and
            // ">=" the zeros already filled in are enough: ">=1.2" becomes ">=1.2.0".
            p = "0";
        } else if (gtlt == "<=") {
            gtlt = "<";
            if (xm) {
                M = inc(M);
            } else {
                m = inc(m);
            }
        }
        if (gtlt == "<") {
            pr = "-0";
        }
        return gtlt + M + "." + m + "." + p + pr;
    }
    if (xm) {
        return ">=" + M + ".0.0 <" + inc(M) + ".0.0-0";
    }
    if (xp) {
        return ">=" + M + "." + m + ".0 <" + M + "." + inc(m) + ".0-0";
    }
    return comp;
}

template <class F>
std::string map_tokens(std::string_view comp, bool trim_first, F f) {
    // Runs `f` on each token because an earlier rewrite may have turned one token into two.
    // Joining with a space lets the next rewrite split the result again.
    std::vector<std::string> parts = split_ws(trim_first ? trim_js_space(comp) : comp);
    for (auto& part : parts) {
        part = f(part);
    }
    return join(parts, " ");
}

std::string parse_comparator(std::string comp) {
    RE2::Replace(&comp, patterns().build, "");
    comp = map_tokens(comp, true, replace_caret);
    comp = map_tokens(comp, true, replace_tilde);
    // This step also sees the bounds written by the caret and tilde steps. They are complete
    // versions without wildcards, so they pass through unchanged.
    comp = map_tokens(comp, false, replace_xrange);
    comp = std::string(trim_js_space(comp));
    // Runs last, since the x-range step may have just produced "*". The empty text that remains
    // stands for a comparator without a version.
    RE2::Replace(&comp, patterns().star, "");
    return comp;
}

std::optional<Comparator> make_comparator(std::string_view text) {
    const std::string comp = collapse_js_space(text);
    Comparator c;
    if (comp.empty()) {
        return c;
    }
    std::string_view rest = comp;
    // The two-character operators are tested first; otherwise "<=1.0.0" would be read as "<"
    // followed by "=1.0.0", which does not parse as a version.
    if (rest.starts_with("<=")) {
        c.op = Comparator::Op::Le;
        rest.remove_prefix(2);
    } else if (rest.starts_with(">=")) {
        c.op = Comparator::Op::Ge;
        rest.remove_prefix(2);
    } else if (rest.starts_with("<")) {
        c.op = Comparator::Op::Lt;
        rest.remove_prefix(1);
    } else if (rest.starts_with(">")) {
        c.op = Comparator::Op::Gt;
        rest.remove_prefix(1);
    } else if (rest.starts_with("=")) {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    // The version must be the whole rest (no surrounding space of its own).
    if (rest.empty() || rest.back() == ' ') {
        return std::nullopt;
    }
    c.version = Version::parse(rest);
    if (!c.version) {
        return std::nullopt;
    }
    return c;
}

// 0.0.0-0 is the lowest version there is, so nothing can be below it. The test relies on the exact
// text that Comparator::to_string prints.
bool is_null_set(const Comparator& c) { return c.to_string() == "<0.0.0-0"; }
bool is_any(const Comparator& c) { return !c.version.has_value(); }

std::optional<std::vector<Comparator>> parse_set(std::string range) {
    const Patterns& pat = patterns();
    RE2::GlobalReplace(&range, pat.build, "");
    // Must come before the split at spaces, since a hyphen range has spaces inside it.
    range = hyphen_replace(range);
    // Joins operators to their versions, so that ">= 1.2.3" or "~ 1.2" stays one piece when the
    // text is split at spaces below. Group 1 puts back the space before the operator, which keeps
    // neighbouring comparators apart.
    RE2::GlobalReplace(&range, pat.comparator_trim, "\\1\\2\\3");
    RE2::GlobalReplace(&range, pat.tilde_trim, "\\1~");
    RE2::GlobalReplace(&range, pat.caret_trim, "\\1^");

    std::vector<std::string> comps = split_on(range, " ");
    for (auto& comp : comps) {
        comp = parse_comparator(comp);
    }
    // One piece may now hold two comparators, as "^1.2.3" gives ">=1.2.3 <2.0.0-0", so the text is
    // joined and split again to get one comparator per item.
    std::vector<std::string> list = split_ws(join(comps, " "));

    // Every comparator must parse, even after one that admits nothing.
    std::vector<Comparator> parsed;
    for (auto& item : list) {
        std::string comp(trim_js_space(item));
        if (RE2::FullMatch(comp, pat.gte0)) {
            comp.clear(); // ">=0.0.0" admits what "*" admits
        }
        auto c = make_comparator(comp);
        if (!c) {
            return std::nullopt;
        }
        parsed.push_back(std::move(*c));
    }
    std::vector<Comparator> out;
    for (auto& c : parsed) {
        // A conjunction with a member that admits nothing admits nothing, so that member alone
        // stands for the set. Range::parse relies on this when it looks only at the front
        // comparator.
        if (is_null_set(c)) {
            return std::vector<Comparator>{c};
        }
        if (std::find(out.begin(), out.end(), c) == out.end()) {
            out.push_back(std::move(c));
        }
    }
    // Duplicates are already gone, so at most one comparator here has no version. With two or more
    // in the list, a real one remains and the set cannot become empty.
    if (out.size() > 1) {
        std::erase_if(out, is_any);
    }
    return out;
}

bool test_set(const std::vector<Comparator>& set, const Version& v) {
    for (const auto& c : set) {
        if (!c.test(v)) {
            return false;
        }
    }
    // Being within the bounds is not enough for a pre-release: 1.3.0-alpha lies between the bounds
    // of ">=1.2.3 <2.0.0-0" but is refused, because the only pre-release named there belongs to
    // 2.0.0.
    if (v.is_prerelease()) {
        // A pre-release passes only through a comparator that names a
        // pre-release of the same major.minor.patch.
        for (const auto& c : set) {
            if (c.version && c.version->is_prerelease() && c.version->major == v.major &&
                c.version->minor == v.minor && c.version->patch == v.patch) {
                return true;
            }
        }
        return false;
    }
    return true;
}

} // namespace

bool Comparator::test(const Version& v) const {
    if (!version) {
        return true;
    }
    const auto c = v <=> *version;
    switch (op) {
    case Op::Eq: return c == 0;
    case Op::Lt: return c < 0;
    case Op::Le: return c <= 0;
    case Op::Gt: return c > 0;
    case Op::Ge: return c >= 0;
    }
    return false;
}

std::string Comparator::to_string() const {
    if (!version) {
        return "";
    }
    const char* prefix = "";
    switch (op) {
    case Op::Eq: prefix = ""; break;
    case Op::Lt: prefix = "<"; break;
    case Op::Le: prefix = "<="; break;
    case Op::Gt: prefix = ">"; break;
    case Op::Ge: prefix = ">="; break;
    }
    return prefix + version->to_string();
}

std::optional<Range> Range::parse(std::string_view text) {
    const std::string raw = collapse_js_space(text);
    Range r;
    for (const auto& part : split_on(raw, "||")) {
        auto set = parse_set(std::string(trim_js_space(part)));
        if (!set) {
            return std::nullopt;
        }
        if (!set->empty()) {
            r.sets_.push_back(std::move(*set));
        }
    }
    if (r.sets_.empty()) {
        return std::nullopt;
    }
    if (r.sets_.size() > 1) {
        // Null sets drop out unless all are null; a set that admits
        // everything makes the whole range admit everything.
        auto first = r.sets_.front();
        std::erase_if(r.sets_, [](const auto& s) { return is_null_set(s.front()); });
        if (r.sets_.empty()) {
            r.sets_.push_back(std::move(first));
        } else if (r.sets_.size() > 1) {
            for (const auto& s : r.sets_) {
                if (s.size() == 1 && is_any(s.front())) {
                    // `s` refers to an element of the vector that assign overwrites, so it is
                    // copied first. The loop must then stop, because its iterators are no longer
                    // valid.
                    auto any = s;
                    r.sets_.assign(1, std::move(any));
                    break;
                }
            }
        }
    }
    return r;
}

bool Range::satisfies(const Version& v) const {
    for (const auto& set : sets_) {
        if (test_set(set, v)) {
            return true;
        }
    }
    return false;
}

bool Range::satisfies(std::string_view version) const {
    const auto v = Version::parse(version);
    return v && satisfies(*v);
}

std::optional<Version> Range::min_version() const {
    Version zero;
    if (satisfies(zero)) {
        return zero;
    }
    // Reached when 0.0.0 itself is not admitted. A range such as "<0.0.0-beta" still admits
    // 0.0.0-0.
    zero.prerelease.push_back(PrereleaseId{"0", true});
    if (satisfies(zero)) {
        return zero;
    }
    std::optional<Version> min;
    for (const auto& set : sets_) {
        // Within a set the highest lower bound counts, since all comparators must hold; across the
        // sets the lowest of these results wins.
        std::optional<Version> set_min;
        for (const auto& c : set) {
            if (!c.version) {
                continue;
            }
            Version candidate = *c.version;
            switch (c.op) {
            case Comparator::Op::Gt:
                // Steps to the next version above an exclusive bound: ">1.2.3" gives 1.2.4, and
                // ">1.2.3-beta" gives 1.2.3-beta.0, because adding the lowest identifier makes the
                // smallest higher pre-release.
                if (candidate.prerelease.empty()) {
                    ++candidate.patch;
                } else {
                    candidate.prerelease.push_back(PrereleaseId{"0", true});
                }
                [[fallthrough]];
            case Comparator::Op::Eq:
            case Comparator::Op::Ge:
                if (!set_min || candidate > *set_min) {
                    set_min = std::move(candidate);
                }
                break;
            case Comparator::Op::Lt:
            case Comparator::Op::Le:
                break;
            }
        }
        if (set_min && (!min || *min > *set_min)) {
            min = std::move(set_min);
        }
    }
    // The loop ignores upper bounds, so the candidate is checked against the range: ">2.0.0
    // <1.0.0" yields 2.0.1, which fails here.
    if (min && satisfies(*min)) {
        return min;
    }
    return std::nullopt;
}

std::string Range::to_string() const {
    std::string out;
    for (std::size_t i = 0; i < sets_.size(); ++i) {
        if (i) {
            out += "||";
        }
        for (std::size_t k = 0; k < sets_[i].size(); ++k) {
            if (k) {
                out += ' ';
            }
            // A comparator without a version prints as "", so the range "*" prints as an empty
            // string, which Range::parse reads back as the same range.
            out += sets_[i][k].to_string();
        }
    }
    return out;
}

std::optional<std::string> max_satisfying(std::span<const std::string> versions, const Range& range) {
    std::optional<std::string> best_text;
    std::optional<Version> best;
    for (const auto& text : versions) {
        const auto v = Version::parse(text);
        // The strict comparison keeps the earlier of two equal versions: of "1.0.0+a" and
        // "1.0.0+b" the first stays. The text is returned as written, build metadata included.
        if (v && range.satisfies(*v) && (!best || *best < *v)) {
            best = v;
            best_text = text;
        }
    }
    return best_text;
}

bool satisfies(std::string_view version, std::string_view range) {
    const auto r = Range::parse(range);
    return r && r->satisfies(version);
}

} // namespace tolvex::semver
