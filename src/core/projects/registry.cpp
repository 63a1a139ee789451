/*
 * Holds the list of projects and converts it to and from JSON. Static record tables read the
 * current and the V1 layout, and template writers produce the same keys again; migrate tries both
 * layouts on version 0 data. The registry's operations find a project by UUID or path and change
 * it in memory only, so a caller has to call save afterwards. Pointers they return lead into the
 * projects vector and do not survive its growth. Paths must be valid UTF-8 to be written, which
 * add checks on entry and the writers check again.
 */
#include "core/projects/registry.hpp"
#include "core/projects/settings_request.hpp"

#include "core/base/utf8.hpp"
#include "core/persistence/persistence.hpp"
#include "core/projects/restart_required.hpp"
#include "core/settings/validation.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

namespace tolvex::projects {

namespace fs = std::filesystem;

// A custom subdomain hides the generated one as soon as it is set, even to an empty text. The
// reference leads into this project, so it must not be kept across a change of its subdomains.
const std::string& Project::effective_subdomain() const noexcept {
    return settings.custom_subdomain ? *settings.custom_subdomain : subdomain;
}

std::vector<std::string> addressable_aliases(const Project& p) {
    return {p.effective_subdomain()};
}

// The path goes through lossy_path because its bytes need not be valid UTF-8, while this text is
// for display, such as "/srv/shop · shop".
std::optional<std::string> addressable_detail(const Project& p) {
    return lossy_path(p.path) + " \u00b7 " + p.effective_subdomain();
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// Any string is accepted, an empty one included; whether the path exists is not looked at when
// reading.
Result<fs::path, json::DecodeError> read_path(const json::Value& v) {
    if (!v.is_string()) {
        return Err(json::DecodeError::invalid_type(v, "path string"));
    }
    return fs::path(v.get_ref<const json::Value::string_t&>());
}

// A UUID in text form; a text that does not parse names the parser's reason.
Result<Uuid, json::DecodeError> read_uuid(const json::Value& v) {
    if (!v.is_string()) {
        return Err(json::DecodeError::invalid_type(v, "a formatted UUID string"));
    }
    auto id = Uuid::parse(v.get_ref<const json::Value::string_t&>());
    if (!id) {
        return Err(json::DecodeError::custom("UUID parsing failed: " + id.error().display()));
    }
    return *id;
}

// Checks the native bytes. A JSON string must be valid UTF-8, so a path that fails here cannot be
// stored unchanged.
bool valid_utf8_path(const fs::path& p) {
    return is_valid_utf8(p.native());
}

// The table of settings keys, built once for each ReadFrom value. The two differ only in how
// address_mode is read. The keys have to match those in the ProjectSettings writer below, or a
// setting would be saved under one name and looked for under another.
const json::Record<ProjectSettings>& settings_record(ReadFrom from) {
    auto build = [](ReadFrom f) {
        using S = ProjectSettings;
        // Captures f by value because the record keeps this reader after build has returned.
        auto mode = [f](const json::Value& v) { return read_address_mode(v, f); };
        return json::Record<S>("ProjectSettings")
            .optional("node_version", &S::node_version)
            .optional("custom_subdomain", &S::custom_subdomain)
            .optional("selected_environment", &S::selected_environment)
            .defaulted("auto_start", &S::auto_start)
            .optional("lazy_start", &S::lazy_start)
            .optional("custom_dev_command", &S::custom_dev_command)
            .optional("package_manager", &S::package_manager)
            .optional("upstream_https", &S::upstream_https)
            .optional("sidecar_enabled", &S::sidecar_enabled)
            .optional("capture_response_bodies", &S::capture_response_bodies)
            .optional("capture_ws_frames", &S::capture_ws_frames)
            .optional("reveal_redacted", &S::reveal_redacted)
            .optional("host_arg", &S::host_arg)
            .optional("services", &S::services)
            .optional("custom_icon", &S::custom_icon)
            .optional("custom_color", &S::custom_color)
            .optional("last_ran_at", &S::last_ran_at)
            .optional("preferred_browser", &S::preferred_browser)
            .optional("preferred_editor", &S::preferred_editor)
            .optional("preferred_terminal", &S::preferred_terminal)
            .optional("address_mode", &S::address_mode, mode)
            .optional("localhost_port", &S::localhost_port)
            .optional("serve_proxy_route", &S::serve_proxy_route);
    };
    static const auto plain = build(ReadFrom::Value);
    static const auto buffered = build(ReadFrom::BufferedMembers);
    return from == ReadFrom::Value ? plain : buffered;
}

// The table of project keys, again one for each ReadFrom value. The value is handed on to the
// nested settings, so that an address_mode inside a project is read by the same rule as its
// surroundings.
const json::Record<Project>& project_record(ReadFrom from) {
    auto build = [](ReadFrom f) {
        using P = Project;
        auto settings = [f](const json::Value& v) { return read_settings(v, f); };
        return json::Record<P>("Project")
            .required("id", &P::id, read_uuid)
            .required("path", &P::path, read_path)
            .required("framework_id", &P::framework_id)
            .required("name", &P::name)
            .required("settings", &P::settings, settings)
            .required("subdomain", &P::subdomain)
            .optional("git", &P::git)
            .defaulted("pending_restart", &P::pending_restart)
            .optional("inferred_icon", &P::inferred_icon)
            .optional("inferred_color", &P::inferred_color)
            .defaulted("appearance_inferred", &P::appearance_inferred)
            .optional("wrangler_name", &P::wrangler_name)
            .optional("wrangler_config_mtime", &P::wrangler_config_mtime);
    };
    static const auto plain = build(ReadFrom::Value);
    static const auto buffered = build(ReadFrom::BufferedMembers);
    return from == ReadFrom::Value ? plain : buffered;
}

} // namespace

// Reads the mode by name, and with BufferedMembers also by its position in the table: 1 gives
// Localhost, and 7 gives Unknown instead of an error. With ReadFrom::Value a number goes to the
// name table like any other value. The case numbers must keep the order of the table's units.
Result<AddressMode, json::DecodeError> read_address_mode(const json::Value& v, ReadFrom from) {
    static const auto table = json::ExternalEnum<AddressMode>()
                                  .unit("Proxy", AddressMode::Proxy)
                                  .unit("Localhost", AddressMode::Localhost)
                                  .unit("LocalhostTls", AddressMode::LocalhostTls)
                                  .other(AddressMode::Unknown);
    if (from == ReadFrom::BufferedMembers && (v.is_number_unsigned() || v.is_number_integer())) {
        const auto index = TRY(json::read_integer<std::uint32_t>(v));
        switch (index) {
        case 0: return AddressMode::Proxy;
        case 1: return AddressMode::Localhost;
        case 2: return AddressMode::LocalhostTls;
        default: return AddressMode::Unknown;
        }
    }
    return table.read(v);
}

// The source path uses read_path, the counterpart of the native text that write_inferred_icon
// stores.
Result<InferredIcon, json::DecodeError> decode_json(const json::Value& v, json::Tag<InferredIcon>) {
    static const auto record = json::Record<InferredIcon>("InferredIcon")
                                   .required("source_relative", &InferredIcon::source_relative, read_path)
                                   .required("source_sha256", &InferredIcon::source_sha256);
    return record.read(v);
}

Result<CustomIcon, json::DecodeError> decode_json(const json::Value& v, json::Tag<CustomIcon>) {
    static const auto record = json::Record<CustomIcon>("CustomIcon")
                                   .required("source_display", &CustomIcon::source_display)
                                   .required("source_sha256", &CustomIcon::source_sha256);
    return record.read(v);
}

Result<MtimeStamp, json::DecodeError> decode_json(const json::Value& v, json::Tag<MtimeStamp>) {
    static const auto record = json::Record<MtimeStamp>("MtimeStamp")
                                   .required("secs", &MtimeStamp::secs)
                                   .required("nanos", &MtimeStamp::nanos);
    return record.read(v);
}

Result<ProjectSettings, json::DecodeError> read_settings(const json::Value& v, ReadFrom from) {
    return settings_record(from).read(v);
}

// Either record would answer alike, since both have the same keys. Asking the record keeps this in
// step with what is really read.
bool is_settings_member(std::string_view key) {
    return settings_record(ReadFrom::Value).reads(key);
}

std::vector<std::string_view> settings_members() {
    return settings_record(ReadFrom::Value).keys();
}

Result<ProjectSettings, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectSettings>) {
    return read_settings(v, ReadFrom::Value);
}

