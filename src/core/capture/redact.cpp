#include "core/capture/redact.hpp"

#include "core/base/json.hpp"
#include "core/base/text.hpp"
#include "core/logs/redact.hpp"

#include <array>
#include <vector>

namespace tolvex::capture {

namespace {

constexpr std::array<std::string_view, 3> kHeaderContainers{"headers", "request_headers",
                                                            "response_headers"};
constexpr std::array<std::string_view, 3> kUrlKeys{"url", "request_url", "response_url"};
constexpr std::array<std::string_view, 7> kFreeTextKeys{
    "args", "body", "stack", "message", "preview", "request_body", "response_body"};

// Letters A-Z equal a-z; nothing else is folded.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

template <std::size_t N>
bool contains_exact(const std::array<std::string_view, N>& names, std::string_view name) {
    for (auto n : names) {
        if (n == name) {
            return true;
        }
    }
    return false;
}

// An element of a pair-array container: [name, value] with a string name.
bool is_header_pair(const json::Value& element) {
    return element.is_array() && element.size() == 2 && element[0].is_string();
}

bool is_multipart_request(const BrowserNetworkEvent& event) {
    if (event.kind != EventKind::Request) {
        return false;
    }
    for (std::string_view key : {std::string_view("headers"), std::string_view("request_headers")}) {
        auto it = event.payload.find(std::string(key));
        if (it == event.payload.end()) {
            continue;
        }
        auto value = header_value(*it, "content-type");
        if (value && ascii_lowercase(*value).starts_with("multipart/form-data")) {
            return true;
        }
    }
    return false;
}

// A header that carries an address (Referer, Location, Content-Location)
// carries its query too: the page a login form sent by GET names its
// password in every later request's Referer.
void mask_header_value(json::Value& value, std::string_view name) {
    if (logs::name_says_secret(name)) {
        value = std::string(kCaptureRedacted);
    } else if (value.is_string()) {
        const auto& text = value.get_ref<const json::Value::string_t&>();
        if (text.starts_with('/') || text.find("://") != std::string::npos) {
            value = redact_url(text);
        } else if (auto masked = logs::redact_secrets(text); !masked.is_borrowed()) {
            value = std::move(masked).into_owned();
        }
    }
}

void mask_credential_headers(json::Value& container) {
    if (container.is_object()) {
        for (auto it = container.begin(); it != container.end(); ++it) {
            mask_header_value(it.value(), it.key());
        }
    } else if (container.is_array()) {
        for (auto& element : container) {
            if (is_header_pair(element)) {
                mask_header_value(element[1], element[0].get_ref<const json::Value::string_t&>());
            }
        }
    }
}

// Appends `head`, a URL up to its query, with the password of its user
// information replaced. As a URL parser reads it, the user information runs
// from after "://" to the last '@' before the first '/', '?' or '#', and the
// password from its first ':'; an empty password is left as it is.
void append_masking_password(std::string& out, std::string_view head) {
    const auto scheme_end = head.find("://");
    if (scheme_end != std::string_view::npos) {
        const std::size_t authority_start = scheme_end + 3;
        const auto authority_end = head.find_first_of("/?#", authority_start);
        const std::string_view authority = head.substr(
            authority_start, authority_end == std::string_view::npos ? std::string_view::npos
                                                                     : authority_end - authority_start);
        const auto at = authority.rfind('@');
        const auto colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos && colon + 1 < at) {
            out += head.substr(0, authority_start + colon + 1);
            out += kCaptureRedacted;
            out += head.substr(authority_start + at);
            return;
        }
    }
    out += head;
}

} // namespace

std::optional<std::string> header_value(const json::Value& container, std::string_view name) {
    if (container.is_object()) {
        for (auto it = container.begin(); it != container.end(); ++it) {
            if (ascii_iequals(it.key(), name)) {
                if (!it.value().is_string()) {
                    return std::nullopt;
                }
                return it.value().get<std::string>();
            }
        }
    } else if (container.is_array()) {
        for (const auto& element : container) {
            if (is_header_pair(element) &&
                ascii_iequals(element[0].get_ref<const json::Value::string_t&>(), name)) {
                if (!element[1].is_string()) {
                    return std::nullopt;
                }
                return element[1].get<std::string>();
            }
        }
    }
    return std::nullopt;
}

