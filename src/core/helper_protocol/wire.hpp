#pragma once

// The wire between the daemon and the privileged helper `tolvex-helper`.
//
// The helper listens on a Unix socket of type SOCK_SEQPACKET. A connection
// carries one call: the client sends one packet holding the request, a JSON
// object {"method": name, ...arguments}, and the helper answers with one
// packet holding the reply, a JSON object of the method's reply shape. A
// listening socket handed over rides on the reply packet as SCM_RIGHTS.
//
// Both programs include this module; it holds no policy of either end: the
// helper decides what it accepts, the client how it reports failures.
//
// Every function is synchronous and thread-safe; the socket functions block
// for at most the time they are given.

#include "core/base/error.hpp"
#include "core/base/fd.hpp"
#include "core/base/result.hpp"
#include "core/platform/peer_credentials.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::helper_protocol {

// Where the installed helper listens (its directory is root's, 0755; the
// socket is root:tolvex 0660: only root and the members of the group
// "tolvex" may call, and the helper identifies each caller by the kernel's
// credentials of the connection).
inline constexpr std::string_view kDefaultSocketPath = "/run/tolvex/helper.sock";

// What a refused connect to the helper's socket adds to the OS error text.
inline constexpr std::string_view kNotMemberHint =
    "the system helper serves only root and members of the group `tolvex`; ask an administrator to add you "
    "(sudo usermod -aG tolvex $USER), then log in again";

// The largest packet either end sends or accepts. The socket's default
// buffer (about 208 KiB) bounds what one packet can carry more tightly: the
// helper's replies stay below that (a log export, a cut error text).
inline constexpr std::size_t kMaxPacketBytes = 1024 * 1024;

// Address families as the protocol numbers them (not the host's AF_ values).
inline constexpr std::int64_t kFamilyIPv4 = 2;
inline constexpr std::int64_t kFamilyIPv6 = 30;

enum class Method {
    InstallResolver,
    RemoveResolver,
    RemoveTrustedCACertificate,
    ReconcileSystemCACertificate,
    ReconcileInstalledCLI,
    RemoveInstalledCLI,
    OpenListeningSocket,
    HelperVersion,
    ChownTolvexDataDir,
    FetchHelperLogs,
    Ping,
};

// The method's name on the wire ("installResolver", "openListeningSocket", ...).
std::string_view method_name(Method method);
std::optional<Method> method_from_name(std::string_view name);

// One request. Only the arguments of `method` are sent and read; the others
// keep their defaults.
struct Request {
    Method method = Method::Ping;
    std::string tld;              // installResolver, removeResolver
    std::string listen_address;   // installResolver
    std::int64_t port = 0;        // installResolver
    std::string cert_path;        // removeTrustedCACertificate, reconcileSystemCACertificate
    std::int64_t family = 0;      // openListeningSocket
    std::uint16_t socket_port = 0; // openListeningSocket
    std::string path;             // chownTolvexDataDir
    std::int64_t to_uid = 0;      // chownTolvexDataDir
    std::string since_iso;        // fetchHelperLogs

    static Request install_resolver(std::string tld, std::string listen_address, std::int64_t port);
    static Request remove_resolver(std::string tld);
    static Request remove_trusted_ca_certificate(std::string cert_path);
    static Request reconcile_system_ca_certificate(std::string cert_path);
    static Request reconcile_installed_cli();
    static Request remove_installed_cli();
    static Request open_listening_socket(std::int64_t family, std::uint16_t port);
    static Request helper_version();
    static Request chown_tolvex_data_dir(std::string path, std::int64_t to_uid);
    static Request fetch_helper_logs(std::string since_iso);
    static Request ping();
};

// The longest each text of a request may be, in bytes: a method's name, a
// DNS label, a numeric IP address as text (INET6_ADDRSTRLEN less its NUL), a
// path (PATH_MAX less its NUL), a time. decode_request refuses a longer one,
// saying only how long it was.
struct TextBound {
    std::string_view field;
    std::size_t max_bytes;
};
inline constexpr TextBound kTextBounds[] = {
    {"method", 64}, {"tld", 63}, {"listenAddress", 45}, {"certPath", 4095}, {"path", 4095}, {"sinceISO", 64},
};

// {"method": ..., arguments by their protocol names: "tld", "listenAddress",
// "port", "certPath", "family", "path", "toUid", "sinceISO"}.
std::string encode_request(const Request& request);
// The request in `bytes`, or a text for people saying what is wrong with it
// (not JSON, a key repeated in the object, no known method, an argument
// missing or of the wrong type or width, a text holding a NUL byte or longer
// than its bound). The
// reply decoders below refuse repeated keys too.
Result<Request, std::string> decode_request(std::string_view bytes);

// {"ok", "error", "errno"}: every method but the four below. The reply of
// openListeningSocket has this shape too, with the descriptor attached when
// `ok`.
struct StatusReply {
    bool ok = false;
    std::optional<std::string> error;
    std::int32_t errno_value = 0;

    static StatusReply success() { return StatusReply{true, std::nullopt, 0}; }
    static StatusReply failure(std::string error, std::int32_t errno_value = 0) {
        return StatusReply{false, std::move(error), errno_value};
    }
    friend bool operator==(const StatusReply&, const StatusReply&) = default;
};

