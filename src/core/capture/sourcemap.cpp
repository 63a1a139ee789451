#include "core/capture/sourcemap.hpp"

#include "core/base/text.hpp"
#include "core/base/json.hpp"
#include "core/runtime/mutex.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <list>
#include <unordered_map>

namespace tolvex::capture {

namespace {

constexpr std::int64_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

int base64_digit(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// One line of "rangeMappings": a bit set over the line's segments, six bits
// per base64 character, least significant bit first; bit i marks the i-th
// segment of the line as a range mapping.
Result<std::vector<bool>, std::string> decode_range_bits(std::string_view line) {
    std::vector<bool> bits;
    bits.reserve(line.size() * 6);
    for (char c : line) {
        const int d = base64_digit(c);
        if (d < 0) {
            return Err(fmt::format("invalid base64 character '{}' in rangeMappings", c));
        }
        for (int b = 0; b < 6; ++b) {
            bits.push_back(((d >> b) & 1) != 0);
        }
    }
    return bits;
}

Result<std::vector<std::string>, std::string> read_name_list(const json::Value& map, const char* key) {
    std::vector<std::string> out;
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return out;
    }
    if (!it->is_array()) {
        return Err(fmt::format("\"{}\" is not a list", key));
    }
    for (const auto& item : *it) {
        if (item.is_string()) {
            out.push_back(item.get_ref<const json::Value::string_t&>());
        } else if (item.is_null()) {
            out.emplace_back();
        } else {
            return Err(fmt::format("\"{}\" holds something other than a text", key));
        }
    }
    return out;
}

Result<std::string_view, std::string> read_text(const json::Value& map, const char* key) {
    auto it = map.find(key);
    if (it == map.end() || it->is_null()) {
        return std::string_view();
    }
    if (!it->is_string()) {
        return Err(fmt::format("\"{}\" is not a text", key));
    }
    return std::string_view(it->get_ref<const json::Value::string_t&>());
}

// Adds a delta to a running value that must stay within 0..2^32-1.
Result<std::int64_t, std::string> advance(std::int64_t current, std::int64_t delta, const char* what) {
    const std::int64_t next = current + delta;
    if (next < 0 || next > kMaxU32) {
        return Err(fmt::format("{} out of range in mappings", what));
    }
    return next;
}

// Characters of an origin-form request path: RFC 3986 pchar and "/", with
// "%" only as the start of an escape. Anything else (spaces, control
// characters, "#", "\") would let the text change the request itself.
bool is_request_path(std::string_view path) {
    if (path.empty() || path.front() != '/') {
        return false;
    }
    auto hex = [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    };
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
        if (plain) {
            continue;
        }
        if (c == '%' && i + 2 < path.size() && hex(path[i + 1]) && hex(path[i + 2])) {
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

} // namespace

Result<std::vector<std::int64_t>, std::string> decode_vlq(std::string_view run) {
    std::vector<std::int64_t> out;
    std::uint64_t value = 0;
    int shift = 0;
    for (char c : run) {
        const int d = base64_digit(c);
        if (d < 0) {
            return Err(fmt::format("invalid base64 character '{}' in mappings", c));
        }
        value |= static_cast<std::uint64_t>(d & 31) << shift;
        if ((d & 32) != 0) {
            shift += 5;
            if (shift > 30) {
                return Err(std::string("VLQ value too large in mappings"));
            }
            continue;
        }
        const auto magnitude = static_cast<std::int64_t>(value >> 1);
        if (magnitude > kMaxU32) {
            return Err(std::string("VLQ value too large in mappings"));
        }
        out.push_back((value & 1) != 0 ? -magnitude : magnitude);
        value = 0;
        shift = 0;
    }
    if (shift != 0) {
        return Err(std::string("VLQ value cut short in mappings"));
    }
    return out;
}

Result<SourceMap, std::string> SourceMap::parse(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) {
        return Err(parsed.error().display());
    }
    const json::Value& v = *parsed;
    if (!v.is_object()) {
        return Err(std::string("a source map is a JSON object"));
    }
    if (v.contains("sections")) {
        return Err(std::string("index maps (\"sections\") are not supported"));
    }
    if (auto it = v.find("version"); it != v.end()) {
        auto version = json::read_integer<std::uint32_t>(*it);
        if (!version || *version != 3) {
            return Err(std::string("only version 3 source maps are supported"));
        }
    }
    SourceMap map;
    map.sources_ = TRY(read_name_list(v, "sources"));
    map.names_ = TRY(read_name_list(v, "names"));
    const auto mappings = TRY(read_text(v, "mappings"));
    const auto ranges = TRY(read_text(v, "rangeMappings"));

    const auto range_lines = split(ranges, ';');
    std::int64_t source = 0;
    std::int64_t source_line = 0;
    std::int64_t source_column = 0;
    std::int64_t name = 0;
    std::uint32_t line_no = 0;
    for (auto line : split(mappings, ';')) {
        std::vector<bool> range_bits;
        if (line_no < range_lines.size()) {
            range_bits = TRY(decode_range_bits(range_lines[line_no]));
        }
        std::int64_t column = 0;
        std::size_t index_in_line = 0;
        for (auto segment : split(line, ',')) {
            if (segment.empty()) {
                continue;
            }
            const auto fields = TRY(decode_vlq(segment));
            if (fields.size() != 1 && fields.size() != 4 && fields.size() != 5) {
                return Err(fmt::format("a mappings segment has {} fields", fields.size()));
            }
            column = TRY(advance(column, fields[0], "generated column"));
            SourceMapping m;
            m.generated_line = line_no;
            m.generated_column = static_cast<std::uint32_t>(column);
            if (fields.size() >= 4) {
                source = TRY(advance(source, fields[1], "source index"));
                source_line = TRY(advance(source_line, fields[2], "source line"));
                source_column = TRY(advance(source_column, fields[3], "source column"));
                if (static_cast<std::size_t>(source) >= map.sources_.size()) {
                    return Err(fmt::format("mappings name source {} of {}", source, map.sources_.size()));
                }
                m.source = static_cast<std::uint32_t>(source);
                m.source_line = static_cast<std::uint32_t>(source_line);
                m.source_column = static_cast<std::uint32_t>(source_column);
                if (fields.size() == 5) {
                    name = TRY(advance(name, fields[4], "name index"));
                    if (static_cast<std::size_t>(name) >= map.names_.size()) {
                        return Err(fmt::format("mappings name name {} of {}", name, map.names_.size()));
                    }
                    m.name = static_cast<std::uint32_t>(name);
                }
            }
            m.is_range = index_in_line < range_bits.size() && range_bits[index_in_line];
            ++index_in_line;
            map.mappings_.push_back(m);
        }
        if (line_no == std::numeric_limits<std::uint32_t>::max()) {
            return Err(std::string("too many lines in mappings"));
        }
        ++line_no;
    }
    // Generators write each line's segments in column order, but nothing
    // guarantees it; the lookup needs them sorted.
    std::stable_sort(map.mappings_.begin(), map.mappings_.end(),
                     [](const SourceMapping& a, const SourceMapping& b) {
                         return std::tie(a.generated_line, a.generated_column) <
                                std::tie(b.generated_line, b.generated_column);
                     });
    return map;
}

const SourceMapping* SourceMap::lookup(std::uint32_t line, std::uint32_t column) const {
    auto after = std::upper_bound(mappings_.begin(), mappings_.end(), std::make_pair(line, column),
                                  [](const std::pair<std::uint32_t, std::uint32_t>& pos, const SourceMapping& m) {
                                      return pos < std::make_pair(m.generated_line, m.generated_column);
                                  });
    if (after == mappings_.begin()) {
        return nullptr;
    }
    return &*std::prev(after);
}

std::size_t SourceMap::memory_bytes() const {
    std::size_t bytes = sizeof(SourceMap) + mappings_.capacity() * sizeof(SourceMapping);
    for (const auto* list : {&sources_, &names_}) {
        bytes += list->capacity() * sizeof(std::string);
        for (const auto& text : *list) {
            bytes += text.capacity();
        }
    }
    return bytes;
}

std::optional<ResolvedFrame> resolve_in_map(const SourceMap& map, std::uint32_t line, std::uint32_t column) {
    const std::uint32_t l = line == 0 ? 0 : line - 1;
    const std::uint32_t c = column == 0 ? 0 : column - 1;
    const SourceMapping* m = map.lookup(l, c);
    // A segment without a source marks generated code that comes from no
    // source: there is nothing to point at.
    if (m == nullptr || !m->source) {
        return std::nullopt;
    }
    std::uint64_t source_column = m->source_column;
    if (m->is_range && m->generated_line == l) {
        source_column += c - m->generated_column;
    }
    ResolvedFrame frame;
    frame.source = map.sources()[*m->source];
    frame.line = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{m->source_line} + 1, kMaxU32));
    frame.column = static_cast<std::uint32_t>(std::min<std::uint64_t>(source_column + 1, kMaxU32));
    if (m->name) {
        frame.name = map.names()[*m->name];
    }
    return frame;
}

