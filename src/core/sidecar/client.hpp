#pragma once

// The daemon's calls into the sidecar wrapper running inside a Worker's dev
// server: one JSON POST to a route under /cdn-cgi/tolvex/ on 127.0.0.1, with
// the run's token, one time limit for the whole call and a cap on the
// answer's size. No proxy is ever used.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <cstdint>
#include <string>

namespace tolvex::sidecar::client {

class SidecarError {
public:
    enum class Kind { Build, Transport, Timeout, TooLarge, Status, NotJson };

    static SidecarError build(std::string text) { return {Kind::Build, std::move(text)}; }
    static SidecarError transport(std::string text) { return {Kind::Transport, std::move(text)}; }
    static SidecarError timeout(std::chrono::milliseconds limit) {
        SidecarError e{Kind::Timeout, {}};
        e.limit_ = limit;
        return e;
    }
    static SidecarError too_large(std::uint64_t cap) {
        SidecarError e{Kind::TooLarge, {}};
        e.cap_ = cap;
        return e;
    }
    static SidecarError status(std::uint16_t status, std::string body) {
        SidecarError e{Kind::Status, std::move(body)};
        e.status_ = status;
        return e;
    }
    // `text` is the parser's complaint, `answer` what came back (see
    // describe_answer).
    static SidecarError not_json(std::string text, std::uint16_t status, std::string answer) {
        SidecarError e{Kind::NotJson, std::move(text)};
        e.status_ = status;
        e.answer_ = std::move(answer);
        return e;
    }

    Kind kind() const { return kind_; }
    // Status and NotJson.
    std::uint16_t http_status() const { return status_; }
    // The answer's body (Status) or the failure's text.
    const std::string& text() const { return text_; }

    // "sidecar request build failed: {}", "sidecar transport error: {}",
    // "sidecar request timed out after {}s", "sidecar response exceeded {}
    // bytes", "sidecar returned HTTP {}: {}", "sidecar response was not
    // JSON: {} (HTTP {}, {answer})".
    std::string display() const;

private:
    SidecarError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

    Kind kind_;
    std::string text_;
    std::chrono::milliseconds limit_{0};
    std::uint64_t cap_ = 0;
    std::uint16_t status_ = 0;
    std::string answer_;
};

// What a body that is not JSON held, for an error message: "empty body", or
// its size, content type and first bytes (as UTF-8, control characters as
// spaces), with every occurrence of `token` shown as "***".
std::string describe_answer(std::string_view body, std::string_view content_type, std::string_view token);

class SidecarClient {
public:
    SidecarClient(std::chrono::milliseconds timeout, std::uint64_t max_body) : timeout_(timeout), max_body_(max_body) {}

    // POSTs `body` to http://127.0.0.1:<port>/cdn-cgi/tolvex/<route> with
    // content-type application/json and x-tolvex-sidecar-token; the answer
    // of a 2xx status parsed as JSON (any JSON value).
    rt::Awaitable<Result<json::Value, SidecarError>> post(std::uint16_t port, std::string token, std::string route,
                                                          json::Value body) const;

private:
    std::chrono::milliseconds timeout_;
    std::uint64_t max_body_;
};

} // namespace tolvex::sidecar::client
