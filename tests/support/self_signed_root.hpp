#pragma once

// A throwaway self-signed root certificate, as the reverse proxy's local
// certificate authority leaves one on disk.

#include <filesystem>
#include <string_view>

namespace tolvex::test {

// Writes a fresh self-signed root (RSA 2048, valid for an hour) as PEM to
// `path`, creating its parent directories.
void write_self_signed_root(const std::filesystem::path& path, std::string_view common_name = "Tolvex Local CA");

} // namespace tolvex::test
