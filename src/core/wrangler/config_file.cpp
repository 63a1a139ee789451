/*
 * Finds, reads and checks a project's Wrangler configuration file, and answers questions about a
 * configuration once it is parsed. parse_wrangler_config() goes through
 * WranglerConfigFile::read(), which vets the file, loads its text and picks a format from its
 * name, and then calls parse() on the result. A failure in reading becomes a ConfigError, whose
 * factories fill the fields that display() later prints for that kind. On the parsed side,
 * project_type() and remote_bindings() work out their answers anew on every call.
 */
#include "core/wrangler/config.hpp"

#include "core/base/fd.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tolvex::wrangler {

// ---------------------------------------------------------------------------
// Checks on a parsed configuration

std::string_view to_string(ProjectType type) {
    switch (type) {
    case ProjectType::Worker: return "Worker";
    case ProjectType::Pages: return "Pages";
    case ProjectType::DurableObject: return "DurableObject";
    }
    // The switch has no default, so a compiler can warn when an enumerator is added without a
    // case. This line is reached just for a value outside the enumerators.
    return "Worker";
}

template <json::JsonType J>
J to_json(const RemoteBinding& binding) {
    J out = J::object();
    out["kind"] = binding.kind;
    out["binding"] = binding.binding;
    return out;
}

// The template's body lives in this source file, so each JSON type that other sources serialize
// with must be instantiated here, or linking fails.
template json::Value to_json<json::Value>(const RemoteBinding&);
template json::OrderedValue to_json<json::OrderedValue>(const RemoteBinding&);

// The result is grouped by section in the order of the calls below, and keeps the configuration's
// order within a section. The kind strings are passed by hand, so a new section needs its own
// call.
std::vector<RemoteBinding> WranglerConfig::remote_bindings() const {
    std::vector<RemoteBinding> out;
    auto collect = [&out](std::string_view kind, const auto& bindings) {
        for (const auto& b : bindings) {
            if (b.remote == true) {
                out.push_back(RemoteBinding{std::string(kind), b.binding});
            }
        }
    };
    collect("d1_databases", d1_databases);
    collect("kv_namespaces", kv_namespaces);
    collect("r2_buckets", r2_buckets);
    // Consumers are not looked at: a queue contributes entries through its producers alone.
    if (queues) {
        collect("queues", queues->producers);
    }
    collect("services", services);
    if (ai) {
        // This section holds one binding instead of a list, so it is wrapped in a one-element
        // vector to fit the same lambda.
        collect("ai", std::vector<AiBinding>{*ai});
    }
    collect("vectorize", vectorize);
    collect("hyperdrive", hyperdrive);
    collect("analytics_engine_datasets", analytics_engine_datasets);
    collect("secrets_store_secrets", secrets_store_secrets);
    return out;
}

// The order of the tests decides: a Pages output directory wins even when Durable Objects are
// configured too.
ProjectType WranglerConfig::project_type() const {
    if (pages_build_output_dir) {
        return ProjectType::Pages;
    }
    if (!durable_objects) {
        return ProjectType::Worker;
    }
    // A binding without a script name refers to a class in this project. One such binding among
    // several is enough for DurableObject; if all of them name a script, or the list is empty,
    // any_of gives false and the project is a Worker.
    const bool own_class = std::any_of(durable_objects->bindings.begin(), durable_objects->bindings.end(),
                                       [](const DurableObjectBinding& b) { return !b.script_name; });
    return own_class ? ProjectType::DurableObject : ProjectType::Worker;
}

// ---------------------------------------------------------------------------
// Errors

ConfigError ConfigError::file_not_found(std::filesystem::path path) {
    ConfigError e(Kind::FileNotFound);
    e.path_ = std::move(path);
    return e;
}

ConfigError ConfigError::read_error(IoError source) {
    ConfigError e(Kind::ReadError);
    // The text has to be taken before the next line moves the error into the cause; the two parse
    // error factories copy their string first for the same reason.
    e.text_ = source.display();
    e.cause_ = AnyError(std::move(source));
    return e;
}

ConfigError ConfigError::toml_parse_error(std::string source) {
    ConfigError e(Kind::TomlParseError);
    e.text_ = source;
    e.cause_ = AnyError::message(std::move(source));
    return e;
}

ConfigError ConfigError::json_parse_error(std::string source) {
    ConfigError e(Kind::JsonParseError);
    e.text_ = source;
    e.cause_ = AnyError::message(std::move(source));
    return e;
}

ConfigError ConfigError::unsupported_format(std::string extension) {
    ConfigError e(Kind::UnsupportedFormat);
    e.text_ = std::move(extension);
    return e;
}

ConfigError ConfigError::file_too_large(std::filesystem::path path, std::uint64_t size,
                                        std::uint64_t max) {
    ConfigError e(Kind::FileTooLarge);
    e.path_ = std::move(path);
    e.size_ = size;
    e.max_ = max;
    return e;
}

ConfigError ConfigError::validation_error(std::string message) {
    ConfigError e(Kind::ValidationError);
    e.text_ = std::move(message);
    return e;
}

