/*
 * Carries an npm tool from a name and version to an installed, runnable program in two stages that
 * meet in one JSON file. The download resolves the exact version against the registry for the
 * tool's Node version, writes the resulting shape to disk and returns its path in the outcome. The
 * install reads that file back, runs npm with the matching installed runtime and deletes the file
 * once npm has succeeded. Verification looks only at the disk. File work runs as lambdas on the
 * blocking pool, and ordinary failures travel as UnitFailure values, while a kind that is not a
 * Tool throws.
 */
#include "core/artifacts/providers/npm_tool.hpp"

#include "core/base/fd.hpp"
#include "core/base/icu_library.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/environment/compose.hpp"
#include "core/npm/install/install.hpp"
#include "core/npm/packument.hpp"
#include "core/npm/resolve.hpp"
#include "core/persistence/atomic.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/progress.hpp"
#include "core/units/failure_kind.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace tolvex::artifacts::providers {

namespace {

namespace fs = std::filesystem;

// The returned reference points into `kind`, so it lives no longer than the caller's argument. A
// wrong alternative is a wiring mistake rather than a failed unit, hence the exception: the
// registry hands these providers out for Tool kinds alone.
const Tool& require_tool(const ArtifactKind& kind) {
    const auto* tool = std::get_if<Tool>(&kind);
    if (tool == nullptr) {
        throw std::logic_error("NpmTool provider invoked with non-Tool ArtifactKind");
    }
    return *tool;
}

units::UnitFailure other(std::string reason) {
    return units::UnitFailure(units::FailureKind::other(std::move(reason)));
}

// The first character (a whole UTF-8 sequence) by its full upper-case
// mapping, which may be longer than one character; the rest unchanged.
std::string first_upper(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const auto lead = static_cast<unsigned char>(text.front());
    // The lead byte gives the length of the sequence: 0xC3, which starts "é", gives 2, and an
    // ASCII letter gives 1. The clamp below keeps a sequence cut short by the end of the text from
    // reaching past it.
    std::size_t n = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    n = std::min(n, text.size());
    // Malformed input falls back to one byte, so the remaining bytes are passed through unchanged
    // instead of being swallowed with the bad lead.
    if (valid_utf8_prefix_length(text.substr(0, n)) != n) {
        n = 1;
    }
    return full_uppercase(text.substr(0, n)) + std::string(text.substr(n));
}

std::string tool_display_name(const ArtifactKind& kind) {
    const Tool& tool = require_tool(kind);
    return fmt::format("{} {}", first_upper(tool.name), tool.version);
}

units::UnitFailure not_installable(const Tool& tool, const npm::NotInstallable& reason,
                                   const std::vector<std::string>& candidates, std::string_view registry_base) {
    using R = npm::NotInstallable;
    // An unreachable registry is kept apart from the text-only failures so that it stays a
    // NetworkFailure with a URL. That URL is the one for the tool's own name, even when several
    // candidates were looked at.
    if (std::holds_alternative<R::RegistryUnreachable>(reason.value)) {
        return units::UnitFailure(units::FailureKind(units::FailureKind::NetworkFailure{
            npm::packument_url(registry_base, tool.name), std::nullopt, std::nullopt}));
    }
    return other(std::visit(
        [&](const auto& r) -> std::string {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, R::NoSuchVersion>) {
                return fmt::format("no package publishes {} {} (looked at {})", tool.name, r.want,
                                   fmt::join(candidates, ", "));
            } else if constexpr (std::is_same_v<T, R::NoRunnableShape>) {
                return fmt::format("{} publishes nothing Tolvex can run without an install script", r.package);
            } else if constexpr (std::is_same_v<T, R::NotManaged>) {
                return fmt::format("Tolvex does not install {}", r.tool);
            } else if constexpr (std::is_same_v<T, R::NodeTooOld>) {
                return fmt::format("{} {} needs Node {}, and this project runs Node {}", r.tool, r.version,
                                   r.needs_node, r.have_node);
            } else {
                // The visitor has to return a string for each alternative; RegistryUnreachable
                // would land here, but it has already returned above.
                return std::string();
            }
        },
        reason.value));
}

} // namespace

