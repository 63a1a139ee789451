#include "core/units/validator.hpp"

namespace tolvex::units {

const NoopValidator NOOP_VALIDATOR{};

} // namespace tolvex::units
