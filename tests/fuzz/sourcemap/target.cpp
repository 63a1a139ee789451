// Source maps, as fetched from a project's dev server: the map's JSON text
// is read, then positions are resolved in it. The first four bytes give the
// position looked up (line and column); the rest is the map.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/base/json.hpp"
#include "core/capture/sourcemap.hpp"

TOLVEX_FUZZ_TARGET(sourcemap) {
    using namespace tolvex;
    if (data.size() < 4) {
        return;
    }
    const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
    const std::uint32_t line = byte(0) | (byte(1) << 8);
    const std::uint32_t column = byte(2) | (byte(3) << 8);
    const auto text = data.substr(4);

    (void)capture::decode_vlq(text);
    (void)capture::map_path_for(text);
    auto map = capture::SourceMap::parse(text);
    if (!map) {
        return;
    }
    (void)map->memory_bytes();
    (void)map->lookup(line, column);
    if (auto frame = capture::resolve_in_map(*map, line, column)) {
        (void)json::to_compact(capture::to_json<json::Value>(*frame));
    }
    for (const auto& mapping : map->mappings()) {
        // Every segment names a source and a name inside the map's lists.
        fuzz_check(!mapping.source || *mapping.source < map->sources().size());
        fuzz_check(!mapping.name || *mapping.name < map->names().size());
    }
}
