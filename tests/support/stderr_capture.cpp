#include "support/stderr_capture.hpp"

#include <utility>

namespace tolvex::test {

StderrCapture::StderrCapture() : state_(std::make_shared<State>()) {
    // The hook holds the state by shared pointer: a line that is being
    // delivered while the capture ends still has somewhere to go.
    previous_ = set_stderr_sink_for_testing([state = state_](std::string_view line) {
        const std::scoped_lock lock(state->mutex);
        state->lines.emplace_back(line);
    });
}

StderrCapture::~StderrCapture() { set_stderr_sink_for_testing(std::move(previous_)); }

std::vector<std::string> StderrCapture::lines() const {
    const std::scoped_lock lock(state_->mutex);
    return state_->lines;
}

void StderrCapture::clear() {
    const std::scoped_lock lock(state_->mutex);
    state_->lines.clear();
}

} // namespace tolvex::test
