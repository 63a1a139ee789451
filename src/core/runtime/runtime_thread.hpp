#pragma once

// Which threads run the runtime's tasks, so that work that blocks its thread
// (directory walks, reads and writes of whole files, fsync) can tell when it
// is about to stall one of them.
//
// A thread that runs an io_context of tasks holds a RuntimeThread for as long
// as it does. A function documented as blocking calls blocking_step() on
// entry: on a runtime thread that is a fault (the work belongs on the
// blocking pool, see blocking.hpp), and it is counted, so that a test can
// check that a whole operation took no such step. Nothing else happens: the
// work still runs. Elsewhere it costs one thread-local read.

#include <cstdint>
#include <string>

namespace tolvex::rt {

// Marks the calling thread as a runtime thread for the guard's life.
class RuntimeThread {
public:
    RuntimeThread();
    ~RuntimeThread();
    RuntimeThread(const RuntimeThread&) = delete;
    RuntimeThread& operator=(const RuntimeThread&) = delete;
};

// Whether the calling thread is marked.
bool on_runtime_thread();

// Called on entry by blocking work; `what` names it (a literal).
void blocking_step(const char* what);

// The blocking steps taken on runtime threads since the program started.
struct BlockingSteps {
    std::uint64_t count = 0;
    // The name of the latest one.
    std::string last;
};
BlockingSteps blocking_steps_on_runtime_threads();

} // namespace tolvex::rt