std::string ConfigError::display() const {
    switch (kind_) {
    case Kind::FileNotFound: return "config file not found: " + lossy_path(path_);
    case Kind::ReadError: return "failed to read config file: " + text_;
    case Kind::TomlParseError: return "failed to parse TOML: " + text_;
    case Kind::JsonParseError: return "failed to parse JSON: " + text_;
    case Kind::UnsupportedFormat: return "unsupported config file format: " + text_;
    case Kind::FileTooLarge:
        return fmt::format("config file too large: {} is {} bytes (max {})", lossy_path(path_), size_,
                           max_);
    case Kind::ValidationError: return "validation error: " + text_;
    }
    return text_;
}

// ---------------------------------------------------------------------------
// Files

std::optional<ConfigFormat> config_format_from_path(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".toml" gives none, while
    // ".wrangler.toml" has its last dot at index 9 and gives Toml. The comparison below is
    // case-sensitive, so "wrangler.TOML" gives none as well.
    if (dot == std::string::npos || dot == 0) {
        return std::nullopt;
    }
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    if (extension == "toml") {
        return ConfigFormat::Toml;
    }
    if (extension == "json" || extension == "jsonc") {
        return ConfigFormat::Json;
    }
    return std::nullopt;
}

// The format is settled last, so a bad extension is reported only for a file that could be read
// and holds valid UTF-8. A missing "wrangler.yaml" is therefore FileNotFound, not
// UnsupportedFormat.
Result<WranglerConfigFile, ConfigError> WranglerConfigFile::read(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return Err(ConfigError::file_not_found(path));
    }
    // The file lies in a project the user may not control: opening without
    // blocking and reading only regular files keeps a FIFO from hanging us,
    // and the cap is enforced on the bytes read, not only on the size seen.
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
        return Err(ConfigError::read_error(IoError::last_os_error()));
    }
    // The path may have been replaced since the first stat, so the open descriptor is examined
    // again. From here on st describes the very file that will be read.
    if (::fstat(file.get(), &st) != 0) {
        return Err(ConfigError::read_error(IoError::last_os_error()));
    }
    // Opening a directory read-only succeeds, so it has to be caught here; it gets the error
    // number that reading it would give.
    if (S_ISDIR(st.st_mode)) {
        return Err(ConfigError::read_error(IoError::from_errno(EISDIR)));
    }
    if (!S_ISREG(st.st_mode)) {
        return Err(ConfigError::read_error(IoError::invalid_input("not a regular file")));
    }
    // Turns away a large file before any of it is read, and also bounds the reservation below.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxConfigFileSize) {
        return Err(ConfigError::file_too_large(path, static_cast<std::uint64_t>(st.st_size),
                                               kMaxConfigFileSize));
    }
    std::string content;
    content.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    // A file of exactly the cap keeps the loop going until end of file and is accepted; one byte
    // more ends the loop and fails the check after it. The text can't grow past the cap plus one
    // chunk of 65536 bytes.
    while (content.size() <= kMaxConfigFileSize) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            // A signal arrived before any data did; the read is simply tried again.
            if (errno == EINTR) {
                continue;
            }
            return Err(ConfigError::read_error(IoError::last_os_error()));
        }
        if (n == 0) {
            break;
        }
        content.append(chunk, static_cast<std::size_t>(n));
    }
    if (content.size() > kMaxConfigFileSize) {
        // It grew after we looked.
        return Err(ConfigError::file_too_large(path, content.size(), kMaxConfigFileSize));
    }
    // Done on the whole text and not per chunk, because a multi-byte character may be split across
    // two reads.
    if (!is_valid_utf8(content)) {
        return Err(ConfigError::read_error(IoError::invalid_data("stream did not contain valid UTF-8")));
    }
    auto format = config_format_from_path(path);
    if (!format) {
        const std::string name = path.filename().native();
        const auto dot = name.rfind('.');
        // Uses the same dot rule as config_format_from_path(), so "Makefile" and ".toml" are
        // reported with an empty extension.
        std::string extension = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
        if (!is_valid_utf8(extension)) {
            extension.clear();
        }
        return Err(ConfigError::unsupported_format(std::move(extension)));
    }
    return WranglerConfigFile{std::move(content), *format};
}

std::optional<std::filesystem::path> find_config_file(const std::filesystem::path& project_dir) {
    // The order is the precedence: with both wrangler.toml and wrangler.json present, the TOML
    // file is returned. Existence is all that is tested here; a directory with one of these names
    // is returned too, and read() then refuses it.
    for (const char* name : {"wrangler.toml", "wrangler.json", "wrangler.jsonc"}) {
        auto candidate = project_dir / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

Result<WranglerConfig, ConfigError> parse_wrangler_config(const std::filesystem::path& path) {
    auto file = WranglerConfigFile::read(path);
    if (!file) {
        return Err(std::move(file).error());
    }
    return file->parse();
}

} // namespace tolvex::wrangler
