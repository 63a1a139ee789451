#include "helper/server.hpp"

#include "core/platform/peer_credentials.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvex::helper {

namespace {

ConnectionSlots g_slots;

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

Caller caller_of(int conn) {
    Caller caller;
    if (auto peer = platform::socket_peer_credentials(conn)) {
        caller.uid = peer->uid;
        caller.pid = peer->pid;
    }
    return caller;
}

} // namespace

void serve_connection(UniqueFd conn, HelperImpl& impl) {
    const Caller caller = caller_of(conn.get());
    serve_connection(std::move(conn), impl, caller);
}

namespace {

// Answers the request `packet` of `conn` from `caller`, whom the policy did
// (`admitted`) or did not admit.
void answer(int conn, HelperImpl& impl, const Caller& caller, bool admitted, const helper_protocol::Packet& packet) {
    Response response;
    auto request = helper_protocol::decode_request(packet.bytes);
    if (!admitted) {
        // Whatever it sent, a caller outside the group hears only that.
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

// Serves `conn` on the thread it was handed to, in the slot `slot` (taken
// by the caller's uid), which it gives back.
void serve_in_slot(UniqueFd conn, HelperImpl& impl, const Caller& caller, std::optional<std::uint32_t> slot) {
    auto packet = helper_protocol::receive_packet(conn.get(), kRequestTimeout);
    if (packet) {
        // The user database is read for a request that arrived, never on the
        // accepting thread nor for a connection that sent nothing.
        const bool admitted = impl.policy().admits(caller);
        if (!admitted && slot) {
            // Outside the group: the few outsiders' slots, which carry a
            // refusal only, instead of a share of one's own.
            g_slots.give_back(slot);
            slot.reset();
            if (!g_slots.take(std::nullopt)) {
                return; // closed unanswered
            }
        }
        answer(conn.get(), impl, caller, admitted, *packet);
    }
    g_slots.give_back(slot);
}

} // namespace

void serve_connection(UniqueFd conn, HelperImpl& impl, const Caller& caller) {
    auto packet = helper_protocol::receive_packet(conn.get(), kRequestTimeout);
    if (!packet) {
        return; // silent, gone or oversized: nothing to answer
    }
    answer(conn.get(), impl, caller, impl.policy().admits(caller), *packet);
}

void serve(int listener, HelperImpl& impl) {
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
        // This thread only takes connections, so that a flood from one user
        // leaves the backlog as soon as it arrives: the kernel's credentials
        // of the peer, a slot by uid alone, and a surplus connection closed
        // unanswered, all before anything is looked up.
        const Caller caller = caller_of(conn.get());
        const std::optional<std::uint32_t> slot = caller.uid;
        if (!g_slots.take(slot)) {
            continue; // closed unanswered
        }
        try {
            std::thread([c = std::move(conn), &impl, caller, slot]() mutable {
                serve_in_slot(std::move(c), impl, caller, slot);
            }).detach();
        } catch (const std::system_error&) {
            g_slots.give_back(slot);
        }
    }
}

} // namespace tolvex::helper
