// tolvex-helper: the privileged helper. Runs as root, started by systemd's
// socket activation (tolvex-helper.socket) or binding its socket itself
// (/run/tolvex/helper.sock).
//
//   tolvex-helper
//
// The program root runs takes no arguments: whatever could move its view of
// the system (where its socket is, which passwd, group, CA store or hooks it
// reads) would be handed to root by whoever chose the arguments. The build
// of the tests alone (TOLVEX_HELPER_TEST_SEAMS, never installed) takes
//
//   tolvex-helper [--socket PATH] [--root DIR]
//
// --socket names the socket to bind when systemd passes none; --root puts
// every system path the helper touches below DIR.

#include "core/base/stderr_sink.hpp"
#include "core/helper_protocol/wire.hpp"
#include "helper/helper.hpp"
#include "helper/log.hpp"
#include "helper/server.hpp"

#include <csignal>
#include <string>
#include <string_view>

#include <sys/stat.h>

namespace {

int usage() {
#ifdef TOLVEX_HELPER_TEST_SEAMS
    tolvex::eprint_line("usage: tolvex-helper [--socket PATH] [--root DIR]");
#else
    tolvex::eprint_line("usage: tolvex-helper (it takes no arguments)");
#endif
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string socket_path(tolvex::helper_protocol::kDefaultSocketPath);
    std::string root = "/";
#ifdef TOLVEX_HELPER_TEST_SEAMS
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if ((arg == "--socket" || arg == "--root") && i + 1 < argc) {
            (arg == "--socket" ? socket_path : root) = argv[++i];
        } else {
            return usage();
        }
    }
#else
    (void)argv;
    if (argc > 1) {
        return usage();
    }
#endif
    // Whatever the helper creates without a mode of its own is root's and
    // readable by all, as a system service's files are, whichever umask its
    // starter had (a launcher's 0077 for its socket, an administrator's).
    ::umask(022);
    // A client that hangs up before its reply must not end the helper.
    std::signal(SIGPIPE, SIG_IGN);

    tolvex::helper::HelperConfig config{tolvex::helper::SystemPaths(root), TOLVEX_VERSION};
    tolvex::helper::HelperLog log(config.paths);
    tolvex::helper::HelperImpl impl(std::move(config), log);

    std::string warning;
    auto listener = tolvex::helper::open_helper_socket(socket_path, tolvex::helper::SystemPaths(root), &warning);
    if (!listener) {
        tolvex::eprint_area("[helper]", "cannot listen on " + socket_path + ": " + listener.error().display());
        return 1;
    }
    if (!warning.empty()) {
        tolvex::eprint_area("[helper]", warning);
    }
    tolvex::helper::serve(listener->get(), impl);
    tolvex::eprint_area("[helper]", "accept failed; exiting");
    return 1;
}
