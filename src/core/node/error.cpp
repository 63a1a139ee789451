/*
 * Builds the error values of the Node runtime code and turns them into display text. Each factory
 * fixes the kind and then fills only the slots that kind uses. The strings a_, b_ and c_ are
 * shared between kinds, so what they hold depends on kind_, and a factory has to change together
 * with its case in display(). Errors wrapped from a lower layer are kept in cause_, whose text
 * display() appends behind a prefix. classify_node_error() reads the same slots to carry three of
 * the kinds over into unit failures.
 */
#include "core/node/error.hpp"

#include "core/artifact_controllers/extraction.hpp"
#include "core/base/text.hpp"
#include "core/base/utf8.hpp"
#include "core/node/version.hpp"
#include "core/units/failure_kind.hpp"

namespace tolvex::node {

NodeError NodeError::unsupported_platform(std::string os, std::string arch) {
    NodeError e(Kind::UnsupportedPlatform);
    e.a_ = std::move(os);
    e.b_ = std::move(arch);
    return e;
}

NodeError NodeError::version_not_found(std::string version) {
    NodeError e(Kind::VersionNotFound);
    e.a_ = std::move(version);
    return e;
}

NodeError NodeError::version_not_installed(std::string version) {
    NodeError e(Kind::VersionNotInstalled);
    e.a_ = std::move(version);
    return e;
}

NodeError NodeError::no_version_resolved(std::filesystem::path path) {
    NodeError e(Kind::NoVersionResolved);
    e.path_ = std::move(path);
    return e;
}

NodeError NodeError::checksum_mismatch(std::string filename, std::string expected, std::string actual) {
    NodeError e(Kind::ChecksumMismatch);
    e.a_ = std::move(filename);
    e.b_ = std::move(expected);
    e.c_ = std::move(actual);
    return e;
}

NodeError NodeError::checksum_not_found(std::string filename) {
    NodeError e(Kind::ChecksumNotFound);
    e.a_ = std::move(filename);
    return e;
}

// The message is shown as it stands, without a prefix, so it has to be a complete sentence or
// phrase already.
NodeError NodeError::shasums_signature_invalid(std::string message) {
    NodeError e(Kind::ShasumsSignatureInvalid);
    e.a_ = std::move(message);
    return e;
}

NodeError NodeError::checksums_not_utf8() { return NodeError(Kind::ChecksumsNotUtf8); }

NodeError NodeError::path_traversal(std::filesystem::path entry) {
    NodeError e(Kind::PathTraversal);
    e.path_ = std::move(entry);
    return e;
}

NodeError NodeError::version_parse(std::string input) {
    NodeError e(Kind::VersionParseError);
    e.a_ = std::move(input);
    return e;
}

// Starts from version_parse() so that kind() and text() match a plain parse error; only the filled
// b_ makes display() choose the sentence instead.
NodeError NodeError::unreadable_setting(std::string input, std::string sentence) {
    NodeError e = version_parse(std::move(input));
    e.b_ = std::move(sentence);
    return e;
}

NodeError NodeError::download(net::HttpError source) {
    NodeError e(Kind::DownloadError);
    // The copy into cause_ has to come before the move into http_, or cause_ would wrap a
    // moved-from error. io() depends on the same order.
    e.cause_ = AnyError(source);
    e.http_ = std::move(source);
    return e;
}

NodeError NodeError::io(IoError source) {
    NodeError e(Kind::IoError);
    e.cause_ = AnyError(source);
    e.io_ = std::move(source);
    return e;
}

NodeError NodeError::json(AnyError source) {
    NodeError e(Kind::JsonError);
    e.cause_ = std::move(source);
    return e;
}

NodeError NodeError::insecure_url(std::string url) {
    NodeError e(Kind::InsecureUrl);
    e.a_ = std::move(url);
    return e;
}

NodeError::NodeError(const VersionParseError& e) : NodeError(version_parse(e.input)) {}

// IoError is only the starting kind: each branch below replaces the whole object, which also sets
// cause_ whenever the kind stays IoError.
NodeError::NodeError(const artifact_controllers::ExtractError& e) : kind_(Kind::IoError) {
    using EK = artifact_controllers::ExtractError::Kind;
    if (e.kind() == EK::UnsafePath) {
        *this = path_traversal(e.entry());
    } else if (e.kind() == EK::Io && e.io_error()) {
        *this = io(*e.io_error());
    } else {
        *this = io(IoError::invalid_data(e.display()));
    }
}

// Relies on download(), io() and json() having set cause_, since those three cases dereference it
// unchecked.
std::string NodeError::display() const {
    switch (kind_) {
    case Kind::UnsupportedPlatform:
        return "unsupported platform: " + a_ + "/" + b_;
    case Kind::VersionNotFound:
        return "version not found in index: " + a_;
    case Kind::VersionNotInstalled:
        return "version not installed: " + a_;
    case Kind::NoVersionResolved:
        return "no node version resolved for project at " + lossy_path(path_);
    case Kind::ChecksumMismatch:
        return "checksum mismatch for " + a_ + ": expected " + b_ + ", got " + c_;
    case Kind::ChecksumNotFound:
        return "checksum not found for " + a_ + " in SHASUMS256.txt";
    case Kind::ShasumsSignatureInvalid:
        return a_;
    case Kind::ChecksumsNotUtf8:
        return "verified SHASUMS256.txt was not valid UTF-8";
    case Kind::PathTraversal:
        return "unsafe path in archive (traversal attempt): " + debug_quote(lossy_path(path_));
    case Kind::VersionParseError:
        // For example, version_parse("abc") leaves b_ empty and gives "failed to parse version
        // string: abc", while unreadable_setting() gives just its sentence.
        return b_.empty() ? "failed to parse version string: " + a_ : b_;
    case Kind::DownloadError:
        return "download failed: " + cause_->display();
    case Kind::IoError:
        return "IO error: " + cause_->display();
    case Kind::JsonError:
        return "JSON error: " + cause_->display();
    case Kind::InsecureUrl:
        return "refusing to fetch over a non-HTTPS URL: " + a_;
    }
    // Reached only if kind_ holds a value outside the enum, as every enumerator returns above.
    return {};
}

std::optional<units::FailureKind> classify_node_error(const NodeError& error) {
    switch (error.kind()) {
    case NodeError::Kind::ChecksumMismatch:
        return units::FailureKind(units::FailureKind::ChecksumMismatch{error.expected(), error.actual()});
    case NodeError::Kind::ShasumsSignatureInvalid:
        return units::FailureKind(units::FailureKind::SignatureInvalid{error.text()});
    case NodeError::Kind::PathTraversal:
        return units::FailureKind(units::FailureKind::PathTraversal{lossy_path(error.path())});
    // Also covers ChecksumNotFound and ChecksumsNotUtf8, which concern checksums but have no
    // expected and actual digest to report.
    default:
        return std::nullopt;
    }
}

} // namespace tolvex::node
