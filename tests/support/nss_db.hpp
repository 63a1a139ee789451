#pragma once

// NSS certificate databases as browsers keep them, made and read with NSS's
// own tools (certutil and vfychain from libnss3-tools).

#include "support/shell.hpp"

#include <filesystem>
#include <string>

namespace tolvex::test {

// Whether certutil and vfychain can be run.
bool nss_tools_present();

// An empty database in `dir` (created with its parents), as a browser
// leaves one on its first start. False when certutil fails.
bool make_nss_database(const std::filesystem::path& dir);

// Adds the PEM certificate `cert` under `nickname` with `trust` ("C,,").
bool add_to_nss_database(const std::filesystem::path& dir, const std::string& nickname,
                         const std::filesystem::path& cert, const std::string& trust = "C,,");

// `certutil -L` of the database: one line per certificate after a header.
std::string nss_listing(const std::filesystem::path& dir);

// NSS's verifier on the server certificate `leaf` (PEM) against the
// database: status 0 when it accepts it, and what it said.
ShellRun nss_verify_server(const std::filesystem::path& dir, const std::filesystem::path& leaf);

} // namespace tolvex::test
