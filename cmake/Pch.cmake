# Precompiled headers: the standard library plus the heavy third-party headers
# that most translation units of a target include anyway.
set(TOLVEX_PCH_STD
  <algorithm> <array> <atomic> <chrono> <cstdint> <functional> <map> <memory>
  <mutex> <optional> <set> <string> <string_view> <unordered_map> <utility>
  <variant> <vector> <filesystem>)
set(TOLVEX_PCH_LIBS <nlohmann/json.hpp> <fmt/format.h> <tl/expected.hpp>)

function(tolvex_pch target)
  if(TOLVEX_PCH)
    target_precompile_headers(${target} PRIVATE ${TOLVEX_PCH_STD} ${TOLVEX_PCH_LIBS} ${ARGN})
  endif()
endfunction()
