#pragma once
// Sets (or, with nothing, unsets) an environment variable for a scope and
// restores its earlier state afterwards. The environment is process-wide:
// use it only where no other thread of the test reads the variable at the
// same time.
#include <cstdlib>
#include <optional>
#include <string>

namespace tolvex::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
    }
    ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace tolvex::test
