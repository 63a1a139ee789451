#pragma once

// Reading a request's app settings strictly. config.json keeps the tolerant
// reader of settings.hpp (a key it does not know is skipped, so a newer
// release's key or one added by hand never costs the other settings); a
// request naming a member the settings do not have would be acknowledged
// without its effect, so it is refused.

#include "core/base/json_error.hpp"
#include "core/base/json_fwd.hpp"

#include <optional>

namespace tolvex::settings {

// The first member of `given` (the whole settings, or the members a change
// names) that the settings do not have, in it or in its nested `ui`,
// `ui.logs`, `logs` and `service_credentials` objects (found by name, or by
// position where a record comes in its array form): "unknown field `{key}`,
// expected one of ..." at the top, "unknown field `{key}` in `ui.logs`,
// expected one of `font_size`, `word_wrap`" below it. None when every member
// is known; a value of the wrong type is the reader's to refuse.
std::optional<json::DecodeError> refuse_unknown_members(const json::Value& given);

} // namespace tolvex::settings
