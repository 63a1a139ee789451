/*
 * Keeps a project's icons as files in one directory, each slot under its own name prefix.
 * stage_for_slot checks a source and writes it under hidden names, commit_staged renames those
 * into the slot and removes what they replace, and discard_staged drops them. recover_staged
 * settles what an interrupted run left, using the hash the caller expects. slot_file finds the
 * file to use, preferring the PNG rendering of an SVG. The directory is the only state, so the
 * file names carry all the meaning.
 */
#include "core/project_appearance/store.hpp"

#include "core/base/fd.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/bounded_read.hpp"
#include "core/project_appearance/sniff.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tolvex::project_appearance {

namespace fs = std::filesystem;

std::string_view icon_format_extension(IconFormat format) noexcept {
    switch (format) {
    case IconFormat::Png: return "png";
    case IconFormat::Jpeg: return "jpg";
    case IconFormat::Ico: return "ico";
    case IconFormat::WebP: return "webp";
    case IconFormat::Gif: return "gif";
    case IconFormat::Svg: return "svg";
    }
    return "png";
}

// 256 KiB for SVG and 2 MiB for the raster formats.
std::uint64_t icon_format_cap(IconFormat format) noexcept {
    return format == IconFormat::Svg ? 262144 : 2097152;
}

std::string AppearanceError::display() const {
    return std::visit(
        [](const auto& k) -> std::string {
            using K = std::decay_t<decltype(k)>;
            if constexpr (std::same_as<K, TooLarge>) {
                return fmt::format("source file too large: {} bytes (cap: {} bytes)", k.bytes, k.cap);
            } else if constexpr (std::same_as<K, UnsupportedFormat>) {
                return "unsupported or unrecognized image format";
            } else if constexpr (std::same_as<K, RasterizationFailed>) {
                return "SVG rasterization failed: " + k.message;
            } else if constexpr (std::same_as<K, NotAFile>) {
                return "source path is not a regular file: " + lossy_path(k.path);
            } else {
                // Whatever kind has no branch above lands here and must have a `source`, so a new
                // kind needs a branch of its own.
                return "IO error: " + k.source.display();
            }
        },
        kind_);
}

Result<void, IoError> delete_project_dir(const fs::path& project_dir) {
    struct stat st{};
    // A missing directory counts as deleted. lstat looks at the entry itself, so a dangling link
    // is still found and removed.
    if (::lstat(project_dir.c_str(), &st) != 0) {
        return {};
    }
    std::error_code ec;
    fs::remove_all(project_dir, ec);
    if (ec) {
        return Err(IoError::from_errno(ec.value()));
    }
    return {};
}

namespace store {

namespace {

// Equal to the largest icon_format_cap, because the file is read before its format is known.
// Raising a format's cap above this has no effect unless this value rises too.
constexpr std::uint64_t kReadCap = 2097152;

AppearanceError io(IoError e) {
    return AppearanceError(AppearanceError::Io{std::move(e)});
}

// Lower-case hex, two digits a byte: 32 bytes give 64 characters. recover_staged compares this
// text exactly.
std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned int i = 0; i < len; ++i) {
        out += fmt::format("{:02x}", digest[i]);
    }
    return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The name begins with the slot's own prefix, so collect_slot_files returns the rendering too;
// callers that want only the copy have to filter it out.
fs::path rendering_path(const fs::path& dir, IconSlot slot) {
    return dir / (std::string(slot_base_name(slot)) + ".rendered.png");
}

} // namespace

std::string_view slot_base_name(IconSlot slot) noexcept {
    return slot == IconSlot::Inferred ? "icon-inferred" : "icon-custom";
}

// A directory that cannot be opened gives an empty list. The result is sorted by name because
// directory iteration has no fixed order.
std::vector<fs::path> collect_slot_files(const fs::path& project_dir, IconSlot slot) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(project_dir, ec);
    if (ec) {
        return out;
    }
    // The dot belongs to the prefix, so "icon-custom2.png" is not taken for a file of
    // "icon-custom".
    const std::string prefix = std::string(slot_base_name(slot)) + ".";
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().native();
        if (!is_valid_utf8(name) || name.rfind(prefix, 0) != 0 || ends_with(name, ".partial")) {
            continue;
        }
        std::error_code type_ec;
        if (!fs::is_regular_file(it->path(), type_ec)) {
            continue;
        }
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    return out;
}

// Writes beside the target and renames over it, so a reader finds the old content or the new, not
// a half-written file. Staying in the same directory keeps the rename on one file system. A failed
// write can leave the partial file behind; the next write to the same target truncates it.
Result<void, IoError> write_atomic(const fs::path& target, std::string_view bytes) {
    const auto name = target.filename().native();
    const fs::path partial =
        target.parent_path() / (!name.empty() && is_valid_utf8(name) ? name + ".partial" : std::string("icon.partial"));
    {
        // The enclosing block closes the descriptor before the rename.
        const UniqueFd fd(::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd) {
            return Err(IoError::last_os_error());
        }
        std::size_t done = 0;
        while (done < bytes.size()) {
            // write may take fewer bytes than offered, so each round continues at `done`; an
            // interrupted call is repeated.
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return Err(IoError::last_os_error());
            }
            done += static_cast<std::size_t>(n);
        }
    }
    if (::rename(partial.c_str(), target.c_str()) != 0) {
        return Err(IoError::last_os_error());
    }
    return {};
}

