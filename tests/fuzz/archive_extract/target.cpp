// Unpacking a downloaded archive (a Node.js release, a service build, the
// application tree, the command-line program): the input is the archive's
// bytes, whatever they are (gzip-compressed tar, plain tar, zip, junk). The
// property: nothing is written outside the destination. Beside the
// destination stands a directory that must stay as it was; inside, no
// device or FIFO appears, no mode carries set-id or group/other write bits,
// and no link resolves outside the destination.

#include "fuzz_input.hpp"
#include "fuzz_target.hpp"

#include "core/artifact_controllers/extraction.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::size_t count(const fs::path& dir) {
    std::error_code ec;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir, ec), fs::directory_iterator()));
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Whether the link at `rel` (below `root_fd`) leads outside the directory:
// the kernel resolves it beneath the directory or says it would leave it.
bool escapes(int root_fd, const fs::path& rel) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH;
    const long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
    if (fd >= 0) {
        ::close(static_cast<int>(fd));
        return false;
    }
    return errno == EXDEV;
}

} // namespace

TOLVEX_FUZZ_TARGET(archive_extract) {
    using namespace tolvex;
    const fs::path& scratch = fuzz::fresh_scratch_dir();
    const fs::path archive = scratch / "archive";
    fuzz::write_file(archive, data);
    const fs::path box = scratch / "box";
    const fs::path dest = box / "dest";
    fs::create_directories(dest);
    fs::permissions(dest, fs::perms(0700));
    fs::create_directories(box / "outside");
    fuzz::write_file(box / "outside" / "keep", "kept");

    // Small bounds keep each input well within the engine's time limit.
    const artifact_controllers::ExtractLimits limits{500, 4 << 20};
    (void)artifact_controllers::extract_tar_gz_blocking(archive, dest, limits);

    fuzz_check(count(scratch) == 2);
    fuzz_check(count(box) == 2);
    fuzz_check(count(box / "outside") == 1);
    fuzz_check(read(box / "outside" / "keep") == "kept");
    struct stat st {};
    fuzz_check(::lstat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 07777) == 0700);

    const int root = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fuzz_check(root >= 0);
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dest, fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec)) {
        fuzz_check(::lstat(it->path().c_str(), &st) == 0);
        const mode_t type = st.st_mode & S_IFMT;
        fuzz_check(type == S_IFREG || type == S_IFDIR || type == S_IFLNK);
        if (type != S_IFLNK) {
            fuzz_check((st.st_mode & 07022) == 0);
        } else {
            fuzz_check(!escapes(root, it->path().lexically_relative(dest)));
        }
    }
    ::close(root);
}
