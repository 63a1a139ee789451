#pragma once

// Ports for tests that need them to stay free between the moment they are
// found and the moment they are used.

#include "core/base/fd.hpp"
#include "core/process/port_pool.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace tolvex::test {

// The tests below need ports that stay free between the moment they find
// them and the moment they use them. So they search below the kernel's range
// of ephemeral ports, which it hands out at any moment to any program's
// connections and to listeners on port 0, and one test at a time holds the
// region, across every test program of the suite (its shards run at once).
class PortRegion {
public:
    PortRegion() {
        // Opened without O_CREAT when it exists: another user's file in a
        // sticky directory may not be opened with it.
        const auto path = std::filesystem::temp_directory_path() / "tolvex-test-port-region.lock";
        lock_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!lock_) {
            lock_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
        }
        if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0) {
            throw std::runtime_error("cannot lock the test port region");
        }
    }

    // The first port of `count` consecutive ports that are free now.
    std::uint16_t free_block(unsigned count) const {
        const auto [first, end] = bounds();
        for (unsigned base = first; base + count <= end; base += 97) {
            bool all = true;
            for (unsigned p = base; p < base + count && all; ++p) {
                all = process::is_port_free_on(static_cast<std::uint16_t>(p), false) &&
                      process::is_port_free_on(static_cast<std::uint16_t>(p), true);
            }
            if (all) {
                return static_cast<std::uint16_t>(base);
            }
        }
        throw std::runtime_error("no free block of ports");
    }

private:
    // Ten thousand ports below the ephemeral range, or those above it when
    // it starts too low.
    static std::pair<unsigned, unsigned> bounds() {
        unsigned low = 32768;
        unsigned high = 60999;
        std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
        unsigned read_low = 0;
        unsigned read_high = 0;
        if (range >> read_low >> read_high && read_low <= read_high && read_high <= 65535) {
            low = read_low;
            high = read_high;
        }
        if (low >= 11024) {
            return {low - 10000, low};
        }
        return {high + 1, 65536};
    }

    UniqueFd lock_;
};

} // namespace tolvex::test
