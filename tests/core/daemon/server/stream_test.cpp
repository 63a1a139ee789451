#include "core/daemon/server/stream.hpp"

#include "support/io_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace tolvex::daemon {
namespace {

// Reads from `fd` until end of input.
std::string read_to_end(int fd) {
    std::string got;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return got;
        }
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// An answer far larger than the socket's buffer, to a peer that starts
// reading late: the half writes what fits, waits for room, and writes on;
// a later answer and the end of the write direction follow in order.
TEST(StreamWriteHalf, AnAnswerLargerThanTheSocketBufferWaitsForRoomAndArrivesWhole) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const UniqueFd peer(pair[1]);
    boost::asio::io_context io;
    auto halves = split_stream(UniqueFd(pair[0]), io.get_executor(), 1024);
    ASSERT_TRUE(halves);
    WriteHalf writer = std::move(halves->second);

    std::string big(4u << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>('a' + i % 26);
    }
    std::string received;
    std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        received = read_to_end(peer.get());
    });
    {
        test::IoThreads runners(io);
        EXPECT_TRUE(runners.run(writer.write_all(big)));
        EXPECT_TRUE(runners.run(writer.write_all("after\n")));
    }
    writer.shutdown();
    reader.join();
    ASSERT_EQ(received.size(), big.size() + 6);
    EXPECT_TRUE(received.compare(0, big.size(), big) == 0);
    EXPECT_EQ(received.substr(big.size()), "after\n");
}

// A peer gone before the answer: the write fails instead of waiting.
TEST(StreamWriteHalf, AWriteToAPeerThatIsGoneFails) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ::close(pair[1]);
    boost::asio::io_context io;
    auto halves = split_stream(UniqueFd(pair[0]), io.get_executor(), 1024);
    ASSERT_TRUE(halves);
    test::IoThreads runners(io);
    EXPECT_FALSE(runners.run(halves->second.write_all("lost\n")));
}

} // namespace
} // namespace tolvex::daemon
