/*
 * Turns the remote services catalog into typed values and picks versions and archives from them. A
 * fetch first tries the cache file; on a miss it downloads the body, decodes it to UTF-8, parses
 * it and only then writes the text back to the cache. Both routes go through parse_catalog, whose
 * decode_json overloads convert older entries, so callers see a single layout. The to_json
 * templates mirror those readers key for key. The resolution functions work on an entry the caller
 * holds and return pointers into it, while failures of fetching and resolving travel as
 * CatalogError.
 */
#include "core/services/catalog.hpp"

#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/net/http_client.hpp"
#include "core/net/net.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/runtime/blocking.hpp"
#include "core/services/manager.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace tolvex::services {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// 16 << 20 is 16,777,216 bytes. The braces give the literal its wide type before the shift. A
// cache file above this size is treated as no cache, which leads to a download.
constexpr std::size_t kCatalogCacheCap = std::size_t{16} << 20;
constexpr std::uint64_t kCatalogBodyCap = std::uint64_t{16} << 20;
// Compared with > in load_cache, so a file aged exactly 3600 s still counts as fresh.
constexpr auto kCatalogFreshFor = std::chrono::seconds(3600);

// The reading form of an entry: the current keys and the two older
// single-port keys, converted to the current layout.
struct ServiceCatalogEntryRaw {
    // Receives the current keys directly, except default_ports, which is settled after the whole
    // record has been read.
    ServiceCatalogEntry entry;
    // Optional so that an absent key can be told from an empty object: a present but empty map
    // still wins over the two older keys.
    std::optional<std::map<std::string, std::uint16_t>> default_ports;
    std::optional<std::uint16_t> default_port;
    std::optional<std::uint16_t> web_ui_port;
};

// Appends UTF-16 code units (little or big endian) as UTF-8, lone
// surrogates and an odd last byte as U+FFFD.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    std::string out;
    // Reads two bytes, so callers must make sure that i + 1 is inside the input. For the bytes 3D
    // D8, little endian gives (0xD8 << 8) | 0x3D = 0xD83D.
    const auto unit = [&](std::size_t i) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<std::uint32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
    };
    // Writes one code point in one to four bytes: the lead byte carries the high bits, each
    // following byte six more. It does not check for surrogates, so the loop below must replace
    // those before calling it.
    const auto put = [&](std::uint32_t cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    };
    std::size_t i = 0;
    // Testing i + 1 against the size, not i against size - 1, keeps an empty input from wrapping
    // around. After the loop i equals the size for even lengths and is one less for odd ones.
    for (; i + 1 < bytes.size(); i += 2) {
        const auto u = unit(i);
        // A high surrogate needs a complete second unit, hence i + 3. If none follows, or the next
        // unit is not a low surrogate, control falls through to the replacement below.
        if (u >= 0xD800 && u < 0xDC00 && i + 3 < bytes.size()) {
            const auto low = unit(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                // For the pair D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                put(0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                // Skips the low half; with the loop's own step the pair advances four bytes in
                // total.
                i += 2;
                continue;
            }
        }
        // Only the lone unit is replaced. The unit after it has not been consumed and is decoded
        // on its own in the next round.
        put(u >= 0xD800 && u < 0xE000 ? 0xFFFD : u);
    }
    // With five bytes the loop handles offsets 0 and 2 and stops at 4, leaving one byte that
    // cannot form a unit.
    if (i < bytes.size()) {
        put(0xFFFD);
    }
    return out;
}

