// Differential check of the version and range parser against npm's own
// semver package, run by the fixture Node.js from the test-dependency cache.
// A missing cache fails the test (run scripts/fetch-test-deps).

#include "core/semver/range.hpp"
#include "core/semver/semver.hpp"

#include "support/test_deps.hpp"
#include "support/test_paths.hpp"
#include "support/tmp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace tolvex::semver {
namespace {

using nlohmann::json;

// Draws version and range texts from one seeded engine. A given seed repeats its texts on one
// toolchain, but the algorithm behind uniform_int_distribution differs between standard libraries,
// so another one may produce other texts.
class Generator {
public:
    explicit Generator(unsigned seed) : rng_(seed) {}

    // Both ends of the distribution are inclusive, hence n - 1. n must be at least 1: for 0 the
    // subtraction wraps to the largest size_t.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
    // pick(100) gives 0 to 99, so chance(8) holds for 0 to 7, eight draws in a hundred.
    bool chance(int percent) { return static_cast<int>(pick(100)) < percent; }
    // The result refers into `items`. With a braced list that vector is a temporary which dies at
    // the end of the full expression, so callers copy the string within the same statement.
    template <class T>
    const T& one(const std::vector<T>& items) {
        return items[pick(items.size())];
    }

    // 10 and 22 stand beside 1, 2 and 3 so that comparing numbers as text would show: "10" sorts
    // before "2" as text and after it as a number.
    std::string number() { return one<std::string>({"0", "1", "2", "3", "10", "22"}); }
    // beta.2 against beta.11 needs numeric comparison of identifiers, alpha against alpha.1 a
    // shorter list that sorts first, and alpha.1 against alpha.beta a number below a word.
    std::string prerelease() {
        return one<std::string>({"alpha", "alpha.1", "beta.2", "beta.11", "0", "1", "rc.1", "x-y", "alpha.beta"});
    }

    // A version text, now and then one npm refuses or writes loosely.
    std::string version() {
        if (chance(8)) {
            return one<std::string>({"01.2.3", "1.2", "=1.2.3", "V1.2.3", "1.2.3-", "1.2.3-01", "x", "",
                                     "1.2.3.4", " v2.0.0 ", "1.2.3+", "latest", "9007199254740992.0.0"});
        }
        std::string v = (chance(5) ? "v" : "") + number() + "." + number() + "." + number();
        // The prerelease has to come before the build part, as in "1.2.3-rc.1+build.10": after a
        // "+" the hyphen would belong to the build text.
        if (chance(30)) {
            v += "-" + prerelease();
        }
        if (chance(10)) {
            v += "+build." + number();
        }
        return v;
    }

    // A partial version as ranges write it: "1", "1.x", "1.2.*", "1.2.3-beta.2".
    std::string partial() {
        const std::vector<std::string> x = {"x", "X", "*"};
        std::string p = chance(15) ? one(x) : number();
        // The nesting gives one part in 25% of draws, two in 22.5% and three in 52.5%.
        if (chance(75)) {
            p += "." + (chance(15) ? one(x) : number());
            if (chance(70)) {
                p += "." + (chance(10) ? one(x) : number());
                // A prerelease is added only to three plain numbers, so "1.x.3" gets none. The
                // build suffix below has no such condition and may follow a wildcard.
                if (chance(20) && p.find_first_of("xX*") == std::string::npos) {
                    p += "-" + prerelease();
                }
                if (chance(5)) {
                    p += "+b1";
                }
            }
        }
        return (chance(5) ? "v" : "") + p;
    }

    std::string comparator() {
        // A hyphen range may land beside another comparator in the same set, as in "1 - 2 ^3".
        // Both parsers must then agree on whether that is a range.
        if (chance(12)) {
            return partial() + " - " + partial();
        }
        // The empty operator, "^" and "~" are listed twice among twelve entries, so each comes up
        // one time in six and the others one in twelve.
        const std::string op =
            one<std::string>({"", "", "=", "<", "<=", ">", ">=", "^", "^", "~", "~", "~>"});
        return op + (chance(10) ? " " : "") + partial();
    }