// {"logs", "error", "errno"}.
struct LogReply {
    std::optional<std::string> logs;
    std::optional<std::string> error;
    std::int32_t errno_value = 0;
    friend bool operator==(const LogReply&, const LogReply&) = default;
};

std::string encode_status_reply(const StatusReply& reply);
std::string encode_version_reply(std::string_view version); // {"version"}
std::string encode_log_reply(const LogReply& reply);
std::string encode_ping_reply(bool alive);                 // {"alive"}

Result<StatusReply, std::string> decode_status_reply(std::string_view bytes);
Result<std::string, std::string> decode_version_reply(std::string_view bytes);
Result<LogReply, std::string> decode_log_reply(std::string_view bytes);
Result<bool, std::string> decode_ping_reply(std::string_view bytes);

// What the helper sends on a connection of a member it has no room for
// before it closes it, whatever was asked: {"busy": text}, a shape no
// method's reply has, so that every call can tell it apart.
std::string encode_busy_reply(std::string_view text);
// The text of a busy reply; nothing for any other packet.
std::optional<std::string> decode_busy_reply(std::string_view bytes);
// How CallError::display of a call the helper turned away as busy begins.
inline constexpr std::string_view kBusyPrefix = "helper busy: ";

// One packet with the descriptor that came with it, if any.
struct Packet {
    std::string bytes;
    UniqueFd fd;
};

// Sends `bytes` as one packet on the connected SOCK_SEQPACKET socket `sock`,
// with `fd` attached (SCM_RIGHTS) when it is not -1. A peer that has gone
// gives EPIPE (no SIGPIPE is raised). Waits at most `timeout` for room.
Result<void, IoError> send_packet(int sock, std::string_view bytes, int fd, std::chrono::milliseconds timeout);

// Receives one packet of at most kMaxPacketBytes. Waits at most `timeout`;
// expiry gives IoError::timed_out. A peer that closed without sending gives
// UnexpectedEof. A packet larger than kMaxPacketBytes, or one carrying more
// than one descriptor, is refused (any descriptor that came with it is
// closed). A received descriptor is close-on-exec.
Result<Packet, IoError> receive_packet(int sock, std::chrono::milliseconds timeout);

// What a call can fail with before a reply is read.
class CallError {
public:
    enum class Kind {
        // The socket could not be reached or the exchange failed.
        Transport,
        // The process listening on the socket does not run as root.
        PeerNotRoot,
        // Nothing came back within the time limit.
        NoReply,
        // The helper turned the connection away: it serves as many of this
        // account's connections, or of all, as it can at once.
        Busy,
    };

    static CallError transport(IoError io) { return CallError(Kind::Transport, std::move(io)); }
    static CallError peer_not_root() { return CallError(Kind::PeerNotRoot, IoError::other("")); }
    static CallError no_reply() { return CallError(Kind::NoReply, IoError::timed_out("no reply")); }
    static CallError busy(std::string text) { return CallError(Kind::Busy, IoError::other(std::move(text))); }

    Kind kind() const noexcept { return kind_; }
    const IoError& io() const noexcept { return io_; }

    // "xpc error: {io}", "xpc error: helper socket peer is not root", "no reply",
    // kBusyPrefix and the helper's text.
    // A connect the socket's permissions refused reads "xpc error:
    // Permission denied (os error 13): " followed by kNotMemberHint.
    std::string display() const;

private:
    CallError(Kind kind, IoError io) : kind_(kind), io_(std::move(io)) {}
    Kind kind_;
    IoError io_;
};

enum class PeerCheck {
    // The listening process must run as root (what the daemon demands).
    RequireRoot,
    // Any peer (tests of the client against a helper of their own user).
    AnyPeer,
};

// Connects to `socket_path` (trying again for a short while when the
// helper's backlog is full, then failing with a TimedOut transport error),
// checks the peer, sends `request` and waits up to `timeout` (counted from
// the send) for the reply packet. Blocks.
Result<Packet, CallError> call(const std::filesystem::path& socket_path, const Request& request,
                               std::chrono::milliseconds timeout, PeerCheck peer_check = PeerCheck::RequireRoot);

// The process listening on `socket_path`, as the kernel recorded it when
// that process began to listen (SO_PEERCRED of a connection to it): its pid
// and uid. Only who may bind a socket at that path can be its listener, so
// this tells whose the socket is whatever any process calls itself. Sends
// nothing. Fails with the error of the connect (a caller outside the
// socket's group is refused) or of the getsockopt.
Result<platform::SocketPeer, IoError> socket_listener(const std::filesystem::path& socket_path);

// A resolver drop-in records the uid it was written for on a line of its
// own, "# owner uid N": the helper writes it, and the helper and each daemon
// read it to tell their own drop-ins from other users'.
std::string drop_in_owner_line(std::uint32_t uid);
// The uid a drop-in's text records, or nothing.
std::optional<std::uint32_t> recorded_owner(std::string_view text);

// The text every resolver drop-in the helper writes begins with.
inline constexpr std::string_view kDropInMarker = "# Tolvex \u2014 auto-generated resolver for";

// Whether the helper replaces or removes, for a caller of `uid`, the drop-in
// whose current text is `text`: root's call always; anyone else's only for
// a drop-in the helper wrote (it begins with kDropInMarker) that records
// `uid` as its owner. The helper decides by it, and each daemon asks only
// for what it grants.
bool drop_in_yields_to(std::string_view text, std::uint32_t uid);

} // namespace tolvex::helper_protocol
