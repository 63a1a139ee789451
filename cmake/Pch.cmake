# Precompiled headers: the standard library plus the heavy third-party headers
# that most translation units of a target include anyway.
set(TOLVEX_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <unordered_map> <utility>
  <variant> <vector> <filesystem>)
# The JSON header comes with the declarations that keep its two value types
# from being compiled again in every file.
set(TOLVEX_PCH_LIBS "${PROJECT_SOURCE_DIR}/src/core/base/json_instances.hpp" <fmt/format.h> <tl/expected.hpp>)

function(tolvex_pch target)
  if(TOLVEX_PCH)
    target_precompile_headers(${target} PRIVATE ${TOLVEX_PCH_STD} ${TOLVEX_PCH_LIBS} ${ARGN})
  endif()
endfunction()
