#pragma once

// Source maps: resolving a position in a script served by a project's dev
// server (as a captured stack trace names it) to the source file, line,
// column and symbol it was generated from.
//
// The decoder reads version-3 maps ("sources", "names", base64 VLQ
// "mappings", and "rangeMappings" marking range mappings); index maps with
// "sections" are not supported and count as unparsable. The cache fetches
// maps over plain HTTP from the project's dev server on 127.0.0.1 only.

#include "core/base/json_fwd.hpp"
#include "core/base/result.hpp"
#include "core/runtime/executor.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::capture {

// One decoded segment of "mappings". Lines and columns count from 0.
struct SourceMapping {
    std::uint32_t generated_line = 0;
    std::uint32_t generated_column = 0;
    // None for a segment that maps its generated range to no source.
    std::optional<std::uint32_t> source;
    std::uint32_t source_line = 0;
    std::uint32_t source_column = 0;
    std::optional<std::uint32_t> name;
    // A range mapping: every column after its start maps to the same
    // distance after its source column.
    bool is_range = false;
};

// A parsed source map. Read-only once built; shared between requests.
class SourceMap {
public:
    // Parses the JSON text of a version-3 map. Fails with a reason for text
    // that is not JSON, an index map, another version, a malformed
    // "mappings" or "rangeMappings" string, or a segment that names a source
    // or name index outside its lists.
    static Result<SourceMap, std::string> parse(std::string_view text);

    // The source names as the map gives them (null entries become "").
    const std::vector<std::string>& sources() const { return sources_; }
    const std::vector<std::string>& names() const { return names_; }
    // Ordered by generated line, then column.
    const std::vector<SourceMapping>& mappings() const { return mappings_; }

    // The last mapping at or before the generated position (0-based): on
    // that line at a smaller or equal column, or on an earlier line. None
    // when every mapping lies after the position.
    const SourceMapping* lookup(std::uint32_t line, std::uint32_t column) const;

    // About how much memory the parsed map holds, for the cache's bound.
    std::size_t memory_bytes() const;

private:
    std::vector<std::string> sources_;
    std::vector<std::string> names_;
    std::vector<SourceMapping> mappings_;
};

// Decodes one base64 VLQ run into signed values ("AAgBC" -> 0,0,16,1).
// Fails on a character outside the base64 alphabet, a run that ends inside
// a value, or a value beyond 32 bits.
Result<std::vector<std::int64_t>, std::string> decode_vlq(std::string_view run);

// The resolved origin of a generated position, written to JSON as
// {"source", "line", "column", "name"} in that order.
struct ResolvedFrame {
    // The source as named in the map; "" when the map names none.
    std::string source;
    // 1-based.
    std::uint32_t line = 0;
    std::uint32_t column = 0;
    std::optional<std::string> name;

    friend bool operator==(const ResolvedFrame&, const ResolvedFrame&) = default;
};

template <json::JsonType J>
J to_json(const ResolvedFrame& frame);
extern template json::Value to_json<json::Value>(const ResolvedFrame&);
extern template json::OrderedValue to_json<json::OrderedValue>(const ResolvedFrame&);

// Resolves a 1-based line and column (0 counts as 1) in `map`: the source,
// its line + 1 and column + 1 of the mapping at or before the position (for
// a range mapping on the same line, plus the distance from the mapping's
// start), and its name. None when no mapping lies at or before the position,
// or when that mapping maps to no source.
std::optional<ResolvedFrame> resolve_in_map(const SourceMap& map, std::uint32_t line,
                                            std::uint32_t column);

// The path of a script's source map on its dev server: the text before the
// first "?"; after a "://", only what follows the host (from the first "/",
// or "/" when there is none); then ".map" appended unless it already ends
// with ".map". ("http://localhost:5173/src/app.js?v=1" -> "/src/app.js.map")
std::string map_path_for(std::string_view location);

// Limits of one map fetch.
struct FetchLimits {
    // For the whole exchange: connect, request, response.
    std::chrono::milliseconds timeout{10000};
    // A larger body is refused (no map).
    std::size_t max_body_bytes = 32u * 1024u * 1024u;
};

// How much the cache keeps. The least recently used maps go first when a
// new one would pass either bound; a map larger than `max_bytes` alone is
// answered but not kept.
struct CacheLimits {
    std::size_t max_maps = 64;
    std::size_t max_bytes = 256u * 1024u * 1024u;
};

// The daemon's cache of parsed maps, keyed "{port}:{map path}", bounded by
// CacheLimits. Cheap to copy (copies share the table); thread-safe.
// Failures are never cached.
class SourceMapCache {
public:
    SourceMapCache();
    explicit SourceMapCache(FetchLimits limits, CacheLimits cache_limits = {});

    // The map for a script on the dev server at `port`: from the table, or
    // fetched and then kept. Null when no map can be had. The table's lock
    // is never held during a fetch, so two requests for the same missing map
    // may both fetch it (the later one's map stays).
    rt::Awaitable<std::shared_ptr<const SourceMap>> get_map(std::uint16_t port,
                                                            std::string location) const;

    // resolve_in_map of a 1-based position in the map of a script on the dev
    // server at `port`. A kept map answers without a request while it maps
    // the position; when it does not (no mapping at or before it, one
    // without a source, or a line past the map's last mapped line: likely a
    // rebuilt script) the map is fetched again and the fresh one answers
    // and is kept. When that fetch fails the kept map answers. None when no
    // map can be had or it does not map the position.
    rt::Awaitable<std::optional<ResolvedFrame>> resolve(std::uint16_t port, std::string location,
                                                        std::uint32_t line, std::uint32_t column) const;

    // GET http://127.0.0.1:{port}{map_path}: only a path that begins with
    // "/" and holds only characters allowed in a URL path is requested, and
    // only from 127.0.0.1 at `port`, within the fetch limits. A transport
    // failure, the time limit, a status outside 200..299, a body over the
    // cap or an unparsable map give null.
    rt::Awaitable<std::shared_ptr<const SourceMap>> fetch_map(std::uint16_t port,
                                                              std::string map_path) const;

    // The shared table and limits (defined in the source file).
    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

} // namespace tolvex::capture
