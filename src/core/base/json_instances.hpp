#pragma once

// The two JSON value types are compiled once, in json_instances.cpp; every
// other file only refers to their members instead of compiling its own copy
// of them. Included by the precompiled header and by json.hpp.

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