template <json::JsonType J>
J to_json(const ResolvedFrame& frame) {
    J out = J::object();
    out["source"] = frame.source;
    out["line"] = frame.line;
    out["column"] = frame.column;
    out["name"] = json::write<J>(frame.name);
    return out;
}

template json::Value to_json<json::Value>(const ResolvedFrame&);
template json::OrderedValue to_json<json::OrderedValue>(const ResolvedFrame&);

std::string map_path_for(std::string_view location) {
    std::string_view text = location.substr(0, location.find('?'));
    std::string_view path = text;
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) {
        const auto rest = text.substr(scheme + 3);
        const auto slash = rest.find('/');
        path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    }
    if (path.ends_with(".map")) {
        return std::string(path);
    }
    return fmt::format("{}.map", path);
}

// ---------------------------------------------------------------------------
// SourceMapCache

struct SourceMapCache::Inner {
    Inner(FetchLimits l, CacheLimits c) : limits(l), cache_limits(c) {}

    struct Entry {
        std::string key;
        std::shared_ptr<const SourceMap> map;
        std::size_t bytes = 0;
    };

    FetchLimits limits;
    CacheLimits cache_limits;
    rt::Mutex mutex;
    // Most recently used first; `index` points into it.
    std::list<Entry> order;
    std::unordered_map<std::string, std::list<Entry>::iterator> index;
    std::size_t total_bytes = 0;