// windows-1252's characters for 0x80..0x9F (0 where it has none: the C1
// control of that value is kept).
constexpr std::uint32_t kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Maps each byte to one code point, so no input is rejected. 0xE9 keeps its value and becomes C3
// A9, while 0x80 goes through the table to 0x20AC and becomes E2 82 AC. Three bytes are enough
// because no table value exceeds 0xFFFF.
std::string single_byte_to_utf8(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        std::uint32_t cp = b;
        // The range test must come before the lookup, as it keeps the index within 0..31. A zero
        // in the table leaves cp at the byte's own value.
        if (b >= 0x80 && b < 0xA0 && kWindows1252High[b - 0x80] != 0) {
            cp = kWindows1252High[b - 0x80];
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Lower-cases the whole header value first, so both the parameter name and the returned charset
// can be compared with lower-case literals. The value `text/json; Charset="UTF-16LE"; x=1` yields
// utf-16le. An empty result means that no charset was given.
std::string charset_of(std::string_view content_type) {
    const std::string lower = ascii_lowercase(content_type);
    auto at = lower.find("charset=");
    if (at == std::string::npos) {
        return {};
    }
    // 8 is the length of "charset=". When no semicolon follows, find returns npos and the second
    // substr keeps the rest of the text.
    std::string value = lower.substr(at + 8);
    value = value.substr(0, value.find(';'));
    value = std::string(trim(value));
    // The size test matters for a value that is one lone quote: it is both front and back, and
    // size - 2 would wrap around.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// Header names are matched without regard to case and the first match wins. An empty result makes
// decode_body_text fall back to a byte-order mark or UTF-8.
std::string body_content_type(const net::HttpResponse& response) {
    for (const auto& h : response.headers) {
        if (ascii_lowercase(h.name) == "content-type") {
            return h.value;
        }
    }
    return {};
}

} // namespace

// ---------------------------------------------------------------------------
// Reading and writing

Result<DefaultVersionPolicy, json::DecodeError> decode_json(const json::Value& v, json::Tag<DefaultVersionPolicy>) {
    // Built on the first call and shared by later ones; C++ makes the initialisation of a local
    // static thread-safe. The spellings must stay the same as those in to_json.
    static const auto table = json::ExternalEnum<DefaultVersionPolicy>()
                                  .unit("newest", DefaultVersionPolicy::Newest)
                                  .unit("newest_lts", DefaultVersionPolicy::NewestLts);
    return table.read(v);
}

Result<CatalogPlatformEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<CatalogPlatformEntry>) {
    using P = CatalogPlatformEntry;
    // An archive without path, checksum or download size fails to decode, whereas a missing
    // installed_size stays at its initial 0.
    static const auto record = json::Record<P>("CatalogPlatformEntry")
                                   .required("path", &P::path)
                                   .required("checksum_sha256", &P::checksum_sha256)
                                   .required("download_size", &P::download_size)
                                   .defaulted("installed_size", &P::installed_size);
    return record.read(v);
}

Result<CatalogVersion, json::DecodeError> decode_json(const json::Value& v, json::Tag<CatalogVersion>) {
    using V = CatalogVersion;
    static const auto record =
        json::Record<V>("CatalogVersion").required("version", &V::version).required("platforms", &V::platforms);
    return record.read(v);
}

Result<ServiceCatalogEntry, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceCatalogEntry>) {
    using R = ServiceCatalogEntryRaw;
    using E = ServiceCatalogEntry;
    // The record describes the raw type, but these fields live one level down in raw.entry. The
    // helper turns a pointer to such a member into a reader that decodes the member's own type; on
    // failure TRY returns before anything is assigned.
    const auto into = [](auto member) {
        return [member](R& raw, const json::Value& value) -> Result<void, json::DecodeError> {
            using U = std::remove_cvref_t<decltype(raw.entry.*member)>;
            raw.entry.*member = TRY(json::read<U>(value));
            return {};
        };
    };
    // The same for optional members: U is the type inside the optional, so null has to be handled
    // before json::read is asked for a plain value.
    const auto into_optional = [](auto member) {
        return [member](R& raw, const json::Value& value) -> Result<void, json::DecodeError> {
            using U = typename std::remove_cvref_t<decltype(raw.entry.*member)>::value_type;
            if (value.is_null()) {
                raw.entry.*member = std::nullopt;
                return {};
            }
            raw.entry.*member = TRY(json::read<U>(value));
            return {};
        };
    };
    using P = json::Presence;
    // The three port keys go to the raw type's own optionals, so the code below can see which of
    // them the document had.
    static const auto record = json::Record<R>("ServiceCatalogEntryRaw")
                                   .field("display_name", P::Required, into(&E::display_name))
                                   .field("categories", P::Defaulted, into(&E::categories))
                                   .field("description", P::Defaulted, into(&E::description))
                                   .optional("default_ports", &R::default_ports)
                                   .field("needs_init", P::Defaulted, into(&E::needs_init))
                                   .field("has_web_ui", P::Defaulted, into(&E::has_web_ui))
                                   .field("versions", P::Defaulted, into(&E::versions))
                                   .field("default_version", P::Defaulted, into(&E::default_version))
                                   .field("icon_url", P::Optional, into_optional(&E::icon_url))
                                   .field("icon_etag", P::Optional, into_optional(&E::icon_etag))
                                   .field("lts_branches", P::Optional, into_optional(&E::lts_branches))
                                   .field("default_version_policy", P::Optional,
                                          into_optional(&E::default_version_policy))
                                   .optional("default_port", &R::default_port)
                                   .optional("web_ui_port", &R::web_ui_port);
    auto raw = TRY(record.read(v));
    ServiceCatalogEntry entry = std::move(raw.entry);
    // The current key takes precedence and the older two are then ignored. Without it,
    // default_port 5432 and web_ui_port 8080 become {"main": 5432, "web": 8080}; with none of the
    // three the map is empty.
    if (raw.default_ports) {
        entry.default_ports = std::move(*raw.default_ports);
    } else {
        entry.default_ports.clear();
        if (raw.default_port) {
            entry.default_ports["main"] = *raw.default_port;
        }
        if (raw.web_ui_port) {
            entry.default_ports["web"] = *raw.web_ui_port;
        }
    }
    return entry;
}

