/*
 * Builds the printed form of a unit failure as one string, adding the remediation and diagnostic
 * sections only when the envelope has something for them.
 */
#include "cli/render/failure.hpp"

#include "cli/render/style.hpp"
#include "core/base/json.hpp"
#include "core/base/utf8.hpp"

#include <fmt/format.h>

namespace tolvex::render::failure {

std::string render_unit_failure(const units::WireFailureEnvelope& envelope) {
    const auto& failure = envelope.failure;
    std::string out = fmt::format("{} {}\n", bold("✖"), bold(failure.user_message));
    if (!failure.remediations.empty()) {
        out += '\n';
        out += bold("Try one of these:");
        out += '\n';
        std::size_t n = 0;
        for (const auto& remediation : failure.remediations) {
            out += fmt::format("  {}. {}\n", ++n, remediation.label());
            const auto* instruction = remediation.get_if<units::Remediation::Instruction>();
            // Other kinds of remediation, and instructions without a command, show their label
            // alone; the command line does not advance the numbering.
            if (instruction != nullptr && instruction->suggested_command) {
                out += fmt::format("       {} {}\n", dim("$"), *instruction->suggested_command);
            }
        }
    }
    // The diagnostic itself is not printed: its presence only decides whether to point to the
    // daemon log.
    if (!failure.diagnostic.is_null()) {
        out += '\n';
        out += dim(fmt::format("See {} for diagnostics.", lossy_path(envelope.daemon_log_path)));
        out += '\n';
    }
    return out;
}

} // namespace tolvex::render::failure
