#pragma once

// The corporate root certificates: roots the user's machine trusts beyond
// the built-in ones (a company's TLS-inspecting proxy), which our outbound
// clients and Node.js children must trust too. The context records what was
// detected and where their bundle (one PEM file in the data directory) is.
//
// Detection is certs::detect_corporate_roots over the system's trust
// settings; the bundle (certs::write_bundle) also carries the certificates
// of the file NODE_EXTRA_CA_CERTS named for this process, and exists only
// while there is at least one certificate to put in it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::certs {
class TrustSettingsSource;
}

namespace tolvex::app {

class AppDataDir;
class Tolvex;

struct CorporateCaContext {
    // In detection order.
    std::vector<std::string> subjects;
    std::vector<std::string> pem_certificates;
    // The bundle file, when this detection wrote one.
    std::optional<std::filesystem::path> bundle;

    // Detects the trusted corporate roots and writes their bundle (removes a
    // stale one when there is nothing to put in it). Blocking file I/O; never
    // fails: a bundle that cannot be written is left out.
    static CorporateCaContext detect_and_write(const AppDataDir& data_dir);
    // The same with another source of trust settings (tests).
    static CorporateCaContext detect_and_write(const AppDataDir& data_dir, const certs::TrustSettingsSource& source);
    // Removes a stale bundle; no roots. A bundle that cannot be removed is
    // told to `warn` (standard error when empty).
    static CorporateCaContext disabled(const AppDataDir& data_dir,
                                       const std::function<void(std::string)>& warn = {});
};

// The bundle's path in the data directory.
std::filesystem::path corporate_ca_bundle_path(const AppDataDir& data_dir);

// detect_and_write when `detection` is on, else disabled; then makes the
// detected roots the extra roots of every outbound client built afterwards
// and the bundle the active bundle of new Node.js children.
CorporateCaContext apply_corporate_ca(const AppDataDir& data_dir, bool detection,
                                      const std::function<void(std::string)>& warn = {});

// The same with the object's data directory and setting, its warnings on
// the daemon's log; the new context replaces the object's. Call with the
// application lock held.
const CorporateCaContext& apply_corporate_ca(Tolvex& app);

// Takes back what apply_corporate_ca made process-wide for `context`, when
// it still stands: the object that applied it is going, and a later object
// of this process (or a child it starts) must not get a bundle in a data
// directory that may be gone.
void withdraw_corporate_ca(const CorporateCaContext& context);

} // namespace tolvex::app
