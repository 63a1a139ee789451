#pragma once

// A reporter of progress messages for long-running operations: the daemon
// sends each message to the client whose request is being served; other
// callers drop them. Reporting never fails an operation.

#include "core/runtime/awaitable_fwd.hpp"

#include <string>

namespace tolvex::rt {

class ProgressReporter {
public:
    virtual ~ProgressReporter() = default;
    // Completes once the message was handed on (or dropped).
    virtual Awaitable<void> report(std::string message) = 0;
};

// Drops every message.
class SilentProgress final : public ProgressReporter {
public:
    Awaitable<void> report(std::string message) override;
};

} // namespace tolvex::rt
