/*
 * Builds the error values that bridge calls return and turns them into one-line texts. Each named
 * constructor fixes the kind and fills the one extra field that kind needs, a port or a path, and
 * display() reads that field back when it picks the wording. The same code works out where a TLD's
 * resolver drop-in lives and creates the default bridge on a blocking pool.
 */
#include "core/helper_bridge/bridge.hpp"

#include "core/helper_bridge/native.hpp"

#include <cstdio>

namespace tolvex::helper_bridge {

HelperBridgeError HelperBridgeError::unavailable(std::string message) {
    return HelperBridgeError(Kind::Unavailable, std::move(message));
}
HelperBridgeError HelperBridgeError::authorization_denied(std::string message) {
    return HelperBridgeError(Kind::AuthorizationDenied, std::move(message));
}
// The private constructor takes only the kind and the message, so the port is set afterwards; for
// the other kinds port() stays 0.
HelperBridgeError HelperBridgeError::port_in_use(std::uint16_t port, std::string message) {
    HelperBridgeError e(Kind::PortInUse, std::move(message));
    e.port_ = port;
    return e;
}
HelperBridgeError HelperBridgeError::privileged_write_denied(std::filesystem::path path, std::string message) {
    HelperBridgeError e(Kind::PrivilegedWriteDenied, std::move(message));
    e.path_ = std::move(path);
    return e;
}
HelperBridgeError HelperBridgeError::request_failed(std::string message) {
    return HelperBridgeError(Kind::RequestFailed, std::move(message));
}

std::string quoted_debug_path(const std::filesystem::path& path) {
    std::string out = "\"";
    for (const char c : path.native()) {
        // Where char is signed, a byte from 0x80 up would compare as negative and so pass for a
        // control character. The unsigned copy lets the bytes of a UTF-8 name through unchanged.
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (u < 0x20 || u == 0x7f) {
                char buf[12];
                std::snprintf(buf, sizeof buf, "\\u{%x}", u);
                out += buf;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string HelperBridgeError::display() const {
    switch (kind_) {
    case Kind::Unavailable: return "helper unavailable: " + message_;
    case Kind::AuthorizationDenied: return "authorization denied: " + message_;
    case Kind::PortInUse: return "port " + std::to_string(port_) + " already in use: " + message_;
    case Kind::PrivilegedWriteDenied: return "privileged write to " + quoted_debug_path(path_) + " denied: " + message_;
    case Kind::RequestFailed: return "helper request failed: " + message_;
    }
    // Reached only if kind_ holds no named enumerator.
    return "helper request failed: " + message_;
}

std::filesystem::path resolver_drop_in_path(std::string_view tld) {
    return std::filesystem::path(kResolverDropInDir) / ("tolvex-" + std::string(tld) + ".conf");
}

std::shared_ptr<const HelperBridge> default_bridge(rt::BlockingPool& pool) {
    return std::make_shared<const native::MachServiceHelperBridge>(pool);
}

} // namespace tolvex::helper_bridge
