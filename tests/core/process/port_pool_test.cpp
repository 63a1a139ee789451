/*
 * Checks how PortPool hands out, reserves and gives back ports, using real sockets to make ports
 * busy. Each test takes a block of free ports from PortRegion and lays a small pool over it, so
 * that the expected port is known exactly. A range includes its start but not its end. A port is
 * handed out only if the pool has not reserved it and no other listener holds it, and it stays
 * reserved until released.
 */
#include "core/process/port_pool.hpp"

#include "core/base/fd.hpp"
#include "support/port_region.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace tolvex::process {

using test::PortRegion;
namespace {

// Holds a port the way another program would: listening on 127.0.0.1.
class Holder {
public:
    // Does not throw on failure: a test must check ok() first, or it would go on with a port that
    // is not held.
    explicit Holder(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 1) == 0;
    }
    ~Holder() { release(); }
    bool ok() const { return ok_; }
    // Can be called early and again by the destructor. Resetting fd_ prevents a second close,
    // which could hit an unrelated descriptor that has since received the same number.
    void release() {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

TEST(PortPool, RangesFromTheSettings) {
    auto defaults = PortPool::from_range_start(8787);
    EXPECT_EQ(defaults.start(), 8787);
    EXPECT_EQ(defaults.end(), 8887);
    // A range normally spans 100 ports, as 8787 to 8887 shows. 65500 + 100 would not fit a port
    // number, so the end is cut to 65535.
    auto high = PortPool::from_range_start(65500);
    EXPECT_EQ(high.end(), 65535);
    // Start and end are equal, so the range holds no port and allocation fails at once.
    auto empty = PortPool::from_range_start(65535);
    EXPECT_EQ(empty.end(), 65535);
    auto r = empty.allocate_with({});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ProcessError::Kind::NoPortsAvailable);
    EXPECT_EQ(r.error().display(), "no ports available in range 65535..65535");
}

TEST(PortPool, AllocatesInOrderSkippingHeldAndExcludedPorts) {
    const PortRegion region;
    const auto base = region.free_block(6);
    PortPool pool(base, static_cast<std::uint16_t>(base + 6));
    EXPECT_EQ(pool.allocate_with({}), base);
    EXPECT_EQ(pool.allocate_with({}), base + 1);
    // Exclusion lasts for this call only: base + 2 is skipped but not reserved, and is handed out
    // further down.
    EXPECT_EQ(pool.allocate_with({static_cast<std::uint16_t>(base + 2)}), base + 3);

    Holder held(static_cast<std::uint16_t>(base + 2));
    ASSERT_TRUE(held.ok());
    // base + 2 is held by the socket and base + 3 is reserved, so base + 4 is next.
    EXPECT_EQ(pool.allocate_with({}), base + 4);
    EXPECT_FALSE(pool.is_reserved(static_cast<std::uint16_t>(base + 2)));
    held.release();
    // The search starts from the bottom of the range again, so a port that has become free is
    // found although higher ones were already given out.
    EXPECT_EQ(pool.allocate_with({}), base + 2);

    pool.release(base);
    pool.release(base); // harmless
    EXPECT_EQ(pool.allocate_with({}), base);
}

TEST(PortPool, DirectAllocationPrefersThePreferredPort) {
    const PortRegion region;
    const auto base = region.free_block(3);
    const auto outside = static_cast<std::uint16_t>(base + 2);
    // The range covers base and base + 1, so the preferred port lies just past its end.
    PortPool pool(base, static_cast<std::uint16_t>(base + 2));
    EXPECT_EQ(pool.allocate_direct_with(outside, false), outside);
    EXPECT_TRUE(pool.is_reserved(outside));
    // Reserved already: the range instead.
    EXPECT_EQ(pool.allocate_direct_with(outside, false), base);

    // An empty range can still hand out a free preferred port.
    PortPool empty = PortPool::from_range_start(65535);
    const auto free_one = region.free_block(1);
    EXPECT_EQ(empty.allocate_direct_with(free_one, false), free_one);
}

TEST(PortPool, CaptureTakesThePreferredPortForTheMiddleware) {
    const PortRegion region;
    const auto base = region.free_block(4);
    const auto preferred = static_cast<std::uint16_t>(base + 3);
    PortPool pool(base, static_cast<std::uint16_t>(base + 3));
    auto ports = pool.reserve_start_ports(std::nullopt, preferred, true, false);
    ASSERT_TRUE(ports);
    // With capture the preferred port, which clients use, goes to the middleware, and the dev
    // server behind it gets one from the range.
    EXPECT_EQ(ports->middleware_port, preferred);
    EXPECT_EQ(ports->dev_port, base);
    EXPECT_FALSE(ports->front_port);

    pool.release_start_ports(*ports);
    EXPECT_TRUE(pool.reserved().empty());

    // Without capture the dev server gets the preferred port itself.
    auto direct = pool.reserve_start_ports(std::nullopt, preferred, false, false);
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->dev_port, preferred);
    EXPECT_FALSE(direct->middleware_port);
}