Result<Project, json::DecodeError> decode_json(const json::Value& v, json::Tag<Project>) {
    return project_record(ReadFrom::Value).read(v);
}

// Reads a project with the BufferedMembers rule, so an address_mode given as an index is accepted
// here, unlike in decode_json.
Result<Project, json::DecodeError> read_project_members(const json::Value& members) {
    return project_record(ReadFrom::BufferedMembers).read(members);
}

// The V1 layout has a config value where the current one requires framework_id and name. A V1
// entry without those two keys therefore fails as a Project, which lets migrate tell the layouts
// apart.
Result<ProjectV1, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectV1>) {
    static const auto record = json::Record<ProjectV1>("ProjectV1")
                                   .required("id", &ProjectV1::id, read_uuid)
                                   .required("path", &ProjectV1::path, read_path)
                                   .required("config", &ProjectV1::config)
                                   .required("settings", &ProjectV1::settings)
                                   .required("subdomain", &ProjectV1::subdomain);
    return record.read(v);
}

namespace {

const json::Record<ProjectRegistryV1>& registry_v1_record() {
    static const auto record = json::Record<ProjectRegistryV1>("ProjectRegistryV1")
                                   .required("projects", &ProjectRegistryV1::projects);
    return record;
}

const json::Record<ProjectRegistry>& registry_record() {
    static const auto record = json::Record<ProjectRegistry>("ProjectRegistry")
                                   .required("projects", &ProjectRegistry::projects);
    return record;
}

} // namespace

