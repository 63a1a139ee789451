#include "core/base/stderr_sink.hpp"

#include "core/base/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace tolvex {

namespace {

// The hook is swapped rarely (by tests) and read on every line: readers copy
// the shared pointer under the mutex and call the hook outside it, so a slow
// hook never blocks another thread's swap and a swap never frees a hook that
// is still running.
std::mutex& hook_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<const StderrHook>& hook_slot() {
    static std::shared_ptr<const StderrHook> slot;
    return slot;
}

std::shared_ptr<const StderrHook>& route_slot() {
    static std::shared_ptr<const StderrHook> slot;
    return slot;
}

// Serialises the real writes: a partial write must be finished before another
// thread's line starts, or the two would interleave.
std::mutex& write_mutex() {
    static std::mutex m;
    return m;
}

} // namespace

void eprint_line(std::string_view line) {
    std::shared_ptr<const StderrHook> hook;
    {
        const std::scoped_lock lock(hook_mutex());
        hook = hook_slot() ? hook_slot() : route_slot();
    }
    if (hook) {
        (*hook)(line);
        return;
    }

    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    const std::scoped_lock lock(write_mutex());
    // Nowhere is left to report a failure to.
    (void)write_all(STDERR_FILENO, buffer);
}

void eprint_area(std::string_view area_prefix, std::string_view message) {
    std::string line;
    line.reserve(area_prefix.size() + 1 + message.size());
    line.append(area_prefix);
    line.push_back(' ');
    line.append(message);
    eprint_line(line);
}

StderrHook set_stderr_sink_for_testing(StderrHook hook) {
    std::shared_ptr<const StderrHook> next;
    if (hook) next = std::make_shared<const StderrHook>(std::move(hook));
    std::shared_ptr<const StderrHook> previous;
    {
        const std::scoped_lock lock(hook_mutex());
        previous = std::exchange(hook_slot(), std::move(next));
    }
    return previous ? *previous : StderrHook{};
}

void route_stderr_lines(StderrHook writer) {
    std::shared_ptr<const StderrHook> next;
    if (writer) next = std::make_shared<const StderrHook>(std::move(writer));
    const std::scoped_lock lock(hook_mutex());
    route_slot() = std::move(next);
}

} // namespace tolvex