TEST(PortPool, CaptureWithOneUsablePortFallsBackToNoMiddleware) {
    const PortRegion region;
    const auto base = region.free_block(2);
    Holder preferred(static_cast<std::uint16_t>(base + 1));
    ASSERT_TRUE(preferred.ok());
    // The range holds base alone and the preferred port is taken, so there is one port for two
    // roles. The dev server gets it and the start goes on without middleware.
    PortPool pool(base, static_cast<std::uint16_t>(base + 1));
    auto ports = pool.reserve_start_ports(std::nullopt, static_cast<std::uint16_t>(base + 1), true, false);
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->dev_port, base);
    EXPECT_FALSE(ports->middleware_port);
    // The failed attempt at a second port leaves no reservation behind.
    EXPECT_EQ(pool.reserved().size(), 1u);
}

TEST(PortPool, FailureReleasesTheFrontPort) {
    const PortRegion region;
    const auto base = region.free_block(3);
    Holder a(base);
    Holder b(static_cast<std::uint16_t>(base + 1));
    ASSERT_TRUE(a.ok() && b.ok());
    PortPool pool(base, static_cast<std::uint16_t>(base + 1));
    const auto front = static_cast<std::uint16_t>(base + 2);
    // The front port is free, but both ports the dev server could use are held. The call fails as
    // a whole and must undo the front reservation.
    auto r = pool.reserve_start_ports(front, static_cast<std::uint16_t>(base + 1), true, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "no ports available in range " + std::to_string(base) + ".." +
                                       std::to_string(base + 1));
    EXPECT_FALSE(pool.is_reserved(front));
    EXPECT_TRUE(pool.reserved().empty());
}

TEST(PortPool, ReleasingStartPortsRemovesWhatWasReserved) {
    const PortRegion region;
    const auto base = region.free_block(3);
    PortPool pool(base, static_cast<std::uint16_t>(base + 3));
    const auto front = static_cast<std::uint16_t>(base + 2);
    auto ports = pool.reserve_start_ports(front, base, false, false);
    ASSERT_TRUE(ports);
    EXPECT_EQ(ports->front_port, front);
    EXPECT_EQ(ports->dev_port, base);
    EXPECT_EQ(pool.reserved().size(), 2u);
    pool.release_start_ports(*ports);
    // Releasing the same ports again does no harm.
    pool.release_start_ports(*ports);
    EXPECT_TRUE(pool.reserved().empty());
}

TEST(PortPool, FreeTestSeesListenersOnEitherAddress) {
    const PortRegion region;
    const auto port = region.free_block(1);
    // Taken before the listener exists, so the two results below are due to the holder and not to
    // a port that was busy anyway.
    EXPECT_TRUE(is_port_free_on(port, false));
    Holder held(port);
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(is_port_free_on(port, false));
    EXPECT_FALSE(is_port_free_on(port, true));
}

} // namespace
} // namespace tolvex::process