// The version number in the document selects no reading path. Conversion depends on which port
// keys each entry carries, so the number is replaced once all entries have been read.
Result<ServiceCatalog, json::DecodeError> decode_json(const json::Value& v, json::Tag<ServiceCatalog>) {
    using C = ServiceCatalog;
    static const auto record = json::Record<C>("ServiceCatalogRaw")
                                   .defaulted("schema_version", &C::schema_version)
                                   .defaulted("services", &C::services);
    C raw;
    raw.schema_version = 0;
    TRY(record.read_into(v, raw));
    // Every entry was converted to the current layout while reading.
    raw.schema_version = kCatalogSchemaVersion;
    return raw;
}

template <json::JsonType J>
J to_json(const DefaultVersionPolicy& p) {
    // Everything but Newest is written as newest_lts, so a further enumerator needs its own branch
    // here and its own unit in decode_json.
    return J(p == DefaultVersionPolicy::Newest ? "newest" : "newest_lts");
}

// These keys have to match the ones in decode_json above, or a written catalog cannot be read
// back.
template <json::JsonType J>
J to_json(const CatalogPlatformEntry& e) {
    J out = J::object();
    out["path"] = e.path;
    out["checksum_sha256"] = e.checksum_sha256;
    out["download_size"] = e.download_size;
    out["installed_size"] = e.installed_size;
    return out;
}

template <json::JsonType J>
J to_json(const CatalogVersion& v) {
    J out = J::object();
    out["version"] = v.version;
    out["platforms"] = json::write<J>(v.platforms);
    return out;
}

// Ports are written solely as default_ports, whichever layout they were read from. Unset optionals
// are left out instead of being written as null; reading gives nullopt either way, so a round trip
// keeps the entry equal.
template <json::JsonType J>
J to_json(const ServiceCatalogEntry& e) {
    J out = J::object();
    out["display_name"] = e.display_name;
    out["categories"] = json::write<J>(e.categories);
    out["description"] = e.description;
    out["default_ports"] = json::write<J>(e.default_ports);
    out["needs_init"] = e.needs_init;
    out["has_web_ui"] = e.has_web_ui;
    out["versions"] = json::write<J>(e.versions);
    out["default_version"] = e.default_version;
    if (e.icon_url) {
        out["icon_url"] = *e.icon_url;
    }
    if (e.icon_etag) {
        out["icon_etag"] = *e.icon_etag;
    }
    if (e.lts_branches) {
        out["lts_branches"] = json::write<J>(*e.lts_branches);
    }
    if (e.default_version_policy) {
        // The value type has to be named because J appears only in the return type and cannot be
        // deduced from the argument.
        out["default_version_policy"] = to_json<J>(*e.default_version_policy);
    }
    return out;
}

template <json::JsonType J>
J to_json(const ServiceCatalog& c) {
    J out = J::object();
    out["schema_version"] = c.schema_version;
    out["services"] = json::write<J>(c.services);
    return out;
}

