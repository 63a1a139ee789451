#pragma once

// Reading YAML scalars the way a typed YAML reader does: yaml-cpp hands every
// scalar over as text, so whether `version: 1.0` is a string has to be decided
// here, by YAML 1.2's core schema.

#include <string_view>

namespace tolvex::yaml_scalar {

// True when a scalar written with `tag` ("?" for a plain scalar, "!" for a
// quoted or block one, else an explicit tag) and text `value` is a string:
// every quoted scalar; a plain one unless it reads as null, a boolean, an
// integer or a float; one tagged as a string. Other explicit tags (custom
// ones) are looked through: the text decides as for a plain scalar.
bool is_string(std::string_view tag, std::string_view value);

} // namespace tolvex::yaml_scalar
