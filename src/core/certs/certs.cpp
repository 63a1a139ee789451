/*
 * Keeps the path and its lock together in one static object that both functions reach through
 * active().
 */
#include "core/certs/certs.hpp"

#include <mutex>
#include <shared_mutex>

namespace tolvex::certs {

namespace {

struct Active {
    std::shared_mutex lock;
    std::optional<std::filesystem::path> path;
};

Active& active() {
    static Active a;
    return a;
}

} // namespace

std::optional<std::filesystem::path> active_bundle() {
    auto& a = active();
    std::shared_lock guard(a.lock);
    // The copy is made while the lock is still held, so a concurrent set cannot disturb it.
    return a.path;
}

void set_active_bundle(std::optional<std::filesystem::path> path) {
    auto& a = active();
    std::unique_lock guard(a.lock);
    a.path = std::move(path);
}

} // namespace tolvex::certs

