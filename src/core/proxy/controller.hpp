#pragma once

// How errors of the proxy actor become failures of the reverse-proxy unit.

#include "core/proxy/error.hpp"
#include "core/units/failure_record.hpp"

namespace tolvex::proxy {

// The unit failure of `error`, with the standard message of its kind; a
// configuration Caddy refused offers a revert to the last working one.
// Never fails.
units::UnitFailure map_proxy_error(ProxyError error);

} // namespace tolvex::proxy
