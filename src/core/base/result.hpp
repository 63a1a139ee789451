#pragma once

// Errors are values. A fallible function returns Result<T, E>, where E is the
// module's own error type (see error.hpp for the conventions every error type
// follows). Propagation:
//
//   ordinary functions:   auto v = TRY(parse(text));      TRY(write(file));
//   coroutines:           CO_TRY_ASSIGN(auto v, co_await fetch());
//                         CO_TRY(co_await flush());
//
// TRY is a GNU statement expression; g++ 12 crashes on a statement
// expression that contains co_await, so coroutines use the two-statement
// forms, which declare a temporary and co_return its error.

#include <tl/expected.hpp>

#include <type_traits>
#include <utility>

namespace tolvex {

template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

// Err(e): the error side of a Result, deduced: `return Err(IoError::last("open"));`
template <class E>
[[nodiscard]] auto Err(E&& e) {
    return tl::unexpected<std::decay_t<E>>(std::forward<E>(e));
}

namespace detail {
// The value of a successful result, moved out; nothing for Result<void, E>.
template <class T, class E>
T take_value(tl::expected<T, E>& r) {
    if constexpr (!std::is_void_v<T>) {
        return std::move(*r);
    }
}
} // namespace detail

} // namespace tolvex

#define TOLVEX_CONCAT_IMPL(a, b) a##b
#define TOLVEX_CONCAT(a, b) TOLVEX_CONCAT_IMPL(a, b)

// Evaluates `expr` (a Result); on error returns it from the enclosing function
// (converted to the function's error type), otherwise yields the value.
#define TRY(expr)                                                                  \
    ({                                                                             \
        auto tolvex_try_result_ = (expr);                                          \
        if (!tolvex_try_result_) [[unlikely]]                                      \
            return ::tl::unexpected(std::move(tolvex_try_result_).error());        \
        ::tolvex::detail::take_value(tolvex_try_result_);                          \
    })

// Coroutine forms: `decl` receives the value; an error is co_returned.
#define CO_TRY_ASSIGN(decl, expr)                                                  \
    auto TOLVEX_CONCAT(tolvex_co_try_, __LINE__) = (expr);                         \
    if (!TOLVEX_CONCAT(tolvex_co_try_, __LINE__)) [[unlikely]]                     \
        co_return ::tl::unexpected(                                                \
            std::move(TOLVEX_CONCAT(tolvex_co_try_, __LINE__)).error());           \
    decl = ::tolvex::detail::take_value(TOLVEX_CONCAT(tolvex_co_try_, __LINE__))

#define CO_TRY(expr)                                                               \
    do {                                                                           \
        auto tolvex_co_try_void_ = (expr);                                         \
        if (!tolvex_co_try_void_) [[unlikely]]                                     \
            co_return ::tl::unexpected(std::move(tolvex_co_try_void_).error());    \
    } while (0)