Result<ProjectRegistryV1, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectRegistryV1>) {
    return registry_v1_record().read(v);
}

Result<ProjectRegistry, json::DecodeError> decode_json(const json::Value& v, json::Tag<ProjectRegistry>) {
    return registry_record().read(v);
}

// Covers both layouts, because migrate may read either from the same data.
bool ProjectRegistry::reads_member(std::string_view key) {
    return registry_record().reads(key) || registry_v1_record().reads(key);
}

// ---------------------------------------------------------------------------
// Writers

template <json::JsonType J>
J to_json(const CustomIcon& icon) {
    J out = J::object();
    out["source_display"] = icon.source_display;
    out["source_sha256"] = icon.source_sha256;
    return out;
}

// The stamp is kept as two integers, so nanoseconds survive a round trip without rounding.
template <json::JsonType J>
J to_json(const MtimeStamp& stamp) {
    J out = J::object();
    out["secs"] = stamp.secs;
    out["nanos"] = stamp.nanos;
    return out;
}

// Writes the settings in the order of the lines below, which is also the key order in an
// OrderedValue. An empty optional leaves its key out instead of writing null, and the reader
// accepts the missing key. auto_start is not optional and is written in every case.
template <json::JsonType J>
J to_json(const ProjectSettings& s) {
    J out = J::object();
    auto put = [&out](const char* key, const auto& member) {
        if (member) {
            out[key] = json::write<J>(*member);
        }
    };
    put("node_version", s.node_version);
    put("custom_subdomain", s.custom_subdomain);
    put("selected_environment", s.selected_environment);
    out["auto_start"] = s.auto_start;
    put("lazy_start", s.lazy_start);
    put("custom_dev_command", s.custom_dev_command);
    put("package_manager", s.package_manager);
    put("upstream_https", s.upstream_https);
    put("sidecar_enabled", s.sidecar_enabled);
    put("capture_response_bodies", s.capture_response_bodies);
    put("capture_ws_frames", s.capture_ws_frames);
    put("reveal_redacted", s.reveal_redacted);
    put("host_arg", s.host_arg);
    put("services", s.services);
    put("custom_icon", s.custom_icon);
    put("custom_color", s.custom_color);
    // Converted by hand, since the member is stored as RFC 3339 text.
    if (s.last_ran_at) {
        out["last_ran_at"] = s.last_ran_at->to_rfc3339();
    }
    put("preferred_browser", s.preferred_browser);
    put("preferred_editor", s.preferred_editor);
    put("preferred_terminal", s.preferred_terminal);
    // The mode is stored by name, the form that both ReadFrom rules accept; an index would be read
    // only with BufferedMembers.
    if (s.address_mode) {
        out["address_mode"] = std::string(address_mode_name(*s.address_mode));
    }
    put("localhost_port", s.localhost_port);
    put("serve_proxy_route", s.serve_proxy_route);
    return out;
}

