// What the browser agent posts to the capture listener: the batch reader and
// the conversion of an accepted batch into stored events, with redaction.
// The first byte picks the listener's switches (reveal redacted values,
// keep response bodies); the rest is the posted body.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/base/json.hpp"
#include "core/base/uuid.hpp"
#include "core/capture/event.hpp"
#include "core/proxy/middleware/server.hpp"

#include <string>

TOLVEX_FUZZ_TARGET(capture_ingest) {
    using namespace tolvex;
    const unsigned selector = fuzz::selector_byte(data);
    const auto body = fuzz::after_selector(data);

    auto post = proxy::middleware::decode_ingest_post(body);
    if (!post) {
        fuzz_check(!post.error().empty());
        return;
    }
    const std::size_t count = post->events.size();
    const auto tab = post->tab;
    const Uuid project = Uuid::nil();
    auto events = proxy::middleware::ingest_events(std::move(*post), project, (selector & 1) != 0,
                                                   (selector & 2) != 0);
    // Every posted event is stored, none invented, each under the batch's tab.
    fuzz_check(events.size() == count);
    for (const auto& event : events) {
        fuzz_check(event.tab_id == tab);
        (void)json::write<json::Value>(event);
    }
}
