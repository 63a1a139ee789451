// The down-page server the daemon starts beside its socket: where it listens
// is logged, and a loopback that cannot be bound is logged and leaves the
// daemon serving without it.

#include "served_app.hpp"

#include "support/private_network.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tolvex::daemon {
namespace {

using testing::ServedApp;

TEST(FallbackStart, TheDaemonLogsWhereTheDownPageServerListens) {
    ServedApp served;
    ASSERT_TRUE(served.ready());
    const std::string prefix = "[fallback] down-page server on 127.0.0.1:";
    auto line = served.logged_starting(prefix);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, logs::LogLevel::Info);
    const int port = std::stoi(line->message.substr(prefix.size()));
    ASSERT_GT(port, 0);
    // That port is the down-page server's.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}

TEST(FallbackStart, ALoopbackThatCannotBeBoundIsLoggedAndTheDaemonServesOn) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a network namespace of its own needs root";
    }
    // Loopback down: 127.0.0.1 cannot be bound. The server's threads are
    // started in this namespace.
    test::PrivateNetwork no_loopback(false);
    ASSERT_TRUE(no_loopback.ok());
    ServedApp served;
    ASSERT_TRUE(served.ready());
    auto line = served.logged_starting("[fallback] ");
    ASSERT_TRUE(line);
    EXPECT_EQ(line->message,
              "[fallback] could not bind loopback down-page server: Cannot assign requested address (os error 99)");
    EXPECT_EQ(line->level, logs::LogLevel::Warn);
    EXPECT_TRUE(served.request("ping"));
}

} // namespace
} // namespace tolvex::daemon
