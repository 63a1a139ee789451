#pragma once

// npm-style version ranges: every form npm accepts (comparators < <= > >= =,
// x-ranges and partial versions "1.x" "1.2" "*", tilde "~1.2.3" "~>1.2",
// caret "^0.2.3", hyphen ranges "1.2.3 - 2.3", sets joined by "||").
//
// Parsing follows npm's own desugaring step by step, so that a range admits
// exactly what npm admits: "^1.2.3" becomes ">=1.2.3 <2.0.0-0", "~1.2"
// becomes ">=1.2.0 <1.3.0-0", and so on. `to_string` prints that desugared
// form the way npm prints it.
//
// Satisfaction uses npm's pre-release rule: a version with a pre-release
// part is admitted only when some comparator of the same set names a
// pre-release of the same major.minor.patch ("^1.2.3-beta.1" admits
// "1.2.3-beta.2" but not "1.2.4-alpha").
//
// Nothing here throws: a text that is not a range gives nothing.

#include "core/semver/semver.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::semver {

struct Comparator {
    enum class Op { Eq, Lt, Le, Gt, Ge };

    Op op = Op::Eq;
    // Nothing: the comparator admits every version ("" or "*").
    std::optional<Version> version;

    bool test(const Version& v) const;
    // ">=1.2.3", "<2.0.0-0", "1.2.3" (Eq prints no operator), "" for any.
    std::string to_string() const;

    friend bool operator==(const Comparator&, const Comparator&) = default;
};

class Range {
public:
    // The range the text holds, or nothing when npm would refuse it.
    static std::optional<Range> parse(std::string_view text);

    // Whether `v` is admitted by one of the comparator sets.
    bool satisfies(const Version& v) const;
    // False when `version` does not parse.
    bool satisfies(std::string_view version) const;

    // The lowest version the range admits, pre-releases included (npm's
    // minVersion): "^4.0.0" gives 4.0.0, ">1.2.3" gives 1.2.4, "<0.0.0-0"
    // gives nothing.
    std::optional<Version> min_version() const;

    // The sets of comparators, each a conjunction, the sets a disjunction.
    const std::vector<std::vector<Comparator>>& sets() const { return sets_; }

    // npm's printed form: comparators joined by " ", sets by "||".
    std::string to_string() const;

private:
    std::vector<std::vector<Comparator>> sets_;
};

// The highest text of `versions` that parses and that `range` admits; of
// equal versions the first one wins. Nothing when none qualifies.
std::optional<std::string> max_satisfying(std::span<const std::string> versions,
                                          const Range& range);

// True when `range` parses and admits `version` (which must parse).
bool satisfies(std::string_view version, std::string_view range);

} // namespace tolvex::semver
