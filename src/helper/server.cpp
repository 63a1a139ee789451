#include "helper/server.hpp"

#include "core/platform/peer_credentials.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::helper {

namespace {

// Whether a process listens on the socket at `addr` (a connection is
// accepted, or waits for a full backlog).
bool someone_listens(const sockaddr_un& addr) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!probe) {
        return false;
    }
    const int rc = ::connect(probe.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

bool is_seqpacket_socket(int fd) {
    int type = 0;
    socklen_t len = sizeof(type);
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

} // namespace

Result<UniqueFd, IoError> open_helper_socket(const std::filesystem::path& path, const SystemPaths& paths,
                                             std::string* warning) {
    const char* listen_pid = std::getenv("LISTEN_PID");
    const char* listen_fds = std::getenv("LISTEN_FDS");
    if (listen_pid != nullptr && listen_fds != nullptr &&
        std::strtol(listen_pid, nullptr, 10) == static_cast<long>(::getpid()) &&
        std::strtol(listen_fds, nullptr, 10) >= 1) {
        ::unsetenv("LISTEN_PID");
        ::unsetenv("LISTEN_FDS");
        ::unsetenv("LISTEN_FDNAMES");
        constexpr int kFirstPassedFd = 3;
        if (!is_seqpacket_socket(kFirstPassedFd)) {
            return Err(IoError::invalid_input("the socket passed by systemd is not a sequenced-packet socket"));
        }
        ::fcntl(kFirstPassedFd, F_SETFD, FD_CLOEXEC);
        return UniqueFd(kFirstPassedFd);
    }

    const std::string text = path.string();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (text.size() >= sizeof(addr.sun_path)) {
        return Err(IoError::from_errno(ENAMETOOLONG));
    }
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);

    const auto dir = path.parent_path();
    std::error_code ec;
    if (!dir.empty() && !std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            return Err(IoError::from_errno(ec.value()));
        }
        ::chmod(dir.c_str(), 0755);
    }
    struct stat st {};
    if (::lstat(text.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            return Err(IoError::invalid_input(text + " exists and is not a socket"));
        }
        // Replacing the socket of a helper that still serves would leave it
        // running, as root, where no one reaches it.
        if (someone_listens(addr)) {
            return Err(IoError::os_with_message(
                EADDRINUSE, "another helper already serves " + text + "; stop it first"));
        }
        ::unlink(text.c_str());
    }
    UniqueFd sock(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    if (!sock) {
        return Err(IoError::last_os_error());
    }
    // Bound root's alone, then opened to the group: nobody else can connect
    // in between.
    const mode_t old_mask = ::umask(0177);
    const int bound = ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    const int bind_errno = errno;
    ::umask(old_mask);
    if (bound != 0) {
        return Err(IoError::from_errno(bind_errno));
    }
    gid_t gid = 0;
    if (const auto group = group_entry(paths, std::string(kHelperGroup))) {
        gid = group->gid;
    } else if (warning != nullptr) {
        *warning = "there is no group `" + std::string(kHelperGroup) + "`: only root can reach " + text;
    }
    if (::chown(text.c_str(), 0, gid) != 0 || ::chmod(text.c_str(), 0660) != 0 || ::listen(sock.get(), 64) != 0) {
        return Err(IoError::last_os_error());
    }
    return sock;
}

