#include "core/daemon/server/stream.hpp"

#include "support/io_threads.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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

// Writes all of `bytes` to `fd` (blocking).
bool write_all_to(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Whether the reader of the connection whose peer end is `fd` takes in
// everything written to it within `limit` (the peer's send queue empties).
bool read_by_peer(int fd, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int queued = 0;
        if (::ioctl(fd, SIOCOUTQ, &queued) != 0) {
            return false;
        }
        if (queued == 0) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// One read_line_bounded as a line (prefixed "line:"), "eof", "too long" or
// "error".
std::string describe(const Result<ReadLineOutcome, IoError>& outcome, const std::string& line) {
    if (!outcome) {
        return "error";
    }
    switch (*outcome) {
    case ReadLineOutcome::Line: return "line:" + line;
    case ReadLineOutcome::Eof: return "eof";
    case ReadLineOutcome::TooLong: return "too long";
    }
    return "?";
}

// A connection whose peer end the test writes to, with its read half.
struct Connection {
    UniqueFd peer;
    ReadHalf reader;
};

Connection connect(boost::asio::io_context& io, std::size_t limit) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        return {};
    }
    auto halves = split_stream(UniqueFd(pair[0]), io.get_executor(), limit);
    if (!halves) {
        return {};
    }
    return Connection{UniqueFd(pair[1]), std::move(halves->first)};
}

// Starts one read of `reader`; its description when it ends.
std::future<std::string> start_read(boost::asio::io_context& io, ReadHalf& reader) {
    std::promise<std::string> promise;
    auto done = promise.get_future();
    (void)rt::spawn(io.get_executor(),
                    [](ReadHalf& reader, std::promise<std::string> p) -> rt::Awaitable<void> {
                        std::string line;
                        auto outcome = co_await read_line_bounded(reader, line);
                        p.set_value(describe(outcome, line));
                    }(reader, std::move(promise)));
    return done;
}

// What successive reads give for a peer that writes `input` and then ends
// its side, with the line bound `limit`.
std::vector<std::string> reads_of(const std::string& input, std::size_t limit, std::size_t reads) {
    boost::asio::io_context io;
    auto conn = connect(io, limit);
    std::thread writer([&] {
        (void)write_all_to(conn.peer.get(), input);
        ::shutdown(conn.peer.get(), SHUT_WR);
    });
    std::vector<std::string> got;
    {
        test::IoThreads runners(io);
        for (std::size_t i = 0; i < reads; ++i) {
            std::string line;
            auto outcome = runners.run(read_line_bounded(conn.reader, line));
            got.push_back(describe(outcome, line));
        }
    }
    writer.join();
    return got;
}

TEST(StreamReadLine, LinesAreCutAtLineFeedsAndBoundedWithTheLineFeedCounted) {
    const std::size_t big = 200 * 1024; // more than one read chunk
    const std::string long_text(big - 1, 'y');
    // Larger than a huge page: the buffer grown for it is mapped on its own.
    const std::size_t huge = 5 * 1024 * 1024 + 123;
    const std::string huge_text(huge - 1, 'h');
    struct Case {
        const char* what;
        std::string input;
        std::size_t limit;
        std::vector<std::string> reads;
    };
    const std::vector<Case> cases = {
        {"three letters within four", "abc\n", 4, {"line:abc", "eof"}},
        {"four letters over four", "abcd\n", 4, {"too long", "eof"}},
        {"a last line without a line feed", "abc", 4, {"line:abc", "eof"}},
        {"nothing at all", "", 4, {"eof", "eof"}},
        {"several lines in one read", "a\n\nb\n", 4, {"line:a", "line:", "line:b", "eof"}},
        {"bytes that are not UTF-8", "\xff\n", 4, {"error", "eof"}},
        {"a long line at the limit, then a short one", long_text + "\nnext\n", big,
         {"line:" + long_text, "line:next", "eof"}},
        {"a long line one byte over the limit", long_text + "z\nnext\n", big, {"too long", "eof"}},
        {"a long line without a line feed, over the limit", long_text + "zz", big, {"too long", "eof"}},
        {"a line of megabytes at the limit, then two short ones", "a\n" + huge_text + "\nnext\nlast\n", huge,
         {"line:a", "line:" + huge_text, "line:next", "line:last", "eof"}},
        {"a line of megabytes one byte over the limit", huge_text + "z\nnext\n", huge, {"too long", "eof"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reads_of(c.input, c.limit, c.reads.size()), c.reads) << c.what;
    }
}

// Lines longer than a read chunk are read by only a few connections at
// once, so that a burst of them cannot take memory without bound; the
// others wait their turn, while short lines are read as ever.
TEST(StreamReadLine, OnlyAFewConnectionsBufferALongLineAtOnce) {
    constexpr std::size_t kLimit = 1024 * 1024;
    const std::string part(100 * 1024, 'x');
    boost::asio::io_context io;
    std::vector<Connection> holders;
    for (std::size_t i = 0; i < kLongLinesAtOnce; ++i) {
        holders.push_back(connect(io, kLimit));
    }
    auto waiting = connect(io, kLimit);
    auto short_lines = connect(io, kLimit);
    test::IoThreads runners(io);

    // Every permit taken by a line that has not ended yet: a connection
    // reads past its first chunk only with one.
    std::vector<std::future<std::string>> held;
    for (auto& h : holders) {
        held.push_back(start_read(io, h.reader));
        ASSERT_TRUE(write_all_to(h.peer.get(), part));
    }
    for (auto& h : holders) {
        ASSERT_TRUE(read_by_peer(h.peer.get(), std::chrono::seconds(30)));
    }

    // A whole long line more waits, unread past its first chunk (its peer
    // is left writing) ...
    auto waited = start_read(io, waiting.reader);
    std::thread long_writer([&] { (void)write_all_to(waiting.peer.get(), part + "\n"); });
    // ... while a short line on another connection is read at once.
    ASSERT_TRUE(write_all_to(short_lines.peer.get(), "ping\n"));
    auto quick = start_read(io, short_lines.reader);
    ASSERT_EQ(quick.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(quick.get(), "line:ping");
    EXPECT_EQ(waited.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);

    // One long line ends: its permit passes on.
    ASSERT_TRUE(write_all_to(holders[0].peer.get(), "\n"));
    ASSERT_EQ(held[0].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(held[0].get(), "line:" + part);
    ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(waited.get(), "line:" + part);
    long_writer.join();

    // The others end with their peers.
    for (std::size_t i = 1; i < holders.size(); ++i) {
        holders[i].peer.reset();
        ASSERT_EQ(held[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(held[i].get(), "line:" + part);
    }
}

} // namespace
} // namespace tolvex::daemon