// Leaves the slot's current files untouched. On success the caller owns the staged files and must
// pass them to commit_staged or discard_staged; on failure those already staged are removed.
Result<StagedIcon, AppearanceError> stage_for_slot(const fs::path& project_dir, IconSlot slot, const fs::path& source) {
    std::error_code ec;
    if (!fs::is_regular_file(source, ec)) {
        return Err(AppearanceError(AppearanceError::NotAFile{source}));
    }
    // Asks for one byte over the cap, so that a file which is too large can be told from one that
    // just fits.
    auto read = bounded_read::read_bytes_capped(source, kReadCap + 1);
    if (!read) {
        return Err(io(std::move(read).error()));
    }
    const std::string& bytes = *read;
    if (bytes.size() > kReadCap) {
        return Err(AppearanceError(AppearanceError::TooLarge{bytes.size(), kReadCap}));
    }
    const auto format = TRY(sniff::detect(bytes));
    // The second, tighter check matters for SVG: 300000 bytes pass the reading cap but exceed
    // 262144.
    if (bytes.size() > icon_format_cap(format)) {
        return Err(AppearanceError(AppearanceError::TooLarge{bytes.size(), icon_format_cap(format)}));
    }
    fs::create_directories(project_dir, ec);
    if (ec) {
        return Err(io(IoError::from_errno(ec.value())));
    }
    // The hash covers the source's bytes, not the rendering. The file list starts empty and grows
    // only after a successful write, so discarding touches nothing else.
    StagedIcon staged{project_dir, slot, sha256_hex(bytes), {}};
    // A leading dot keeps the staged names out of the slot's files.
    const auto stage = [&](const fs::path& target, std::string_view content) -> Result<void, AppearanceError> {
        // For example ".icon-custom.svg.staged" for "icon-custom.svg"; recover_staged takes this
        // pattern apart again, so the two must change together.
        const fs::path at = project_dir / ("." + target.filename().native() + ".staged");
        if (auto w = write_atomic(at, content); !w) {
            discard_staged(staged);
            return Err(io(std::move(w).error()));
        }
        staged.files.emplace_back(at, target);
        return {};
    };
    // The copy is staged before its rendering, and commit_staged renames in list order.
    // recover_staged relies on this when it finds a rendering without a copy.
    TRY(stage(project_dir / fmt::format("{}.{}", slot_base_name(slot), icon_format_extension(format)), bytes));
    if (format == IconFormat::Svg) {
        // An SVG that cannot be rendered fails here, before the slot has changed, so the previous
        // icon stays.
        auto png = rasterize_svg(bytes);
        if (!png) {
            discard_staged(staged);
            return Err(std::move(png).error());
        }
        TRY(stage(rendering_path(project_dir, slot), *png));
    }
    return staged;
}

Result<void, AppearanceError> commit_staged(const StagedIcon& staged) {
    // Listed before the renames, so it holds the files of the previous icon.
    const auto before = collect_slot_files(staged.project_dir, staged.slot);
    for (const auto& [at, target] : staged.files) {
        if (::rename(at.c_str(), target.c_str()) != 0) {
            const IoError error = IoError::last_os_error();
            // Files renamed before the failure stay in the slot; only those still under their
            // staged names are removed.
            discard_staged(staged);
            return Err(io(error));
        }
    }
    std::error_code ec;
    for (const auto& old : before) {
        // A rename has already replaced an old file of the same name, so deleting it would delete
        // the new icon. When a PNG follows an SVG, both the old copy and its rendering go; a
        // rendering left behind would be preferred by slot_file.
        const bool kept = std::any_of(staged.files.begin(), staged.files.end(),
                                      [&](const auto& file) { return file.second.filename() == old.filename(); });
        if (!kept) {
            fs::remove(old, ec);
        }
    }
    return {};
}

void discard_staged(const StagedIcon& staged) {
    // Errors are ignored, and removing a path that has already been renamed away does nothing.
    std::error_code ec;
    for (const auto& file : staged.files) {
        fs::remove(file.first, ec);
    }
}

