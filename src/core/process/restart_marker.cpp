#include "core/process/restart_marker.hpp"

#include "core/base/json.hpp"
#include "core/persistence/atomic.hpp"

#include <fstream>
#include <sstream>
#include <system_error>

namespace tolvex::restart_marker {

std::string marker_text(const std::vector<units::UnitId>& units) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const auto& id : units) {
        list.push_back(id.to_string());
    }
    json::OrderedValue object = json::OrderedValue::object();
    object["units"] = std::move(list);
    return json::to_compact(object);
}

Result<RestartMarker, json::DecodeError> parse_marker(std::string_view text) {
    auto parsed = json::parse(text, {json::Duplicates::Reject});
    if (!parsed) {
        return Err(json::DecodeError::from_parse_error(parsed.error()));
    }
    static const auto record = json::Record<RestartMarker>("RestartMarker").required("units", &RestartMarker::units);
    return record.read(*parsed);
}

Result<void, IoError> write(const std::filesystem::path& path, const std::vector<units::UnitId>& units) {
    return persistence::atomic_write_to_target(path, marker_text(units));
}

std::vector<units::UnitId> take(const std::filesystem::path& path) {
    std::vector<units::UnitId> out;
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream buf;
            buf << in.rdbuf();
            if (!in.bad()) {
                if (auto marker = parse_marker(buf.str())) {
                    out = std::move(marker->units);
                }
            }
        }
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return out;
}

} // namespace tolvex::restart_marker