// Fails instead of altering the path: a replaced byte would make source_relative name a different
// file.
template <json::JsonType J>
Result<J, std::string> write_inferred_icon(const InferredIcon& icon) {
    if (!valid_utf8_path(icon.source_relative)) {
        return Err(std::string(kInvalidUtf8Path));
    }
    J out = J::object();
    out["source_relative"] = icon.source_relative.native();
    out["source_sha256"] = icon.source_sha256;
    return out;
}

// Adds the project's members to an object that the caller supplies, which may already hold others.
// On an error found at the icon the earlier members are already in out, so the caller must discard
// it, as write_project does.
template <json::JsonType J>
Result<void, std::string> write_project_members(const Project& p, J& out) {
    if (!valid_utf8_path(p.path)) {
        return Err(std::string(kInvalidUtf8Path));
    }
    out["id"] = p.id.to_string();
    out["path"] = p.path.native();
    out["framework_id"] = p.framework_id;
    out["name"] = p.name;
    out["settings"] = to_json<J>(p.settings);
    out["subdomain"] = p.subdomain;
    if (p.git) {
        out["git"] = to_json<J>(*p.git);
    }
    // Written even when empty, as an object from field name to its difference.
    J pending = J::object();
    for (const auto& [field, diff] : p.pending_restart) {
        pending[field] = to_json<J>(diff);
    }
    out["pending_restart"] = std::move(pending);
    if (p.inferred_icon) {
        auto icon = write_inferred_icon<J>(*p.inferred_icon);
        if (!icon) {
            return Err(std::move(icon).error());
        }
        out["inferred_icon"] = std::move(*icon);
    }
    if (p.inferred_color) {
        out["inferred_color"] = *p.inferred_color;
    }
    out["appearance_inferred"] = p.appearance_inferred;
    if (p.wrangler_name) {
        out["wrangler_name"] = *p.wrangler_name;
    }
    if (p.wrangler_config_mtime) {
        out["wrangler_config_mtime"] = to_json<J>(*p.wrangler_config_mtime);
    }
    return {};
}

// Returns a whole object or an error, never a half-filled object.
template <json::JsonType J>
Result<J, std::string> write_project(const Project& project) {
    J out = J::object();
    auto r = write_project_members(project, out);
    if (!r) {
        return Err(std::move(r).error());
    }
    return out;
}

// The template bodies are in this source file, so other source files can link only to the
// instantiations listed here. A further JSON type, or a further writer used elsewhere, needs its
// own lines.
template json::Value to_json<json::Value>(const CustomIcon&);
template json::OrderedValue to_json<json::OrderedValue>(const CustomIcon&);
template json::Value to_json<json::Value>(const MtimeStamp&);
template json::OrderedValue to_json<json::OrderedValue>(const MtimeStamp&);
template json::Value to_json<json::Value>(const ProjectSettings&);
template json::OrderedValue to_json<json::OrderedValue>(const ProjectSettings&);
template Result<json::Value, std::string> write_inferred_icon<json::Value>(const InferredIcon&);
template Result<json::OrderedValue, std::string> write_inferred_icon<json::OrderedValue>(const InferredIcon&);
template Result<json::Value, std::string> write_project<json::Value>(const Project&);
template Result<json::OrderedValue, std::string> write_project<json::OrderedValue>(const Project&);
template Result<void, std::string> write_project_members<json::Value>(const Project&, json::Value&);
template Result<void, std::string> write_project_members<json::OrderedValue>(const Project&,
                                                                             json::OrderedValue&);

