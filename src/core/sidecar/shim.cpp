/*
 * Installs the sidecar's two modules in a project and helps decide whether an entry can be
 * wrapped. write_shim turns the entry path into an import specifier, puts it into the wrapper's
 * text in place of the placeholder and writes the marshalling module unchanged beside it.
 */
#include "core/sidecar/shim.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"

#include <fcntl.h>

#include <system_error>

namespace tolvex::sidecar::shim {

namespace fs = std::filesystem;

namespace {

// Replaces the whole file in place.
Result<void, IoError> write_whole(const fs::path& path, std::string_view bytes) {
    // The mode applies only when the file is created; an existing file keeps its own.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        return Err(IoError::last_os_error());
    }
    TRY(write_all(fd.get(), bytes));
    return fd.close();
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    // `from` must not be empty, or the search would never advance. Inserted text is not searched
    // again.
    for (std::size_t hit; (hit = text.find(from, at)) != std::string_view::npos; at = hit + from.size()) {
        out.append(text.substr(at, hit - at)).append(to);
    }
    out.append(text.substr(at));
    return out;
}

} // namespace

std::string entry_specifier(const fs::path& entry) {
    std::string text = lossy_path(entry);
    for (auto& c : text) {
        if (c == '\\') {
            c = '/';
        }
    }
    // "./src/index.ts" becomes "../src/index.ts". Backslashes are already converted, so ".\src"
    // loses its prefix too.
    if (text.size() > 1 && text.starts_with("./")) {
        text.erase(0, 2);
    }
    return "../" + text;
}

Result<fs::path, IoError> write_shim(const fs::path& project, const fs::path& entry) {
    const fs::path dir = project / ".tolvex";
    std::error_code ec;
    // An existing directory is not an error.
    fs::create_directories(dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    TRY(write_whole(project / kShimRelativePath, replace_all(kShimModule, kEntryPlaceholder, entry_specifier(entry))));
    TRY(write_whole(project / kMarshalRelativePath, kMarshalModule));
    return fs::path(kShimRelativePath);
}

bool is_service_worker_entry(std::string_view text) noexcept {
    return text.find("addEventListener") != std::string_view::npos &&
           text.find("export default") == std::string_view::npos;
}

} // namespace tolvex::sidecar::shim
