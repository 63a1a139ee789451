#pragma once

// One fuzz target: a function of one input's bytes. Built with libFuzzer
// (the fuzz preset) it is the engine's entry point; built as an ordinary
// program (every other preset) it is registered by name, and the replay
// driver (replay_main.cpp) runs it on each stored input.
//
// A target fails only by crashing (a sanitizer report, an exception left
// uncaught, or fuzz_check on a property that must hold); whatever the bytes,
// a reader must return.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tolvex::fuzz {

using TargetFn = void (*)(std::string_view data);

// Registers a target for the replay driver; returns true so that it can
// initialise a namespace-scope constant.
bool register_target(const char* name, TargetFn fn);

// Stops the process with `what` when a property that must hold does not.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::abort();
}

} // namespace tolvex::fuzz

#define fuzz_check(cond)                                                                                   \
    do {                                                                                                   \
        if (!(cond)) {                                                                                     \
            ::tolvex::fuzz::property_failed(#cond, __FILE__, __LINE__);                                   \
        }                                                                                                  \
    } while (false)

#ifdef TOLVEX_FUZZ_ENGINE
#define TOLVEX_FUZZ_TARGET(name)                                                                           \
    static void tolvex_fuzz_one(std::string_view data);                                                    \
    extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {                   \
        tolvex_fuzz_one(std::string_view(reinterpret_cast<const char*>(bytes), size));                    \
        return 0;                                                                                          \
    }                                                                                                      \
    static void tolvex_fuzz_one(std::string_view data)
#else
#define TOLVEX_FUZZ_TARGET(name)                                                                           \
    static void tolvex_fuzz_##name(std::string_view data);                                                 \
    [[maybe_unused]] static const bool tolvex_fuzz_registered_##name =                                     \
        ::tolvex::fuzz::register_target(#name, &tolvex_fuzz_##name);                                       \
    static void tolvex_fuzz_##name(std::string_view data)
#endif