// Finishes the staged change when the staged copy has the expected hash and otherwise discards it,
// except for a rendering whose copy already reached the slot. Without an expected hash, whatever
// was staged is dropped.
void recover_staged(const fs::path& project_dir, IconSlot slot, const std::optional<std::string>& expected) {
    const std::string prefix = "." + std::string(slot_base_name(slot)) + ".";
    const std::string rendering_name = rendering_path(project_dir, slot).filename().native();
    std::optional<std::pair<fs::path, fs::path>> copy;
    std::optional<std::pair<fs::path, fs::path>> rendering;
    std::vector<fs::path> leftovers;
    std::error_code ec;
    fs::directory_iterator it(project_dir, ec);
    if (ec) {
        return;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        const std::string name = it->path().filename().native();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        std::error_code type_ec;
        // symlink_status does not follow links, so a link with a staged name is not taken for a
        // staged file.
        if (!ends_with(name, ".staged") || !fs::is_regular_file(it->symlink_status(type_ec))) {
            if (ends_with(name, ".staged.partial")) {
                leftovers.push_back(it->path());
            }
            continue;
        }
        // Removes the leading dot and the suffix: ".icon-custom.svg.staged" becomes
        // "icon-custom.svg".
        const std::string target = name.substr(1, name.size() - 1 - std::string_view(".staged").size());
        auto entry = std::make_pair(it->path(), project_dir / target);
        if (target == rendering_name) {
            rendering = std::move(entry);
        } else if (!copy) {
            copy = std::move(entry);
        } else {
            leftovers.push_back(it->path());
        }
    }
    // Deleted only after the loop, so the directory is not altered by this function while it is
    // being read.
    for (const auto& path : leftovers) {
        fs::remove(path, ec);
    }
    // The hash stays empty because commit_staged and discard_staged do not read it.
    StagedIcon staged{project_dir, slot, {}, {}};
    if (copy) {
        staged.files.push_back(*copy);
    }
    if (rendering) {
        staged.files.push_back(*rendering);
    }
    if (staged.files.empty()) {
        return;
    }
    std::optional<std::string> hash;
    if (copy) {
        if (auto read = file_sha256(copy->first)) {
            hash = std::move(*read);
        }
    }
    // The test of `expected` comes first because two empty optionals compare equal, and an
    // unreadable copy would then be committed.
    if (expected && hash == expected) {
        (void)commit_staged(staged);
        return;
    }
    // A commit cut short between its renames: the copy is in the slot, its
    // rendering still beside it.
    if (expected && !copy && rendering) {
        // commit_staged would not do here: the copy in the slot is not in the staged list, so it
        // would be deleted as an old file. Only the rendering is renamed, and only if the slot's
        // single copy has the expected hash.
        auto files = collect_slot_files(project_dir, slot);
        std::erase_if(files, [&](const fs::path& p) { return p.filename() == rendering_name; });
        if (files.size() == 1) {
            if (auto in_slot = file_sha256(files.front()); in_slot && *in_slot == *expected) {
                (void)::rename(rendering->first.c_str(), rendering->second.c_str());
                return;
            }
        }
    }
    discard_staged(staged);
}

// Stages and commits in one step, returning the hash of the source's bytes, for an SVG as well.
Result<std::string, AppearanceError> copy_to_slot(const fs::path& project_dir, IconSlot slot, const fs::path& source) {
    auto staged = TRY(stage_for_slot(project_dir, slot, source));
    TRY(commit_staged(staged));
    return std::move(staged.sha256);
}

Result<std::string, IoError> file_sha256(const fs::path& path) {
    // Copies written by stage_for_slot fit within the cap, so their whole content is hashed.
    auto read = bounded_read::read_bytes_capped(path, kReadCap + 1);
    if (!read) {
        return Err(std::move(read).error());
    }
    return sha256_hex(*read);
}

// Not a pure lookup: when several copies are present and there is no rendering, it keeps the
// newest and deletes the others.
std::optional<fs::path> slot_file(const fs::path& project_dir, IconSlot slot) {
    std::error_code ec;
    if (!fs::is_directory(project_dir, ec)) {
        return std::nullopt;
    }
    const fs::path rendering = rendering_path(project_dir, slot);
    if (fs::is_regular_file(rendering, ec)) {
        return rendering;
    }
    auto files = collect_slot_files(project_dir, slot);
    std::erase_if(files, [&](const fs::path& p) { return p.filename() == rendering.filename(); });
    if (files.empty()) {
        return std::nullopt;
    }
    if (files.size() == 1) {
        return files.front();
    }
    // Seconds come first in the pair, so nanoseconds decide only between times in the same second.
    auto mtime = [](const fs::path& p) -> std::optional<std::pair<std::int64_t, long>> {
        struct stat st{};
        if (::stat(p.c_str(), &st) != 0) {
            return std::nullopt;
        }
        return std::pair<std::int64_t, long>{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    };
    // Unreadable times count as older than any other (nullopt sorts first).
    std::stable_sort(files.begin(), files.end(), [&](const fs::path& a, const fs::path& b) { return mtime(a) < mtime(b); });
    // The order is ascending, so the newest is last. Equal times keep the name order of
    // collect_slot_files: of a .jpg and a .png with the same time, the .png stays.
    const fs::path keep = files.back();
    files.pop_back();
    for (const auto& f : files) {
        fs::remove(f, ec);
    }
    return keep;
}

void delete_slot(const fs::path& project_dir, IconSlot slot) {
    std::error_code ec;
    // Takes the rendering along with the copy. Staged files begin with a dot and are not matched,
    // so they remain.
    for (const auto& f : collect_slot_files(project_dir, slot)) {
        fs::remove(f, ec);
    }
}

} // namespace store

} // namespace tolvex::project_appearance
