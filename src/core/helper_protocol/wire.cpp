/*
 * Turns requests and replies into JSON packets and back, carries them over a Unix SOCK_SEQPACKET
 * connection, and handles the owner line of resolver drop-ins. `call` ties the first two together:
 * it connects, checks the peer if asked, sends one encoded request, receives one packet and sorts
 * out a busy reply; the caller then decodes the packet with the decoder that fits its method.
 * Socket waits run against a steady-clock deadline, so retries do not extend them. Decoders return
 * the first problem they find as text, while transport failures travel as IoError and leave `call`
 * as CallError.
 */
#include "core/helper_protocol/wire.hpp"

#include "core/base/json.hpp"
#include "core/platform/peer_credentials.hpp"

#include <fmt/format.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::helper_protocol {

namespace {

struct MethodEntry {
    Method method;
    std::string_view name;
};

// The one table behind method_name and method_from_name. The names are the wire format, so
// changing one breaks the exchange with a peer that still uses the old name. A new method needs a
// row here as well as a case in the switches of encode_request and decode_request.
constexpr std::array<MethodEntry, 11> kMethods{{
    {Method::InstallResolver, "installResolver"},
    {Method::RemoveResolver, "removeResolver"},
    {Method::RemoveTrustedCACertificate, "removeTrustedCACertificate"},
    {Method::ReconcileSystemCACertificate, "reconcileSystemCACertificate"},
    {Method::ReconcileInstalledCLI, "reconcileInstalledCLI"},
    {Method::RemoveInstalledCLI, "removeInstalledCLI"},
    {Method::OpenListeningSocket, "openListeningSocket"},
    {Method::HelperVersion, "helperVersion"},
    {Method::ChownTolvexDataDir, "chownTolvexDataDir"},
    {Method::FetchHelperLogs, "fetchHelperLogs"},
    {Method::Ping, "ping"},
}};

// Both ends read every packet strictly: a key given twice in one object is
// refused, never resolved in favour of either value.
Result<json::Value, std::string> parse_object(std::string_view bytes) {
    auto parsed = json::parse(bytes, {json::Duplicates::Reject});
    if (!parsed) {
        return Err(parsed.error().display());
    }
    if (!parsed->is_object()) {
        return Err(std::string("expected a JSON object"));
    }
    return std::move(*parsed);
}

// The pointer refers into `object` and is valid only while that object lives unchanged. A null
// result means the key is absent; a key whose value is JSON null still gives a pointer, and
// callers treat the two differently.
const json::Value* member(const json::Value& object, std::string_view name) {
    auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

Result<std::string, std::string> text_arg(const json::Value& object, std::string_view name) {
    const auto* v = member(object, name);
    if (v == nullptr) {
        return Err("missing field `" + std::string(name) + "`");
    }
    auto s = json::read_string(*v);
    if (!s) {
        return Err("`" + std::string(name) + "`: " + s.error().display());
    }
    // Texts become paths and file contents; a NUL would cut them short.
    if (s->find('\0') != std::string::npos) {
        return Err("`" + std::string(name) + "` contains a NUL byte");
    }
    return std::move(*s);
}

// The bound of a request's text `field`: one kTextBounds lists, or the
// build fails.
consteval TextBound bound_of(std::string_view field) {
    for (const auto& bound : kTextBounds) {
        if (bound.field == field) {
            return bound;
        }
    }
    throw "a request text without a bound";
}

// Both system constants count the terminating NUL while the bounds count text bytes alone, hence
// the minus one. With a PATH_MAX of 4096, a path of 4095 bytes is accepted and one of 4096 is
// refused.
static_assert(bound_of("path").max_bytes == PATH_MAX - 1 &&
              bound_of("listenAddress").max_bytes == INET6_ADDRSTRLEN - 1);

// The request's text `bound.field`; a longer one than its bound is refused
// by its length alone.
Result<std::string, std::string> request_text(const json::Value& object, TextBound bound) {
    const auto* v = member(object, bound.field);
    // Only a string that is present is measured here. A missing field or one of another type falls
    // through to text_arg, which words the error for it. The size is that of the decoded text in
    // bytes, not of its escaped JSON form or its characters.
    if (v != nullptr && v->is_string() && v->get_ref<const std::string&>().size() > bound.max_bytes) {
        return Err(fmt::format("`{}` is longer than {} bytes ({} bytes)", bound.field, bound.max_bytes,
                               v->get_ref<const std::string&>().size()));
    }
    return text_arg(object, bound.field);
}

// `I` is the type the field is read as, so the caller chooses the range: decode_request reads a
// listening socket's port as uint16_t, but a resolver's port, the family and the uid as int64_t,
// which leaves any narrower check on those to whoever handles the request.
template <class I>
Result<I, std::string> int_arg(const json::Value& object, std::string_view name) {
    const auto* v = member(object, name);
    if (v == nullptr) {
        return Err("missing field `" + std::string(name) + "`");
    }
    auto n = json::read_integer<I>(*v);
    if (!n) {
        return Err("`" + std::string(name) + "`: " + n.error().display());
    }
    return *n;
}

// Absent and null both mean no text. `bad` is set on a wrong type and never cleared, so one flag,
// started at false, can collect the outcome of several calls, as decode_log_reply does. The caller
// has to test it, since the returned nullopt looks the same in both cases.
std::optional<std::string> optional_text(const json::Value& object, std::string_view name, bool& bad) {
    const auto* v = member(object, name);
    if (v == nullptr || v->is_null()) {
        return std::nullopt;
    }
    if (!v->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return v->get<std::string>();
}

json::Value optional_value(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

} // namespace

std::string_view method_name(Method method) {
    for (const auto& e : kMethods) {
        if (e.method == method) {
            return e.name;
        }
    }
    return "ping";
}

std::optional<Method> method_from_name(std::string_view name) {
    for (const auto& e : kMethods) {
        if (e.name == name) {
            return e.method;
        }
    }
    return std::nullopt;
}

// This factory and those below set the method and just the fields encode_request writes for it;
// the other members keep their defaults and do not reach the wire.
Request Request::install_resolver(std::string tld, std::string listen_address, std::int64_t port) {
    Request r;
    r.method = Method::InstallResolver;
    r.tld = std::move(tld);
    r.listen_address = std::move(listen_address);
    r.port = port;
    return r;
}
Request Request::remove_resolver(std::string tld) {
    Request r;
    r.method = Method::RemoveResolver;
    r.tld = std::move(tld);
    return r;
}
Request Request::remove_trusted_ca_certificate(std::string cert_path) {
    Request r;
    r.method = Method::RemoveTrustedCACertificate;
    r.cert_path = std::move(cert_path);
    return r;
}
Request Request::reconcile_system_ca_certificate(std::string cert_path) {
    Request r;
    r.method = Method::ReconcileSystemCACertificate;
    r.cert_path = std::move(cert_path);
    return r;
}
Request Request::reconcile_installed_cli() {
    Request r;
    r.method = Method::ReconcileInstalledCLI;
    return r;
}
Request Request::remove_installed_cli() {
    Request r;
    r.method = Method::RemoveInstalledCLI;
    return r;
}
Request Request::open_listening_socket(std::int64_t family, std::uint16_t port) {
    Request r;
    r.method = Method::OpenListeningSocket;
    r.family = family;
    // Kept apart from `port`, which belongs to the resolver request, although both are sent under
    // the key "port". The method tells the decoder which member to fill.
    r.socket_port = port;
    return r;
}
Request Request::helper_version() {
    Request r;
    r.method = Method::HelperVersion;
    return r;
}
Request Request::chown_tolvex_data_dir(std::string path, std::int64_t to_uid) {
    Request r;
    r.method = Method::ChownTolvexDataDir;
    r.path = std::move(path);
    r.to_uid = to_uid;
    return r;
}
Request Request::fetch_helper_logs(std::string since_iso) {
    Request r;
    r.method = Method::FetchHelperLogs;
    r.since_iso = std::move(since_iso);
    return r;
}
Request Request::ping() {
    // Relies on Ping being the default method of Request; another default there would change what
    // this sends.
    return Request{};
}

std::string encode_request(const Request& request) {
    json::Value out = json::Value::object();
    out["method"] = std::string(method_name(request.method));
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a method added without a case. Methods without arguments are listed for the same reason
    // and send "method" alone.
    switch (request.method) {
    case Method::InstallResolver:
        out["tld"] = request.tld;
        out["listenAddress"] = request.listen_address;
        out["port"] = request.port;
        break;
    case Method::RemoveResolver: out["tld"] = request.tld; break;
    case Method::RemoveTrustedCACertificate:
    case Method::ReconcileSystemCACertificate: out["certPath"] = request.cert_path; break;
    case Method::OpenListeningSocket:
        out["family"] = request.family;
        out["port"] = request.socket_port;
        break;
    case Method::ChownTolvexDataDir:
        out["path"] = request.path;
        out["toUid"] = request.to_uid;
        break;
    case Method::FetchHelperLogs: out["sinceISO"] = request.since_iso; break;
    case Method::ReconcileInstalledCLI:
    case Method::RemoveInstalledCLI:
    case Method::HelperVersion:
    case Method::Ping: break;
    }
    return json::to_compact(out);
}

Result<Request, std::string> decode_request(std::string_view bytes) {
    auto object = TRY(parse_object(bytes));
    // The method has to be known first, because it decides which other fields are required and how
    // they are read. Members the chosen method does not use are ignored: a ping that also carries
    // "tld" still decodes as a ping.
    auto name = TRY(request_text(object, bound_of("method")));
    auto method = method_from_name(name);
    if (!method) {
        return Err("unknown method `" + name + "`");
    }
    Request r;
    r.method = *method;
    switch (*method) {
    case Method::InstallResolver:
        r.tld = TRY(request_text(object, bound_of("tld")));
        r.listen_address = TRY(request_text(object, bound_of("listenAddress")));
        r.port = TRY(int_arg<std::int64_t>(object, "port"));
        break;
    case Method::RemoveResolver: r.tld = TRY(request_text(object, bound_of("tld"))); break;
    case Method::RemoveTrustedCACertificate:
    case Method::ReconcileSystemCACertificate: r.cert_path = TRY(request_text(object, bound_of("certPath"))); break;
    case Method::OpenListeningSocket:
        r.family = TRY(int_arg<std::int64_t>(object, "family"));
        r.socket_port = TRY(int_arg<std::uint16_t>(object, "port"));
        break;
    case Method::ChownTolvexDataDir:
        r.path = TRY(request_text(object, bound_of("path")));
        r.to_uid = TRY(int_arg<std::int64_t>(object, "toUid"));
        break;
    case Method::FetchHelperLogs: r.since_iso = TRY(request_text(object, bound_of("sinceISO"))); break;
    case Method::ReconcileInstalledCLI:
    case Method::RemoveInstalledCLI:
    case Method::HelperVersion:
    case Method::Ping: break;
    }
    return r;
}

std::string encode_status_reply(const StatusReply& reply) {
    json::Value out = json::Value::object();
    out["ok"] = reply.ok;
    // A missing error is written as null instead of being left out. optional_text accepts either
    // form, but "errno" has to be present for decode_status_reply to succeed, so it is written on
    // success too.
    out["error"] = optional_value(reply.error);
    out["errno"] = reply.errno_value;
    return json::to_compact(out);
}

std::string encode_version_reply(std::string_view version) {
    json::Value out = json::Value::object();
    out["version"] = std::string(version);
    return json::to_compact(out);
}

std::string encode_log_reply(const LogReply& reply) {
    json::Value out = json::Value::object();
    out["logs"] = optional_value(reply.logs);
    out["error"] = optional_value(reply.error);
    out["errno"] = reply.errno_value;
    return json::to_compact(out);
}

std::string encode_ping_reply(bool alive) {
    json::Value out = json::Value::object();
    out["alive"] = alive;
    return json::to_compact(out);
}

Result<StatusReply, std::string> decode_status_reply(std::string_view bytes) {
    auto object = TRY(parse_object(bytes));
    StatusReply r;
    const auto* ok = member(object, "ok");
    // `ok` has no default: a reply without it is an error and is not taken for a failure status.
    // The text in `error` stays optional even when `ok` is false, so a caller cannot count on
    // having one.
    if (ok == nullptr || !ok->is_boolean()) {
        return Err(std::string("`ok` is missing or not a boolean"));
    }
    r.ok = ok->get<bool>();
    bool bad = false;
    r.error = optional_text(object, "error", bad);
    if (bad) {
        return Err(std::string("`error` is not a string"));
    }
    r.errno_value = TRY(int_arg<std::int32_t>(object, "errno"));
    return r;
}

Result<std::string, std::string> decode_version_reply(std::string_view bytes) {
    auto object = TRY(parse_object(bytes));
    return text_arg(object, "version");
}

Result<LogReply, std::string> decode_log_reply(std::string_view bytes) {
    auto object = TRY(parse_object(bytes));
    LogReply r;
    bool bad = false;
    r.logs = optional_text(object, "logs", bad);
    r.error = optional_text(object, "error", bad);
    // A single test covers both calls above, which is why the message names both fields.
    if (bad) {
        return Err(std::string("`logs` or `error` is not a string"));
    }
    r.errno_value = TRY(int_arg<std::int32_t>(object, "errno"));
    return r;
}

Result<bool, std::string> decode_ping_reply(std::string_view bytes) {
    auto object = TRY(parse_object(bytes));
    const auto* alive = member(object, "alive");
    if (alive == nullptr || !alive->is_boolean()) {
        return Err(std::string("`alive` is missing or not a boolean"));
    }
    return alive->get<bool>();
}

std::string encode_busy_reply(std::string_view text) {
    json::Value out = json::Value::object();
    out["busy"] = std::string(text);
    return json::to_compact(out);
}

std::optional<std::string> decode_busy_reply(std::string_view bytes) {
    auto object = parse_object(bytes);
    // Exactly one member, named "busy", makes a busy reply. `call` can therefore try this on every
    // packet before the caller's decoder sees it: a version reply also has one member, but its key
    // is "version", so text_arg fails and the packet passes on. Adding a second member to the busy
    // reply would stop it from being recognised.
    if (!object || object->size() != 1) {
        return std::nullopt;
    }
    auto text = text_arg(*object, "busy");
    if (!text) {
        return std::nullopt;
    }
    return std::move(*text);
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits until `sock` is ready for `events` or `deadline` passes. The wait
// is rounded up to whole milliseconds: rounded down, it would give up to a
// millisecond before the deadline.
Result<void, IoError> wait_ready(int sock, short events, Clock::time_point deadline) {
    for (;;) {
        // With 0.4 ms left this gives 1, so poll sleeps instead of spinning with a zero timeout.
        // Once the deadline has passed it gives 0 or less and the wait ends. A zero timeout
        // therefore fails without polling at all, even if the socket is ready.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return Err(IoError::timed_out("timed out"));
        }
        pollfd p{sock, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return Err(IoError::last_os_error());
        }
        // A hang-up or socket error also makes poll return a positive count. That counts as ready
        // here, and the send, receive or getsockopt that follows reports the actual error. A
        // return of 0 goes round the loop, where the deadline is tested.
        if (n > 0) {
            return {};
        }
    }
}

// Connects the non-blocking `sock` to `addr`, trying again while the
// listener's backlog is full (EAGAIN) for up to `within`.
Result<void, IoError> connect_within(int sock, const sockaddr_un& addr, std::chrono::milliseconds within) {
    const auto deadline = Clock::now() + within;
    for (;;) {
        if (::connect(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
            return {};
        }
        const int e = errno;
        if (e == EINTR) {
            continue;
        }
        if (e == EINPROGRESS) {
            // A connect in progress ends when the socket becomes writable, whether it succeeded or
            // not. The outcome is in SO_ERROR, so writability alone must not be taken for success.
            TRY(wait_ready(sock, POLLOUT, deadline));
            int err = 0;
            socklen_t len = sizeof(err);
            if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
                return Err(IoError::last_os_error());
            }
            return err == 0 ? Result<void, IoError>{} : Err(IoError::from_errno(err));
        }
        // Only a full backlog is worth waiting for. Errors such as ENOENT or ECONNREFUSED return
        // at once, so a call to a helper that is not running does not use up the whole limit.
        if (e != EAGAIN) {
            return Err(IoError::from_errno(e));
        }
        // Tested after the attempt, so connect is tried at least once even when `within` is zero.
        if (Clock::now() >= deadline) {
            return Err(IoError::timed_out(
                fmt::format("the helper took no connection within {} ms (its backlog stayed full)", within.count())));
        }
        // Nothing tells an unconnected socket when the backlog has room.
        ::poll(nullptr, 0, 1);
    }
}

} // namespace

Result<void, IoError> send_packet(int sock, std::string_view bytes, int fd, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // sendmsg only reads through this pointer; the const_cast is there because iovec has no const
    // form.
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // A negative `fd` sends the bytes alone. Otherwise the kernel gives the receiver its own
    // reference to the open file, and the caller still owns `fd` and has to close it.
    if (fd >= 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    }
    for (;;) {
        TRY(wait_ready(sock, POLLOUT, deadline));
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE that could end the
        // process, and `call` depends on seeing that EPIPE. A SOCK_SEQPACKET send takes the whole
        // packet or fails, so there is no remainder to send after a success.
        const ssize_t n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) {
            return {};
        }
        if (errno == EINTR || errno == EAGAIN) {
            continue;
        }
        return Err(IoError::last_os_error());
    }
}

Result<Packet, IoError> receive_packet(int sock, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    // The extra byte exposes an oversized packet: one of kMaxPacketBytes + 1 bytes fits and is
    // caught by its length, and a longer one sets MSG_TRUNC.
    std::string buffer(kMaxPacketBytes + 1, '\0');
    // Room for more than one descriptor, so that a packet carrying several is
    // seen (and its descriptors closed) instead of being cut short silently.
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    for (;;) {
        TRY(wait_ready(sock, POLLIN, deadline));
        iovec iov{buffer.data(), buffer.size()};
        // Built anew on each pass, because recvmsg overwrites the control length and the flags.
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        const ssize_t n = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return Err(IoError::last_os_error());
        }
        Packet packet;
        int fds_seen = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
                continue;
            }
            // cmsg_len covers the header as well as the data. With 4-byte ints, two descriptors
            // give CMSG_LEN(8) - CMSG_LEN(0) = 8, so the count is 2.
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int received = -1;
                std::memcpy(&received, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                ++fds_seen;
                // The descriptors already belong to this process once recvmsg returns, so they are
                // taken or closed before the packet is judged. The first goes into packet.fd,
                // whose owner closes it if one of the checks below returns an error.
                if (fds_seen == 1) {
                    packet.fd.reset(received);
                } else {
                    ::close(received);
                }
            }
        }
        // recvmsg returns 0 both at end of stream and for an empty packet. Without a descriptor
        // the two look alike and are treated as a closed connection; an empty packet that carries
        // a descriptor is let through.
        if (n == 0 && fds_seen == 0) {
            return Err(IoError::unexpected_eof("connection closed before a packet arrived"));
        }
        if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || static_cast<std::size_t>(n) > kMaxPacketBytes) {
            return Err(IoError::invalid_data("packet too large"));
        }
        if (fds_seen > 1) {
            return Err(IoError::invalid_data("packet carries more than one descriptor"));
        }
        buffer.resize(static_cast<std::size_t>(n));
        packet.bytes = std::move(buffer);
        return packet;
    }
}