    // Under `mutex`: the kept map of `key`, now the most recently used.
    std::shared_ptr<const SourceMap> find(const std::string& key) {
        auto it = index.find(key);
        if (it == index.end()) {
            return nullptr;
        }
        order.splice(order.begin(), order, it->second);
        return it->second->map;
    }

    void erase(std::list<Entry>::iterator entry) {
        total_bytes -= entry->bytes;
        index.erase(entry->key);
        order.erase(entry);
    }

    // Under `mutex`: keeps `map` as `key` (replacing what it had), then drops
    // the least recently used maps until both bounds hold.
    void keep(const std::string& key, std::shared_ptr<const SourceMap> map) {
        if (auto it = index.find(key); it != index.end()) {
            erase(it->second);
        }
        const std::size_t bytes = map->memory_bytes();
        if (bytes > cache_limits.max_bytes || cache_limits.max_maps == 0) {
            return;
        }
        order.push_front(Entry{key, std::move(map), bytes});
        index.emplace(key, order.begin());
        total_bytes += bytes;
        while (order.size() > cache_limits.max_maps || total_bytes > cache_limits.max_bytes) {
            erase(std::prev(order.end()));
        }
    }
};

namespace {

rt::Awaitable<std::shared_ptr<const SourceMap>> fetch(FetchLimits limits, std::uint16_t port,
                                                      std::string path) {
    namespace beast = boost::beast;
    namespace http = beast::http;
    using tcp = boost::asio::ip::tcp;

    if (port == 0 || !is_request_path(path)) {
        co_return nullptr;
    }
    const auto token = boost::asio::as_tuple(boost::asio::use_awaitable);
    auto executor = co_await boost::asio::this_coro::executor;
    beast::tcp_stream stream(executor);
    // One deadline for the whole exchange: a dev server that accepts and
    // then trickles or stalls cannot hold the request longer.
    stream.expires_after(limits.timeout);

    // Opened here rather than by Asio, which leaves descriptors inheritable.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        co_return nullptr;
    }
    beast::error_code assign_error;
    stream.socket().assign(tcp::v4(), fd, assign_error);
    if (assign_error) {
        ::close(fd);
        co_return nullptr;
    }
    const tcp::endpoint endpoint(boost::asio::ip::address_v4::loopback(), port);
    auto [connect_error] = co_await stream.async_connect(endpoint, token);
    if (connect_error) {
        co_return nullptr;
    }
    http::request<http::empty_body> request(http::verb::get, path, 11);
    request.set(http::field::host, fmt::format("127.0.0.1:{}", port));
    auto [write_error, written] = co_await http::async_write(stream, request, token);
    (void)written;
    if (write_error) {
        co_return nullptr;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(limits.max_body_bytes);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, token);
    (void)read;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    if (read_error) {
        co_return nullptr;
    }
    const auto& response = parser.get();
    const unsigned status = response.result_int();
    if (status < 200 || status > 299) {
        co_return nullptr;
    }
    auto map = SourceMap::parse(response.body());
    if (!map) {
        co_return nullptr;
    }
    co_return std::make_shared<const SourceMap>(std::move(*map));
}

