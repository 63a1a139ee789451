#pragma once

// Putting the capture agent into HTML pages as they stream through the
// capture middleware: which requests and responses qualify, the script tag,
// and a rewriter that inserts the tag right after the page's opening head
// tag while holding back at most 64 KiB of the page.
//
// Pure functions and a plain value type; callable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::proxy::middleware {

// The most of a page held back while looking for its head tag.
inline constexpr std::size_t kInjectHoldLimit = 65536;

// A header value as readable text: every byte a tab or 0x20..0x7E.
bool is_visible_ascii(std::string_view value) noexcept;

// Whether a request loads a document into a window or frame, from its
// "sec-fetch-dest" value when that is present and readable, else from its
// first "accept" value (absent: pass nullopt).
bool request_is_navigation(std::optional<std::string_view> sec_fetch_dest,
                           std::optional<std::string_view> accept) noexcept;

// Whether a response body carries no content coding, from its
// "content-encoding" value (absent: nullopt).
bool response_is_identity_encoded(std::optional<std::string_view> content_encoding) noexcept;

// Whether a response is an HTML document meant for display: its media type
// is text/html (any case, parameters ignored) and the destination, when
// given, is a document or frame; without one, the Accept value must name
// text/html.
bool should_inject_response(std::optional<std::string_view> content_type,
                            std::optional<std::string_view> destination,
                            std::optional<std::string_view> accept) noexcept;

// The position just after the first complete opening tag `name` (four
// lower-case letters) in `bytes`, or nothing (also when the first matching
// tag has no '>' yet).
std::optional<std::size_t> find_tag_open(std::string_view bytes, std::string_view name) noexcept;

// The streaming rewriter of one response.
class HtmlInjector {
public:
    explicit HtmlInjector(std::string tag) : tag_(std::move(tag)) {}

    // Feeds one chunk of the page; returns the bytes to send now (maybe none).
    std::string push(std::string_view chunk);
    // The page has ended: the bytes still to send (the tag goes after the
    // html tag when no head tag came; nowhere when neither did).
    std::string finish();

    bool done() const { return done_; }

private:
    std::string inject_at(std::size_t position);
    // The held bytes, leaving none.
    std::string take_buffer();

    std::string tag_;
    std::string buf_;
    bool done_ = false;
};

} // namespace tolvex::proxy::middleware