std::string CallError::display() const {
    switch (kind_) {
    case Kind::Transport: return "xpc error: " + io_.display();
    case Kind::PeerNotRoot: return "xpc error: helper socket peer is not root";
    case Kind::NoReply: return "no reply";
    // Busy keeps its text in io_, the member Transport uses for its error; only the prefix tells
    // the two apart in the output.
    case Kind::Busy: return std::string(kBusyPrefix) + io_.display();
    }
    return "no reply";
}

Result<Packet, CallError> call(const std::filesystem::path& socket_path, const Request& request,
                               std::chrono::milliseconds timeout, PeerCheck peer_check) {
    const std::string path = socket_path.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The copy below includes the terminating NUL, so the path has to be shorter than sun_path. On
    // Linux, where that is 108 bytes, 107 is the longest that fits.
    if (path.size() >= sizeof(addr.sun_path)) {
        return Err(CallError::transport(IoError::from_errno(ENAMETOOLONG)));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) {
        return Err(CallError::transport(IoError::last_os_error()));
    }
    // The helper takes a connection at once, and drops the surplus of a
    // flood from one user without looking anything up, so a full backlog
    // frees again within milliseconds. A helper that takes nothing for this
    // long has stopped serving: the call fails instead of hanging every
    // daemon and command that asks.
    constexpr std::chrono::milliseconds kConnectDeadline{2000};
    if (auto connected = connect_within(sock.get(), addr, kConnectDeadline); !connected) {
        const int e = connected.error().raw_os_error();
        if (e == EACCES || e == EPERM) {
            // The socket admits root and the helper's group alone.
            return Err(CallError::transport(IoError::os_with_message(
                e, IoError::from_errno(e).display() + ": " + std::string(kNotMemberHint))));
        }
        return Err(CallError::transport(std::move(connected).error()));
    }
    // This comes before the send, so with RequireRoot a peer under another uid gets no byte of the
    // request.
    if (peer_check == PeerCheck::RequireRoot) {
        auto peer = platform::socket_peer_credentials(sock.get());
        if (!peer) {
            return Err(CallError::transport(peer.error()));
        }
        if (peer->uid != 0) {
            return Err(CallError::peer_not_root());
        }
    }
    // A helper that turns the connection away sends why and closes it at
    // once, perhaps before the request went out or was read: what it sent
    // is still there to read after the send or the read failed for it.
    const auto told_why = [&](const IoError& error) -> std::optional<Packet> {
        const int e = error.raw_os_error();
        // Only these two errors mean that the peer closed the connection, so only then can a
        // farewell packet be waiting. After a timeout or another failure the original error
        // stands.
        if (e != EPIPE && e != ECONNRESET) {
            return std::nullopt;
        }
        // A pending ECONNRESET is reported once and then cleared, and it can hide a packet already
        // queued. The first read may use up the reset and the second then gets the packet. Each
        // read waits at most 100 ms.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (auto packet = receive_packet(sock.get(), std::chrono::milliseconds(100))) {
                return std::move(*packet);
            } else if (packet.error().raw_os_error() != ECONNRESET) {
                break;
            }
        }
        return std::nullopt;
    };
    std::optional<Packet> reply;
    // The send and the receive each start a fresh `timeout`, on top of the connect limit. With 10
    // s, a slow call can take 2 s to connect, 10 s to send and 10 s to receive.
    if (auto sent = send_packet(sock.get(), encode_request(request), -1, timeout); !sent) {
        reply = told_why(sent.error());
        if (!reply) {
            return Err(sent.error().kind() == IoError::Kind::TimedOut ? CallError::no_reply()
                                                                       : CallError::transport(sent.error()));
        }
    }
    // The reply is already set when the send failed but the helper had left a packet; reading
    // again would then find just the closed connection.
    if (!reply) {
        auto received = receive_packet(sock.get(), timeout);
        if (!received) {
            reply = told_why(received.error());
            if (!reply) {
                return Err(received.error().kind() == IoError::Kind::TimedOut ? CallError::no_reply()
                                                                               : CallError::transport(received.error()));
            }
        } else {
            reply = std::move(*received);
        }
    }
    // Packets from both routes meet here, the ordinary reply and the one told_why found. One that
    // is not a busy reply goes to the caller undecoded, along with any descriptor it carries.
    if (auto busy = decode_busy_reply(reply->bytes)) {
        return Err(CallError::busy(std::move(*busy)));
    }
    return std::move(*reply);
}

