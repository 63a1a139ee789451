#pragma once

namespace tolvex::cli {

// Entry point of the `tolvex` program: answers a completion request, parses
// the arguments and ends with the status the parse or the command sets.
int run(int argc, char** argv);

} // namespace tolvex::cli
