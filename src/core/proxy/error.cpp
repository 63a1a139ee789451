#include "core/proxy/error.hpp"

#include "core/base/json.hpp"

#include <fmt/format.h>

namespace tolvex::proxy {

namespace {

std::string quoted(const std::string& text) {
    return json::to_compact(json::Value(text));
}

} // namespace

std::string HttpClientError::display() const {
    switch (kind_) {
    case Kind::Connect:
        return "admin-api connect failed: " + text_;
    case Kind::Request:
        return "admin-api request failed: " + text_;
    case Kind::Body:
        return "admin-api response body read failed: " + text_;
    }
    return text_;
}

std::string HttpClientError::debug() const {
    const char* name = kind_ == Kind::Connect ? "Connect" : kind_ == Kind::Request ? "Request" : "Body";
    return fmt::format("{}({})", name, quoted(text_));
}

ProxyError ProxyError::admin_api_error(std::string message) {
    ProxyError e(Kind::AdminApiError);
    e.message_ = std::move(message);
    return e;
}

ProxyError ProxyError::loopback_bind_conflict(std::uint16_t port) {
    ProxyError e(Kind::LoopbackBindConflict);
    e.port_ = port;
    return e;
}

ProxyError ProxyError::process_error(process::ProcessError source) {
    ProxyError e(Kind::ProcessError);
    e.source_.emplace(std::move(source));
    return e;
}

ProxyError ProxyError::http_error(HttpClientError source) {
    ProxyError e(Kind::HttpError);
    e.source_.emplace(std::move(source));
    return e;
}

ProxyError ProxyError::json_error(json::ParseError source) {
    ProxyError e(Kind::JsonError);
    e.source_.emplace(std::move(source));
    return e;
}

ProxyError ProxyError::io_error(IoError source) {
    ProxyError e(Kind::IoError);
    e.source_.emplace(std::move(source));
    return e;
}

ProxyError ProxyError::unavailable(std::string message) {
    ProxyError e(Kind::Unavailable);
    e.message_ = std::move(message);
    return e;
}

const process::ProcessError* ProxyError::process_source() const {
    return kind_ == Kind::ProcessError ? source_->as<process::ProcessError>() : nullptr;
}

const HttpClientError* ProxyError::http_source() const {
    return kind_ == Kind::HttpError ? source_->as<HttpClientError>() : nullptr;
}

const IoError* ProxyError::io_source() const {
    return kind_ == Kind::IoError ? source_->as<IoError>() : nullptr;
}

std::string ProxyError::display() const {
    switch (kind_) {
    case Kind::CaddyNotFound:
        return "caddy binary not found on PATH";
    case Kind::AdminApiError:
        return "caddy admin API request failed: " + message_;
    case Kind::LoopbackBindConflict:
        return fmt::format("port {0} is already in use, so Tolvex couldn't bind 127.0.0.1:{0} for a project's "
                           "localhost address",
                           port_);
    case Kind::ProcessError:
        return "process error: " + source_->display();
    case Kind::HttpError:
        return "HTTP error: " + source_->display();
    case Kind::JsonError:
        return "JSON error: " + source_->display();
    case Kind::IoError:
        return "IO error: " + source_->display();
    case Kind::Unavailable:
        return "proxy actor unavailable: " + message_;
    }
    return {};
}

std::string ProxyError::debug() const {
    switch (kind_) {
    case Kind::CaddyNotFound:
        return "CaddyNotFound";
    case Kind::AdminApiError:
        return fmt::format("AdminApiError {{ message: {} }}", quoted(message_));
    case Kind::LoopbackBindConflict:
        return fmt::format("LoopbackBindConflict {{ port: {} }}", port_);
    case Kind::ProcessError:
        return fmt::format("ProcessError {{ source: {} }}", quoted(source_->display()));
    case Kind::HttpError:
        return fmt::format("HttpError {{ source: {} }}", http_source()->debug());
    case Kind::JsonError:
        return fmt::format("JsonError {{ source: {} }}", quoted(source_->display()));
    case Kind::IoError:
        return fmt::format("IoError {{ source: {} }}", quoted(source_->display()));
    case Kind::Unavailable:
        return fmt::format("Unavailable {{ message: {} }}", quoted(message_));
    }
    return {};
}

} // namespace tolvex::proxy
