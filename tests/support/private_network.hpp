#pragma once

#include <cstdlib>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace tolvex::test {

// Moves the calling thread (and the children and threads it starts) into a
// private network namespace with only loopback up, so Caddy can bind its
// own :80 and :443; the thread returns to its namespace afterwards. Made
// with `loopback_up` false, not even loopback works: nothing can bind
// 127.0.0.1.
class PrivateNetwork {
public:
    explicit PrivateNetwork(bool loopback_up = true) {
        saved_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (saved_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
            return;
        }
        entered_ = true;
        ok_ = !loopback_up || std::system("ip link set lo up") == 0;
    }
    ~PrivateNetwork() {
        if (entered_) {
            (void)::setns(saved_, CLONE_NEWNET);
        }
        if (saved_ >= 0) {
            ::close(saved_);
        }
    }
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool entered_ = false;
    bool ok_ = false;
};

} // namespace tolvex::test
