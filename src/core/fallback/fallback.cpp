#include "core/fallback/fallback.hpp"

#include "core/base/json.hpp"
#include "core/base/uuid.hpp"

namespace tolvex::fallback {

std::string mint_token() {
    return Uuid::new_v4().simple();
}

std::string json_string_escape(std::string_view text) {
    // The JSON layer's writer, so a page's event or answer escapes exactly what
    // every other JSON text of the program escapes (DEL, C1, bidi controls and
    // the line separators included) and carries valid UTF-8.
    std::string quoted = json::to_compact(json::Value(std::string(text)));
    return quoted.substr(1, quoted.size() - 2);
}

} // namespace tolvex::fallback
