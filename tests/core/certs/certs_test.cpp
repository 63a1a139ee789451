#include "core/certs/certs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tolvex::certs {
namespace {

TEST(Certs, ActiveBundleIsSharedAcrossThreads) {
    // A daemon booted by an earlier test of this program may have set one;
    // the readers start before the first set.
    const auto before = active_bundle();
    set_active_bundle(std::nullopt);
    std::vector<std::thread> readers;
    std::atomic<bool> bad{false};
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            for (int k = 0; k < 2000; ++k) {
                const auto b = active_bundle();
                if (b && *b != "/tmp/a.pem" && *b != "/tmp/b.pem") {
                    bad = true;
                }
            }
        });
    }
    for (int k = 0; k < 500; ++k) {
        set_active_bundle(std::filesystem::path(k % 2 ? "/tmp/a.pem" : "/tmp/b.pem"));
    }
    for (auto& t : readers) {
        t.join();
    }
    EXPECT_FALSE(bad);
    set_active_bundle(std::nullopt);
    EXPECT_EQ(active_bundle(), std::nullopt);
    set_active_bundle(before);
}

} // namespace
} // namespace tolvex::certs
