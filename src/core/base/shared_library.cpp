#include "core/base/shared_library.hpp"

#include "core/base/stderr_sink.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace tolvex {

namespace {

std::string loader_message(const char* fallback) {
    const char* message = dlerror();
    return message != nullptr ? message : fallback;
}

} // namespace

Result<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
    dlerror();
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return Err(loader_message("cannot open shared object file"));
    }
    return SharedLibrary(handle);
}

void exit_for_missing_library(const std::string& message) {
    eprint_line("tolvex: " + message);
    std::_Exit(127);
}

void* SharedLibrary::find(const char* name) {
    dlerror();
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr && error_.empty()) {
        error_ = loader_message("undefined symbol");
        if (error_.find(name) == std::string::npos) {
            error_ += std::string(": ") + name;
        }
    }
    return symbol;
}

} // namespace tolvex
