#pragma once

// The HTTPS client used for registry documents, runtime and package
// downloads and release files (libcurl underneath; nothing of it shows
// here).
//
//   auto client = TRY(net::supply_chain_builder()
//                         .connect_timeout(10s).timeout(300s).build());
//   auto info = TRY(client.download_to_file({.url = url}, tmp, 200 << 20));
//
// What every request does:
// - verifies the server against the builder's trust (see net.hpp);
// - sends exactly the headers given (plus Host): no User-Agent, no default
//   Accept, no compression negotiation;
// - follows at most 10 redirects, each only to an "https://" address, so a
//   redirect can never downgrade a checked URL;
// - never uses a proxy from the environment for a loopback host
//   (127.0.0.0/8, ::1, localhost);
// - stops at the connect limit and at the whole-request limit (all
//   redirects included) when they are set;
// - enforces a body cap on the bytes actually read, and refuses early a
//   declared length above it.
//
// Requests block the calling thread: run them on the blocking pool. A
// client may be used from several threads at once; each request has its own
// connection state.

#include "core/base/result.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::net {

struct HttpHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
    std::string url;
    std::vector<HttpHeader> headers;
};

struct HttpResponse {
    long status = 0;
    // Headers of the final response, in order, names as sent.
    std::vector<HttpHeader> headers;
    std::string body;
    // The address that answered, after redirects.
    std::string url;

    // The first header of that name (ASCII case-insensitive), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

struct DownloadInfo {
    long status = 0;
    std::uint64_t bytes = 0;
    std::string url;
};

class HttpError {
public:
    enum class Kind {
        // The URL (or a redirect's target) is not https.
        InsecureUrl,
        // More than 10 redirects.
        TooManyRedirects,
        // The body, declared or read, is larger than the cap.
        TooLarge,
        // The connect or whole-request limit passed.
        TimedOut,
        // A download answered with a status other than 2xx.
        Status,
        // Writing the downloaded bytes failed.
        Io,
        // The trust material could not be read (when building a client).
        Trust,
        // Anything else curl reported: connection, TLS, protocol.
        Transport,
    };

    static HttpError make(Kind kind, std::string url, std::string message, long status = 0);

    Kind kind() const { return kind_; }
    const std::string& url() const { return url_; }
    // For Transport and TimedOut, curl's own text.
    const std::string& message() const { return message_; }
    long status() const { return status_; }

    // "request to {url} failed: {message}"; for a build failure, the message.
    std::string display() const;

private:
    Kind kind_ = Kind::Transport;
    std::string url_;
    std::string message_;
    long status_ = 0;
};

class HttpClient;

// Collects the settings of a client. Trust comes from the function that made
// the builder (net::system_trust_builder, net::supply_chain_builder);
// callers add their own limits.
class HttpClientBuilder {
public:
    enum class Trust { System, SupplyChain };

    explicit HttpClientBuilder(Trust trust);

    HttpClientBuilder& connect_timeout(std::chrono::milliseconds limit);
    HttpClientBuilder& timeout(std::chrono::milliseconds limit);

    Trust trust() const { return trust_; }

    // Reads the trust material. Fails with Trust when the system bundle (or
    // the file SSL_CERT_FILE names) cannot be read.
    Result<HttpClient, HttpError> build() const;

private:
    Trust trust_;
    std::optional<std::chrono::milliseconds> connect_timeout_;
    std::optional<std::chrono::milliseconds> timeout_;
};

class HttpClient {
public:
    // GET into memory. Any status is a response; the body is capped at
    // `max_body` bytes (TooLarge beyond).
    Result<HttpResponse, HttpError> get(const HttpRequest& request, std::uint64_t max_body) const;

    // HEAD: the final response's status and headers, no body. Any status is
    // a response.
    Result<HttpResponse, HttpError> head(const HttpRequest& request) const;

    // One GET whose answer is only its status: redirects are not followed
    // and the body is not read (the transfer ends when it begins).
    Result<long, HttpError> status_of(const HttpRequest& request) const;

    // GET streamed into `path` (created or truncated, mode 0644). A status
    // other than 2xx fails with Status and leaves the file empty. More than
    // `max_bytes` bytes fails with TooLarge. On failure the file may hold a
    // part of the body: callers hold it with a PartialDownloadGuard.
    // `progress`, when given, is called after each chunk written with the
    // bytes written so far and the response's Content-Length, if it has one.
    // `on_chunk`, when given, sees every chunk of the body as it is written
    // (so a digest can be taken while the file streams).
    using Progress = std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)>;
    using ChunkObserver = std::function<void(std::string_view chunk)>;
    Result<DownloadInfo, HttpError> download_to_file(const HttpRequest& request,
                                                     const std::filesystem::path& path,
                                                     std::uint64_t max_bytes,
                                                     const Progress& progress = {},
                                                     const ChunkObserver& on_chunk = {}) const;

    struct Settings;

private:
    friend class HttpClientBuilder;
    explicit HttpClient(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}

    std::shared_ptr<const Settings> settings_;
};

} // namespace tolvex::net
