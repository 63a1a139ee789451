/*
 * Moves whole files between disk and memory through binary streams, so bytes pass unchanged;
 * stream failures raise no exception, but creating the parent directories can throw.
 */
#include "support/files.hpp"

#include <fstream>
#include <sstream>

namespace tolvex::test {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_text(const std::filesystem::path& path, std::string_view bytes) {
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path());
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

} // namespace tolvex::test
