#pragma once

// The daemon's pool of TCP ports for dev servers, capture middleware and
// localhost front ports.
//
// A plain, synchronous bookkeeping object: the set of ports handed out and
// one range to draw from. A port is only handed out after a bind test shows
// that nothing holds it at that moment (another program may still take it
// before the child binds it; the start sequence's port verifier reports
// that). The pool has no lock of its own: its owner serialises access (the
// application object's lock). Not persisted.

#include "core/base/result.hpp"
#include "core/process/types.hpp"

#include <cstdint>
#include <optional>
#include <unordered_set>

namespace tolvex::process {

// Whether a TCP listening socket can be created on the port right now: on
// 0.0.0.0 when `all_interfaces`, else on 127.0.0.1, with SO_REUSEADDR (so a
// port whose old connections linger in TIME_WAIT counts as free). The socket
// is closed at once. Any failure answers false.
bool is_port_free_on(std::uint16_t port, bool all_interfaces);

// A project's start ports.
struct StartPorts {
    // The localhost front port as the caller passed it in.
    std::optional<std::uint16_t> front_port;
    // The capture middleware's port: only when capture was asked for and both
    // capture ports could be reserved.
    std::optional<std::uint16_t> middleware_port;
    // The port the dev server listens on.
    std::uint16_t dev_port = 0;

    friend bool operator==(const StartPorts&, const StartPorts&) = default;
};

class PortPool {
public:
    // Ports start (inclusive) to end (exclusive).
    PortPool(std::uint16_t start, std::uint16_t end) : start_(start), end_(end) {}

    // The boot pool: start is the settings' port_range_start, the end 100
    // ports later, saturating at 65535 (which is therefore never drawn).
    static PortPool from_range_start(std::uint16_t port_range_start);

    std::uint16_t start() const noexcept { return start_; }
    std::uint16_t end() const noexcept { return end_; }
    const std::unordered_set<std::uint16_t>& reserved() const noexcept { return reserved_; }
    bool is_reserved(std::uint16_t port) const { return reserved_.contains(port); }

    // The first free port of the range that is not reserved and not in
    // `exclude` (bind test on 127.0.0.1); reserved. NoPortsAvailable when
    // there is none.
    Result<std::uint16_t, ProcessError> allocate_with(const std::unordered_set<std::uint16_t>& exclude);

    // `preferred` when it is not reserved and passes the bind test (with
    // `all_interfaces`), else the first free port of the range; reserved.
    Result<std::uint16_t, ProcessError> allocate_direct_with(std::uint16_t preferred, bool all_interfaces);

    // Reserves a project's start ports: the front port (no bind test), then
    // with `capture` the middleware port (`preferred` or the first free one)
    // and the dev port (the first free one); when capture is off or the pair
    // cannot be had, the dev port alone by allocate_direct_with. On failure
    // nothing stays reserved, the front port included.
    Result<StartPorts, ProcessError> reserve_start_ports(std::optional<std::uint16_t> front_port,
                                                         std::uint16_t preferred, bool capture,
                                                         bool all_interfaces);

    // Gives back the dev port, then the middleware and front ports when present.
    void release_start_ports(const StartPorts& ports);

    // Gives back one port; a port that is not reserved is ignored.
    void release(std::uint16_t port);

    // Marks a port as handed out without a bind test (a port a child
    // already listens on).
    void reserve(std::uint16_t port) { reserved_.insert(port); }

private:
    std::optional<std::uint16_t> first_free(bool all_interfaces,
                                            const std::unordered_set<std::uint16_t>* exclude) const;
    ProcessError exhausted() const { return ProcessError::no_ports_available(start_, end_); }

    std::unordered_set<std::uint16_t> reserved_;
    std::uint16_t start_;
    std::uint16_t end_;
};

} // namespace tolvex::process
