/*
 * Picks the installed Node.js version a project runs on by walking the tiers in order and stopping
 * at the first request that an installed runtime satisfies. Each tier yields optional text, which
 * VersionSpec::parse turns into a spec and resolve_spec_installed matches against the installed
 * list. Requests that fail on the way are collected with their tier, and travel with the result.
 * resolve_node_version runs the same walk and then decides whether an unparsable request should
 * become an error. No state is kept between calls, so the version files are read afresh whenever
 * the walk reaches them.
 */
#include "core/node/resolve.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/projects/registry.hpp"
#include "core/settings/settings.hpp"
#include "core/units/selector.hpp"

#include <fmt/format.h>

#include <system_error>

namespace tolvex::node {

namespace {

// Version files hold one short line; a file this large is not one, and is
// refused rather than read without bound.
constexpr std::size_t kVersionFileCap = 64 * 1024;

// The file's text: none when nothing can be examined at that path, IoError
// when it exists but cannot be read as a small UTF-8 regular file.
Result<std::optional<std::string>, NodeError> read_text_file(const std::filesystem::path& path) {
    std::error_code ec;
    // status() follows symbolic links, so a dangling link counts as an absent file, while a
    // directory goes on to the read below.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) {
        return std::optional<std::string>{};
    }
    // The error names the file: which one is at fault is the whole point.
    const auto refused = [&path](const std::string& why, int errnum) {
        // Keeps the system's error number when there is one; 0 marks a refusal made here, which
        // becomes invalid data.
        const std::string message = fmt::format("couldn't read {}: {}", lossy_path(path), why);
        return NodeError::io(errnum != 0 ? IoError::os_with_message(errnum, message) : IoError::invalid_data(message));
    };
    auto bytes = bounded_read::read_file_capped(path, kVersionFileCap);
    if (!bytes) {
        return Err(refused(bytes.error().display(), bytes.error().raw_os_error()));
    }
    // The read itself succeeded but gave no bytes: this is how the capped read reports a file over
    // kVersionFileCap.
    if (!*bytes) {
        return Err(refused("file is too large", 0));
    }
    if (!is_valid_utf8(**bytes)) {
        return Err(refused("stream did not contain valid UTF-8", 0));
    }
    return std::move(*bytes);
}

} // namespace

std::optional<NodeVersion> resolve_spec_installed(const VersionSpec& spec, const std::vector<InstalledNode>& installed) {
    std::optional<NodeVersion> best;
    for (const auto& node : installed) {
        // is_valid() comes last, so it is asked only about a match newer than the best so far. An
        // invalid newest runtime is passed over: with 22.1.3 broken and 22.1.0 valid, the spec 22
        // gives 22.1.0.
        if (spec.matches(node.version) && (!best || node.version > *best) && node.is_valid()) {
            best = node.version;
        }
    }
    return best;
}

Result<std::optional<std::string>, NodeError> read_version_file_raw(const std::filesystem::path& project_dir) {
    auto text = read_text_file(project_dir / ".node-version");
    // A read error and an absent file both go back unchanged; only real text is trimmed.
    if (!text || !*text) {
        return text;
    }
    const std::string_view trimmed = trim(**text);
    if (trimmed.empty()) {
        return std::optional<std::string>{};
    }
    // The view points into the local text, so it is copied before that goes. Inner line breaks
    // stay: a file with "22" and "20" on two lines is one request, which later fails to parse.
    return std::optional<std::string>(std::string(trimmed));
}

Result<std::optional<std::string>, NodeError> read_nvmrc_file_raw(const std::filesystem::path& project_dir) {
    auto text = read_text_file(project_dir / ".nvmrc");
    if (!text || !*text) {
        return text;
    }
    const std::string& all = **text;
    std::size_t start = 0;
    // The bound includes size() so that an empty last piece is still a legal substr. After the
    // last line start becomes size() + 1, which ends the loop.
    while (start <= all.size()) {
        std::size_t end = all.find('\n', start);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string_view line = trim(std::string_view(all).substr(start, end - start));
        if (!line.empty() && line.front() != '#') {
            // Such a line starts with neither a blank nor "#", so the request is never empty. "v22
            // # team default" is cut to "v22 " and trimmed to "v22"; without a "#" find gives npos
            // and substr keeps the whole line.
            return std::optional<std::string>(std::string(trim(line.substr(0, line.find('#')))));
        }
        start = end + 1;
    }
    return std::optional<std::string>{};
}

