#pragma once

// Ports for tests that need them to stay free between the moment they are
// found and the moment they are used.

#include "core/base/fd.hpp"
#include "core/process/port_pool.hpp"
#include "support/free_port.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <utility>

namespace tolvex::test {

// The tests below need ports that stay free between the moment they find
// them and the moment they use them, and blocks of them. So they search
// outside the kernel's range of ephemeral ports (which it hands out at any
// moment to any program's connections and to listeners on port 0) and apart
// from `free_port`'s ports, and one test at a time holds the region, across
// every test program of the suite (its shards run at once).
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
    static std::pair<unsigned, unsigned> bounds() {
        const auto [first, end] = ports_outside_the_ephemeral_range();
        return {first + (end - first) / 2, end};
    }

    UniqueFd lock_;
};

} // namespace tolvex::test
