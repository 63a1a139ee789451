/*
 * Turns the settings document into typed records and back, for the file on disk and for requests.
 * One static field table per record names its keys in order; the tolerant decode_json readers, the
 * strict refuse_unknown_members check and the member_names list work from these tables, while the
 * to_json writers spell the same keys by hand, so a new member has to be added in both places.
 * Loading and saving go through the persistence layer. validate checks the tld as a separate step,
 * since a document that decodes may still hold an unusable one. SettingsError carries the failures
 * of save and validate.
 */
#include "core/settings/settings.hpp"

#include "core/base/json.hpp"
#include "core/base/json_keyed_record.hpp"
#include "core/base/text.hpp"
#include "core/persistence/persistence.hpp"
#include "core/settings/settings_request.hpp"
#include "core/settings/validation.hpp"


namespace tolvex::settings {

std::string default_tld() { return "test"; }

SettingsError SettingsError::read_error(IoError source) {
    SettingsError e(Kind::ReadError);
    // The cause takes its copy of the error first; the next line moves `source` away, so swapping
    // the two would wrap a moved-from error.
    e.cause_ = AnyError(source);
    e.source_ = std::move(source);
    return e;
}

SettingsError SettingsError::invalid_tld(std::string value, std::string reason) {
    SettingsError e(Kind::InvalidTld);
    e.value_ = std::move(value);
    e.reason_ = std::move(reason);
    return e;
}

std::string SettingsError::display() const {
    // source_ is filled by read_error, the one factory that sets this kind, so it is dereferenced
    // without a test. For a tld of `Dev` the other branch gives: invalid TLD "Dev": must contain
    // only lowercase letters, digits, and hyphens.
    if (kind_ == Kind::ReadError) {
        return "settings I/O error: " + source_->display();
    }
    return "invalid TLD " + debug_quote(value_) + ": " + reason_;
}

std::string SettingsError::debug() const {
    if (kind_ == Kind::ReadError) {
        return "ReadError { source: " + debug_quote(source_->display()) + " }";
    }
    return "InvalidTld { value: " + debug_quote(value_) + ", reason: " + debug_quote(reason_) + " }";
}

namespace {

// Each record's keys are what a request may name (see settings_request.hpp);
// the file is read by the records themselves, which skip any other key.
const json::KeyedRecord<LogDisplaySettings>& log_display_fields() {
    // Built on the first call and shared from then on; the initialisation of a function-local
    // static is thread-safe. The order of the calls is also the order of the array form: [15.0,
    // false] reads as font_size 15.0 and word_wrap false, and [15.0] leaves word_wrap at its
    // default of true.
    static const auto fields = json::KeyedRecord<LogDisplaySettings>("LogDisplaySettings")
                                   .defaulted("font_size", &LogDisplaySettings::font_size)
                                   .defaulted("word_wrap", &LogDisplaySettings::word_wrap);
    return fields;
}

const json::KeyedRecord<UiSettings>& ui_fields() {
    // This `logs` is the display record; the `logs` of AppSettings is the one with the storage
    // limits.
    static const auto fields = json::KeyedRecord<UiSettings>("UiSettings").defaulted("logs", &UiSettings::logs);
    return fields;
}

const json::KeyedRecord<LogSettings>& log_fields() {
    // Swapping these two members would swap the meaning of an array such as [500, 100], which now
    // reads as 500 megabytes and 100 entries.
    static const auto fields = json::KeyedRecord<LogSettings>("LogSettings")
                                   .defaulted("disk_quota_mb", &LogSettings::disk_quota_mb)
                                   .defaulted("snapshot_max_entries", &LogSettings::snapshot_max_entries);
    return fields;
}

const json::KeyedRecord<ServiceCredentials>& credential_fields() {
    using C = ServiceCredentials;
    static const auto fields = json::KeyedRecord<C>("ServiceCredentials")
                                   .defaulted("mariadb_password", &C::mariadb_password)
                                   .defaulted("minio_credential", &C::minio_credential)
                                   .defaulted("typesense_api_key", &C::typesense_api_key);
    return fields;
}

const json::KeyedRecord<AppSettings>& settings_fields() {
    using S = AppSettings;
    // The names must match the ones to_json writes: a key that differs would be skipped on reading
    // and the member would fall back to its default after the next load. A member inserted in the
    // middle shifts the positions of the array form, where `tld` is at index 1 and `ui` at index
    // 19.
    static const auto fields = json::KeyedRecord<S>("AppSettings")
                                   .optional("default_node_version", &S::default_node_version)
                                   .defaulted("tld", &S::tld)
                                   .defaulted("auto_start", &S::auto_start)
                                   .defaulted("lazy_start_default", &S::lazy_start_default)
                                   .defaulted("serve_at_login", &S::serve_at_login)
                                   .defaulted("port_range_start", &S::port_range_start)
                                   .defaulted("https_enabled", &S::https_enabled)
                                   .defaulted("corporate_ca_detection", &S::corporate_ca_detection)
                                   .optional("default_package_manager", &S::default_package_manager)
                                   .defaulted("notifications_enabled", &S::notifications_enabled)
                                   .defaulted("notification_sound_enabled", &S::notification_sound_enabled)
                                   .defaulted("notify_failures", &S::notify_failures)
                                   .defaulted("notify_sharing", &S::notify_sharing)
                                   .defaulted("notify_updates", &S::notify_updates)
                                   .defaulted("notify_daemon", &S::notify_daemon)
                                   .defaulted("notify_actions", &S::notify_actions)
                                   .optional("preferred_browser", &S::preferred_browser)
                                   .optional("preferred_editor", &S::preferred_editor)
                                   .optional("preferred_terminal", &S::preferred_terminal)
                                   .defaulted("ui", &S::ui)
                                   .defaulted("logs", &S::logs)
                                   .defaulted("service_credentials", &S::service_credentials);
    return fields;
}

// The member `key` of `record`, read as `fields` read it: by name in an
// object, by position in the array form; null when it is absent.
template <class T>
const json::Value* member_of(const json::Value& record, const json::KeyedRecord<T>& fields, std::string_view key) {
    if (record.is_object()) {
        const auto found = record.find(std::string(key));
        // The pointer refers into `record`, so it is valid as long as the caller keeps that value
        // alive and unchanged.
        return found != record.end() ? &*found : nullptr;
    }
    if (record.is_array()) {
        const auto keys = fields.keys();
        // Both bounds are needed, because an array may stop early or run longer than the table.
        // With 20 elements `ui` (index 19) is found, while `logs` (index 20) is absent and gives
        // null.
        for (std::size_t i = 0; i < keys.size() && i < record.size(); ++i) {
            if (keys[i] == key) {
                return &record[i];
            }
        }
    }
    return nullptr;
}

} // namespace

Result<LogDisplaySettings, json::DecodeError> decode_json(const json::Value& v,
                                                          json::Tag<LogDisplaySettings>) {
    return log_display_fields().record().read(v);
}

Result<UiSettings, json::DecodeError> decode_json(const json::Value& v, json::Tag<UiSettings>) {
    return ui_fields().record().read(v);
}

Result<LogSettings, json::DecodeError> decode_json(const json::Value& v, json::Tag<LogSettings>) {
    return log_fields().record().read(v);
}

Result<ServiceCredentials, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceCredentials>) {
    return credential_fields().record().read(v);
}

