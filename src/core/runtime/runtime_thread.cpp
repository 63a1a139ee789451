#include "core/runtime/runtime_thread.hpp"

#include <mutex>

namespace tolvex::rt {

namespace {

thread_local int marks = 0;

std::mutex steps_mutex;
BlockingSteps steps;

} // namespace

RuntimeThread::RuntimeThread() { ++marks; }
RuntimeThread::~RuntimeThread() { --marks; }

bool on_runtime_thread() { return marks > 0; }

void blocking_step(const char* what) {
    if (marks == 0) {
        return;
    }
    std::lock_guard lock(steps_mutex);
    ++steps.count;
    steps.last = what;
}

BlockingSteps blocking_steps_on_runtime_threads() {
    std::lock_guard lock(steps_mutex);
    return steps;
}

} // namespace tolvex::rt
