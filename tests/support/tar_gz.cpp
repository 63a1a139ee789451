#include "support/tar_gz.hpp"

#include "support/files.hpp"

#include <archive.h>
#include <archive_entry.h>

namespace tolvex::test {

namespace {

enum class Format { TarGz, Zip };

bool write_archive(const std::filesystem::path& path, const std::vector<TarEntry>& entries, Format format) {
    archive* a = archive_write_new();
    if (format == Format::TarGz) {
        archive_write_add_filter_gzip(a);
        archive_write_set_format_pax_restricted(a);
    } else {
        archive_write_set_format_zip(a);
    }
    if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
        archive_write_free(a);
        return false;
    }
    for (const auto& e : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.name.c_str());
        archive_entry_set_perm(entry, e.mode);
        switch (e.type) {
        case TarEntry::File:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
            break;
        case TarEntry::Dir: archive_entry_set_filetype(entry, AE_IFDIR); break;
        case TarEntry::Symlink:
            archive_entry_set_filetype(entry, AE_IFLNK);
            archive_entry_set_symlink(entry, e.content.c_str());
            break;
        case TarEntry::Hardlink:
            archive_entry_set_filetype(entry, AE_IFREG);
            archive_entry_set_hardlink(entry, e.content.c_str());
            break;
        case TarEntry::Fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        case TarEntry::CharDevice:
            archive_entry_set_filetype(entry, AE_IFCHR);
            archive_entry_set_rdevmajor(entry, 1);
            archive_entry_set_rdevminor(entry, 1);
            break;
        case TarEntry::BlockDevice:
            archive_entry_set_filetype(entry, AE_IFBLK);
            archive_entry_set_rdevmajor(entry, 7);
            archive_entry_set_rdevminor(entry, 0);
            break;
        }
        archive_write_header(a, entry);
        if (e.type == TarEntry::File) {
            archive_write_data(a, e.content.data(), e.content.size());
        }
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return true;
}

} // namespace

bool make_tar_gz(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
    return write_archive(path, entries, Format::TarGz);
}

bool make_zip(const std::filesystem::path& path, const std::vector<TarEntry>& entries) {
    return write_archive(path, entries, Format::Zip);
}

std::vector<TarEntry> postgres_server_tree() {
    namespace fs = std::filesystem;
    std::vector<TarEntry> entries{{"bin", TarEntry::Dir, "", 0755}};
    for (const char* tool : {"postgres", "initdb", "pg_isready"}) {
        entries.push_back({std::string("bin/") + tool, TarEntry::File,
                           read_text(fs::path("/usr/lib/postgresql/15/bin") / tool), 0755});
    }
    entries.push_back({"lib", TarEntry::Dir, "", 0755});
    for (const auto& module : fs::directory_iterator("/usr/lib/postgresql/15/lib")) {
        if (module.is_regular_file() && module.path().extension() == ".so") {
            entries.push_back(
                {"lib/" + module.path().filename().string(), TarEntry::File, read_text(module.path()), 0644});
        }
    }
    return entries;
}

} // namespace tolvex::test
