// The privileged helper's requests: the bytes of one request packet, read
// as the helper reads them, and served by the helper's own routines on a
// scratch tree standing for the system's root, through the caller policy.
// The caller is one of four, chosen by the input's length: root, a member of
// the helper's group, a user outside it, and a caller whose credentials
// could not be read. A listening socket is opened only when the policy
// refuses it (it would take a real port of the machine), and the
// certificate operations find an empty store, so no system tool rebuilds
// anything.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/base/json.hpp"
#include "core/helper_protocol/wire.hpp"
#include "helper/helper.hpp"
#include "helper/log.hpp"
#include "helper/policy.hpp"
#include "helper/system.hpp"

#include <chrono>
#include <filesystem>
#include <string>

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

    const auto& root = fuzz::fresh_scratch_dir();
    std::filesystem::create_directories(root / "etc");
    fuzz::write_file(root / "etc/passwd", "root:x:0:0:root:" + (root / "home/root").string() +
                                              ":/bin/sh\nalice:x:1500:1500:alice:" + (root / "home/alice").string() +
                                              ":/bin/sh\nmallory:x:1501:1501:mallory:" +
                                              (root / "home/mallory").string() + ":/bin/sh\n");
    fuzz::write_file(root / "etc/group", "tolvex:x:1600:alice\n");
    // Where the certificate operations take their turn.
    std::filesystem::create_directories(root / "run");
    std::optional<std::uint32_t> uid;
    switch (data.size() % 4) {
    case 0: uid = 0; break;
    case 1: uid = 1500; break;
    case 2: uid = 1501; break;
    default: break;
    }

    helper::HelperConfig config{helper::SystemPaths(root), "0.0.0", std::chrono::milliseconds(500)};
    helper::HelperLog log(config.paths, [] { return std::int64_t{1'700'000'000'000}; });
    helper::HelperImpl impl(config, log);
    const helper::Caller caller(impl.people().decide(uid));
    const auto refused = impl.policy().refusal(*request, caller);
    // Only root and the group's members get past the policy, and a member
    // only to ports 80 and 443.
    fuzz_check(refused || caller.is_root() || caller.uid() == 1500u);
    if (request->method == helper_protocol::Method::OpenListeningSocket) {
        fuzz_check(refused || caller.is_root() || request->socket_port == 80 || request->socket_port == 443);
        if (!refused) {
            return;
        }
    }
    const auto response = impl.handle(*request, caller);
    fuzz_check(!response.bytes.empty());
    if (refused) {
        const auto reply = helper_protocol::decode_status_reply(response.bytes);
        fuzz_check(reply && !reply->ok && reply->error == refused && !response.fd.valid());
    }
    // No reply text carries a raw control character, whatever it echoes.
    if (const auto reply = helper_protocol::decode_status_reply(response.bytes); reply && reply->error) {
        fuzz_check(!helper::has_control(*reply->error));
    }
    // Every entry the request left in the log is one line, attributed to the
    // caller.
    const auto text = log.export_since("2000-01-01T00:00:00Z");
    fuzz_check(text.has_value());
    std::string_view rest = text ? std::string_view(*text) : std::string_view();
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const auto line = json::parse(rest.substr(0, nl));
        fuzz_check(line && line->is_object() && line->contains("message"));
        if (caller.uid()) {
            fuzz_check(line->contains("uid") && line->at("uid") == *caller.uid());
        }
        fuzz_check(!helper::has_control(line->at("message").get<std::string>()));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
}
