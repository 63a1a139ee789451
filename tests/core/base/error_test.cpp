#include "core/base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvex {
namespace {

struct LeafError {
    std::string display() const { return "leaf"; }
};

struct WrapError {
    std::string text;
    AnyError inner;
    std::string display() const { return text; }
    const AnyError* cause() const { return &inner; }
};

Result<int, IoError> fails() { return Err(IoError::from_errno(ENOENT)); }
Result<int, IoError> succeeds() { return 7; }

Result<int, IoError> adds_one(bool fail) {
    int v = TRY(fail ? fails() : succeeds());
    return v + 1;
}

Result<void, IoError> void_step(bool fail) {
    if (fail) return Err(IoError::invalid_data("bad"));
    return {};
}

Result<int, IoError> uses_void(bool fail) {
    TRY(void_step(fail));
    return 1;
}

TEST(Error, OsErrorDisplaysSystemMessageAndNumber) {
    EXPECT_EQ(IoError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
    EXPECT_TRUE(IoError::from_errno(ENOENT).is_not_found());
    EXPECT_EQ(IoError::invalid_data("stream did not contain valid UTF-8").display(),
              "stream did not contain valid UTF-8");
}

TEST(Error, TryPropagatesErrorsAndYieldsValues) {
    EXPECT_EQ(adds_one(false).value(), 8);
    EXPECT_EQ(adds_one(true).error().raw_os_error(), ENOENT);
    EXPECT_EQ(uses_void(false).value(), 1);
    EXPECT_EQ(uses_void(true).error().display(), "bad");
}

TEST(Error, ReportPrintsCauseChain) {
    AnyError e = WrapError{"outer", WrapError{"middle", LeafError{}}};
    EXPECT_EQ(render_error_report(e), "Error: outer\n  Caused by: middle\n  Caused by: leaf\n");
    EXPECT_NE(e.as<WrapError>(), nullptr);
    EXPECT_EQ(e.as<LeafError>(), nullptr);
}

} // namespace
} // namespace tolvex