fs::path npm_tool_shape_path(const fs::path& install_dir) {
    // A path ending in a separator has an empty last component: "/a/b/" therefore gives
    // "/a/b/.install.shape.json", while "/a/b" gives "/a/.b.shape.json".
    const std::string last = install_dir.filename().string();
    const std::string name = (last.empty() || !is_valid_utf8(last)) ? std::string("install") : last;
    const fs::path parent = install_dir.has_parent_path() ? install_dir.parent_path() : install_dir;
    // Hidden, as every staged path is: the installed-artifact scan never
    // takes a leftover shape for a tool version.
    return parent / ("." + name + ".shape.json");
}

units::UnitFailure map_npm_install_error(const npm::InstallError& error) {
    // Built first with no exit code and the error's text, which suits errors raised outside npm;
    // the branch below then puts in what npm itself reported.
    units::FailureKind::InstallFailed failed{"npm-install", std::nullopt, error.display()};
    if (const auto* npm_failed = std::get_if<npm::InstallError::NpmFailed>(&error.kind())) {
        failed.exit_code = npm_failed->code;
        failed.output_tail = npm_failed->output;
    }
    return units::UnitFailure(units::FailureKind(std::move(failed)));
}

std::string NpmToolDownloadProvider::display_name(const ArtifactKind& kind) const {
    return tool_display_name(kind);
}

rt::Awaitable<std::optional<std::uint64_t>> NpmToolDownloadProvider::expected_artifact_bytes(
    const ArtifactKind& kind) const {
    // Called for its check alone. The size that follows is a fixed estimate, the same for each
    // tool and version.
    require_tool(kind);
    co_return kNpmToolExpectedBytes;
}

rt::Awaitable<Result<DownloadOutcome, units::UnitFailure>> NpmToolDownloadProvider::download(
    const ArtifactKind& kind, const ArtifactLayout& layout, ArtifactProgress& progress) const {
    const Tool& tool = require_tool(kind);
    // Parsed before anything is reported or fetched, because the resolution below depends on the
    // Node version and cannot start without it.
    auto node = node::NodeVersion::from_str(tool.runtime.version);
    if (!node) {
        co_return Err(other(fmt::format("{} {} names a Node runtime Tolvex cannot read: {}", tool.name, tool.version,
                                        tool.runtime.version)));
    }
    progress.on_stage(ArtifactStage::Resolving);

    // Kept in a variable because the failure message lists the same candidates that the resolver
    // was given.
    std::vector<std::string> candidates = npm::candidate_packages(tool.name);
    // The host is described with the Node version the tool will run on, so a release that needs a
    // newer Node is turned down here, before npm is started.
    auto shape = co_await npm::resolve_shape_from(*pool_, registry_base_, tool.name, candidates,
                                                  npm::VersionWant::exact(tool.version), npm::Host::current(*node));
    if (!shape) {
        co_return Err(not_installable(tool, shape.error(), candidates, registry_base_));
    }

    const fs::path shape_path = npm_tool_shape_path(layout.install_path(kind));
    // The lambda runs on the pool and owns copies of the path and the shape. The shape is copied,
    // not moved, because its version is still read for the outcome after the file is written.
    auto stage = [shape_path, shape = *shape]() -> Result<void, units::UnitFailure> {
        const fs::path dir = shape_path.parent_path();
        std::error_code ec;
        // The version's parent directory may not exist before a first install; a directory that is
        // already there is not an error.
        fs::create_directories(dir, ec);
        if (ec) {
            return Err(other(fmt::format("failed to create {}: {}", lossy_path(dir),
                                         IoError::from_errno(ec.value()).display())));
        }
        std::string text;
        // Encoding trouble arrives as an exception and is turned into the same kind of failure
        // value as the other steps, so the caller has one result to test.
        try {
            text = json::to_pretty(npm::to_json<json::OrderedValue>(shape));
        } catch (const std::exception& e) {
            return Err(other(fmt::format("failed to encode the install shape: {}", e.what())));
        }
        if (auto written = persistence::atomic_write_to_target(shape_path, text); !written) {
            return Err(other(fmt::format("failed to stage the install shape: {}", written.error().display())));
        }
        return {};
    };
    if (auto staged = co_await rt::run_blocking(*pool_, std::move(stage)); !staged) {
        co_return Err(std::move(staged).error());
    }
    // The staged path is the only link to the install stage, which takes it from the outcome and
    // does not work it out again.
    DownloadOutcome outcome{shape_path, shape->version(), false};
    co_return outcome;
}

std::string NpmToolInstallProvider::display_name(const ArtifactKind& kind) const {
    return tool_display_name(kind);
}