namespace {

// `text` with the common rules applied (logs/redact.hpp): a token of a known
// shape is a secret in any part of an address, under any name or none.
std::string with_common_rules(std::string_view text) { return std::move(logs::redact_secrets(text)).into_owned(); }

// Appends the parameters of a query or a fragment, split at every '&': the
// value of a credential parameter becomes "<redacted>", every other value
// (and a part without '=') passes the common rules.
void append_parameters(std::string& out, std::string_view rest) {
    std::size_t start = 0;
    for (bool first = true;; first = false) {
        const auto amp = rest.find('&', start);
        const std::string_view part =
            rest.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!first) {
            out += '&';
        }
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && logs::query_parameter_says_secret(part.substr(0, eq))) {
            out += part.substr(0, eq);
            out += '=';
            out += kCaptureRedacted;
        } else if (eq != std::string_view::npos) {
            out += part.substr(0, eq + 1);
            out += with_common_rules(part.substr(eq + 1));
        } else {
            out += with_common_rules(part);
        }
        if (amp == std::string_view::npos) {
            break;
        }
        start = amp + 1;
    }
}

} // namespace

std::string redact_url(std::string_view url) {
    const auto question = url.find('?');
    std::string_view head = url.substr(0, question);
    // A fragment without a query: an address the implicit OAuth flow
    // returns carries its access token there.
    std::optional<std::string_view> head_fragment;
    if (const auto hash = head.find('#'); hash != std::string_view::npos) {
        head_fragment = head.substr(hash + 1);
        head = head.substr(0, hash);
    }
    std::string out;
    out.reserve(url.size());
    // The common rules see the address before its query (a token in the
    // path, a key as the user name); the password of the user information
    // then becomes "<redacted>" whatever they made of it.
    append_masking_password(out, with_common_rules(head));
    if (head_fragment) {
        out += '#';
        append_parameters(out, *head_fragment);
    }
    if (question == std::string_view::npos) {
        return out;
    }
    std::string_view rest = url.substr(question + 1);
    std::optional<std::string_view> fragment;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        fragment = rest.substr(hash + 1);
        rest = rest.substr(0, hash);
    }
    out += '?';
    append_parameters(out, rest);
    if (fragment) {
        out += '#';
        append_parameters(out, *fragment);
    }
    return out;
}

void redact_strings_in(json::Value& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<json::Value::string_t&>();
        auto redacted = logs::redact_secrets(text);
        if (!redacted.is_borrowed()) {
            text = std::move(redacted).into_owned();
        }
    } else if (value.is_array()) {
        // The elements of an argument list: the one after a secret flag
        // ("--password") is its value.
        bool after_secret_flag = false;
        for (auto& child : value) {
            const bool secret_value = after_secret_flag && child.is_string() &&
                                      !child.get_ref<const json::Value::string_t&>().starts_with('-');
            after_secret_flag = child.is_string() && logs::is_secret_flag(child.get_ref<const json::Value::string_t&>());
            if (secret_value) {
                child = std::string(logs::kRedactedMarker);
            } else {
                redact_strings_in(child);
            }
        }
    } else if (value.is_object()) {
        for (auto& child : value) {
            redact_strings_in(child);
        }
    }
}

void free_text_sweep(json::Value& value) {
    if (value.is_array()) {
        for (auto& child : value) {
            free_text_sweep(child);
        }
    } else if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (contains_exact(kFreeTextKeys, it.key())) {
                redact_strings_in(it.value());
            } else {
                free_text_sweep(it.value());
            }
        }
    }
}

void redact_event(BrowserNetworkEvent& event, bool reveal_redacted, bool capture_response_bodies) {
    json::Value& payload = event.payload;
    if (payload.is_object()) {
        const bool multipart = is_multipart_request(event);
        if (!capture_response_bodies) {
            payload.erase("request_body");
            payload.erase("response_body");
            payload.erase("body");
        } else if (multipart) {
            // Form uploads carry files and passwords: never kept, whatever the
            // project captures otherwise.
            payload.erase("request_body");
            payload.erase("body");
        }
        if (!reveal_redacted) {
            for (auto key : kHeaderContainers) {
                auto it = payload.find(std::string(key));
                if (it != payload.end()) {
                    mask_credential_headers(*it);
                }
            }
            for (auto key : kUrlKeys) {
                auto it = payload.find(std::string(key));
                if (it != payload.end() && it->is_string()) {
                    *it = redact_url(it->get_ref<const json::Value::string_t&>());
                }
            }
        }
    }
    free_text_sweep(payload);
}

} // namespace tolvex::capture