// ---------------------------------------------------------------------------
// Errors

bool is_directory_refusal(std::string_view text) {
    // Recognises an error by the start of its text. ProjectError::display builds these three texts
    // from the same constants with the path at the end, so a prefix put in front of them there
    // would break the match.
    return text.starts_with(kDirectoryNotFoundText) || text.starts_with(kAlreadyRegisteredText) ||
           text.starts_with(kNoFrameworkText);
}

// Text for the user. The final branch takes whatever kind is left, which is the JSON error, so a
// new kind needs its own branch above it.
std::string ProjectError::display() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::same_as<K, DirectoryNotFound>) {
                return std::string(kDirectoryNotFoundText) + lossy_path(k.path);
            } else if constexpr (std::same_as<K, AlreadyRegistered>) {
                return std::string(kAlreadyRegisteredText) + lossy_path(k.path);
            } else if constexpr (std::same_as<K, NotFound>) {
                return "project not found in registry: " + k.id.to_string();
            } else if constexpr (std::same_as<K, NoFrameworkDetected>) {
                return std::string(kNoFrameworkText) + lossy_path(k.path);
            } else if constexpr (std::same_as<K, IoError>) {
                return "IO error: " + k.source.display();
            } else {
                return "JSON error: " + k.source;
            }
        },
        kind_);
}

// Text for logs, with the kind and its fields. The {:?} format quotes and escapes, giving for
// example DirectoryNotFound { path: "/srv/app" }.
std::string ProjectError::debug() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::same_as<K, DirectoryNotFound>) {
                return fmt::format("DirectoryNotFound {{ path: {:?} }}", lossy_path(k.path));
            } else if constexpr (std::same_as<K, AlreadyRegistered>) {
                return fmt::format("AlreadyRegistered {{ path: {:?} }}", lossy_path(k.path));
            } else if constexpr (std::same_as<K, NotFound>) {
                return fmt::format("NotFound {{ id: {} }}", k.id.to_string());
            } else if constexpr (std::same_as<K, NoFrameworkDetected>) {
                return fmt::format("NoFrameworkDetected {{ path: {:?} }}", lossy_path(k.path));
            } else if constexpr (std::same_as<K, IoError>) {
                return fmt::format("IoError {{ source: {:?} }}", k.source.display());
            } else {
                return fmt::format("JsonError {{ source: {:?} }}", k.source);
            }
        },
        kind_);
}

// ---------------------------------------------------------------------------
// Paths and subdomains

namespace {

// Splits a path by text alone. Empty parts and a "." that is not first are dropped, while ".." is
// kept: "/srv//app/./" gives "/", "srv", "app", and "./app" gives ".", "app". The views point into
// p, which has to outlive them.
std::vector<std::string_view> path_components(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p.front() == '/') {
        // Keeps the root as a part of its own, so that "/app" and "app" stay different.
        out.emplace_back("/");
    }
    std::size_t i = 0;
    while (i < p.size()) {
        // A missing slash is clamped to the end of the text; i then moves past the end and the
        // loop stops.
        const auto j = std::min(p.find('/', i), p.size());
        const auto part = p.substr(i, j - i);
        if (!part.empty() && !(part == "." && !out.empty())) {
            out.push_back(part);
        }
        i = j + 1;
    }
    return out;
}

} // namespace

// The file system is not asked, so this works for deleted directories too. "/srv/app/" equals
// "/srv/app", but a symbolic link and its target are different, and so are "/srv/x/../app" and
// "/srv/app".
bool same_project_path(const fs::path& a, const fs::path& b) {
    if (a.native() == b.native()) {
        return true;
    }
    return path_components(a.native()) == path_components(b.native());
}

