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

// The permission bits of the file (through links); none when it cannot be
// seen.
std::optional<unsigned> mode_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        return std::nullopt;
    }
    return static_cast<unsigned>(st.st_mode & 07777);
}

// Makes the file (through links) owner-only before a secret is written: the
// atomic write keeps the mode of the file it replaces.
Result<void, IoError> set_mode(const fs::path& path, unsigned mode);

Result<void, IoError> make_private(const fs::path& path) {
    return set_mode(path, 0600);
}

Result<void, IoError> set_mode(const fs::path& path, unsigned mode) {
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
    if (::fchmod(fd.get(), static_cast<mode_t>(mode)) != 0) {
        return Err(IoError::last_os_error());
    }
    return {};
}

// The start of the line holding `at` and the end of that line with its
// line feed.
std::size_t line_start(std::string_view text, std::size_t at) {
    const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
    return nl == std::string_view::npos ? 0 : nl + 1;
}
std::size_t line_end(std::string_view text, std::size_t at) {
    const std::size_t nl = text.find('\n', at);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}

// What a begin line records after the marker: the permission bits the
// user's file had before the block made it owner-only, as " mode 0640".
// They are kept in the file itself so that a run killed before it could
// clean up leaves the next boot what it needs to give them back.
constexpr std::string_view kModeWord = " mode ";

std::string begin_line(std::optional<unsigned> mode) {
    std::string line(kBeginMarker);
    if (mode) {
        line.append(kModeWord);
        for (int shift = 9; shift >= 0; shift -= 3) {
            line += static_cast<char>('0' + ((*mode >> shift) & 7U));
        }
    }
    return line;
}

// The start of a line that opens a block, and the mode it records.
struct BlockStart {
    std::size_t at = 0;
    std::optional<unsigned> mode;
};

// The mode that `rest`, what follows the marker on a begin line, records
// (" mode 0640"); none when it records nothing that reads so.
std::optional<unsigned> parse_mode_word(std::string_view rest) {
    if (!rest.starts_with(kModeWord)) {
        return std::nullopt;
    }
    rest.remove_prefix(kModeWord.size());
    if (rest.empty() || rest.size() > 4) {
        return std::nullopt;
    }
    unsigned mode = 0;
    for (const char c : rest) {
        if (c < '0' || c > '7') {
            return std::nullopt;
        }
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    return mode;
}

// The first line at or after `from` that opens a block: its text, blanks
// aside, is the begin marker, alone (a block that records no mode) or
// followed by the mode it records.
std::optional<BlockStart> find_block_start(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find(kBeginMarker, from); at != std::string_view::npos;
         at = text.find(kBeginMarker, at + 1)) {
        const std::size_t start = line_start(text, at);
        std::string_view line = trim(text.substr(start, line_end(text, at) - start));
        if (!line.starts_with(kBeginMarker)) {
            continue;
        }
        line.remove_prefix(kBeginMarker.size());
        if (line.empty()) {
            return BlockStart{start, std::nullopt};
        }
        if (const auto mode = parse_mode_word(line)) {
            return BlockStart{start, mode};
        }
    }
    return std::nullopt;
}

// The mode the first block of `text` records.
std::optional<unsigned> recorded_mode(std::string_view text) {
    const auto start = find_block_start(text, 0);
    return start ? start->mode : std::nullopt;
}

// Whether a file holding `existing` (`stripped` without its blocks) is one
// an earlier run made and could not clean up (the daemon was killed): it
// holds nothing but a block, and that block records no mode of a file of
// the user's.
bool made_by_a_run(std::string_view existing, std::string_view stripped) {
    return stripped.empty() && existing.find(kBeginMarker) != std::string_view::npos && !recorded_mode(existing);
}

} // namespace

fs::path dev_vars_path(const fs::path& project, const std::optional<std::string>& environment) {
    if (!environment || environment->empty()) {
        return project / ".dev.vars";
    }
    return project / (".dev.vars." + *environment);
}

std::string strip_managed_block(std::string_view text) {
    std::string out;
    std::size_t copied = 0;
    std::size_t from = 0;
    for (;;) {
        const auto start = find_block_start(text, from);
        if (!start) {
            break;
        }
        const std::size_t begin = start->at;
        // Up to and with the end marker's line; without one, the rest.
        std::size_t stop = text.size();
        for (std::size_t at = line_end(text, begin); at < text.size(); at = line_end(text, at)) {
            const std::size_t end = line_end(text, at);
            if (trim(text.substr(at, end - at)) == kEndMarker) {
                stop = end;
                break;
            }
        }
        out.append(text.substr(copied, begin - copied));
        copied = stop;
        from = stop;
    }
    out.append(text.substr(copied));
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
    // A file an earlier run made and could not clean up is still this
    // system's own.
    const bool created = !existing || made_by_a_run(*existing, stripped);
    // The mode the user's file has (the one an earlier run's block records,
    // when that run left its block) goes into the begin line.
    std::optional<unsigned> mode;
    if (existing && !created) {
        mode = recorded_mode(*existing);
        if (!mode) {
            mode = mode_of(path);
        }
    }
    // The block's lines end as the file's own do.
    const std::string_view eol = line_end_of(stripped);
    std::string block;
    block.append(begin_line(mode)).append(eol);
    block.append(kTokenVar).append("=").append(token).append(eol);
    block.append(kEndMarker).append(eol);
    // After the user's last line; before their first when that last line
    // has no line feed, so that none has to be added to their bytes.
    const bool after = stripped.empty() || stripped.back() == '\n';
    const std::string content = after ? stripped + block : block + stripped;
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
    if (stripped == *existing) {
        return {};
    }
    if (!trim(stripped).empty() || !file.created) {
        TRY(persistence::atomic_write_following_symlinks(file.path, stripped));
        if (const auto mode = recorded_mode(*existing)) {
            TRY(set_mode(file.path, *mode));
        }
        return {};
    }
    std::error_code ec;
    fs::remove(file.path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

Result<std::size_t, IoError> sweep_left_blocks(const fs::path& project) {
    std::size_t swept = 0;
    std::optional<IoError> first_error;
    std::error_code ec;
    for (fs::directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name != ".dev.vars" && !name.starts_with(".dev.vars.") && name != ".env.local") {
            continue;
        }
        auto existing = read_existing(it->path());
        if (!existing) {
            if (!first_error) first_error = std::move(existing).error();
            continue;
        }
        if (!*existing || (*existing)->find(kBeginMarker) == std::string::npos) {
            continue;
        }
        const std::string stripped = strip_managed_block(**existing);
        if (stripped == **existing) {
            continue;
        }
        auto removed = remove_token(TokenFile{it->path(), made_by_a_run(**existing, stripped)});
        if (!removed) {
            if (!first_error) first_error = std::move(removed).error();
            continue;
        }
        ++swept;
    }
    if (first_error) {
        return Err(std::move(*first_error));
    }
    return swept;
}

} // namespace tolvex::sidecar::dev_vars