namespace {

Caller caller_of(int conn, People& people) {
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> pid;
    if (auto peer = platform::socket_peer_credentials(conn)) {
        uid = peer->uid;
        pid = peer->pid;
    }
    return Caller(people.decide(uid), pid);
}

// Answers the request `packet` of `conn` from `caller`.
void answer(int conn, HelperImpl& impl, const Caller& caller, const helper_protocol::Packet& packet) {
    Response response;
    auto request = helper_protocol::decode_request(packet.bytes);
    if (!CallerPolicy::admits(caller)) {
        // Whatever it sent, a caller the helper does not serve hears only that.
        response = impl.refuse(caller);
    } else if (!request) {
        response.bytes =
            status_reply_bytes(helper_protocol::StatusReply::failure("Refusing to serve request: " + request.error()));
    } else {
        response = impl.handle(*request, caller);
    }
    (void)helper_protocol::send_packet(conn, response.bytes, response.fd.get(), kReplyTimeout);
    // The descriptor handed over is the client's now; the helper's copy
    // closes with `response`.
}

// Sends `bytes` on `conn` if there is room at once, takes whatever the
// client sent already (closing a socket with unread packets would make the
// client's next read fail instead of reading why), and lets `conn` close:
// no thread, no slot and no wait are given to it.
void turn_away(UniqueFd conn, const std::string& bytes) {
    (void)::send(conn.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    char sink[512];
    for (int i = 0; i < 4 && ::recv(conn.get(), sink, sizeof(sink), MSG_DONTWAIT) >= 0; ++i) {
    }
}

std::string busy_bytes(ConnectionSlots::Full full, const ConnectionSlots& slots) {
    return helper_protocol::encode_busy_reply(
        full == ConnectionSlots::Full::All
            ? fmt::format("the system helper is busy with other accounts' connections (it serves {} at once, and "
                          "all are taken); nothing needs reinstalling or restarting: try again in a few seconds",
                          slots.total())
            : fmt::format("the system helper is busy with this account's own connections (it serves {} of one "
                          "account's at once); try again once they are done",
                          slots.per_person()));
}

// Serves `conn` of `caller` on the thread it was handed to, in the slot it
// took, which it gives back.
void serve_in_slot(UniqueFd conn, HelperImpl& impl, const Caller& caller, ConnectionSlots& slots) {
    if (auto packet = helper_protocol::receive_packet(conn.get(), kRequestTimeout)) {
        answer(conn.get(), impl, caller, *packet);
    }
    slots.give_back(caller.person());
}

} // namespace

void serve_connection(UniqueFd conn, HelperImpl& impl) {
    const Caller caller = caller_of(conn.get(), impl.people());
    serve_connection(std::move(conn), impl, caller);
}

void serve_connection(UniqueFd conn, HelperImpl& impl, const Caller& caller) {
    auto packet = helper_protocol::receive_packet(conn.get(), kRequestTimeout);
    if (!packet) {
        return; // silent, gone or oversized: nothing to answer
    }
    answer(conn.get(), impl, caller, *packet);
}

rlim_t raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return 1024;
    }
    if (limit.rlim_cur < limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            limit = raised;
        }
    }
    return limit.rlim_cur;
}

int connection_bound(rlim_t descriptors) {
    if (descriptors == RLIM_INFINITY || descriptors > static_cast<rlim_t>(1) << 30) {
        return kMaxConnections;
    }
    const rlim_t spare = descriptors > kReservedDescriptors ? descriptors - kReservedDescriptors : 0;
    return static_cast<int>(std::clamp<rlim_t>(spare / kDescriptorsPerConnection, 1, kMaxConnections));
}

void serve(int listener, HelperImpl& impl) {
    ConnectionSlots slots(connection_bound(raise_descriptor_limit()));
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED) {
                    ::usleep(100 * 1000);
                }
                continue;
            }
            return;
        }
        UniqueFd conn(fd);
        // Who is calling is decided here, once, from the kernel's uid of the
        // peer and the kept account database, so that a flood leaves the
        // backlog as soon as it arrives: a caller the helper does not serve
        // is told why and closed, a member without a free slot told the
        // helper is busy, before any thread is started.
        const Caller caller = caller_of(conn.get(), impl.people());
        if (!CallerPolicy::admits(caller)) {
            turn_away(std::move(conn), impl.refuse(caller).bytes);
            continue;
        }
        if (const auto full = slots.take(caller.person())) {
            turn_away(std::move(conn), busy_bytes(*full, slots));
            continue;
        }
        try {
            std::thread([c = std::move(conn), &impl, caller, &slots]() mutable {
                serve_in_slot(std::move(c), impl, caller, slots);
            }).detach();
        } catch (const std::system_error&) {
            slots.give_back(caller.person());
        }
    }
}

} // namespace tolvex::helper