rt::Awaitable<ProviderResult> NpmToolInstallProvider::install(const ArtifactKind& kind, DownloadOutcome outcome,
                                                              const ArtifactLayout& layout,
                                                              ArtifactProgress& progress) const {
    const Tool& tool = require_tool(kind);
    progress.on_stage(ArtifactStage::Installing);
    // Parsed again because the install receives the kind, not the version object the download
    // made.
    auto version = node::NodeVersion::from_str(tool.runtime.version);
    if (!version) {
        co_return Err(
            other(fmt::format("invalid Node runtime version {}: {}", tool.runtime.version, version.error().display())));
    }
    // The runtime has to be installed before the tool: nothing here fetches Node. When it is
    // absent, the failure names the directory it was expected in, the runtimes directory joined
    // with the version text as the kind spells it.
    const std::optional<node::InstalledNode> runtime = node_.get_installed(*version);
    if (!runtime) {
        co_return Err(units::UnitFailure(units::FailureKind(
            units::FailureKind::BinaryMissing{lossy_path(node_.runtimes_dir() / tool.runtime.version)})));
    }

    const fs::path shape_path = outcome.staged_path;
    auto read = [shape_path]() -> Result<npm::InstallShape, units::UnitFailure> {
        auto text = read_whole_file(shape_path);
        if (!text) {
            return Err(other(fmt::format("the install shape staged at {} could not be read: {}", lossy_path(shape_path),
                                         text.error().display())));
        }
        // Parse and decode errors are brought to one error type in this inner lambda, so a single
        // message below covers both malformed JSON and JSON of the wrong form.
        auto decoded = [&]() -> Result<npm::InstallShape, json::DecodeError> {
            auto value = json::parse(*text);
            if (!value) {
                return Err(json::DecodeError::from_parse_error(value.error()));
            }
            return npm::decode_json(*value, json::Tag<npm::InstallShape>{});
        }();
        if (!decoded) {
            return Err(other(fmt::format("the install shape staged at {} could not be decoded: {}",
                                         lossy_path(shape_path), decoded.error().display())));
        }
        return std::move(*decoded);
    };
    auto shape = co_await rt::run_blocking(*pool_, std::move(read));
    if (!shape) {
        co_return Err(std::move(shape).error());
    }

    // Asked for on each install and not at construction, so npm runs with what the store resolves
    // at that moment, adapted to the chosen runtime's path.
    const environment::EnvironmentSnapshot env = environment_->resolved();
    environment::ChildEnv child = environment::ChildEnv::for_node_with_active_ca(*env, runtime->path, std::nullopt);
    // The installer's own progress is discarded; the caller's sink hears only of the Installing
    // stage reported above.
    rt::SilentProgress quiet;
    auto installed = co_await npm::install(*pool_, *runtime, std::move(child), tool.name, std::move(*shape),
                                           layout.install_path(kind), quiet);
    // Returning here skips the removal below, so the staged shape stays on disk after a failed
    // install.
    if (!installed) {
        co_return Err(map_npm_install_error(installed.error()));
    }
    auto drop = [shape_path] {
        // Removal is best effort: the tool is already installed, so a file that cannot be deleted
        // must not turn success into failure.
        std::error_code ignored;
        fs::remove(shape_path, ignored);
    };
    co_await rt::run_blocking(*pool_, std::move(drop));
    co_return ProviderResult{};
}

rt::Awaitable<ProviderResult> NpmToolInstallProvider::verify_installed(const ArtifactKind& kind,
                                                                       const ArtifactLayout& layout) const {
    const Tool& tool = require_tool(kind);
    const fs::path dir = layout.install_path(kind);
    auto check = [dir, package = tool.name]() -> ProviderResult {
        // The record is preferred because it knows where the program lies. Without one, a tool
        // named "wrangler" is looked for at node_modules/.bin/wrangler under the install
        // directory.
        const std::optional<npm::InstalledTool> record = npm::read_record(dir);
        const fs::path program =
            record ? record->program_path(dir) : dir / "node_modules" / ".bin" / package;
        std::error_code ec;
        // The test follows links, so a link whose target is gone counts as missing, as does a path
        // that cannot be examined. Presence is all that is checked; the program is not run.
        if (!fs::exists(program, ec)) {
            return Err(units::UnitFailure(units::FailureKind(units::FailureKind::BinaryMissing{lossy_path(program)})));
        }
        return {};
    };
    co_return co_await rt::run_blocking(*pool_, std::move(check));
}

} // namespace tolvex::artifacts::providers
