/*
 * Composes certutil and vfychain command lines, runs them through the shell helper and reports
 * either their success or their output. Paths and names from the caller are single-quoted before
 * they enter a command.
 */
#include "support/nss_db.hpp"

#include <cstdlib>

namespace tolvex::test {

namespace {

// The sql: prefix selects NSS's SQLite format; it is quoted together with the path so that both
// stay one argument.
std::string nss_database_arg(const std::filesystem::path& dir) { return single_quoted("sql:" + dir.string()); }

} // namespace

bool nss_tools_present() {
    return run_shell("command -v certutil >/dev/null && command -v vfychain >/dev/null").status == 0;
}

bool make_nss_database(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    return run_shell("certutil -N --empty-password -d " + nss_database_arg(dir) + " 2>&1").status == 0;
}

bool add_to_nss_database(const std::filesystem::path& dir, const std::string& nickname,
                         const std::filesystem::path& cert, const std::string& trust) {
    return run_shell("certutil -A -d " + nss_database_arg(dir) + " -n " + single_quoted(nickname) + " -t " +
                     single_quoted(trust) + " -i " + single_quoted(cert.string()) + " 2>&1")
               .status == 0;
}

std::string nss_listing(const std::filesystem::path& dir) {
    return run_shell("certutil -L -d " + nss_database_arg(dir) + " 2>&1").output;
}

ShellRun nss_verify_server(const std::filesystem::path& dir, const std::filesystem::path& leaf) {
    // -a says that the certificate file is base64 text, not DER.
    return run_shell("vfychain -d " + nss_database_arg(dir) + " -u 1 -a " + single_quoted(leaf.string()) + " 2>&1");
}

} // namespace tolvex::test
