#include "core/app/corporate_ca.hpp"

#include "core/app/data_dir.hpp"
#include "core/app/parts.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/certs/certs.hpp"
#include "core/net/net.hpp"
#include "core/persistence/atomic.hpp"

#include <system_error>

namespace tolvex::app {

namespace {

void remove_stale_bundle(const AppDataDir& data_dir) {
    std::error_code ec;
    const auto path = corporate_ca_bundle_path(data_dir);
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        eprint_line("[certs] could not remove the stale corporate CA bundle " + path.string() + ": " + ec.message());
    }
}

// The corporate roots this machine trusts, each as (subject, PEM). None on
// this platform yet.
std::vector<std::pair<std::string, std::string>> detect_corporate_roots() {
    return {};
}

} // namespace

std::filesystem::path corporate_ca_bundle_path(const AppDataDir& data_dir) {
    return data_dir.root() / "corporate-ca.pem";
}

CorporateCaContext CorporateCaContext::detect_and_write(const AppDataDir& data_dir) {
    CorporateCaContext context;
    std::string bundle;
    for (auto& [subject, pem] : detect_corporate_roots()) {
        context.subjects.push_back(std::move(subject));
        bundle += pem;
        context.pem_certificates.push_back(std::move(pem));
    }
    if (context.pem_certificates.empty()) {
        remove_stale_bundle(data_dir);
        return context;
    }
    const auto path = corporate_ca_bundle_path(data_dir);
    if (auto written = persistence::atomic_write_to_target(path, bundle); !written) {
        eprint_line("[certs] could not write the corporate CA bundle " + path.string() + ": " +
                    written.error().display());
        return context;
    }
    context.bundle = path;
    return context;
}

CorporateCaContext CorporateCaContext::disabled(const AppDataDir& data_dir) {
    remove_stale_bundle(data_dir);
    return {};
}

CorporateCaContext apply_corporate_ca(const AppDataDir& data_dir, bool detection) {
    auto context = detection ? CorporateCaContext::detect_and_write(data_dir) : CorporateCaContext::disabled(data_dir);
    net::set_supply_chain_extra_roots(context.pem_certificates);
    certs::set_active_bundle(context.bundle);
    return context;
}

const CorporateCaContext& apply_corporate_ca(Tolvex& app) {
    auto& parts = app.parts();
    parts.corporate_ca = apply_corporate_ca(app.data_dir(), app.settings().corporate_ca_detection);
    return parts.corporate_ca;
}

} // namespace tolvex::app
