#pragma once

// Reporting a selector that matched several items: a small aligned table of
// the candidates with a ready-to-type selector for each (text, on standard
// error), or one JSON object (--json, on standard output).

#include "core/base/error.hpp"
#include "core/units/selector.hpp"

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace tolvex::render::ambiguity {

// The text block, ending with a line break:
//   ✖ "web" matches 2 units.
//   <empty line>
//     project  web  /src/web · web  1a2b3c4d
//     service  web  web@16          5e6f7a8b
//   <empty line>
//   Re-run with project:web or service:web.
// (kind words and short ids dimmed; columns padded by Unicode scalar values;
// the detail column only when some candidate has a detail, "—" for the others).
std::string render_ambiguity(std::string_view selector, std::string_view noun,
                             std::span<const units::Candidate> candidates);

// The JSON object, pretty-printed, keys sorted: candidates (detail, id, kind,
// name, selector, short_id), error "ambiguous_selector", noun, selector.
std::string render_ambiguity_json(std::string_view selector, std::string_view noun,
                                  std::span<const units::Candidate> candidates);

} // namespace tolvex::render::ambiguity

namespace tolvex {

// An AmbiguousSelector is written out (the block to `err`, or under --json
// the object and a line break to `out`) and a SilentExit comes back in its
// place; any other error comes back unchanged.
AnyError render_ambiguity(AnyError error, bool json, std::FILE* out = stdout, std::FILE* err = stderr);

} // namespace tolvex
