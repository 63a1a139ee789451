#include "support/values.hpp"

#include <gtest/gtest.h>

namespace tolvex::test {

json::Value json_of(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().display());
    return v ? std::move(*v) : json::Value();
}

UtcTime utc_of(std::string_view text) {
    auto t = UtcTime::parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t ? *t : UtcTime();
}

} // namespace tolvex::test
