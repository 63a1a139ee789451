#pragma once

// Sending a problem report: the metadata JSON, the multipart form, the
// upload through a small uploader interface (the real one is libcurl with
// the system's trust), and the service's answer turned into an outcome.

#include "core/base/result.hpp"
#include "core/reports/types.hpp"
#include "core/runtime/blocking.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvex::reports::submit {

// The fixed identifier the service knows this client by.
inline constexpr std::string_view kClientHeader = "X-Tolvex-Client";
inline constexpr std::string_view kClientId = "tolvex-console-9b7e";
// The whole-request limit of an upload.
inline constexpr std::chrono::milliseconds kUploadTimeout = std::chrono::seconds(30);

// One field of a multipart form.
struct FormPart {
    std::string name;
    std::string data;
    // For a file field: its file name and content type.
    std::optional<std::string> file_name;
    std::optional<std::string> content_type;
};

struct UploadRequest {
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<FormPart> form;
};

struct UploadResponse {
    long status = 0;
    std::optional<std::string> content_type;
    std::string body;
};

// Posts a form. A request that could not be completed (no connection, TLS,
// time-out, bad URL) is the error, whose text the user sees. Blocks.
class Uploader {
public:
    virtual ~Uploader() = default;
    virtual Result<UploadResponse, std::string> post(const UploadRequest& request) const = 0;
};

// libcurl trusting the system bundle (or the file SSL_CERT_FILE names), with
// a whole-request limit. Fails with the client error's text when the trust
// material cannot be read.
Result<std::unique_ptr<Uploader>, std::string> system_trust_uploader(
    std::chrono::milliseconds timeout = kUploadTimeout);

// The compact metadata JSON: type, message (redacted, untrimmed),
// contact_email (trimmed; absent when empty), include_diagnostics,
// system_info.
Result<std::string, ReportError> build_metadata_json(const ReportFields& fields, const PreparedReport& prepared);

// The text for the user about a refused report.
std::string server_message(std::string_view body, std::uint16_t status);

// The body as text in the character set its Content-Type names (UTF-8 when
// none); a byte-order mark chooses UTF-8 or UTF-16 and is dropped; malformed
// sequences are replaced.
std::string decode_body(std::string_view body, const std::optional<std::string>& content_type);

// Sends the report to `endpoint`. A failure to reach or hear from the
// service is an outcome; errors are an empty message (EmptyMessage), the
// metadata (Json), reading the bundle (Io) and building the client (Http).
// `uploader` replaces the system-trust client (tests); the request and the
// bundle read run on `pool`.
rt::Awaitable<Result<SubmitOutcome, ReportError>> submit(rt::BlockingPool& pool, const PreparedReport& prepared,
                                                         const ReportFields& fields, std::string endpoint,
                                                         std::shared_ptr<const Uploader> uploader = nullptr);

} // namespace tolvex::reports::submit