Result<platform::SocketPeer, IoError> socket_listener(const std::filesystem::path& socket_path) {
    const std::string path = socket_path.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof(addr.sun_path)) {
        return Err(IoError::from_errno(ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) {
        return Err(IoError::last_os_error());
    }
    // Connects under the same 2 s limit as `call` but sends nothing, and the connection closes on
    // return. The peer is reported whatever its uid, so judging it is left to the caller.
    TRY(connect_within(sock.get(), addr, std::chrono::milliseconds(2000)));
    return platform::socket_peer_credentials(sock.get());
}

namespace {

// The line of a resolver drop-in that names the uid it was written for.
constexpr std::string_view kOwnerPrefix = "# owner uid ";

} // namespace

// No newline is added; the caller ends the line. recorded_owner reads the same prefix back, so for
// uid 1000 the text `# owner uid 1000` gives 1000 again.
std::string drop_in_owner_line(std::uint32_t uid) { return std::string(kOwnerPrefix) + std::to_string(uid); }

std::optional<std::uint32_t> recorded_owner(std::string_view text) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) {
            line.remove_suffix(1);
        }
        if (!line.starts_with(kOwnerPrefix)) {
            // A line that does not fit is skipped, not treated as the end of the search, so the
            // first well-formed owner line decides and later ones are not read.
            continue;
        }
        const std::string_view digits = line.substr(kOwnerPrefix.size());
        // Ten digits are enough for the largest uid, 4294967295, and keep stoull from overflowing
        // and throwing. The digits-only test also shuts out signs and spaces, which stoull would
        // accept.
        if (digits.empty() || digits.size() > 10 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos) {
            continue;
        }
        const std::uint64_t value = std::stoull(std::string(digits));
        // Ten digits can still exceed 32 bits: 4294967296 passes the length test and is dropped
        // here instead of wrapping to 0, which is root's uid.
        if (value <= 0xFFFFFFFFULL) {
            return static_cast<std::uint32_t>(value);
        }
    }
    return std::nullopt;
}

bool drop_in_yields_to(std::string_view text, std::uint32_t uid) {
    if (uid == 0) {
        return true;
    }
    // For anyone but root both conditions must hold. A text without a valid owner line gives
    // nullopt, which equals no uid, so such a file yields to root alone. An empty text fails in
    // the same way.
    return text.starts_with(kDropInMarker) && recorded_owner(text) == uid;
}

} // namespace tolvex::helper_protocol
