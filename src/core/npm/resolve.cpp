/*
 * Chooses a package and version for a wanted tool, then gathers what derive_shape needs to decide
 * how it runs. resolve_shape_from walks the candidate packages in order, fetches a document
 * through fetch_doc on the pool, asks pick_version for an entry and, once it has one the host can
 * run, fetches the platform packages pinned to it. Fetching and parsing happen on pool threads,
 * while the choices are made in the coroutine between awaits. Fetch failures are not errors by
 * themselves; they shape the final answer when no package supplies a version.
 */
#include "core/npm/resolve.hpp"

#include "core/npm/packument.hpp"
#include "core/runtime/blocking.hpp"
#include "core/semver/range.hpp"
#include "core/semver/semver.hpp"

#include <functional>
#include <variant>

namespace tolvex::npm {

namespace {

// Without a host the Node.js test is off; resolve_shape_from uses that to ask whether a version
// exists at all.
bool accepts_host(const VersionEntry& entry, const std::optional<Host>& host) {
    return !host || entry.runs_on_node_version(*host);
}

// The highest stable version satisfying `range` (any, without one) that the
// host's Node.js runs; on equal versions the later key wins.
std::optional<VersionEntry> highest_stable(const Packument& doc, const semver::Range* range,
                                           const std::optional<Host>& host) {
    // Points into `doc`, which stays unchanged during the loop; the entry is copied when it is
    // returned.
    const VersionEntry* best = nullptr;
    std::optional<semver::Version> best_version;
    for (const auto& [key, entry] : doc.versions) {
        auto v = semver::Version::parse(key);
        // `v` is tested before it is used, and a null `range` accepts any version. Prereleases are
        // dropped before the range is asked, so a range that names one, such as "^2.0.0-beta",
        // still cannot select "2.0.0-beta.1".
        if (!v || v->is_prerelease() || (range != nullptr && !range->satisfies(*v)) || !accepts_host(entry, host)) {
            continue;
        }
        // Parsed versions are compared, not key texts: 1.10.0 beats 1.9.0 although it sorts lower
        // as text.
        if (!best_version || *v >= *best_version) {
            best = &entry;
            best_version = std::move(v);
        }
    }
    if (best == nullptr) {
        return std::nullopt;
    }
    return *best;
}

// Called for entries that failed the Node.js test. An entry without a range passes that test, so
// `needs_node` carries a real range here.
NotInstallable node_too_old(std::string_view tool, const VersionEntry& entry, const Host& host) {
    return NotInstallable{NotInstallable::NodeTooOld{std::string(tool), entry.version, entry.engines.node.value_or(""),
                                                     host.node.to_string()}};
}

} // namespace

std::vector<std::string> candidate_packages(std::string_view tool) {
    if (tool == "yarn") {
        return {"yarn", "@yarnpkg/cli-dist"};
    }
    return {std::string(tool)};
}

std::string describe(const VersionWant& want) {
    if (want.kind == VersionWant::Kind::Latest) {
        return "the newest published";
    }
    return want.text;
}

std::optional<VersionEntry> pick_version(const Packument& doc, const VersionWant& want,
                                         const std::optional<Host>& host) {
    switch (want.kind) {
    case VersionWant::Kind::Exact: {
        // No parsing takes place, so "v1.2.0" does not find the key "1.2.0". The host is not
        // consulted either; resolve_shape_from checks it afterwards.
        const auto it = doc.versions.find(want.text);
        if (it == doc.versions.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    case VersionWant::Kind::Range: {
        const auto range = semver::Range::parse(want.text);
        // A range that does not parse looks to the caller like one that no version satisfies.
        if (!range) {
            return std::nullopt;
        }
        return highest_stable(doc, &*range, host);
    }
    case VersionWant::Kind::Latest: {
        // The tagged version is taken even if it is a prerelease, since the stable filter applies
        // to the fallback alone. If "latest" names 3.0.0, which needs Node.js 20, and the host has
        // 18, the result is the highest stable version that 18 runs, say 2.9.1.
        if (const auto tag = doc.dist_tags.find("latest"); tag != doc.dist_tags.end()) {
            const auto it = doc.versions.find(tag->second);
            if (it != doc.versions.end() && accepts_host(it->second, host)) {
                return it->second;
            }
        }
        return highest_stable(doc, nullptr, host);
    }
    }
    return std::nullopt;
}

namespace {

// One document as fetched and read on the pool (reading a large document is
// work for the pool too).
struct FetchedDoc {
    // The registry answered 404.
    bool not_found = false;
    // None when the fetch failed or the text is no package document.
    std::optional<Packument> doc;
};

FetchedDoc fetch_doc(const std::string& registry_base, const std::string& name) {
    FetchedDoc out;
    auto text = fetch_from(registry_base, name);
    if (!text) {
        // A 404 is kept apart because it proves the registry was reached; other fetch errors leave
        // both fields at their defaults.
        out.not_found = std::holds_alternative<PackumentError::NotFound>(text.error().value);
        return out;
    }
    if (auto doc = Packument::parse(*text)) {
        out.doc = std::move(*doc);
    }
    return out;
}

} // namespace

// Parameters are taken by value because the coroutine is suspended while the jobs run, and
// references to a caller's temporaries could dangle by then.
rt::Awaitable<std::map<std::string, VersionEntry>> fetch_platform_candidates(rt::BlockingPool& pool,
                                                                            std::string registry_base,
                                                                            VersionEntry entry) {
    std::vector<std::string> names;
    std::vector<std::function<FetchedDoc()>> jobs;
    for (const auto& [name, pinned] : entry.optionalDependencies) {
        // The pin is compared as text: for version 1.4.0, "1.4.0" counts and "^1.4.0" does not.
        if (pinned != entry.version) {
            continue;
        }
        names.push_back(name);
        // The job owns copies of both strings, so it does not depend on the loop's variables when
        // it runs on a pool thread.
        jobs.emplace_back([registry_base, name = name] { return fetch_doc(registry_base, name); });
    }
    auto docs = co_await rt::run_blocking_all(pool, std::move(jobs), kMaxPlatformFetches);
    std::map<std::string, VersionEntry> out;
    // `names` and `jobs` grew in step, so result i belongs to names[i]; this relies on results
    // arriving in job order.
    for (std::size_t i = 0; i < docs.size(); ++i) {
        if (!docs[i].doc) {
            continue;
        }
        auto it = docs[i].doc->versions.find(entry.version);
        if (it != docs[i].doc->versions.end()) {
            out.emplace(names[i], std::move(it->second));
        }
    }
    co_return out;
}

rt::Awaitable<Result<InstallShape, NotInstallable>> resolve_shape_from(rt::BlockingPool& pool,
                                                                      std::string registry_base, std::string tool,
                                                                      std::vector<std::string> packages,
                                                                      VersionWant want, Host host) {
    // Set by a 404 or a readable document from any package; it separates NoSuchVersion from
    // RegistryUnreachable at the end.
    bool reached = false;
    std::optional<NotInstallable> deferred;
    for (const auto& package : packages) {
        auto job = [registry_base, package] { return fetch_doc(registry_base, package); };
        // Awaited one at a time: a later package is fetched only when the earlier ones gave no
        // usable version.
        FetchedDoc fetched = co_await rt::run_blocking(pool, std::move(job));
        if (fetched.not_found) {
            reached = true;
        }
        if (!fetched.doc) {
            continue;
        }
        reached = true;
        if (auto entry = pick_version(*fetched.doc, want, host)) {
            // Only an exact want can fail here, since pick_version has already applied the host to
            // range and latest wants.
            if (!entry->runs_on_node_version(host)) {
                co_return Err(node_too_old(tool, *entry, host));
            }
            const auto candidates = co_await fetch_platform_candidates(pool, registry_base, *entry);
            // This ends the search even when the shape is NoRunnableShape; the remaining packages
            // are not tried.
            co_return derive_shape(tool, package, *entry, candidates, host);
        }
        // Asks again without the host to tell "no such version" from "this Node.js cannot run it".
        // The loop goes on, as a later package may still fit; the first such error is kept for the
        // case that none does.
        if (auto any = pick_version(*fetched.doc, want, std::nullopt); any && !deferred) {
            deferred = node_too_old(tool, *any, host);
        }
    }
    if (deferred) {
        co_return Err(std::move(*deferred));
    }
    if (reached) {
        co_return Err(NotInstallable{NotInstallable::NoSuchVersion{describe(want), packages}});
    }
    co_return Err(NotInstallable{NotInstallable::RegistryUnreachable{}});
}

rt::Awaitable<Result<InstallShape, NotInstallable>> resolve_shape(rt::BlockingPool& pool, std::string tool,
                                                                 std::vector<std::string> packages, VersionWant want,
                                                                 Host host) {
    auto result = co_await resolve_shape_from(pool, std::string(kNpmRegistry), std::move(tool), std::move(packages),
                                              std::move(want), std::move(host));
    co_return result;
}

} // namespace tolvex::npm
