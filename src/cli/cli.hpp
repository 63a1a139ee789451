#pragma once

namespace tolvex::cli {

// Entry point of the command line; returns the process exit status.
int run(int argc, char** argv);

} // namespace tolvex::cli