// The header only declares these templates and the bodies are here, so other sources can link only
// against the instantiations listed. Another JSON value type needs a line for each of the five
// types.
template json::Value to_json<json::Value>(const DefaultVersionPolicy&);
template json::OrderedValue to_json<json::OrderedValue>(const DefaultVersionPolicy&);
template json::Value to_json<json::Value>(const CatalogPlatformEntry&);
template json::OrderedValue to_json<json::OrderedValue>(const CatalogPlatformEntry&);
template json::Value to_json<json::Value>(const CatalogVersion&);
template json::OrderedValue to_json<json::OrderedValue>(const CatalogVersion&);
template json::Value to_json<json::Value>(const ServiceCatalogEntry&);
template json::OrderedValue to_json<json::OrderedValue>(const ServiceCatalogEntry&);
template json::Value to_json<json::Value>(const ServiceCatalog&);
template json::OrderedValue to_json<json::OrderedValue>(const ServiceCatalog&);

Result<ServiceCatalog, AnyError> parse_catalog(std::string_view text) {
    // Duplicates have to be refused at this step: the decoders below work on the parsed value and
    // have no check of their own for repeated keys.
    auto parsed = json::parse(text, json::ParseOptions{json::Duplicates::Reject});
    if (!parsed) {
        return Err(AnyError(json::DecodeError::from_parse_error(parsed.error())));
    }
    auto catalog = json::read<ServiceCatalog>(*parsed);
    if (!catalog) {
        return Err(AnyError(std::move(catalog).error()));
    }
    return std::move(*catalog);
}

// The checks run in order of precedence, so a byte-order mark overrides a contradicting charset.
// The mark is cut off because it would otherwise remain as a character in front of the JSON text.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
    if (body.starts_with("\xEF\xBB\xBF")) {
        return lossy_utf8(body.substr(3));
    }
    if (body.starts_with("\xFE\xFF")) {
        return utf16_to_utf8(body.substr(2), true);
    }
    if (body.starts_with("\xFF\xFE")) {
        return utf16_to_utf8(body.substr(2), false);
    }
    const auto charset = charset_of(content_type);
    // Plain utf-16 reaches this point only without a mark and is then read as little endian.
    if (charset == "utf-16le" || charset == "utf-16") {
        return utf16_to_utf8(body, false);
    }
    if (charset == "utf-16be") {
        return utf16_to_utf8(body, true);
    }
    // All of these names share the windows-1252 table. A body labelled iso-8859-1 or ascii
    // therefore turns byte 0x80 into the euro sign, not into a control character or U+FFFD.
    if (charset == "iso-8859-1" || charset == "latin1" || charset == "iso_8859-1" || charset == "l1" ||
        charset == "windows-1252" || charset == "cp1252" || charset == "us-ascii" || charset == "ascii") {
        return single_byte_to_utf8(body);
    }
    // Also taken for charset names that none of the tests above recognise.
    return lossy_utf8(body);
}

// The result is looked up verbatim in a version's platforms map, so the spellings must agree with
// the catalog's keys. The halves are chosen independently: Linux on a riscv64 machine gives
// "linux-unknown".
std::string current_platform_key() {
    struct utsname u {};
    if (::uname(&u) != 0) {
        return "unknown-unknown";
    }
    const std::string sys = u.sysname;
    const std::string machine = u.machine;
    const std::string os = sys == "Linux" ? "linux" : sys == "Darwin" ? "darwin" : "unknown";
    // Two machine names lead to arm64 because Linux reports aarch64 where macOS reports arm64.
    const std::string cpu = machine == "x86_64"                            ? "x64"
                            : machine == "aarch64" || machine == "arm64" ? "arm64"
                                                                         : "unknown";
    return os + "-" + cpu;
}

// ---------------------------------------------------------------------------
// Errors

CatalogError CatalogError::fetch_error(AnyError source) {
    // display() dereferences cause_ for this kind and the next two, so each of their factories
    // must set it.
    CatalogError e(Kind::FetchError);
    e.cause_ = std::move(source);
    return e;
}

CatalogError CatalogError::io_error(IoError source) {
    CatalogError e(Kind::IoError);
    e.cause_ = AnyError(std::move(source));
    return e;
}

CatalogError CatalogError::json_error(AnyError source) {
    CatalogError e(Kind::JsonError);
    e.cause_ = std::move(source);
    return e;
}

// a_ is one slot with several meanings: the service name here and in version_not_found, the
// platform key in unsupported_platform. The service() and platform() accessors both return it, so
// kind() tells which reading applies.
CatalogError CatalogError::service_not_found(std::string name) {
    CatalogError e(Kind::ServiceNotFound);
    e.a_ = std::move(name);
    return e;
}

