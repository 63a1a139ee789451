#include "support/processes.hpp"

#include "support/files.hpp"

#include <string>

namespace tolvex::test {

namespace fs = std::filesystem;

std::vector<pid_t> pids_mentioning(std::string_view needle, const fs::path& proc) {
    std::vector<pid_t> pids;
    for (const auto& entry : fs::directory_iterator(proc)) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process reaped after its file was opened fails the read
        // (ESRCH); an istreambuf_iterator would throw that out of the
        // stream, read_text gives it as empty.
        const auto cmdline = read_text(entry.path() / "cmdline");
        const auto stat = read_text(entry.path() / "stat");
        const auto close = stat.rfind(')');
        const bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (!zombie && cmdline.find(needle) != std::string::npos) {
            pids.push_back(static_cast<pid_t>(std::stoi(name)));
        }
    }
    return pids;
}

} // namespace tolvex::test
