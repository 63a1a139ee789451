/*
 * Picks the text table at compile time, so the returned reference stays valid for the whole run.
 */
#include "core/platform/instructions.hpp"

namespace tolvex::platform {

const Instructions& instructions() {
#if defined(__APPLE__)
    return kMacosInstructions;
#else
    return kLinuxInstructions;
#endif
}

} // namespace tolvex::platform