CatalogError CatalogError::version_not_found(std::string service, std::string version) {
    CatalogError e(Kind::VersionNotFound);
    e.a_ = std::move(service);
    e.b_ = std::move(version);
    return e;
}

CatalogError CatalogError::unsupported_platform(std::string platform) {
    CatalogError e(Kind::UnsupportedPlatform);
    e.a_ = std::move(platform);
    return e;
}

// The switch has no default, which lets the compiler warn when a new kind lacks a text. The final
// return is reached only by a value outside the enumerators.
std::string CatalogError::display() const {
    switch (kind_) {
    case Kind::FetchError: return "catalog fetch failed: " + cause_->display();
    case Kind::IoError: return "IO error: " + cause_->display();
    case Kind::JsonError: return "JSON error: " + cause_->display();
    case Kind::ServiceNotFound: return "service not found in catalog: " + a_;
    case Kind::VersionNotFound: return "version not found: " + a_ + " " + b_;
    case Kind::UnsupportedPlatform: return "unsupported platform: " + a_;
    }
    return {};
}

// ---------------------------------------------------------------------------
// Manager

CatalogManager::CatalogManager(fs::path dir, std::string base_url, Now now)
    : cache_path_(std::move(dir) / "catalog.json"), base_url_(std::move(base_url)), now_(std::move(now)) {}

// Keeps two outcomes apart: an empty optional tells fetch_blocking to download, while an error
// makes it give up without a request. A missing, stale, oversized or unparsable file gives the
// former.
Result<std::optional<ServiceCatalog>, CatalogError> CatalogManager::load_cache() const {
    struct stat st {};
    // Whatever the reason for the failure, it counts as having no cache, so a first run needs no
    // special case.
    if (::stat(cache_path_.c_str(), &st) != 0) {
        return std::optional<ServiceCatalog>();
    }
    if (::stat(cache_path_.c_str(), &st) != 0) {
        return Err(CatalogError::io_error(IoError::last_os_error()));
    }
    // The nanosecond part is kept until the cast to the clock's own resolution, so the age below
    // is not rounded to whole seconds.
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto now = now_();
    // A modification time ahead of the clock, as after the clock was set back, counts as stale;
    // otherwise the file could stay fresh far longer than an hour. A file written at 12:00:00 is
    // used up to 13:00:00.
    if (modified > now || now - modified > kCatalogFreshFor) {
        return std::optional<ServiceCatalog>();
    }
    auto bytes = bounded_read::read_file_capped(cache_path_, kCatalogCacheCap);
    if (!bytes) {
        return Err(CatalogError::io_error(std::move(bytes).error()));
    }
    if (!*bytes) {
        return std::optional<ServiceCatalog>();
    }
    // Bytes that are not UTF-8 are reported as an IoError, unlike text that is UTF-8 but not a
    // catalog, which counts as a miss just below.
    if (!is_valid_utf8(**bytes)) {
        return Err(CatalogError::io_error(IoError::invalid_data("stream did not contain valid UTF-8")));
    }
    auto catalog = parse_catalog(**bytes);
    // The parse error is dropped on purpose of recovery: the miss leads to a download, and a good
    // body then overwrites this file.
    if (!catalog) {
        return std::optional<ServiceCatalog>();
    }
    return std::optional<ServiceCatalog>(std::move(*catalog));
}

Result<ServiceCatalog, CatalogError> CatalogManager::fetch_blocking() const {
    // TRY hands a load_cache error straight to the caller, so the network is used only after a
    // clean miss.
    if (auto cached = TRY(load_cache())) {
        return std::move(*cached);
    }
    auto client = net::system_trust_builder().connect_timeout(30s).timeout(60s).build();
    if (!client) {
        return Err(CatalogError::fetch_error(AnyError(std::move(client).error())));
    }
    const auto url = catalog_url();
    // The cap limits how much of the body is accepted, as the server decides its length.
    auto response = client->get(net::HttpRequest{url, {}}, kCatalogBodyCap);
    if (!response) {
        return Err(CatalogError::fetch_error(AnyError(std::move(response).error())));
    }
    // Statuses below 400 are not examined further; whether their body is a catalog is left to
    // parse_catalog.
    if (response->status >= 400) {
        return Err(CatalogError::fetch_error(AnyError(net::HttpError::make(
            net::HttpError::Kind::Status, url, "HTTP status " + std::to_string(response->status), response->status))));
    }
    // The decoded text, not the raw bytes, is what gets parsed and cached. load_cache knows no
    // content type and accepts only UTF-8, so a UTF-16 body could not be reread if it were stored
    // unchanged.
    const std::string text = decode_body_text(response->body, body_content_type(*response));
    // Parsing comes before the write so that an error page or a damaged body cannot displace the
    // existing cache file.
    auto catalog = parse_catalog(text);
    if (!catalog) {
        return Err(CatalogError::json_error(std::move(catalog).error()));
    }
    // The body as received; a failure to keep it only costs a download.
    (void)persistence::atomic_write_to_target(cache_path_, text);
    return std::move(*catalog);
}

