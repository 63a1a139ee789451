/*
 * Finds candidate artifacts from directory names under the layout root, then has each one checked
 * by its install provider. All kinds are collected before the first check is awaited. Unreadable
 * directories simply contribute nothing, whereas a candidate that fails its check is kept as
 * Broken with the reason.
 */
#include "core/artifacts/providers/scan.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace tolvex::artifacts {

namespace {

namespace fs = std::filesystem;

struct Listed {
    std::string name;
    fs::directory_entry entry;
};

// Every readable entry of `dir` in listing order; nothing when it cannot be
// listed.
std::vector<Listed> list(const fs::path& dir) {
    std::vector<Listed> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return out;
    }
    // An error while advancing ends the walk but keeps the entries gathered so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        out.push_back(Listed{it->path().filename().string(), *it});
    }
    return out;
}

// Besides ordinary dot files, this drops the staged ".{version}.shape.json" files that lie beside
// npm tool versions.
bool hidden(const std::string& name) {
    return name.starts_with('.');
}

bool is_dir_followed(const fs::path& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

} // namespace

std::vector<std::string> scan_version_subdirs(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : list(dir)) {
        std::error_code ec;
        // The directory test follows links, so the separate link test is what keeps a link to a
        // directory out.
        if (!hidden(e.name) && e.entry.is_directory(ec) && !e.entry.is_symlink(ec)) {
            out.push_back(e.name);
        }
    }
    return out;
}

// The kind is taken by value so that the coroutine owns it across the await; the layout and the
// registry are references and must outlive it.
rt::Awaitable<ScannedArtifact> scan_one(ArtifactKind kind, const ArtifactLayout& layout,
                                        const providers::ProviderRegistry& registry) {
    auto provider = registry.install_provider_for(kind);
    if (!provider) {
        fs::path dir = layout.install_path(kind);
        // The text is made before `kind` is moved into the result.
        std::string reason = fmt::format("no install provider registered for {}", diagnostic_form(kind));
        co_return ScannedArtifact{std::move(dir), ArtifactDiskState::broken(std::move(reason)), std::move(kind)};
    }
    // The provider is asked for the path because it may differ from the layout's: the Node
    // provider, for one, uses its manager's runtimes directory.
    fs::path dir = provider->install_path(layout, kind);
    auto verified = co_await provider->verify_installed(kind, layout);
    ArtifactDiskState state =
        verified ? ArtifactDiskState::installed() : ArtifactDiskState::broken(verified.error().user_message);
    co_return ScannedArtifact{std::move(dir), std::move(state), std::move(kind)};
}

rt::Awaitable<ArtifactInventory> scan_installed_artifacts(const ArtifactLayout& layout,
                                                          const providers::ProviderRegistry& registry) {
    const fs::path& root = layout.root;
    std::vector<ArtifactKind> kinds;

    std::vector<std::string> runtimes = scan_version_subdirs(root / "runtimes" / "node");
    for (auto& v : scan_version_subdirs(root / "node")) {
        // A version found in both places is listed once, since the kind would be the same for
        // either.
        if (std::find(runtimes.begin(), runtimes.end(), v) == runtimes.end()) {
            runtimes.push_back(std::move(v));
        }
    }
    for (const auto& v : runtimes) {
        kinds.emplace_back(Runtime{v});
    }

    if (is_dir_followed(root / "wrangler")) {
        for (const auto& e : list(root / "wrangler")) {
            if (!e.name.starts_with('v')) {
                continue;
            }
            // This layout does not say which runtime a version belongs to, so "v3.80.0" with two
            // runtimes gives two tools of version "3.80.0", and with no runtimes none.
            for (const auto& rv : runtimes) {
                kinds.emplace_back(Tool{"wrangler", e.name.substr(1), Runtime{rv}});
            }
        }
    }

    // For example, tools/node/v20.11.0/wrangler/3.80.0 gives wrangler 3.80.0 on runtime v20.11.0,
    // whether or not that runtime was found above. A stray file at the upper two levels cannot be
    // listed and so adds nothing.
    for (const auto& rv : list(root / "tools" / "node")) {
        if (hidden(rv.name)) {
            continue;
        }
        for (const auto& package : list(rv.entry.path())) {
            if (hidden(package.name)) {
                continue;
            }
            for (const auto& version : list(package.entry.path())) {
                if (!hidden(version.name)) {
                    kinds.emplace_back(Tool{package.name, version.name, Runtime{rv.name}});
                }
            }
        }
    }

    for (const auto& service : list(root / "services")) {
        // A dot anywhere in the name rules a service out, not just a leading one. The service
        // directory itself may be a link, but its version directories may not.
        if (service.name.find('.') != std::string::npos || !is_dir_followed(service.entry.path())) {
            continue;
        }
        for (const auto& v : scan_version_subdirs(service.entry.path())) {
            if (v != "data") {
                kinds.emplace_back(Service{service.name, v});
            }
        }
    }

    ArtifactInventory inventory;
    for (auto& kind : kinds) {
        // Checks run one after another, so the entries keep the order in which the kinds were
        // collected.
        inventory.entries.push_back(co_await scan_one(std::move(kind), layout, registry));
    }
    co_return inventory;
}

} // namespace tolvex::artifacts
