/*
 * Builds the errors of the bindings code and turns them into messages. The factories store a kind
 * with a bare detail such as a path or a table name, and display puts the wording for that kind in
 * front, so callers can branch on the kind without parsing text.
 */
#include "core/bindings/local.hpp"

#include <fmt/format.h>

namespace tolvex::bindings {

namespace fs = std::filesystem;

BindingsError BindingsError::project_dir_not_found(const fs::path& path) {
    return {Kind::ProjectDirNotFound, path.string()};
}
BindingsError BindingsError::no_local_data(std::string binding) {
    return {Kind::NoLocalData, std::move(binding)};
}
// Keeps the original error next to its text, so the cause is still there after the conversion.
BindingsError BindingsError::sqlite(const sqlite::Error& error) {
    return {Kind::SqliteError, error.display(), AnyError(error)};
}
BindingsError BindingsError::io(const IoError& error) {
    return {Kind::IoError, error.display(), AnyError(error)};
}
BindingsError BindingsError::blob_not_found(const fs::path& path) {
    return {Kind::BlobNotFound, path.string()};
}
BindingsError BindingsError::table_not_found(std::string table) {
    return {Kind::TableNotFound, std::move(table)};
}

BindingsError BindingsError::defined_in_another_worker(std::string_view binding, std::string_view script_name) {
    // The message needs two names but there is one detail string, so the whole sentence is built
    // here and display returns it without a prefix.
    return {Kind::DefinedInAnotherWorker,
            fmt::format("binding '{}' is defined in another Worker ('{}')", binding, script_name)};
}

std::string BindingsError::display() const {
    switch (kind_) {
    case Kind::ProjectDirNotFound:
        return "project directory not found: " + detail_;
    case Kind::NoLocalData:
        return fmt::format("no local data found for binding '{}' (has wrangler dev been run?)", detail_);
    case Kind::DefinedInAnotherWorker:
        return detail_;
    case Kind::SqliteError:
        return "SQLite error: " + detail_;
    case Kind::IoError:
        return "IO error: " + detail_;
    case Kind::BlobNotFound:
        return "blob not found: " + detail_;
    case Kind::TableNotFound:
        return "table not found: " + detail_;
    case Kind::JsonError:
        return "JSON error: " + detail_;
    }
    // Reached only if kind_ holds a value that no case names.
    return detail_;
}

} // namespace tolvex::bindings