rt::Awaitable<Result<ServiceCatalog, CatalogError>> CatalogManager::fetch(rt::BlockingPool& pool) const {
    // The job owns a copy of the manager, so the pool thread does not touch this object. The
    // copied clock is called on that thread. Concurrent calls are not merged: two that both miss
    // the cache each download.
    auto job = [self = *this] { return self.fetch_blocking(); };
    co_return co_await rt::run_blocking(pool, std::move(job));
}

// ---------------------------------------------------------------------------
// Resolution

std::string version_list_for_error(const std::vector<CatalogVersion>& versions) {
    if (versions.empty()) {
        return "none";
    }
    std::string out;
    for (const auto& v : versions) {
        // The separator goes in front of each version but the first, as in "17.2, 16.4".
        out += (out.empty() ? "" : ", ") + v.version;
    }
    return out;
}

// A returned pointer refers to an element of entry.versions, so it is valid only while the entry
// lives and that vector is not changed.
Result<const CatalogVersion*, CatalogError> resolve_catalog_version(const ServiceCatalogEntry& entry,
                                                                   const VersionSpec& spec) {
    const auto& versions = entry.versions;
    switch (spec.kind()) {
    case VersionSpec::Kind::Any: {
        // A default that is not in the list is an error; no other version is put in its place. The
        // message quotes the default because the request itself named no version.
        for (const auto& v : versions) {
            if (v.version == entry.default_version) {
                return &v;
            }
        }
        return Err(CatalogError::version_not_found(
            entry.display_name,
            fmt::format("default='{}' (available: {})", entry.default_version, version_list_for_error(versions))));
    }
    // Leaving the loop without a match reaches the shared error at the end, as does a prefix
    // without matches.
    case VersionSpec::Kind::Exact:
        for (const auto& v : versions) {
            if (v.version == spec.text()) {
                return &v;
            }
        }
        break;
    case VersionSpec::Kind::Prefix: {
        std::vector<const CatalogVersion*> matches;
        for (const auto& v : versions) {
            if (spec.matches(v.version)) {
                matches.push_back(&v);
            }
        }
        // A negative comparison puts a before b, so the newest match ends up in front. Stability
        // matters when two versions compare equal: the one listed earlier in the catalog is
        // chosen.
        std::stable_sort(matches.begin(), matches.end(), [](const CatalogVersion* a, const CatalogVersion* b) {
            return compare_versions_desc(a->version, b->version) < 0;
        });
        if (!matches.empty()) {
            return matches.front();
        }
        break;
    }
    }
    return Err(CatalogError::version_not_found(
        entry.display_name, fmt::format("{} (available: {})", spec.display(), version_list_for_error(versions))));
}

// The version text must match exactly, so it usually comes from a version that
// resolve_catalog_version has chosen. Both pointers refer into entry and share its lifetime.
Result<std::pair<const CatalogVersion*, const CatalogPlatformEntry*>, CatalogError> resolve_platform_entry(
    const ServiceCatalogEntry& entry, std::string_view version, const std::string& platform) {
    for (const auto& v : entry.versions) {
        if (v.version != version) {
            continue;
        }
        // The first version with this text decides: if it lacks the platform, the search ends
        // there and later entries with the same text are not tried.
        const auto it = v.platforms.find(platform);
        if (it == v.platforms.end()) {
            return Err(CatalogError::unsupported_platform(platform));
        }
        return std::pair{&v, &it->second};
    }
    return Err(CatalogError::version_not_found(entry.display_name, std::string(version)));
}

} // namespace tolvex::services