    std::string range() {
        if (chance(3)) {
            return one<std::string>({"", "*", "x", "not a range", ">=", "1.2.3 ||", "|| 1", "^1.2.3 garbage",
                                     "<0.0.0-0", ">=0.0.0", "1.2.3 - ", "~> 1 || ^ 2.x"});
        }
        std::string r;
        const std::size_t sets = 1 + pick(3);
        for (std::size_t s = 0; s < sets; ++s) {
            if (s) {
                r += one<std::string>({" || ", "||", "  ||  "});
            }
            const std::size_t comps = 1 + pick(2);
            for (std::size_t c = 0; c < comps; ++c) {
                if (c) {
                    r += one<std::string>({" ", "  ", "\t"});
                }
                r += comparator();
            }
        }
        return r;
    }

private:
    // Each draw advances this state, so adding or removing one anywhere changes the texts
    // generated after it.
    std::mt19937 rng_;
};

std::string opt_text(const std::optional<std::string>& s) { return s ? *s : "<none>"; }

// The questions go out in one JSON file, a single Node run answers them, and the answers are
// matched back by index. The lists must therefore keep their order between writing and comparing.
TEST(SemverOracle, AgreesWithNpmSemver) {
    const auto node = test::fixture_node();
    const auto semver_dir = test::test_dep("semver/node_modules/semver");

    Generator gen(20260101);
    std::vector<std::string> versions;
    for (int i = 0; i < 400; ++i) {
        versions.push_back(gen.version());
    }
    std::vector<std::string> ranges;
    for (int i = 0; i < 2500; ++i) {
        ranges.push_back(gen.range());
    }
    std::vector<std::pair<std::string, std::string>> pairs; // version, range
    for (int i = 0; i < 3000; ++i) {
        pairs.emplace_back(gen.one(versions), gen.one(ranges));
    }
    std::vector<std::pair<std::string, std::string>> lt;
    for (int i = 0; i < 2000; ++i) {
        lt.emplace_back(gen.one(versions), gen.one(versions));
    }

    test::TmpDir tmp;
    {
        json q;
        q["versions"] = versions; // checked for validity, and the list maxSatisfying picks from
        q["lt"] = lt;
        q["pairs"] = pairs;
        q["ranges"] = ranges;
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before Node starts.
        std::ofstream(tmp / "q.json") << q.dump();
    }
    const std::string cmd = "'" + node.string() + "' '" + std::string(test::kFixturesDir) +
                            "/semver_oracle.js' '" + semver_dir.string() + "' '" + (tmp / "q.json").string() +
                            "' '" + (tmp / "a.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::ifstream in(tmp / "a.json");
    const json a = json::parse(in);

    for (std::size_t i = 0; i < versions.size(); ++i) {
        const auto v = Version::parse(versions[i]);
        const auto& want = a["valid"][i];
        EXPECT_EQ(v ? v->to_string() : "<none>", want.is_null() ? "<none>" : want.get<std::string>())
            << "valid(" << versions[i] << ")";
    }
    // The texts are passed unparsed, odd ones such as "latest" included, so the answer for an
    // invalid version has to match as well.
    for (std::size_t i = 0; i < lt.size(); ++i) {
        EXPECT_EQ(version_lt(lt[i].first, lt[i].second), a["lt"][i].get<bool>())
            << "lt(" << lt[i].first << ", " << lt[i].second << ")";
    }
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        EXPECT_EQ(satisfies(pairs[i].first, pairs[i].second), a["satisfies"][i].get<bool>())
            << "satisfies(" << pairs[i].first << ", " << pairs[i].second << ")";
    }
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const auto r = Range::parse(ranges[i]);
        const auto& want = a["ranges"][i];
        // This must stop the test on a mismatch: if only the local parser accepted the range, the
        // lookups below would index into a null answer.
        ASSERT_EQ(r.has_value(), !want.is_null()) << "Range(" << ranges[i] << ")";
        std::optional<std::string> max;
        if (r) {
            EXPECT_EQ(r->to_string(), want["range"].get<std::string>()) << "Range(" << ranges[i] << ")";
            const auto min = r->min_version();
            EXPECT_EQ(min ? min->to_string() : "<none>",
                      want["min"].is_null() ? "<none>" : want["min"].get<std::string>())
                << "minVersion(" << ranges[i] << ")";
            // The list still holds the invalid texts. For a refused range `max` stays empty, and
            // the expected answer must then be null too.
            max = max_satisfying(versions, *r);
        }
        const auto& want_max = a["max"][i];
        EXPECT_EQ(opt_text(max), want_max.is_null() ? "<none>" : want_max.get<std::string>())
            << "maxSatisfying(" << ranges[i] << ")";
    }
}

} // namespace
} // namespace tolvex::semver
