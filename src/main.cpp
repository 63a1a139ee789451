/*
 * Passes argc and argv to cli::run and exits with its result.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) {
    return tolvex::cli::run(argc, argv);
}
