#pragma once

// The DNS resolver (dnsmasq) as the application object holds it: the manager
// of its process behind an asynchronous mutex, and the controller that stops
// it. Both are the DNS module's; until it lands no daemon has a DNS
// component (boot builds none), and tests give their own.

#include "core/process/types.hpp"
#include "core/runtime/executor.hpp"
#include "core/runtime/mutex.hpp"
#include "core/units/controller.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tolvex::dns {

class DnsManager {
public:
    virtual ~DnsManager() = default;
    // The state of the dnsmasq process it holds; none without a process.
    virtual std::optional<process::ProcessState> process_state() const = 0;
};

// The manager and the mutex every user takes before touching it.
struct SharedDnsManager {
    rt::Mutex mutex;
    std::unique_ptr<DnsManager> manager;
};

class DnsController {
public:
    virtual ~DnsController() = default;
    // Stops dnsmasq and removes the resolver file; the failure otherwise.
    virtual rt::Awaitable<units::ControllerResult> stop_dns() const = 0;
    // The top-level domain the resolver answers for from its next start on.
    virtual void set_tld(std::string tld) const = 0;
};

} // namespace tolvex::dns
