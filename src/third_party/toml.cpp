// toml++'s compiled part, built into the program itself so that it does not
// load the shared library (and with it the shared C++ runtime) at every start.

#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
