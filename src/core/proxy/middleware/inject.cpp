#include "core/proxy/middleware/inject.hpp"

namespace tolvex::proxy::middleware {

namespace {

char ascii_lower(char c) noexcept {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) {
            return false;
        }
    }
    return true;
}

std::string_view trim_spaces(std::string_view text) noexcept {
    constexpr std::string_view kSpace = " \t\r\n";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

bool is_document_destination(std::string_view dest) noexcept {
    return equals_ignoring_case(dest, "document") || equals_ignoring_case(dest, "iframe") ||
           equals_ignoring_case(dest, "frame");
}

} // namespace

bool is_visible_ascii(std::string_view value) noexcept {
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7E)) {
            return false;
        }
    }
    return true;
}

bool request_is_navigation(std::optional<std::string_view> sec_fetch_dest,
                           std::optional<std::string_view> accept) noexcept {
    if (sec_fetch_dest && is_visible_ascii(*sec_fetch_dest)) {
        return is_document_destination(*sec_fetch_dest);
    }
    return accept && is_visible_ascii(*accept) && accept->find("text/html") != std::string_view::npos;
}

bool response_is_identity_encoded(std::optional<std::string_view> content_encoding) noexcept {
    if (!content_encoding || !is_visible_ascii(*content_encoding)) {
        return true;
    }
    const auto value = trim_spaces(*content_encoding);
    return value.empty() || equals_ignoring_case(value, "identity");
}

bool should_inject_response(std::optional<std::string_view> content_type,
                            std::optional<std::string_view> destination,
                            std::optional<std::string_view> accept) noexcept {
    if (!content_type) {
        return false;
    }
    const auto media = trim_spaces(content_type->substr(0, content_type->find(';')));
    if (!equals_ignoring_case(media, "text/html")) {
        return false;
    }
    if (destination) {
        return is_document_destination(*destination);
    }
    if (accept) {
        return accept->find("text/html") != std::string_view::npos;
    }
    return false;
}

std::optional<std::size_t> find_tag_open(std::string_view bytes, std::string_view name) noexcept {
    const std::size_t n = bytes.size();
    if (n < 5 || name.size() != 4) {
        return std::nullopt;
    }
    for (std::size_t i = 0; i + 5 < n; ++i) {
        if (bytes[i] != '<' || !equals_ignoring_case(bytes.substr(i + 1, 4), name)) {
            continue;
        }
        const char next = bytes[i + 5];
        if (next != '\t' && next != '\n' && next != '\r' && next != ' ' && next != '/' && next != '>') {
            continue;
        }
        const auto close = bytes.find('>', i + 5);
        if (close == std::string_view::npos) {
            // The tag is not complete yet: a later position cannot be the
            // first head tag of the page.
            return std::nullopt;
        }
        return close + 1;
    }
    return std::nullopt;
}

std::string HtmlInjector::inject_at(std::size_t position) {
    std::string out;
    out.reserve(buf_.size() + tag_.size());
    out.append(buf_, 0, position);
    out.append(tag_);
    out.append(buf_, position, std::string::npos);
    buf_.clear();
    buf_.shrink_to_fit();
    done_ = true;
    return out;
}

std::string HtmlInjector::push(std::string_view chunk) {
    if (done_) {
        return std::string(chunk);
    }
    buf_.append(chunk);
    if (auto at = find_tag_open(buf_, "head")) {
        return inject_at(*at);
    }
    if (buf_.size() < kInjectHoldLimit) {
        return {};
    }
    // Too far into the page without a head tag: it goes out unchanged.
    done_ = true;
    return take_buffer();
}

std::string HtmlInjector::finish() {
    if (done_) {
        return {};
    }
    auto at = find_tag_open(buf_, "head");
    if (!at) {
        at = find_tag_open(buf_, "html");
    }
    if (at) {
        return inject_at(*at);
    }
    done_ = true;
    return take_buffer();
}

std::string HtmlInjector::take_buffer() {
    std::string out = std::move(buf_);
    buf_ = std::string();
    return out;
}

} // namespace tolvex::proxy::middleware
