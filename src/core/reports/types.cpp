/*
 * Gives the report types their words and builds each kind of ReportError through its own factory,
 * which sets the kind, the text and, for some kinds, a cause. display then puts a prefix chosen by
 * the kind before the text.
 */
#include "core/reports/types.hpp"

namespace tolvex::reports {

std::string_view category_word(ManifestCategory category) {
    switch (category) {
    case ManifestCategory::System:
        return "system";
    case ManifestCategory::Logs:
        return "logs";
    case ManifestCategory::State:
        return "state";
    case ManifestCategory::Crashes:
        return "crashes";
    case ManifestCategory::Extra:
        return "extra";
    }
    // Reached only by a value outside the enumerators; with no default case, compilers can warn
    // when a new one is not handled.
    return "extra";
}

ReportError ReportError::empty_message() {
    ReportError e;
    e.kind_ = Kind::EmptyMessage;
    return e;
}

ReportError ReportError::io(IoError error) {
    ReportError e;
    e.kind_ = Kind::Io;
    // The text must be taken before the next line moves the error away.
    e.text_ = error.display();
    e.cause_ = AnyError(std::move(error));
    return e;
}

ReportError ReportError::archive(std::string text) {
    ReportError e;
    e.kind_ = Kind::Archive;
    e.text_ = std::move(text);
    return e;
}

ReportError ReportError::http(std::string client_error) {
    ReportError e;
    e.kind_ = Kind::Http;
    // Copies the string into the cause first, since the next line moves it.
    e.cause_ = AnyError::message(client_error);
    e.text_ = std::move(client_error);
    return e;
}

ReportError ReportError::json(std::string json_error) {
    ReportError e;
    e.kind_ = Kind::Json;
    e.cause_ = AnyError::message(json_error);
    e.text_ = std::move(json_error);
    return e;
}

std::string ReportError::display() const {
    switch (kind_) {
    case Kind::EmptyMessage:
        return "report message is empty";
    case Kind::Io:
        return "io error building the report bundle: " + text_;
    case Kind::Archive:
        return "archive error: " + text_;
    case Kind::Http:
        return "http client construction failed: " + text_;
    case Kind::Json:
        return "failed to serialize report metadata: " + text_;
    }
    return text_;
}

} // namespace tolvex::reports
