/*
 * Builds plain-message errors, walks cause chains into lists or reports, and gives errno values
 * their text. A chain is followed through cause() until it returns null, starting from the
 * outermost error.
 */
#include "core/base/error.hpp"

#include <cerrno>
#include <cstring>
#include <optional>

namespace tolvex {

namespace {

// The type behind AnyError::message. The cause pointer refers into this object, so it is valid as
// long as some AnyError shares it.
struct MessageError {
    std::string text;
    std::optional<AnyError> inner;
    std::string display() const { return text; }
    const AnyError* cause() const { return inner ? &*inner : nullptr; }
};

} // namespace

AnyError AnyError::message(std::string text) {
    return AnyError(MessageError{std::move(text), std::nullopt});
}

AnyError AnyError::message(std::string text, AnyError cause) {
    return AnyError(MessageError{std::move(text), std::move(cause)});
}

std::vector<std::string> error_chain(const AnyError& e) {
    std::vector<std::string> out;
    for (const AnyError* cur = &e; cur != nullptr; cur = cur->cause()) {
        out.push_back(cur->display());
    }
    return out;
}

// The first link gets its own prefix, so the loop starts at its cause: "load" caused by "denied"
// gives "Error: load\n  Caused by: denied\n".
std::string render_error_report(const AnyError& e, std::string (*text)(const AnyError&)) {
    std::string out = "Error: " + text(e) + "\n";
    for (const AnyError* cur = e.cause(); cur != nullptr; cur = cur->cause()) {
        out += "  Caused by: " + text(*cur) + "\n";
    }
    return out;
}

std::string render_error_report(const AnyError& e) {
    return render_error_report(e, [](const AnyError& link) { return link.display(); });
}

std::string os_error_message(int errnum) {
    char buf[256];
    // GNU strerror_r returns a pointer that may or may not be `buf`.
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    // The text is copied into the returned string before `buf` goes out of scope.
    return msg;
}

IoError IoError::from_errno(int errnum) { return IoError(Kind::Os, errnum, {}); }
// Call it straight after the failing call, since a later library call may overwrite errno.
IoError IoError::last_os_error() { return from_errno(errno); }
IoError IoError::invalid_input(std::string m) { return IoError(Kind::InvalidInput, 0, std::move(m)); }
IoError IoError::invalid_data(std::string m) { return IoError(Kind::InvalidData, 0, std::move(m)); }
IoError IoError::unexpected_eof(std::string m) { return IoError(Kind::UnexpectedEof, 0, std::move(m)); }
IoError IoError::timed_out(std::string m) { return IoError(Kind::TimedOut, 0, std::move(m)); }
IoError IoError::other(std::string m) { return IoError(Kind::Other, 0, std::move(m)); }
IoError IoError::os_with_message(int errnum, std::string m) { return IoError(Kind::Os, errnum, std::move(m)); }

bool IoError::is_not_found() const { return kind_ == Kind::Os && errno_ == ENOENT; }

// An empty message is what selects the system's text, so an Os error given its own message shows
// neither that text nor the number.
std::string IoError::display() const {
    if (kind_ == Kind::Os && message_.empty()) {
        return os_error_message(errno_) + " (os error " + std::to_string(errno_) + ")";
    }
    return message_;
}

} // namespace tolvex