Result<NodeResolution, NodeError> resolve_node_version_detailed(const std::filesystem::path& project_dir,
                                                                const std::optional<std::string>& override_value,
                                                                const projects::ProjectSettings& project,
                                                                const settings::AppSettings& app,
                                                                const std::vector<InstalledNode>& installed) {
    std::vector<UnsatisfiedPin> unsatisfied;
    // Files are read only when their tier is reached, so an unreadable .nvmrc does no harm to a
    // project whose setting is already satisfied. With the setting 20, a .node-version of 22.1 and
    // only 22.1.3 installed, tier 1 is recorded as unsatisfied and tier 2 gives 22.1.3.
    for (std::uint8_t tier = 0; tier < kNewestInstalledTier; ++tier) {
        std::optional<std::string> request;
        switch (tier) {
        case 0:
            // A blank override counts as no override, not as a malformed request.
            if (override_value) {
                if (auto t = trim(*override_value); !t.empty()) {
                    request = std::string(t);
                }
            }
            break;
        case 1:
            request = project.node_version;
            break;
        case 2: {
            auto file = read_version_file_raw(project_dir);
            // An unreadable file ends the resolution instead of falling to the next tier, so a
            // request that could not be seen is not silently ignored.
            if (!file) {
                return Err(std::move(file).error());
            }
            request = std::move(*file);
            break;
        }
        case 3: {
            auto file = read_nvmrc_file_raw(project_dir);
            if (!file) {
                return Err(std::move(file).error());
            }
            request = std::move(*file);
            break;
        }
        // Stands for tier 4, the last before kNewestInstalledTier; a tier added between them needs
        // its own case, or it would repeat this setting.
        default:
            request = app.default_node_version;
            break;
        }
        if (!request) {
            continue;
        }
        auto spec = VersionSpec::parse(*request);
        if (!spec) {
            // Text that does not parse is kept word for word and the walk goes on;
            // resolve_node_version may still turn it into an error.
            unsatisfied.emplace_back(PinValue{std::move(*request)}, tier);
            continue;
        }
        if (auto found = resolve_spec_installed(*spec, installed)) {
            return NodeResolution{*found, tier, std::move(unsatisfied)};
        }
        unsatisfied.push_back(UnsatisfiedPin{PinValue{*spec}, tier});
    }
    // This spec matches every version, so the newest valid runtime is taken whether or not it is
    // an LTS release. If even this finds nothing, no runtime is valid.
    if (auto newest = resolve_spec_installed(VersionSpec::lts_latest(), installed)) {
        return NodeResolution{*newest, kNewestInstalledTier, std::move(unsatisfied)};
    }
    return Err(NodeError::no_version_resolved(project_dir));
}

Result<NodeVersion, NodeError> resolve_node_version(const std::filesystem::path& project_dir,
                                                    const projects::ProjectSettings& project,
                                                    const settings::AppSettings& app,
                                                    const std::vector<InstalledNode>& installed,
                                                    std::string_view project_name) {
    auto resolved = resolve_node_version_detailed(project_dir, std::nullopt, project, app, installed);
    if (!resolved) {
        return Err(std::move(resolved).error());
    }
    // Malformed text matters only if no request was met. A bad project setting above a satisfied
    // .nvmrc is passed over without an error.
    if (resolved->tier == kNewestInstalledTier) {
        for (const auto& pin : resolved->unsatisfied) {
            const auto* raw = pin.raw.raw();
            // No raw text means the request did parse and is merely not installed; it does not
            // stop the fallback version from being returned.
            if (raw == nullptr) {
                continue;
            }
            // A value only a hand-edited file can hold: the setting and its
            // command are the way out, not the parser's words.
            if (pin.tier == 1) {
                return Err(NodeError::unreadable_setting(
                    *raw, fmt::format("The node-version setting of project {} holds \"{}\", which is not a Node.js "
                                      "version. Mend it with `tolvex project set {} node-version <version>` (lts, "
                                      "22, 22.1 or 22.1.3).",
                                      project_name, *raw, units::quote_for_shell(project_name))));
            }
            if (pin.tier == 4) {
                return Err(NodeError::unreadable_setting(
                    *raw, fmt::format("The default-node-version setting holds \"{}\", which is not a Node.js "
                                      "version. Mend it with `tolvex settings set default-node-version <version>` "
                                      "(lts, 22, 22.1 or 22.1.3).",
                                      *raw)));
            }
            // Tiers 1 and 4 are handled above and no override was passed, so this text came from
            // one of the two version files.
            return Err(NodeError::version_parse(*raw));
        }
    }
    return resolved->version;
}

} // namespace tolvex::node
