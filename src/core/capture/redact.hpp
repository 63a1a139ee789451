#pragma once

// Capture redaction: what happens to a captured event's payload before the
// capture store keeps it. Body fields the project does not capture are
// dropped, credential headers and credential query parameters are masked
// with "<redacted>" unless the project reveals them, and every text under a
// free-text key always passes the common secret rules (logs/redact.hpp).
//
// Payload keys are matched exactly; header and query parameter names
// ASCII-case-insensitively. Pure functions, callable from any thread.

#include "core/base/json_fwd.hpp"
#include "core/capture/event.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::capture {

inline constexpr std::string_view kCaptureRedacted = "<redacted>";

// Rewrites `event.payload` in place (nothing else of the event changes):
//   1. a non-object payload only gets the free-text sweep;
//   2. a Request whose "headers" or "request_headers" say
//      "multipart/form-data" (any letter case) is a multipart request;
//   3. with `capture_response_bodies` off, "request_body", "response_body"
//      and "body" are removed; with it on, "request_body" and "body" are
//      removed from multipart requests only;
//   4. with `reveal_redacted` off, credential headers (those whose name says
//      secret, logs::name_says_secret: cookie, set-cookie, authorization,
//      proxy-authorization, x-api-key, x-auth-token, ...) in "headers",
//      "request_headers" and "response_headers" get "<redacted>" as value;
//      the other headers' text values pass the common rules (an address
//      among them as in 5);
//   5. with `reveal_redacted` off, credential query parameters (those whose
//      name says secret: token, secret, api_key, access_token, password,
//      client_secret, PGPASSWORD, ...), in the query and in the fragment, and
//      the password of the user information in "url", "request_url" and
//      "response_url" get "<redacted>" as value; the rest of the address
//      and every other parameter's value pass the common rules, so a token
//      of a known shape is masked wherever it stands in it;
//   6. free_text_sweep of the whole payload.
// Never fails.
void redact_event(BrowserNetworkEvent& event, bool reveal_redacted, bool capture_response_bodies);

// Masks, with the common rules, every string found at any depth under one of
// the free-text keys "args", "body", "stack", "message", "preview",
// "request_body", "response_body"; strings elsewhere are left alone.
void free_text_sweep(json::Value& value);

// Masks secrets in every string inside `value` (array elements and object
// values, recursively; keys never change).
void redact_strings_in(json::Value& value);

// The value of the first header named `name` in a header container: an
// object keyed by header name (first matching key in the object's order) or
// an array of [name, value] pairs (first matching pair). None when no header
// matches, when the first match's value is not a string, or when
// `container` is neither shape.
std::optional<std::string> header_value(const json::Value& container, std::string_view name);

// `url` with the values of credential parameters of its query and fragment
// and the password of its user information ("https://user:<redacted>@host/";
// the user information ends at the last '@' before the path, query or
// fragment) replaced, and the rest of it, every other parameter's value on
// its own, through the common rules; parameter names (as written) and
// whatever the rules leave are kept byte for byte. Names are compared
// without percent-decoding.
std::string redact_url(std::string_view url);

} // namespace tolvex::capture
