#include "core/sidecar/dev_vars.hpp"

#include "core/base/fd.hpp"
#include "core/base/text.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/bounded_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <vector>

namespace tolvex::sidecar::dev_vars {

namespace fs = std::filesystem;

namespace {

// The file's bytes; none when it does not exist. Opened without blocking,
// and only a regular file within the cap is read: a failed read must never
// lead to replacing the user's file.
Result<std::optional<std::string>, IoError> read_existing(const fs::path& path) {
    auto bytes = bounded_read::read_bytes_capped(path, kMaxDevVarsBytes + 1);
    if (!bytes) {
        if (bytes.error().is_not_found()) {
            return std::optional<std::string>();
        }
        return Err(std::move(bytes).error());
    }
    if (bytes->size() > kMaxDevVarsBytes) {
        return Err(IoError::invalid_data("file too large"));
    }
    return std::optional<std::string>(std::move(*bytes));
}

// Makes the file (through links) owner-only before a secret is written: the
// atomic write keeps the mode of the file it replaces.
Result<void, IoError> make_private(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600));
    if (!fd) {
        return Err(IoError::last_os_error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Err(IoError::last_os_error());
    }
    if (!S_ISREG(st.st_mode)) {
        return Err(IoError::invalid_input("not a regular file"));
    }
    if (::fchmod(fd.get(), 0600) != 0) {
        return Err(IoError::last_os_error());
    }
    return {};
}

} // namespace

fs::path dev_vars_path(const fs::path& project, const std::optional<std::string>& environment) {
    if (!environment || environment->empty()) {
        return project / ".dev.vars";
    }
    return project / (".dev.vars." + *environment);
}

std::string strip_managed_block(std::string_view text) {
    std::vector<std::string_view> kept;
    bool inside = false;
    for (auto line : split_lines(text)) {
        const auto trimmed = trim(line);
        if (!inside) {
            if (trimmed == kBeginMarker) {
                inside = true;
            } else {
                kept.push_back(line);
            }
        } else if (trimmed == kEndMarker) {
            inside = false;
        }
    }
    while (!kept.empty() && trim(kept.back()).empty()) {
        kept.pop_back();
    }
    std::string out;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) {
            out += '\n';
        }
        out += kept[i];
    }
    return out;
}

fs::path token_file_path(const fs::path& project, const std::optional<std::string>& environment) {
    // As Wrangler looks: through links, and a dangling link is no file.
    const auto exists = [](const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    };
    const bool selected = environment && !environment->empty();
    if (selected) {
        if (auto own = dev_vars_path(project, environment); exists(own)) {
            return own;
        }
    }
    const fs::path dev_vars = project / ".dev.vars";
    if (exists(dev_vars)) {
        return dev_vars;
    }
    // Without a .dev.vars file Wrangler merges the .env files of the run
    // (later ones override earlier ones). A new .env.local adds to that set
    // and hides nothing; a new .dev.vars would hide the whole set.
    std::vector<std::string> env_family = {".env", ".env.local"};
    if (selected) {
        env_family.push_back(".env." + *environment);
        env_family.push_back(".env." + *environment + ".local");
    }
    for (const auto& name : env_family) {
        if (exists(project / name)) {
            return project / ".env.local";
        }
    }
    return dev_vars;
}

Result<TokenFile, IoError> upsert_token(const fs::path& project, const std::optional<std::string>& environment,
                                        std::string_view token) {
    const fs::path path = token_file_path(project, environment);
    auto existing = TRY(read_existing(path));
    const std::string stripped = existing ? strip_managed_block(*existing) : std::string();
    // A file an earlier run made and could not clean up (the daemon was
    // killed) is still this system's own.
    const bool created = !existing || (trim(stripped).empty() && existing->find(kBeginMarker) != std::string::npos);
    std::string block;
    block.append(kBeginMarker).append("\n");
    block.append(kTokenVar).append("=").append(token).append("\n");
    block.append(kEndMarker).append("\n");
    const std::string content = stripped.empty() ? block : stripped + "\n\n" + block;
    TRY(make_private(path));
    TRY(persistence::atomic_write_following_symlinks(path, content));
    return TokenFile{path, created};
}

Result<void, IoError> remove_token(const TokenFile& file) {
    auto existing = TRY(read_existing(file.path));
    if (!existing) {
        return {};
    }
    const std::string stripped = strip_managed_block(*existing);
    if (!trim(stripped).empty() || !file.created) {
        TRY(make_private(file.path));
        return persistence::atomic_write_following_symlinks(file.path, stripped.empty() ? stripped : stripped + "\n");
    }
    std::error_code ec;
    fs::remove(file.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

} // namespace tolvex::sidecar::dev_vars
