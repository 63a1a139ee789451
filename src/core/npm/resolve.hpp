#pragma once

// Which published package and version of an npm-distributed tool to install
// for a runtime, and in which shape it runs: a thin decision layer over the
// package documents.

#include "core/npm/shape.hpp"
#include "core/runtime/awaitable_fwd.hpp"
#include "core/runtime/blocking_fwd.hpp"

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::npm {

// What a caller asks for.
struct VersionWant {
    enum class Kind {
        // `text` equals a key of the versions map byte for byte.
        Exact,
        // `text` is an npm range.
        Range,
        // The "latest" dist-tag, with a fallback to the highest stable
        // version; `text` is unused.
        Latest,
    };
    Kind kind = Kind::Latest;
    std::string text;

    static VersionWant exact(std::string v) { return {Kind::Exact, std::move(v)}; }
    static VersionWant range(std::string r) { return {Kind::Range, std::move(r)}; }
    static VersionWant latest() { return {Kind::Latest, {}}; }

    friend bool operator==(const VersionWant&, const VersionWant&) = default;
};

// The packages that can supply `tool`, in the order to try: "yarn" gives
// "yarn" then "@yarnpkg/cli-dist"; any other name itself alone.
std::vector<std::string> candidate_packages(std::string_view tool);

// The want for messages: its text, or "the newest published".
std::string describe(const VersionWant& want);

// The entry `want` chooses, or none. With a host, versions whose Node.js
// range it does not satisfy are passed over (except for Exact wants, which
// match the text alone).
std::optional<VersionEntry> pick_version(const Packument& doc, const VersionWant& want,
                                         const std::optional<Host>& host);

// Platform package documents fetched at once.
inline constexpr std::size_t kMaxPlatformFetches = 10;

// Fetches, on the pool and up to kMaxPlatformFetches at once, the documents
// of the chosen version's optional dependencies pinned to exactly its
// version, and gives their entries of that version by name. A fetch that
// fails, a document that does not read and one without the pinned version
// leave the name out.
rt::Awaitable<std::map<std::string, VersionEntry>> fetch_platform_candidates(rt::BlockingPool& pool,
                                                                            std::string registry_base,
                                                                            VersionEntry entry);

// Tries `packages` one after another against `registry_base`, each fetch on
// the pool; the first package with a version for the want decides (its
// shape, NoRunnableShape, or NodeTooOld for an exact want the runtime cannot
// run). Otherwise the first deferred NodeTooOld, else NoSuchVersion when the
// registry answered at all, else RegistryUnreachable.
rt::Awaitable<Result<InstallShape, NotInstallable>> resolve_shape_from(rt::BlockingPool& pool,
                                                                      std::string registry_base, std::string tool,
                                                                      std::vector<std::string> packages,
                                                                      VersionWant want, Host host);

// resolve_shape_from with the public registry.
rt::Awaitable<Result<InstallShape, NotInstallable>> resolve_shape(rt::BlockingPool& pool, std::string tool,
                                                                 std::vector<std::string> packages, VersionWant want,
                                                                 Host host);

} // namespace tolvex::npm
