#include "core/app/corporate_ca.hpp"

#include "core/app/data_dir.hpp"
#include "core/app/logging.hpp"
#include "core/app/parts.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/certs/certs.hpp"
#include "core/certs/roots.hpp"
#include "core/net/net.hpp"

#include <system_error>

namespace tolvex::app {

namespace {

void remove_stale_bundle(const AppDataDir& data_dir, const std::function<void(std::string)>& warn) {
    std::error_code ec;
    const auto path = corporate_ca_bundle_path(data_dir);
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory) {
        std::string line = "[certs] could not remove the stale corporate CA bundle " + path.string() + ": " + ec.message();
        if (warn) {
            warn(std::move(line));
        } else {
            eprint_line(line);
        }
    }
}

} // namespace

std::filesystem::path corporate_ca_bundle_path(const AppDataDir& data_dir) {
    return data_dir.root() / "ca-certificates.pem";
}

CorporateCaContext CorporateCaContext::detect_and_write(const AppDataDir& data_dir) {
    return detect_and_write(data_dir, certs::SystemTrustSettingsSource());
}

CorporateCaContext CorporateCaContext::detect_and_write(const AppDataDir& data_dir,
                                                        const certs::TrustSettingsSource& source) {
    CorporateCaContext context;
    // The local root the proxy signs development hosts with is this
    // system's own, never a corporate one.
    const auto roots = certs::detect_corporate_roots(source, certs::own_ca_der(data_dir.root()));
    for (const auto& root : roots) {
        context.subjects.push_back(root.subject);
        context.pem_certificates.push_back(certs::der_to_pem(root.der));
    }
    // A bundle that cannot be written is left out: children then get no
    // NODE_EXTRA_CA_CERTS from us, and the earlier bundle file stays whole.
    auto written = certs::write_bundle(corporate_ca_bundle_path(data_dir), roots);
    if (written) {
        context.bundle = *written;
    }
    return context;
}

CorporateCaContext CorporateCaContext::disabled(const AppDataDir& data_dir,
                                                const std::function<void(std::string)>& warn) {
    remove_stale_bundle(data_dir, warn);
    return {};
}

CorporateCaContext apply_corporate_ca(const AppDataDir& data_dir, bool detection,
                                      const std::function<void(std::string)>& warn) {
    auto context =
        detection ? CorporateCaContext::detect_and_write(data_dir) : CorporateCaContext::disabled(data_dir, warn);
    net::set_supply_chain_extra_roots(context.pem_certificates);
    certs::set_active_bundle(context.bundle);
    return context;
}

const CorporateCaContext& apply_corporate_ca(Tolvex& app) {
    auto& parts = app.parts();
    std::function<void(std::string)> warn;
    if (parts.log_tx) {
        warn = [&log = *parts.log_tx](std::string line) { try_log_infra_via(log, logs::LogLevel::Warn, std::move(line)); };
    }
    parts.corporate_ca = apply_corporate_ca(app.data_dir(), app.settings().corporate_ca_detection, warn);
    return parts.corporate_ca;
}

void withdraw_corporate_ca(const CorporateCaContext& context) {
    if (context.bundle && certs::active_bundle() == context.bundle) {
        certs::set_active_bundle(std::nullopt);
    }
    if (!context.pem_certificates.empty() && net::supply_chain_extra_roots() == context.pem_certificates) {
        net::set_supply_chain_extra_roots({});
    }
}

} // namespace tolvex::app
