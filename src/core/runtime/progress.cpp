#include "core/runtime/progress.hpp"

#include "core/runtime/executor.hpp"

namespace tolvex::rt {

Awaitable<void> SilentProgress::report(std::string) {
    co_return;
}

} // namespace tolvex::rt
