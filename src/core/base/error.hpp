#pragma once

// Error conventions.
//
// Each module has its own error type: a small value type with
//   std::string display() const;            the exact user-facing text
//   const AnyError* cause() const;          optional: the underlying error, or nullptr
// The command line prints "Error: {display}" and then one "  Caused by: {}"
// line per link of the cause chain (see error_chain).
//
// AnyError erases any such type so that an error can carry a cause of another
// module's type. IoError is the operating-system error shared by every module
// that touches files, sockets and processes.

#include "core/base/result.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tolvex {

class AnyError;

template <class E>
concept DisplayableError = requires(const E& e) {
    { e.display() } -> std::convertible_to<std::string>;
};

template <class E>
concept HasCause = requires(const E& e) {
    { e.cause() } -> std::convertible_to<const AnyError*>;
};

// A type-erased error value; copies share the wrapped error.
class AnyError {
public:
    template <DisplayableError E>
        requires(!std::is_same_v<std::decay_t<E>, AnyError>)
    AnyError(E e) // NOLINT(google-explicit-constructor): any error converts
        : impl_(std::make_shared<Model<std::decay_t<E>>>(std::move(e))) {}

    // A plain message with no type of its own.
    static AnyError message(std::string text);
    static AnyError message(std::string text, AnyError cause);

    std::string display() const { return impl_->display(); }
    const AnyError* cause() const { return impl_->cause(); }

    // The wrapped error when it is of type E, else nullptr.
    template <class E>
    const E* as() const {
        auto* m = dynamic_cast<const Model<E>*>(impl_.get());
        return m ? &m->value : nullptr;
    }

private:
    struct Concept {
        virtual ~Concept() = default;
        virtual std::string display() const = 0;
        virtual const AnyError* cause() const = 0;
    };
    template <class E>
    struct Model final : Concept {
        explicit Model(E e) : value(std::move(e)) {}
        std::string display() const override { return value.display(); }
        const AnyError* cause() const override {
            if constexpr (HasCause<E>) {
                return value.cause();
            } else {
                return nullptr;
            }
        }
        E value;
    };
    std::shared_ptr<const Concept> impl_;
};

// The display text of `e` followed by the display texts of its causes.
std::vector<std::string> error_chain(const AnyError& e);

// "Error: {}" plus one "  Caused by: {}" line per cause, each ending in "\n".
std::string render_error_report(const AnyError& e);
// The same with each link's text as `text` gives it.
std::string render_error_report(const AnyError& e, std::string (*text)(const AnyError&));

// An operating-system or I/O error. Displays as the system message followed by
// " (os error N)" ("No such file or directory (os error 2)"), or as its own
// message for the kinds without an errno.
class IoError {
public:
    enum class Kind { Os, InvalidInput, InvalidData, UnexpectedEof, TimedOut, Other };

    // From an errno value.
    static IoError from_errno(int errnum);
    // From the calling thread's current errno.
    static IoError last_os_error();
    static IoError invalid_input(std::string message);
    static IoError invalid_data(std::string message);
    static IoError unexpected_eof(std::string message);
    static IoError timed_out(std::string message);
    static IoError other(std::string message);
    // An error of the system's kind for `errnum` (is_not_found holds for
    // ENOENT) that displays as `message` alone.
    static IoError os_with_message(int errnum, std::string message);

    Kind kind() const { return kind_; }
    // The errno, or 0 when the error did not come from the system.
    int raw_os_error() const { return errno_; }
    bool is_not_found() const;

    std::string display() const;

    friend bool operator==(const IoError&, const IoError&) = default;

private:
    IoError(Kind kind, int errnum, std::string message)
        : kind_(kind), errno_(errnum), message_(std::move(message)) {}

    Kind kind_;
    int errno_;
    std::string message_;
};

// The system's message for an errno value ("No such file or directory").
std::string os_error_message(int errnum);

} // namespace tolvex
