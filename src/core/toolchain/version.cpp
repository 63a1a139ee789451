/*
 * Works out which version of a tool would run, starting a process only when needed. For a copy
 * from the project's node_modules the installed package.json answers; otherwise, or when that
 * gives no usable version, the tool is run with --version under time and output limits and its
 * answer is scanned for a semantic version. A failed run is sorted into corepack shim or
 * undetermined. The yarn generation tests stand apart and look only at version text.
 */
#include "core/toolchain/version.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/process/child.hpp"
#include "core/semver/range.hpp"
#include "core/semver/semver.hpp"

#include <system_error>

namespace tolvex::toolchain {

namespace fs = std::filesystem;

namespace {

// Output beyond this is dropped: a version answer is one short line.
constexpr std::size_t kProbeOutputCap = 1024 * 1024;

// The "version" of an installed package.json document: none for a missing
// or null one; Err for a document the reader rejects.
Result<std::optional<std::string>, std::monostate> version_of(const json::Value& doc) {
    const json::Value* field = nullptr;
    if (doc.is_object()) {
        const auto it = doc.find("version");
        if (it == doc.end()) {
            return std::optional<std::string>{};
        }
        field = &*it;
    } else if (doc.is_array() && doc.size() == 1) {
        // A one-element array is read as a record whose single field is the version, so ["1.2.3"]
        // gives 1.2.3.
        field = &doc.front();
    } else {
        return Err(std::monostate{});
    }
    if (field->is_null()) {
        return std::optional<std::string>{};
    }
    if (!field->is_string()) {
        return Err(std::monostate{});
    }
    return std::optional<std::string>(field->get<std::string>());
}

// Whether the program (links followed) lies in a corepack/dist directory:
// corepack's own shims, which fail without a word about corepack when they
// may not download.
bool in_corepack_dist(const fs::path& program) {
    // The test is on the resolved file: a bin/yarn link to corepack/dist/yarn.js counts, though
    // the link itself lies in bin. A path that cannot be resolved does not count.
    std::error_code ec;
    const fs::path real = fs::canonical(program, ec);
    if (ec) {
        return false;
    }
    const fs::path dir = real.parent_path();
    return dir.filename() == "dist" && dir.parent_path().filename() == "corepack";
}

bool resolution_in_corepack_dist(const ToolResolution& resolution) {
    if (in_corepack_dist(resolution.path)) {
        return true;
    }
    // When a script runs through node, the program is node itself and the script is the first
    // argument, so both are checked.
    return !resolution.args.empty() && in_corepack_dist(resolution.args.front());
}

} // namespace

std::optional<std::string> installed_package_version(const fs::path& project_dir, std::string_view package) {
    const fs::path file = project_dir / "node_modules" / fs::path(std::string(package)) / "package.json";
    auto read = bounded_read::read_file_capped(file, kMaxInstalledManifestBytes);
    if (!read || !read->has_value() || !is_valid_utf8(**read)) {
        return std::nullopt;
    }
    // A second "version" rejects the document; other repeated keys are
    // skipped like any other key.
    auto doc = json::parse(**read, json::ParseOptions{json::Duplicates::Reject});
    if (!doc && doc.error().kind() == json::ParseError::Kind::DuplicateKey &&
        doc.error().duplicate_key() != "version") {
        doc = json::parse(**read);
    }
    if (!doc) {
        return std::nullopt;
    }
    auto version = version_of(*doc);
    // Trimming serves only the test for a blank version; the text is returned as written, which
    // matters to callers that compare it exactly.
    if (!version || !version->has_value() || trim(**version).empty()) {
        return std::nullopt;
    }
    return **version;
}

std::optional<std::string> parse_version(std::string_view output) {
    // For "yarn v1.22.19" the first word is no version; the second loses its "v" and gives
    // 1.22.19. The first word that parses ends the scan.
    for (std::string_view word : split_white_space(output)) {
        if (word.starts_with("v")) {
            word.remove_prefix(1);
        }
        if (semver::Version::parse(word)) {
            return std::string(word);
        }
    }
    return std::nullopt;
}

std::optional<bool> is_berry(std::string_view version) {
    const auto v = semver::Version::parse(version);
    if (!v) {
        return std::nullopt;
    }
    return v->major >= 2;
}

std::optional<bool> is_berry_requirement(std::string_view declared) {
    if (const auto v = semver::Version::parse(declared)) {
        return v->major >= 2;
    }
    const auto range = semver::Range::parse(declared);
    if (!range) {
        return std::nullopt;
    }
    // Only the lowest version a range admits is weighed: ^3.0.0 starts at 3.0.0 and is surely
    // Berry, while >=1.0.0 admits both generations and stays undecided. A range never yields
    // false; only an exact version can.
    const auto lowest = range->min_version();
    if (lowest && lowest->major >= 2) {
        return true;
    }
    return std::nullopt;
}

rt::Awaitable<RunningVersion> probe_version(ToolResolution resolution, fs::path project_dir,
                                            std::map<std::string, std::string> env,
                                            std::chrono::milliseconds limit) {
    auto [program, args] = resolution.argv({"--version"});
    process::ChildCommand command;
    command.program = program.string();
    command.args = std::move(args);
    command.env = std::move(env);
    // Set after the given environment is moved in, so it replaces any value there; asking for a
    // version must not make corepack download a package manager.
    command.env["COREPACK_ENABLE_NETWORK"] = "0";
    command.cwd = std::move(project_dir);
    process::RunLimits limits;
    limits.max_output_bytes = kProbeOutputCap;
    limits.time_limit = limit;
    limits.collect_stderr = true;
    limits.max_stderr_bytes = kProbeOutputCap;
    auto run = co_await process::run_to_completion(std::move(command), limits);
    if (!run) {
        // argv copied the path and arguments, so the resolution is still intact for this check.
        co_return resolution_in_corepack_dist(resolution) ? RunningVersion::corepack_shim()
                                                          : RunningVersion::undetermined();
    }
    if (run->status.code == 0) {
        auto version = parse_version(into_lossy_utf8(std::move(run->stdout_text)));
        co_return version ? RunningVersion::version(std::move(*version)) : RunningVersion::undetermined();
    }
    // Lowercased so that the word is found in any capitalisation; stderr is collected for this
    // test alone.
    const std::string err = ascii_lowercase(into_lossy_utf8(std::move(run->stderr_text)));
    if (err.find("corepack") != std::string::npos || resolution_in_corepack_dist(resolution)) {
        co_return RunningVersion::corepack_shim();
    }
    co_return RunningVersion::undetermined();
}

rt::Awaitable<RunningVersion> resolved_version(ToolResolution resolution, fs::path project_dir, std::string package,
                                               std::map<std::string, std::string> env,
                                               std::chrono::milliseconds limit) {
    // The package.json consulted lies in this project's node_modules, so it describes the tool
    // only when the tool came from there. If it gives no version, the tool is probed like any
    // other.
    if (resolution.source == ToolSource::ProjectBin) {
        if (auto version = installed_package_version(project_dir, package)) {
            co_return RunningVersion::version(std::move(*version));
        }
    }
    auto probed = co_await probe_version(std::move(resolution), std::move(project_dir), std::move(env), limit);
    co_return probed;
}

} // namespace tolvex::toolchain