// Keys outside the table are skipped here, so a request goes through refuse_unknown_members as
// well, or a misspelt member would vanish without an error.
Result<AppSettings, json::DecodeError> decode_json(const json::Value& v, json::Tag<AppSettings>) {
    return settings_fields().record().read(v);
}

bool AppSettings::reads_member(std::string_view key) { return settings_fields().record().reads(key); }

std::span<const std::string_view> AppSettings::member_names() { return settings_fields().keys(); }

std::optional<json::DecodeError> refuse_unknown_members(const json::Value& given) {
    // The top level is checked before the nested records, and the first unknown name ends the
    // search. A new nested record needs its own step below, since this call looks at the names of
    // the settings record alone.
    if (auto unknown = settings_fields().refuse_unknown(given)) {
        return unknown;
    }
    if (const json::Value* ui = member_of(given, settings_fields(), "ui")) {
        if (auto unknown = ui_fields().refuse_unknown(*ui, "ui")) {
            return unknown;
        }
        // If `ui` is neither an object nor an array, member_of gives null and this level is passed
        // over. For {"ui": {"logs": {"size": 1}}} the two outer checks succeed and this one
        // reports `size` in `ui.logs`.
        if (const json::Value* logs = member_of(*ui, ui_fields(), "logs")) {
            if (auto unknown = log_display_fields().refuse_unknown(*logs, "ui.logs")) {
                return unknown;
            }
        }
    }
    if (const json::Value* logs = member_of(given, settings_fields(), "logs")) {
        if (auto unknown = log_fields().refuse_unknown(*logs, "logs")) {
            return unknown;
        }
    }
    if (const json::Value* credentials = member_of(given, settings_fields(), "service_credentials")) {
        if (auto unknown = credential_fields().refuse_unknown(*credentials, "service_credentials")) {
            return unknown;
        }
    }
    return std::nullopt;
}

template <class J>
J to_json(const LogDisplaySettings& s) {
    J out = J::object();
    // Comparing with a default-constructed record keeps the default value in one place, the
    // header.
    if (s.font_size != LogDisplaySettings{}.font_size) {
        out["font_size"] = s.font_size;
    }
    // Writes just the non-default value, which relies on word_wrap defaulting to true. If that
    // default became false, this test would drop a chosen true and it would be lost on the next
    // load.
    if (!s.word_wrap) {
        out["word_wrap"] = false;
    }
    return out;
}

template <class J>
J to_json(const UiSettings& s) {
    J out = J::object();
    if (!s.logs.is_default()) {
        out["logs"] = to_json<J>(s.logs);
    }
    return out;
}

