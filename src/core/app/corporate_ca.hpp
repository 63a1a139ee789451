#pragma once

// The corporate root certificates: roots the user's machine trusts beyond
// the built-in ones (a company's TLS-inspecting proxy), which our outbound
// clients and Node.js children must trust too. The context records what was
// detected and where their bundle (one PEM file in the data directory) is.
//
// This platform has no detection of its own yet: detection finds no roots,
// so no bundle is written and a stale one is removed.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::app {

class AppDataDir;
class Tolvex;

struct CorporateCaContext {
    // In detection order.
    std::vector<std::string> subjects;
    std::vector<std::string> pem_certificates;
    // The bundle file, when roots were detected and written.
    std::optional<std::filesystem::path> bundle;

    // Detects the trusted corporate roots and writes their bundle (removes a
    // stale one when there are none). Blocking file I/O; never fails: a
    // bundle that cannot be written is reported on standard error and left
    // out.
    static CorporateCaContext detect_and_write(const AppDataDir& data_dir);
    // Removes a stale bundle; no roots.
    static CorporateCaContext disabled(const AppDataDir& data_dir);
};

// The bundle's path in the data directory.
std::filesystem::path corporate_ca_bundle_path(const AppDataDir& data_dir);

// detect_and_write when `detection` is on, else disabled; then makes the
// detected roots the extra roots of every outbound client built afterwards
// and the bundle the active bundle of new Node.js children.
CorporateCaContext apply_corporate_ca(const AppDataDir& data_dir, bool detection);

// The same with the object's data directory and setting; the new context
// replaces the object's. Call with the application lock held.
const CorporateCaContext& apply_corporate_ca(Tolvex& app);

} // namespace tolvex::app
