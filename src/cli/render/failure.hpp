#pragma once

// A structured unit failure as the command line prints it.

#include "core/units/failure_record.hpp"

#include <string>

namespace tolvex::render::failure {

// "✖ {message}" in bold; then, when there are remediations, "Try one of
// these:" and numbered labels (an instruction's suggested command on a line
// of its own after a dim "$"); then, when the failure carries a diagnostic,
// "See {daemon log} for diagnostics." dimmed. Ends with a line break.
std::string render_unit_failure(const units::WireFailureEnvelope& envelope);

} // namespace tolvex::render::failure
