/*
 * Builds the module's error values and looks after the cloudflared directory. Each error factory
 * fills only the slots its kind needs and display() reads the same slots back, so the two must
 * change together. TunnelManager holds just the directory path: create makes the directory, while
 * the presence check and the record go to the disk on each call. save_metadata writes what
 * load_metadata reads back.
 */
#include "core/tunnel/manager.hpp"

#include "core/artifact_controllers/extraction.hpp"
#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/persistence/atomic.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace tolvex::tunnel {

// The two text slots have no fixed meaning: here they are system and architecture, in
// checksum_mismatch the expected and the actual digest. Swapped arguments would compile and print
// a misleading message.
TunnelError TunnelError::unsupported_platform(std::string os, std::string arch) {
    TunnelError e(Kind::UnsupportedPlatform);
    e.first_ = std::move(os);
    e.second_ = std::move(arch);
    return e;
}

TunnelError TunnelError::download_failed(AnyError source) {
    TunnelError e(Kind::DownloadFailed);
    e.cause_ = std::move(source);
    return e;
}

TunnelError TunnelError::io(IoError source) {
    TunnelError e(Kind::Io);
    // Wrapped so that cause() hands out one type for every kind that has a source.
    e.cause_ = AnyError(std::move(source));
    return e;
}

TunnelError TunnelError::json(AnyError source) {
    TunnelError e(Kind::Json);
    e.cause_ = std::move(source);
    return e;
}

TunnelError TunnelError::binary_not_found() {
    return TunnelError(Kind::BinaryNotFound);
}

TunnelError TunnelError::manifest_lookup(std::string message) {
    TunnelError e(Kind::ManifestLookup);
    e.first_ = std::move(message);
    return e;
}

TunnelError TunnelError::checksum_mismatch(std::string expected, std::string actual) {
    TunnelError e(Kind::ChecksumMismatch);
    e.first_ = std::move(expected);
    e.second_ = std::move(actual);
    return e;
}

TunnelError TunnelError::path_traversal(std::string entry) {
    TunnelError e(Kind::PathTraversal);
    e.first_ = std::move(entry);
    return e;
}

TunnelError TunnelError::insecure_url(std::string url) {
    TunnelError e(Kind::InsecureUrl);
    e.first_ = std::move(url);
    return e;
}

TunnelError TunnelError::from_extract(const artifact_controllers::ExtractError& error) {
    using K = artifact_controllers::ExtractError::Kind;
    switch (error.kind()) {
    case K::UnsafePath: return path_traversal(error.entry());
    case K::Io:
        // An Io extraction error may come without its IoError; it then leaves the switch and is
        // reported by its text, like the two kinds below.
        if (error.io_error()) {
            return io(*error.io_error());
        }
        break;
    case K::EntryNotFound:
    case K::WorkerPanicked: break;
    }
    return io(IoError::other(error.display()));
}

std::string TunnelError::display() const {
    // Taken before the switch because three kinds use it; empty for kinds without a cause.
    const std::string inner = cause_ ? cause_->display() : std::string();
    switch (kind_) {
    case Kind::UnsupportedPlatform: return fmt::format("unsupported platform: {}/{}", first_, second_);
    case Kind::DownloadFailed: return "cloudflared download failed: " + inner;
    case Kind::Io: return "I/O error: " + inner;
    case Kind::Json: return "JSON error: " + inner;
    case Kind::BinaryNotFound: return "cloudflared binary not found \u2014 run `tolvex share` to download it";
    case Kind::ManifestLookup: return "could not resolve cloudflared from the release manifest: " + first_;
    case Kind::ChecksumMismatch: return fmt::format("cloudflared checksum mismatch: expected {}, got {}", first_, second_);
    case Kind::PathTraversal: return "unsafe path in archive (traversal attempt): " + debug_quote(first_);
    case Kind::InsecureUrl: return "refusing to fetch over a non-HTTPS URL: " + first_;
    }
    // Reached only if kind_ holds none of the listed values.
    return inner;
}

Result<TunnelManager, TunnelError> TunnelManager::create(std::filesystem::path app_dir) {
    std::error_code ec;
    std::filesystem::create_directories(app_dir, ec);
    // The error code is tested, not the return value: create_directories returns false when the
    // directory already exists, which is fine here.
    if (ec) {
        return Err(TunnelError::io(IoError::from_errno(ec.value())));
    }
    return TunnelManager(std::move(app_dir));
}

bool TunnelManager::is_installed() const {
    std::error_code ec;
    return std::filesystem::exists(binary_path(), ec) && !ec;
}

std::optional<CloudflaredMetadata> TunnelManager::load_metadata() const {
    std::ifstream in(app_dir_ / "metadata.json", std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        return std::nullopt;
    }
    auto parsed = json::parse(text.str());
    if (!parsed || !parsed->is_object()) {
        return std::nullopt;
    }
    auto sha = parsed->find("sha256");
    auto at = parsed->find("downloaded_at");
    // The end checks come first because an end iterator must not be read. A number under either
    // key rejects the record just as a missing key does.
    if (sha == parsed->end() || at == parsed->end() || !sha->is_string() || !at->is_string()) {
        return std::nullopt;
    }
    auto time = UtcTime::parse_rfc3339(at->get<std::string>());
    // An unreadable time drops the digest too: the caller gets a whole record or none.
    if (!time) {
        return std::nullopt;
    }
    return CloudflaredMetadata{sha->get<std::string>(), *time};
}

Result<void, TunnelError> TunnelManager::save_metadata(std::string sha256) const {
    json::OrderedValue record = json::OrderedValue::object();
    record["sha256"] = std::move(sha256);
    // RFC 3339 text, since load_metadata parses exactly that; with another format here the saved
    // record would read back as nothing.
    record["downloaded_at"] = UtcTime::now().to_rfc3339();
    // Replaced atomically like every file of the data directory, so a crash
    // mid-write leaves the previous record rather than a truncated one.
    auto written = persistence::atomic_write_to_target(app_dir_ / "metadata.json", json::to_pretty(record));
    if (!written) {
        return Err(TunnelError::io(std::move(written).error()));
    }
    return {};
}

} // namespace tolvex::tunnel
