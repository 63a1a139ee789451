#pragma once

// The process-wide active extra certificate bundle: a PEM file of corporate
// root certificates that children (Node.js through NODE_EXTRA_CA_CERTS) and
// our own clients should trust. None until something sets it.
//
// Reads and writes are safe from any thread (a reader-writer lock).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvex::certs {

// A copy of the active bundle's path, or nothing.
std::optional<std::filesystem::path> active_bundle();

// Sets (or, with nothing, clears) the active bundle.
void set_active_bundle(std::optional<std::filesystem::path> path);

} // namespace tolvex::certs
