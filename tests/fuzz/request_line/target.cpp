// The daemon's request-line reader and request checks, on the bytes one
// client connection sends: lines read within the 8 MiB bound from a real
// socket, trimmed, checked, and each refusal's answer serialised.
//
// An input that starts with two 0xFF bytes is the rest repeated past the
// bound, so that the long-line path (a line grown over many reads, then
// refused) runs too; only the first few lines of such a stream are served.
// (Such a run takes a tenth of a second: the marker keeps it rare.)

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/base/fd.hpp"
#include "core/base/text.hpp"
#include "core/daemon/protocol.hpp"
#include "core/daemon/server/handlers.hpp"
#include "core/daemon/server/inline_methods.hpp"
#include "core/daemon/server/stream.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <variant>

namespace tolvex::daemon {
namespace {

rt::Awaitable<void> serve_lines(ReadHalf& reader, std::size_t max_lines) {
    RequestContext checks;
    checks.peer_trusted = true;
    const auto& inline_methods = daemon_inline_methods();
    checks.method_known = [&inline_methods](std::string_view method) {
        return find_handler(method) != nullptr || inline_methods.contains(method);
    };
    std::string line;
    for (std::size_t served = 0; served < max_lines; ++served) {
        line.clear();
        auto outcome = co_await read_line_bounded(reader, line);
        if (!outcome || *outcome == ReadLineOutcome::Eof) {
            co_return;
        }
        if (*outcome == ReadLineOutcome::TooLong) {
            fuzz_check(line.empty());
            (void)to_line(line_too_long_refusal().response);
            co_return;
        }
        fuzz_check(line.size() <= kMaxRequestLineBytes);
        const auto text = trim(line);
        if (text.empty()) {
            continue;
        }
        auto checked = check_request(text, checks);
        if (auto* refusal = std::get_if<Refusal>(&checked)) {
            fuzz_check(!refusal->close_connection);
            (void)to_line(refusal->response);
        } else {
            (void)to_line(std::get<RpcRequest>(checked));
        }
    }
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace
} // namespace tolvex::daemon

TOLVEX_FUZZ_TARGET(request_line) {
    using namespace tolvex;
    std::string bytes(data);
    std::size_t max_lines = static_cast<std::size_t>(-1);
    if (data.starts_with("\xff\xff")) {
        const auto unit = data.substr(2);
        bytes.clear();
        if (!unit.empty()) {
            while (bytes.size() <= daemon::kMaxRequestLineBytes + 1) {
                bytes.append(unit);
            }
        }
        max_lines = 4;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        std::abort();
    }
    UniqueFd peer(pair[1]);
    boost::asio::io_context io;
    auto halves = daemon::split_stream(UniqueFd(pair[0]), io.get_executor(), daemon::kMaxRequestLineBytes);
    fuzz_check(halves.has_value());
    daemon::ReadHalf reader = std::move(halves->first);
    // What fits in the socket's buffer is written before reading starts; a
    // longer stream is written by a thread while the reader takes it.
    std::thread writer;
    if (bytes.size() <= 64 * 1024) {
        daemon::write_all(peer.get(), bytes);
        ::shutdown(peer.get(), SHUT_WR);
    } else {
        writer = std::thread([&] {
            daemon::write_all(peer.get(), bytes);
            ::shutdown(peer.get(), SHUT_WR);
        });
    }
    boost::asio::co_spawn(io, daemon::serve_lines(reader, max_lines), boost::asio::detached);
    io.run();
    // The reader may stop early (a long line, or enough lines served): the
    // writer's end then sees the connection go rather than blocking.
    reader = daemon::ReadHalf();
    halves->second = daemon::WriteHalf();
    if (writer.joinable()) {
        writer.join();
    }
}
