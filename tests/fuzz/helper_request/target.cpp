// The privileged helper's requests: the bytes of one request packet, read
// as the helper reads them, and served by the helper's own routines on a
// scratch tree standing for the system's root, by a caller whose
// credentials could not be read. A listening socket is never opened (it
// would take a real port of the machine) and the certificate and program
// operations, which run system tools, are refused without a caller anyway.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/helper_protocol/wire.hpp"
#include "helper/helper.hpp"
#include "helper/log.hpp"
#include "helper/system.hpp"

#include <chrono>

TOLVEX_FUZZ_TARGET(helper_request) {
    using namespace tolvex;
    auto request = helper_protocol::decode_request(data);
    if (!request) {
        return;
    }
    // What the helper read, sent again, reads the same.
    const auto encoded = helper_protocol::encode_request(*request);
    const auto again = helper_protocol::decode_request(encoded);
    fuzz_check(again && helper_protocol::encode_request(*again) == encoded);

    if (request->method == helper_protocol::Method::OpenListeningSocket) {
        return;
    }
    const auto& root = fuzz::fresh_scratch_dir();
    helper::HelperConfig config{helper::SystemPaths(root), "0.0.0", std::chrono::milliseconds(500)};
    helper::HelperLog log(config.paths, [] { return std::int64_t{1'700'000'000'000}; });
    helper::HelperImpl impl(config, log);
    const auto response = impl.handle(*request, helper::Caller{});
    fuzz_check(!response.bytes.empty());
}
