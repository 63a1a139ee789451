#pragma once

// Finding the processes a test started by what their command lines say.

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <vector>

namespace tolvex::test {

// The live processes (zombies left out) whose command line mentions
// `needle`, found under `proc` (this machine's /proc unless a test gives a
// stand-in). Processes start and end all the while the walk reads their
// files: one that is gone by the time its files are read is passed over.
std::vector<pid_t> pids_mentioning(std::string_view needle, const std::filesystem::path& proc = "/proc");

} // namespace tolvex::test