// Lowers ASCII letters, keeps digits and turns each run of other bytes into one "-", then trims
// both ends: "My App! 2" becomes "my-app-2". A "-" in the input counts as a separator too, so
// "a--b" becomes "a-b". The result may be empty or longer than a label may be;
// generate_unique_subdomain deals with both.
std::string sanitize_subdomain(std::string_view name) {
    std::string out;
    bool wrote_separator = false;
    // Bytes, not code points: every byte of a non-ASCII character is outside
    // ASCII, so its bytes make one run of separators either way.
    for (const unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(static_cast<char>(c));
            wrote_separator = false;
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
            wrote_separator = false;
        } else if (!wrote_separator) {
            out.push_back('-');
            wrote_separator = true;
        }
    }
    const auto first = out.find_first_not_of('-');
    // Nothing but separators, or no input at all. Returning here also keeps npos out of the substr
    // arithmetic below.
    if (first == std::string::npos) {
        return {};
    }
    const auto last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

namespace {

// The longest label DNS allows in a host name, in bytes.
constexpr std::size_t kMaxLabel = 63;

// `base` cut to `limit` bytes without a trailing "-".
std::string cut_label(std::string base, std::size_t limit) {
    // Cutting by bytes cannot split a character here, because the callers pass sanitized ASCII.
    // The cut can expose a "-" at the new end, so the trimming has to come after it.
    if (base.size() > limit) {
        base.resize(limit);
    }
    while (!base.empty() && base.back() == '-') {
        base.pop_back();
    }
    return base;
}

} // namespace

// Returns the sanitized name itself if it is free, else the first free one with a number from 2
// up: with "shop" and "shop-2" taken it gives "shop-3". The comparison is exact. The search ends
// because each number gives a different candidate and taken is finite.
std::string generate_unique_subdomain(std::string_view name, const std::vector<std::string>& taken) {
    std::string base = sanitize_subdomain(name);
    if (base.empty()) {
        // A label must not be empty: the host would be ".test".
        base = "project";
    }
    base = cut_label(std::move(base), kMaxLabel);
    auto is_taken = [&taken](const std::string& s) { return std::find(taken.begin(), taken.end(), s) != taken.end(); };
    if (!is_taken(base)) {
        return base;
    }
    for (std::uint64_t n = 2;; ++n) {
        const std::string suffix = fmt::format("-{}", n);
        // Room for the suffix is taken from the base, so the result stays within the limit: a base
        // of 63 bytes is cut to 61 for "-2" and to at most 60 for "-10". Each round starts from
        // the uncut base, so suffixes do not pile up.
        std::string candidate = cut_label(base, kMaxLabel - suffix.size()) + suffix;
        if (!is_taken(candidate)) {
            return candidate;
        }
    }
}

// Both values are empty for another framework or when no config file is found. With a file, either
// one can be missing without the other.
std::pair<std::optional<std::string>, std::optional<MtimeStamp>>
compute_wrangler_name_and_mtime(std::string_view framework_id, const fs::path& dir,
                                const WranglerConfigReader& wrangler) {
    if (framework_id != "cloudflare-worker") {
        return {};
    }
    const auto file = wrangler.find_config_file(dir);
    if (!file) {
        return {};
    }
    std::optional<MtimeStamp> stamp;
    struct stat st{};
    // A failed stat or a time before 1970 leaves the stamp empty, and the name is still read. The
    // stamp is taken before the name, so an edit between the two leaves a stamp older than the
    // file, not a newer one.
    if (::stat(file->c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
        stamp = MtimeStamp{static_cast<std::int64_t>(st.st_mtim.tv_sec),
                           static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
    }
    return {wrangler.worker_name(*file), stamp};
}

// ---------------------------------------------------------------------------
// The registry

ProjectRegistry ProjectRegistry::load(const fs::path& file) {
    return persistence::load_document<ProjectRegistry>(file);
}

std::string ProjectRegistry::kept_summary(const ProjectRegistry& registry) {
    const std::size_t n = registry.projects.size();
    return std::to_string(n) + (n == 1 ? " project" : " projects");
}

// Any failure to save is reported as the IoError kind; the registry in memory is not changed by
// it.
Result<void, ProjectError> ProjectRegistry::save(const fs::path& file) const {
    auto r = persistence::save_document(file, *this);
    if (!r) {
        return Err(ProjectError(ProjectError::IoError{std::move(r).error()}));
    }
    return {};
}

// One project that cannot be written fails the whole document, so no list with a project missing
// is returned. The order of the projects is kept.
Result<json::OrderedValue, std::string> ProjectRegistry::encode_document(const ProjectRegistry& registry) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& p : registry.projects) {
        auto v = write_project<json::OrderedValue>(p);
        if (!v) {
            return Err(std::move(v).error());
        }
        list.push_back(std::move(*v));
    }
    json::OrderedValue out = json::OrderedValue::object();
    out["projects"] = std::move(list);
    return out;
}