template <class J>
J to_json(const LogSettings& s) {
    J out = J::object();
    // A value equal to the default is left out of the file, so a user's explicit 200 is not
    // remembered as a choice: should the default change, the next load takes the new one.
    if (s.disk_quota_mb != LogSettings{}.disk_quota_mb) {
        out["disk_quota_mb"] = s.disk_quota_mb;
    }
    if (s.snapshot_max_entries != LogSettings{}.snapshot_max_entries) {
        out["snapshot_max_entries"] = s.snapshot_max_entries;
    }
    return out;
}

template <class J>
J to_json(const ServiceCredentials& s) {
    // One default record serves the three comparisons below. Credentials at their defaults stay
    // out of the output, so a reader of the JSON has to supply them itself.
    const ServiceCredentials defaults;
    J out = J::object();
    if (s.mariadb_password != defaults.mariadb_password) {
        out["mariadb_password"] = s.mariadb_password;
    }
    if (s.minio_credential != defaults.minio_credential) {
        out["minio_credential"] = s.minio_credential;
    }
    if (s.typesense_api_key != defaults.typesense_api_key) {
        out["typesense_api_key"] = s.typesense_api_key;
    }
    return out;
}

template <class J>
J to_json(const AppSettings& s) {
    J out = J::object();
    // An unset optional leaves its key out instead of writing null. The value goes through
    // json::write because the optionals hold different types, texts and a package manager.
    auto put_optional = [&out](const char* key, const auto& value) {
        if (value) {
            out[key] = json::write<J>(*value);
        }
    };
    put_optional("default_node_version", s.default_node_version);
    // The plain members are written even at their defaults, unlike the nested records further
    // down. The order of the statements is the declaration order that the header promises for the
    // output.
    out["tld"] = s.tld;
    out["auto_start"] = s.auto_start;
    out["lazy_start_default"] = s.lazy_start_default;
    out["serve_at_login"] = s.serve_at_login;
    out["port_range_start"] = s.port_range_start;
    out["https_enabled"] = s.https_enabled;
    out["corporate_ca_detection"] = s.corporate_ca_detection;
    put_optional("default_package_manager", s.default_package_manager);
    out["notifications_enabled"] = s.notifications_enabled;
    out["notification_sound_enabled"] = s.notification_sound_enabled;
    out["notify_failures"] = s.notify_failures;
    out["notify_sharing"] = s.notify_sharing;
    out["notify_updates"] = s.notify_updates;
    out["notify_daemon"] = s.notify_daemon;
    out["notify_actions"] = s.notify_actions;
    put_optional("preferred_browser", s.preferred_browser);
    put_optional("preferred_editor", s.preferred_editor);
    put_optional("preferred_terminal", s.preferred_terminal);
    // Without this test a default `ui` would appear as an empty object, since its own writer skips
    // default members.
    if (!s.ui.is_default()) {
        out["ui"] = to_json<J>(s.ui);
    }
    if (!s.logs.is_default()) {
        out["logs"] = to_json<J>(s.logs);
    }
    if (!s.service_credentials.is_default()) {
        out["service_credentials"] = to_json<J>(s.service_credentials);
    }
    return out;
}


// The template bodies are in this source file, so other files can link only against the
// instantiations listed here. A new record type or another JSON type needs its own lines.
template json::Value to_json<json::Value>(const LogDisplaySettings&);
template json::OrderedValue to_json<json::OrderedValue>(const LogDisplaySettings&);
template json::Value to_json<json::Value>(const UiSettings&);
template json::OrderedValue to_json<json::OrderedValue>(const UiSettings&);
template json::Value to_json<json::Value>(const LogSettings&);
template json::OrderedValue to_json<json::OrderedValue>(const LogSettings&);
template json::Value to_json<json::Value>(const ServiceCredentials&);
template json::OrderedValue to_json<json::OrderedValue>(const ServiceCredentials&);
template json::Value to_json<json::Value>(const AppSettings&);
template json::OrderedValue to_json<json::OrderedValue>(const AppSettings&);

// The tld comes back unchecked, so a caller that depends on it has to run validate afterwards.
AppSettings AppSettings::load(const std::filesystem::path& path) {
    return persistence::load_document<AppSettings>(path);
}

Result<void, SettingsError> AppSettings::save(const std::filesystem::path& path) const {
    auto r = persistence::save_document(path, *this);
    if (!r) {
        // Moving the result lets the I/O error be taken out of it and handed on to the
        // SettingsError.
        return Err(SettingsError::read_error(std::move(r).error()));
    }
    return {};
}

Result<void, SettingsError> AppSettings::validate() const {
    auto r = validation::validate_dns_label(tld);
    if (!r) {
        // The tld is stored as given next to the reason, so the message can show exactly what was
        // refused.
        return Err(SettingsError::invalid_tld(tld, r.error().display()));
    }
    return {};
}

} // namespace tolvex::settings
