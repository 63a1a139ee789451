#include "core/persistence/yaml_scalar.hpp"

#include <re2/re2.h>

namespace tolvex::yaml_scalar {

namespace {

bool is_core_non_string(std::string_view value) {
    static const RE2 pattern(
        R"(~|null|Null|NULL|true|True|TRUE|false|False|FALSE|[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+|)"
        R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.nan|\.NaN|\.NAN)");
    return value.empty() || RE2::FullMatch(value, pattern);
}

} // namespace

bool is_string(std::string_view tag, std::string_view value) {
    if (tag == "!" || tag == "tag:yaml.org,2002:str" || tag == "!!str") {
        return true;
    }
    if (tag.starts_with("tag:yaml.org,2002:")) {
        return false;
    }
    return !is_core_non_string(value);
}

} // namespace tolvex::yaml_scalar