// Handles version 0 only, whose data may have either layout. The current one is tried first; an
// empty projects list fits both and is taken as current. Data that fits neither gives nullopt, the
// same answer as for another version.
std::optional<ProjectRegistry> ProjectRegistry::migrate(std::uint32_t on_disk_version, const json::Value& data) {
    if (on_disk_version != 0) {
        return std::nullopt;
    }
    if (auto current = json::read<ProjectRegistry>(data)) {
        return std::move(*current);
    }
    auto old = json::read<ProjectRegistryV1>(data);
    if (!old) {
        return std::nullopt;
    }
    ProjectRegistry out;
    for (auto& v1 : old->projects) {
        std::optional<std::string> worker;
        // The type is checked before the lookup, because config can be any JSON value. A missing
        // name or one that is not a string leaves worker empty.
        if (v1.config.is_object()) {
            auto it = v1.config.find("name");
            if (it != v1.config.end() && it->is_string()) {
                worker = it->get<std::string>();
            }
        }
        Project p;
        p.id = v1.id;
        p.path = std::move(v1.path);
        // The V1 layout carries no framework, so each of its projects gets the id that
        // compute_wrangler_name_and_mtime tests for.
        p.framework_id = "cloudflare-worker";
        // value_or copies here, so the move into wrangler_name below must stay after it. Without a
        // worker name the project is called "unknown" and wrangler_name stays empty.
        p.name = worker.value_or("unknown");
        p.settings = std::move(v1.settings);
        p.subdomain = std::move(v1.subdomain);
        p.wrangler_name = std::move(worker);
        out.projects.push_back(std::move(p));
    }
    return out;
}

// Gives the first project whose path matches by same_project_path, so a trailing slash makes no
// difference, or null. The pointer is lost when the vector grows.
const Project* ProjectRegistry::get_by_path(const fs::path& path) const {
    for (const auto& p : projects) {
        if (same_project_path(p.path, path)) {
            return &p;
        }
    }
    return nullptr;
}

