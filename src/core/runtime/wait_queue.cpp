#include "core/runtime/wait_queue.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

#include <cassert>

namespace tolvex::rt::detail {

WaiterBase::~WaiterBase() = default;

bool WaiterBase::detach_from_queue() {
    auto owner = owner_.lock();
    if (!owner) {
        // The owner is gone: its queue's destructor already unlinked us.
        return false;
    }
    // Declared before the lock so that, should it be the last reference, the
    // waiter dies only after the lock is released.
    std::shared_ptr<WaiterBase> keep;
    std::lock_guard lock(*owner_mutex_);
    if (queue_ == nullptr) {
        return false;
    }
    keep = std::move(self_);
    queue_->unlink(*this);
    return true;
}

void WaiterBase::cancel() {
    if (detach_from_queue()) {
        post_aborted();
    }
}

void WaiterBase::abandon() {
    if (detach_from_queue()) {
        drop_handler();
    }
}

void WaiterBase::unregister() {
    if (registry_ != nullptr) {
        registry_->remove(this);
        registry_ = nullptr;
    }
}

WaitQueue::~WaitQueue() {
    // The owner is being destroyed, so no other thread can reach this queue;
    // the waiters left in it can never be completed.
    auto left = take_all();
    for (auto& w : left) {
        w->drop_handler();
    }
}

void WaitQueue::push_back(std::shared_ptr<WaiterBase> w, std::weak_ptr<void> owner,
                          std::mutex& mutex) {
    assert(w->queue_ == nullptr);
    WaiterBase* raw = w.get();
    raw->owner_ = std::move(owner);
    raw->owner_mutex_ = &mutex;
    raw->queue_ = this;
    raw->prev_ = tail_;
    raw->next_ = nullptr;
    if (tail_ != nullptr) {
        tail_->next_ = raw;
    } else {
        head_ = raw;
    }
    tail_ = raw;
    if (raw->registry_ != nullptr) {
        raw->registry_->add(raw, w);
    }
    raw->self_ = std::move(w);
}

void WaitQueue::unlink(WaiterBase& w) {
    if (w.prev_ != nullptr) {
        w.prev_->next_ = w.next_;
    } else {
        head_ = w.next_;
    }
    if (w.next_ != nullptr) {
        w.next_->prev_ = w.prev_;
    } else {
        tail_ = w.prev_;
    }
    w.prev_ = nullptr;
    w.next_ = nullptr;
    w.queue_ = nullptr;
}

std::shared_ptr<WaiterBase> WaitQueue::pop_front() {
    if (head_ == nullptr) {
        return nullptr;
    }
    WaiterBase* w = head_;
    std::shared_ptr<WaiterBase> owned = std::move(w->self_);
    unlink(*w);
    return owned;
}

std::vector<std::shared_ptr<WaiterBase>> WaitQueue::take_all() {
    std::vector<std::shared_ptr<WaiterBase>> all;
    while (auto w = pop_front()) {
        all.push_back(std::move(w));
    }
    return all;
}

boost::asio::execution_context::id WaiterRegistry::id;

WaiterRegistry::WaiterRegistry(boost::asio::execution_context& ctx)
    : boost::asio::execution_context::service(ctx) {}

WaiterRegistry::~WaiterRegistry() = default;

void WaiterRegistry::add(WaiterBase* w, std::weak_ptr<WaiterBase> ref) {
    std::lock_guard lock(mutex_);
    if (!shut_down_) {
        waiters_.emplace(w, std::move(ref));
    }
}

void WaiterRegistry::remove(WaiterBase* w) {
    std::lock_guard lock(mutex_);
    waiters_.erase(w);
}

void WaiterRegistry::shutdown() {
    std::vector<std::shared_ptr<WaiterBase>> parked;
    {
        std::lock_guard lock(mutex_);
        shut_down_ = true;
        for (auto& [raw, ref] : waiters_) {
            if (auto w = ref.lock()) {
                parked.push_back(std::move(w));
            }
        }
        waiters_.clear();
    }
    // Destroying the parked coroutines may close channels and post more
    // completions; the scheduler, shut down after this service, destroys
    // those in turn.
    for (auto& w : parked) {
        w->abandon();
    }
}

WaiterRegistry& registry_for(const boost::asio::any_io_executor& ex) {
    return boost::asio::use_service<WaiterRegistry>(
        boost::asio::query(ex, boost::asio::execution::context));
}

} // namespace tolvex::rt::detail
