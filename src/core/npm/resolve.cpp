#include "core/npm/resolve.hpp"

#include "core/npm/packument.hpp"
#include "core/runtime/blocking.hpp"
#include "core/semver/range.hpp"
#include "core/semver/semver.hpp"

#include <future>

namespace tolvex::npm {

namespace {

bool accepts_host(const VersionEntry& entry, const std::optional<Host>& host) {
    return !host || entry.runs_on_node_version(*host);
}

// The highest stable version satisfying `range` (any, without one) that the
// host's Node.js runs; on equal versions the later key wins.
std::optional<VersionEntry> highest_stable(const Packument& doc, const semver::Range* range,
                                           const std::optional<Host>& host) {
    const VersionEntry* best = nullptr;
    std::optional<semver::Version> best_version;
    for (const auto& [key, entry] : doc.versions) {
        auto v = semver::Version::parse(key);
        if (!v || v->is_prerelease() || (range != nullptr && !range->satisfies(*v)) || !accepts_host(entry, host)) {
            continue;
        }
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
        const auto it = doc.versions.find(want.text);
        if (it == doc.versions.end()) {
            return std::nullopt;
        }
        return it->second;
    }
    case VersionWant::Kind::Range: {
        const auto range = semver::Range::parse(want.text);
        if (!range) {
            return std::nullopt;
        }
        return highest_stable(doc, &*range, host);
    }
    case VersionWant::Kind::Latest: {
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

std::map<std::string, VersionEntry> fetch_platform_candidates(std::string_view registry_base,
                                                              const VersionEntry& entry) {
    struct Pending {
        std::string name;
        std::string version;
        std::future<Result<std::string, PackumentError>> text;
    };
    std::vector<Pending> pending;
    const std::string base(registry_base);
    for (const auto& [name, pinned] : entry.optionalDependencies) {
        if (pinned != entry.version) {
            continue;
        }
        pending.push_back(Pending{name, pinned, std::async(std::launch::async, [base, name = name] {
                                      return fetch_from(base, name);
                                  })});
    }
    std::map<std::string, VersionEntry> out;
    for (auto& p : pending) {
        auto text = p.text.get();
        if (!text) {
            continue;
        }
        auto doc = Packument::parse(*text);
        if (!doc) {
            continue;
        }
        auto it = doc->versions.find(p.version);
        if (it != doc->versions.end()) {
            out.emplace(p.name, std::move(it->second));
        }
    }
    return out;
}

Result<InstallShape, NotInstallable> resolve_shape_blocking(std::string_view registry_base, std::string_view tool,
                                                            const std::vector<std::string>& packages,
                                                            const VersionWant& want, const Host& host) {
    bool reached = false;
    std::optional<NotInstallable> deferred;
    for (const auto& package : packages) {
        auto text = fetch_from(registry_base, package);
        if (!text) {
            if (std::holds_alternative<PackumentError::NotFound>(text.error().value)) {
                reached = true;
            }
            continue;
        }
        auto doc = Packument::parse(*text);
        if (!doc) {
            continue;
        }
        reached = true;
        if (auto entry = pick_version(*doc, want, host)) {
            if (!entry->runs_on_node_version(host)) {
                return Err(node_too_old(tool, *entry, host));
            }
            const auto candidates = fetch_platform_candidates(registry_base, *entry);
            return derive_shape(tool, package, *entry, candidates, host);
        }
        if (auto any = pick_version(*doc, want, std::nullopt); any && !deferred) {
            deferred = node_too_old(tool, *any, host);
        }
    }
    if (deferred) {
        return Err(std::move(*deferred));
    }
    if (reached) {
        return Err(NotInstallable{NotInstallable::NoSuchVersion{describe(want), packages}});
    }
    return Err(NotInstallable{NotInstallable::RegistryUnreachable{}});
}

rt::Awaitable<Result<InstallShape, NotInstallable>> resolve_shape_from(rt::BlockingPool& pool,
                                                                      std::string registry_base, std::string tool,
                                                                      std::vector<std::string> packages,
                                                                      VersionWant want, Host host) {
    auto job = [base = std::move(registry_base), tool = std::move(tool), packages = std::move(packages),
                want = std::move(want), host = std::move(host)] {
        return resolve_shape_blocking(base, tool, packages, want, host);
    };
    auto result = co_await rt::run_blocking(pool, std::move(job));
    co_return result;
}

rt::Awaitable<Result<InstallShape, NotInstallable>> resolve_shape(rt::BlockingPool& pool, std::string tool,
                                                                 std::vector<std::string> packages, VersionWant want,
                                                                 Host host) {
    auto result = co_await resolve_shape_from(pool, std::string(kNpmRegistry), std::move(tool), std::move(packages),
                                              std::move(want), std::move(host));
    co_return result;
}

} // namespace tolvex::npm
