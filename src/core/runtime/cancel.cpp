#include "core/runtime/cancel.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

namespace tolvex::rt {

namespace detail {

struct TokenState {
    std::mutex mutex;
    bool cancelled = false;
    WaitQueue waiters; // Waiter<bool>
    std::vector<std::weak_ptr<TokenState>> children;
};

namespace {

void cancel_state(const std::shared_ptr<TokenState>& root) {
    // Iterative, so a deep chain of child tokens cannot overflow the stack.
    std::vector<std::shared_ptr<TokenState>> pending{root};
    while (!pending.empty()) {
        auto st = std::move(pending.back());
        pending.pop_back();
        std::vector<std::shared_ptr<WaiterBase>> woken;
        {
            std::lock_guard lock(st->mutex);
            if (st->cancelled) {
                continue;
            }
            st->cancelled = true;
            woken = st->waiters.take_all();
            for (auto& child : st->children) {
                if (auto c = child.lock()) {
                    pending.push_back(std::move(c));
                }
            }
            st->children.clear();
        }
        for (auto& w : woken) {
            std::static_pointer_cast<Waiter<bool>>(w)->complete(true);
        }
    }
}

} // namespace
} // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
    detail::cancel_state(state_);
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

Awaitable<void> CancellationToken::cancelled() const {
    auto st = state_;
    for (;;) {
        co_await detail::throw_if_cancelled();
        {
            std::lock_guard lock(st->mutex);
            if (st->cancelled) {
                co_return;
            }
        }
        auto w = std::make_shared<detail::Waiter<bool>>();
        // Named first: g++ 12 destroys a capturing lambda written inside a
        // co_await expression twice.
        auto enqueue = [st](std::shared_ptr<detail::Waiter<bool>> w) {
            bool ready = false;
            {
                std::lock_guard lock(st->mutex);
                ready = st->cancelled;
                if (!ready) {
                    st->waiters.push_back(w, st, st->mutex);
                }
            }
            if (ready) {
                w->complete(true);
            }
        };
        co_await detail::park<bool>(w, std::move(enqueue));
    }
}

CancellationToken CancellationToken::child_token() const {
    auto child = std::make_shared<detail::TokenState>();
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) {
        child->cancelled = true;
    } else {
        // Forget children that are gone, so a long-lived parent handing out
        // many short-lived children does not grow without bound.
        auto& kids = state_->children;
        kids.erase(std::remove_if(kids.begin(), kids.end(),
                                  [](const std::weak_ptr<detail::TokenState>& k) { return k.expired(); }),
                   kids.end());
        kids.push_back(child);
    }
    return CancellationToken(std::move(child));
}

} // namespace tolvex::rt
