/*
 * Lists one directory for a callback, stopping at the first error.
 */
#include "core/persistence/dir_walk.hpp"

#include <system_error>

namespace tolvex::persistence {

namespace fs = std::filesystem;

Result<void, IoError> for_each_entry(const fs::path& dir,
                                     const std::function<Result<void, IoError>(const fs::directory_entry&)>& each) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        if (ec == std::errc::no_such_file_or_directory) {
            return {};
        }
        return Err(IoError::from_errno(ec.value()));
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        TRY(each(*it));
    }
    // A failed increment turns the iterator into the end iterator, so the loop can finish without
    // reaching its own check; this test keeps a partial listing from passing as success.
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

} // namespace tolvex::persistence
