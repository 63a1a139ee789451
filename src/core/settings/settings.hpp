#pragma once

// The app-wide settings document, config.json in the data directory.
//
// The same JSON object is the file's data and what clients receive and send
// (the settings request, the refresh snapshot, the update request).
//
// Reading is strict: keys are matched exactly, unknown keys are ignored (and
// gone after the next save), and one bad value, or one key repeated in any
// object of the file, makes the whole document undecodable, so the loader
// quarantines the file and the defaults load. Each record also reads from its
// positional array form (missing trailing elements take their defaults).
//
// Writing keeps declaration order; optional texts are written only when set,
// the nested `ui` and `logs` objects (and each of their members) only when
// they differ from their defaults; `font_size` is always a float (15.0).

#include "core/base/error.hpp"
#include "core/base/json_error.hpp"
#include "core/base/result.hpp"
#include "core/frameworks/package_manager.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::json {
template <class T>
struct Tag;
} // namespace tolvex::json

namespace tolvex::settings {

// "test": the development top-level domain unless the user picks another.
std::string default_tld();

// Log-view display preferences of clients.
struct LogDisplaySettings {
    double font_size = 13.0;
    bool word_wrap = true;

    bool is_default() const { return *this == LogDisplaySettings{}; }
    friend bool operator==(const LogDisplaySettings&, const LogDisplaySettings&) = default;
};

struct UiSettings {
    LogDisplaySettings logs;

    bool is_default() const { return logs.is_default(); }
    friend bool operator==(const UiSettings&, const UiSettings&) = default;
};

// Log storage limits.
struct LogSettings {
    // Megabytes of log files kept on disk.
    std::uint32_t disk_quota_mb = 200;
    // The most log entries in one failure snapshot.
    std::uint32_t snapshot_max_entries = 2000;

    bool is_default() const { return *this == LogSettings{}; }
    friend bool operator==(const LogSettings&, const LogSettings&) = default;
};

class SettingsError;

// The development credentials of the services that need one. They are the
// same on every machine unless changed here, so projects and tools can be
// written against them; they are settings rather than part of the program.
struct ServiceCredentials {
    std::string mariadb_password = "pemlik";
    std::string minio_credential = "quarbelton";
    std::string typesense_api_key = "qzk";

    bool is_default() const { return *this == ServiceCredentials{}; }
    friend bool operator==(const ServiceCredentials&, const ServiceCredentials&) = default;
};

struct AppSettings {
    static constexpr std::string_view NAME = "settings";
    static constexpr std::uint32_t SCHEMA_VERSION = 1;
    static constexpr bool REJECT_DUPLICATE_KEYS = true;
    // A key of the settings document (another program's config.json has
    // others).
    static bool reads_member(std::string_view key);
    // The members the reader reads, in declaration order: what a request
    // may name.
    static std::span<const std::string_view> member_names();

    std::optional<std::string> default_node_version;
    std::string tld = default_tld();
    bool auto_start = false;
    bool lazy_start_default = true;
    bool serve_at_login = true;
    std::uint16_t port_range_start = 8787;
    bool https_enabled = true;
    bool corporate_ca_detection = true;
    std::optional<frameworks::PackageManager> default_package_manager;
    bool notifications_enabled = true;
    bool notification_sound_enabled = true;
    bool notify_failures = true;
    bool notify_sharing = true;
    bool notify_updates = true;
    bool notify_daemon = true;
    bool notify_actions = true;
    std::optional<std::string> preferred_browser;
    std::optional<std::string> preferred_editor;
    std::optional<std::string> preferred_terminal;
    UiSettings ui;
    LogSettings logs;
    ServiceCredentials service_credentials;

    // The settings at `path`; never fails. A missing file gives the defaults
    // silently; any other problem gives the defaults with the persistence
    // layer's standard-error line (and a quarantined or backed-up copy).
    // Does not validate. Blocking file I/O.
    static AppSettings load(const std::filesystem::path& path);

    // Writes the settings document atomically. Every failure (the write's
    // included) is SettingsError::ReadError carrying the I/O error.
    Result<void, SettingsError> save(const std::filesystem::path& path) const;

    // Checks only `tld` (as one DNS label): InvalidTld with the label error's
    // text as reason. Ports, quotas and font size are not examined.
    Result<void, SettingsError> validate() const;

    friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

class SettingsError {
public:
    // "settings I/O error: {}"; the cause is the I/O error.
    static SettingsError read_error(IoError source);
    // "invalid TLD {value quoted and escaped}: {reason}"; no cause.
    static SettingsError invalid_tld(std::string value, std::string reason);

    enum class Kind { ReadError, InvalidTld };
    Kind kind() const { return kind_; }
    // ReadError: the I/O error.
    const IoError* source() const { return source_ ? &*source_ : nullptr; }
    // InvalidTld: the offending text and why.
    const std::string& value() const { return value_; }
    const std::string& reason() const { return reason_; }

    std::string display() const;
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }
    // "ReadError { source: ... }" / "InvalidTld { value: \"Dev\", reason: \"...\" }"
    std::string debug() const;

private:
    explicit SettingsError(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::optional<IoError> source_;
    std::optional<AnyError> cause_;
    std::string value_;
    std::string reason_;
};

Result<LogDisplaySettings, json::DecodeError> decode_json(const json::Value& v,
                                                          json::Tag<LogDisplaySettings>);
Result<UiSettings, json::DecodeError> decode_json(const json::Value& v, json::Tag<UiSettings>);
Result<LogSettings, json::DecodeError> decode_json(const json::Value& v, json::Tag<LogSettings>);
Result<ServiceCredentials, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceCredentials>);
Result<AppSettings, json::DecodeError> decode_json(const json::Value& v, json::Tag<AppSettings>);

// Writers (json::Value and json::OrderedValue), skipping default members as
// described above.
template <class J>
J to_json(const LogDisplaySettings& s);
template <class J>
J to_json(const UiSettings& s);
template <class J>
J to_json(const LogSettings& s);
template <class J>
J to_json(const ServiceCredentials& s);
template <class J>
J to_json(const AppSettings& s);

} // namespace tolvex::settings