Project* ProjectRegistry::get_mut(const Uuid& id) {
    for (auto& p : projects) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

// The cast only shares the search: get_mut changes nothing itself, and the result is const again.
const Project* ProjectRegistry::get(const Uuid& id) const {
    return const_cast<ProjectRegistry*>(this)->get_mut(id);
}

// All checks come before anything is changed, so a refused project leaves the registry as it was.
// The returned pointer leads into projects and holds only until the vector next changes size.
Result<Project*, ProjectError> ProjectRegistry::add(fs::path path, const frameworks::DetectionResult& detection,
                                                    std::optional<git::GitRemote> git,
                                                    const WranglerConfigReader& wrangler) {
    std::error_code ec;
    // With an error code this does not throw; a path that cannot be examined counts as not being a
    // directory.
    if (!fs::is_directory(path, ec)) {
        return Err(ProjectError(ProjectError::DirectoryNotFound{std::move(path)}));
    }
    // Such a path could never be written to projects.json again.
    if (!valid_utf8_path(path)) {
        return Err(ProjectError(ProjectError::IoError{IoError::invalid_data(std::string(kInvalidUtf8Path))}));
    }
    if (get_by_path(path) != nullptr) {
        return Err(ProjectError(ProjectError::AlreadyRegistered{std::move(path)}));
    }
    std::vector<std::string> taken;
    taken.reserve(projects.size());
    // Compares with the names projects answer to at present, so a set custom subdomain counts in
    // place of the generated one.
    for (const auto& p : projects) {
        taken.push_back(p.effective_subdomain());
    }
    Project p;
    p.id = Uuid::new_v4();
    p.subdomain = generate_unique_subdomain(detection.project_name, taken);
    // Has to run before path is moved into the project on the next line.
    auto [worker, stamp] = compute_wrangler_name_and_mtime(detection.framework_id, path, wrangler);
    p.path = std::move(path);
    p.framework_id = detection.framework_id;
    p.name = detection.project_name;
    p.git = std::move(git);
    p.wrangler_name = std::move(worker);
    p.wrangler_config_mtime = stamp;
    projects.push_back(std::move(p));
    return &projects.back();
}

// Replaces the settings as a whole and recomputes pending_restart. The comparison is with
// running_settings, not with the settings being replaced, so several changes in a row do not add
// up. Without running_settings nothing can be pending.
Result<void, ProjectError> ProjectRegistry::update_settings(const Uuid& id, ProjectSettings settings) {
    Project* p = get_mut(id);
    if (p == nullptr) {
        return Err(ProjectError(ProjectError::NotFound{id}));
    }
    if (p->running_settings) {
        // Must come before settings is moved from below.
        p->pending_restart = restart_required_fields(*p->running_settings, settings);
    } else {
        p->pending_restart.clear();
    }
    p->settings = std::move(settings);
    return {};
}

// Passing nullopt brings back the generated subdomain, which stays stored beside the custom one.
// pending_restart is left as it is.
Result<void, ProjectError> ProjectRegistry::update_custom_subdomain(const Uuid& id,
                                                                   std::optional<std::string> subdomain) {
    Project* p = get_mut(id);
    if (p == nullptr) {
        return Err(ProjectError(ProjectError::NotFound{id}));
    }
    p->settings.custom_subdomain = std::move(subdomain);
    return {};
}

// Detects the project again at its stored path and takes over the name and the wrangler values.
// The subdomain is left alone, so a renamed project keeps its address.
Result<void, ProjectError> ProjectRegistry::refresh(const Uuid& id, const frameworks::ProjectDetector& detector,
                                                    const WranglerConfigReader& wrangler) {
    Project* p = get_mut(id);
    if (p == nullptr) {
        return Err(ProjectError(ProjectError::NotFound{id}));
    }
    const auto detection = detector.detect(p->path);
    // Nothing detected counts as success and keeps the old values, for instance while the
    // directory is absent.
    if (!detection) {
        return {};
    }
    p->name = detection->project_name;
    auto [worker, stamp] = compute_wrangler_name_and_mtime(detection->framework_id, p->path, wrangler);
    p->wrangler_name = std::move(worker);
    p->wrangler_config_mtime = stamp;
    return {};
}

// Lists the direct subdirectories in which the detector finds a project, without descending
// further and without registering them. Those already registered are included.
Result<std::vector<fs::path>, ProjectError>
ProjectRegistry::scan_directory(const fs::path& dir, const frameworks::ProjectDetector& detector) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) {
        return Err(ProjectError(ProjectError::DirectoryNotFound{dir}));
    }
    auto io_error = [](const std::error_code& e) {
        return ProjectError(ProjectError::IoError{IoError::from_errno(e.value())});
    };
    fs::directory_iterator it(dir, ec);
    if (ec) {
        return Err(io_error(ec));
    }
    std::vector<fs::path> found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            return Err(io_error(ec));
        }
        fs::path full = dir / it->path().filename();
        std::error_code dir_ec;
        // Follows symbolic links, so a link to a directory counts. The separate error code keeps
        // one unreadable entry from ending the scan: it is skipped.
        if (!fs::is_directory(full, dir_ec)) {
            continue;
        }
        if (detector.detect(full)) {
            found.push_back(std::move(full));
        }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops before its
    // own check and the error has to be picked up here. Without this a broken listing would pass
    // for a complete one.
    if (ec) {
        return Err(io_error(ec));
    }
    // Directory order is unspecified; sorting makes the result repeatable.
    std::stable_sort(found.begin(), found.end());
    return found;
}

} // namespace tolvex::projects
