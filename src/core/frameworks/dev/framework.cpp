#include "core/frameworks/dev/framework.hpp"

#include "core/base/icu_library.hpp"
#include "core/base/utf8.hpp"

namespace tolvex::frameworks {

namespace {

// The length of the UTF-8 sequence that `lead` starts.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) {
        return 1;
    }
    if ((lead & 0xE0) == 0xC0) {
        return 2;
    }
    if ((lead & 0xF0) == 0xE0) {
        return 3;
    }
    return 4;
}

} // namespace

std::string VendoredToolSpec::display_name_or_titlecased() const {
    if (display_name) {
        return *display_name;
    }
    if (package.empty() || !is_valid_utf8(package)) {
        return package;
    }
    const std::size_t length = sequence_length(static_cast<unsigned char>(package[0]));
    // Full case mapping, independent of any locale: "ß" becomes "SS".
    return full_uppercase(std::string_view(package).substr(0, length)) + package.substr(length);
}

std::string FrameworkError::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ConfigNotFound>) {
                return "config not found in: " + v.path.string();
            } else if constexpr (std::is_same_v<V, Other>) {
                return v.message;
            } else if constexpr (std::is_same_v<V, Io>) {
                return "IO error: " + v.source.display();
            } else {
                return "couldn't find " + v.unresolved.program;
            }
        },
        value);
}

const AnyError* FrameworkError::cause() const {
    if (const auto* io = std::get_if<Io>(&value)) {
        return &io->source;
    }
    return nullptr;
}

std::string FrameworkError::debug() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, ConfigNotFound>) {
                return "ConfigNotFound { path: \"" + v.path.string() + "\" }";
            } else if constexpr (std::is_same_v<V, Other>) {
                return "Other { message: \"" + v.message + "\" }";
            } else if constexpr (std::is_same_v<V, Io>) {
                return "Io { source: " + v.source.display() + " }";
            } else {
                return "ToolNotFound { unresolved: Unresolved { program: \"" + v.unresolved.program +
                       "\", project_dir: \"" + v.unresolved.project_dir.string() + "\" }, install_pm: " +
                       std::string(package_manager_debug(v.install_pm)) + " }";
            }
        },
        value);
}

std::vector<std::string> Framework::port_args(std::uint16_t port) const {
    return {"--port", std::to_string(port)};
}

std::vector<std::string> Framework::host_args() const { return {"--host", "127.0.0.1"}; }

std::optional<VendoredToolSpec> Framework::vendored_tool() const { return std::nullopt; }

std::string project_name_for(const std::filesystem::path& dir, const PackageJson* manifest) {
    if (manifest != nullptr && manifest->name) {
        return *manifest->name;
    }
    // "/a/b/" names b, as does "/a/b".
    std::filesystem::path trimmed = dir;
    if (!trimmed.has_filename() && trimmed.has_parent_path() && trimmed != trimmed.root_path()) {
        trimmed = trimmed.parent_path();
    }
    const auto last = trimmed.filename();
    if (last.empty() || last == "." || last == "..") {
        return "unnamed";
    }
    return lossy_utf8(last.native());
}

std::string_view bind_address(bool network) { return network ? "0.0.0.0" : "127.0.0.1"; }

} // namespace tolvex::frameworks