std::string cache_key(std::uint16_t port, const std::string& path) {
    return fmt::format("{}:{}", port, path);
}

rt::Awaitable<std::shared_ptr<const SourceMap>> fetch_and_keep(std::shared_ptr<SourceMapCache::Inner> inner,
                                                               std::uint16_t port, std::string path) {
    const std::string key = cache_key(port, path);
    auto map = co_await fetch(inner->limits, port, std::move(path));
    if (map) {
        auto guard = co_await inner->mutex.lock();
        inner->keep(key, map);
    }
    co_return map;
}

rt::Awaitable<std::shared_ptr<const SourceMap>> kept_map(const std::shared_ptr<SourceMapCache::Inner>& inner,
                                                         const std::string& key) {
    auto guard = co_await inner->mutex.lock();
    co_return inner->find(key);
}

rt::Awaitable<std::shared_ptr<const SourceMap>> get_cached(std::shared_ptr<SourceMapCache::Inner> inner,
                                                           std::uint16_t port, std::string location) {
    std::string path = map_path_for(location);
    if (auto kept = co_await kept_map(inner, cache_key(port, path))) {
        co_return kept;
    }
    co_return co_await fetch_and_keep(std::move(inner), port, std::move(path));
}

// Whether `map` is trusted to answer the 1-based `line` (a line past its last
// mapped one suggests the script grew since the map was made).
bool covers_line(const SourceMap& map, std::uint32_t line) {
    const std::uint32_t l = line == 0 ? 0 : line - 1;
    return !map.mappings().empty() && l <= map.mappings().back().generated_line;
}

rt::Awaitable<std::optional<ResolvedFrame>> resolve_cached(std::shared_ptr<SourceMapCache::Inner> inner,
                                                           std::uint16_t port, std::string location,
                                                           std::uint32_t line, std::uint32_t column) {
    std::string path = map_path_for(location);
    auto kept = co_await kept_map(inner, cache_key(port, path));
    if (kept && covers_line(*kept, line)) {
        if (auto frame = resolve_in_map(*kept, line, column)) {
            co_return frame;
        }
    }
    auto fresh = co_await fetch_and_keep(std::move(inner), port, std::move(path));
    const auto& map = fresh ? fresh : kept;
    if (!map) {
        co_return std::nullopt;
    }
    co_return resolve_in_map(*map, line, column);
}

} // namespace

SourceMapCache::SourceMapCache() : SourceMapCache(FetchLimits{}) {}

SourceMapCache::SourceMapCache(FetchLimits limits, CacheLimits cache_limits)
    : inner_(std::make_shared<Inner>(limits, cache_limits)) {}

rt::Awaitable<std::shared_ptr<const SourceMap>> SourceMapCache::get_map(std::uint16_t port,
                                                                        std::string location) const {
    return get_cached(inner_, port, std::move(location));
}

rt::Awaitable<std::optional<ResolvedFrame>> SourceMapCache::resolve(std::uint16_t port, std::string location,
                                                                    std::uint32_t line, std::uint32_t column) const {
    return resolve_cached(inner_, port, std::move(location), line, column);
}

rt::Awaitable<std::shared_ptr<const SourceMap>> SourceMapCache::fetch_map(std::uint16_t port,
                                                                          std::string map_path) const {
    return fetch(inner_->limits, port, std::move(map_path));
}

} // namespace tolvex::capture
