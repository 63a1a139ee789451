#pragma once

// Every failure of the Node.js runtime manager, with its display text, and
// the unit failure kind an installer failure is reported as.

#include "core/base/error.hpp"
#include "core/net/http_client.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::artifact_controllers {
class ExtractError;
} // namespace tolvex::artifact_controllers

namespace tolvex::units {
class FailureKind;
} // namespace tolvex::units

namespace tolvex::node {

struct VersionParseError;

class NodeError {
public:
    enum class Kind : std::uint8_t {
        UnsupportedPlatform,
        VersionNotFound,
        VersionNotInstalled,
        NoVersionResolved,
        ChecksumMismatch,
        ChecksumNotFound,
        ShasumsSignatureInvalid,
        ChecksumsNotUtf8,
        PathTraversal,
        VersionParseError,
        DownloadError,
        IoError,
        JsonError,
        InsecureUrl,
    };

    static NodeError unsupported_platform(std::string os, std::string arch);
    static NodeError version_not_found(std::string version);
    static NodeError version_not_installed(std::string version);
    static NodeError no_version_resolved(std::filesystem::path path);
    static NodeError checksum_mismatch(std::string filename, std::string expected, std::string actual);
    static NodeError checksum_not_found(std::string filename);
    static NodeError shasums_signature_invalid(std::string message);
    static NodeError checksums_not_utf8();
    static NodeError path_traversal(std::filesystem::path entry);
    static NodeError version_parse(std::string input);
    // A VersionParseError of a stored setting: `input` is its value, and
    // `sentence` (which names the setting and the command that mends it)
    // is the whole display.
    static NodeError unreadable_setting(std::string input, std::string sentence);
    static NodeError download(net::HttpError source);
    static NodeError io(IoError source);
    // The JSON layer's parse or decode error (displayed through its own text).
    static NodeError json(AnyError source);
    static NodeError insecure_url(std::string url);

    // From the parser's error: VersionParseError with the same input.
    NodeError(const VersionParseError& e); // NOLINT(google-explicit-constructor)
    // From the extraction error: an unsafe path is PathTraversal with the
    // same entry, an I/O failure IoError with the same error, anything else
    // IoError of the invalid-data kind carrying the extraction error's text.
    NodeError(const artifact_controllers::ExtractError& e); // NOLINT(google-explicit-constructor)

    Kind kind() const { return kind_; }
    // The version text, the file name, the signature message, the parse
    // input or the URL, by kind.
    const std::string& text() const { return a_; }
    const std::string& os() const { return a_; }
    const std::string& arch() const { return b_; }
    const std::string& expected() const { return b_; }
    const std::string& actual() const { return c_; }
    // The project directory of NoVersionResolved, the entry of PathTraversal.
    const std::filesystem::path& path() const { return path_; }
    const net::HttpError* http_error() const { return http_ ? &*http_ : nullptr; }
    const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

    // "unsupported platform: {}/{}", "version not found in index: {}", ...,
    // "refusing to fetch over a non-HTTPS URL: {}".
    std::string display() const;
    // The wrapped error of DownloadError, IoError and JsonError.
    const AnyError* cause() const { return cause_ ? &*cause_ : nullptr; }

private:
    explicit NodeError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string a_;
    std::string b_;
    std::string c_;
    std::filesystem::path path_;
    std::optional<net::HttpError> http_;
    std::optional<IoError> io_;
    std::optional<AnyError> cause_;
};

// The failure kind of an installer failure that has one of its own
// (checksum mismatch, refused signature, unsafe archive entry); nothing for
// the others, whose callers choose their kind.
std::optional<units::FailureKind> classify_node_error(const NodeError& error);

} // namespace tolvex::node
