// The first boot stage: the data directory made usable and consistent.

#include "core/app/stages.hpp"

#include "core/app/disk_copy.hpp"
#include "core/app/project_ops.hpp"
#include "core/base/stderr_sink.hpp"
#include "core/base/utf8.hpp"
#include "core/certs/certs.hpp"
#include "core/cli_location/cli_location.hpp"
#include "core/migrations/v7_artifact_layout.hpp"
#include "core/migrations/v7_wrangler_layout.hpp"
#include "core/migrations/v8_service_data_layout.hpp"
#include "core/net/net.hpp"
#include "core/persistence/atomic.hpp"
#include "core/shims/shims.hpp"
#include "core/sidecar/dev_vars.hpp"
#include "core/wrangler/project_reader.hpp"

namespace tolvex::app {

namespace fs = std::filesystem;

namespace {

// The per-user copy of the program goes once the system-wide copy exists,
// and an older layout's wrapper in its place becomes a real program.
void repair_cli_locations(const fs::path& root, const cli_location::Places& places) {
    if (!cli_location::build_owns_data_dir(root)) {
        return;
    }
    if (auto pruned = cli_location::prune_superseded_fallback(root, places); !pruned) {
        eprint_line("[tolvex-cli] could not remove the fallback CLI copy: " + pruned.error().display());
    } else if (*pruned) {
        eprint_line("[tolvex-cli] removed the superseded fallback CLI copy");
    }
    auto repaired = cli_location::repair_pre_split_fallback_cli(root, places);
    if (!repaired) {
        eprint_line("[tolvex-cli] could not repair the pre-split CLI wrapper: " + repaired.error().display());
    } else if (*repaired == cli_location::FallbackRepair::Replaced) {
        eprint_line("[tolvex-cli] replaced the pre-split CLI wrapper with a real copy");
    } else if (*repaired == cli_location::FallbackRepair::Deleted) {
        eprint_line("[tolvex-cli] removed the pre-split CLI wrapper (no payload to replace it)");
    }
}

} // namespace

Result<Recovered, AppError> Recovered::init(BootRuntime runtime, fs::path root,
                                            std::optional<environment::EnvironmentSource> environment,
                                            BootOverrides overrides) {
    auto data_dir = TRY(AppDataDir::create(std::move(root)));

    // Temporaries of atomic writes that an earlier daemon did not finish.
    for (const fs::path& dir :
         {data_dir.root(), data_dir.units_dir(), data_dir.services_dir(), data_dir.caddy_dir()}) {
        if (auto swept = persistence::cleanup_orphan_tmpfiles(dir); !swept) {
            eprint_line("[persistence] orphan-tmp sweep of " + lossy_path(dir) + " failed: " +
                        swept.error().display());
        }
    }

    // Read before the file: an edit made while it loads is then noticed by
    // the first save.
    const auto settings_stamp = document_stamp(data_dir.config_path());
    auto settings = settings::AppSettings::load(data_dir.config_path());

    auto frameworks = std::make_shared<const frameworks::FrameworkRegistry>();

    // Every registered project is brought up to date with its directory; a
    // project whose refresh fails (its directory is gone, say) stays as it
    // was. The registry is written back either way, so a new data directory
    // starts with an empty projects.json.
    auto projects = projects::ProjectRegistry::load(data_dir.projects_path());
    std::vector<Uuid> ids;
    ids.reserve(projects.projects.size());
    for (const auto& project : projects.projects) {
        ids.push_back(project.id);
    }
    const wrangler::WranglerFileReader wrangler_reader;
    for (const auto& id : ids) {
        (void)projects.refresh(id, *frameworks, wrangler_reader);
    }
    if (auto saved = projects.save(data_dir.projects_path()); !saved) {
        return Err(AppError::project(std::move(saved).error()));
    }
    const auto projects_stamp = document_stamp(data_dir.projects_path());
    // Nothing runs yet: a sidecar token block still in a project's variables
    // file was left by a daemon that was killed, and goes now rather than
    // when that project's sidecar next runs.
    for (const auto& project : projects.projects) {
        (void)sidecar::dev_vars::sweep_left_blocks(project.path);
    }

    migrations::v7_artifact_layout::run_all(
        data_dir.root(), [&](std::string_view name) { return data_dir.candidate().contents_of(name).other.empty(); });
    migrations::v7_wrangler_layout::run_all(data_dir.root());
    migrations::v8_service_data_layout::run_all(data_dir.root());
    migrations::v9_shim_layout::run_all(data_dir.root(), shims::FileShimOps());

    repair_cli_locations(data_dir.root(), overrides.cli_places);

    if (auto refreshed = shims::reconcile_installed_shims(data_dir.root()); !refreshed) {
        eprint_line("[tolvex-shims] could not refresh shim scripts: " + refreshed.error().display());
    } else if (*refreshed > 0) {
        eprint_line("[tolvex-shims] refreshed " + std::to_string(*refreshed) + " stale shim script(s)");
    }

    // Leftovers of interrupted downloads and extractions.
    // The runtimes' staging may belong to an install another process is
    // still running, so only old leftovers go (the manager's own sweep).
    const std::pair<fs::path, persistence::Subdirectories> artifact_dirs[] = {
        {data_dir.services_dir(), persistence::Subdirectories::AlsoSweep},
        {data_dir.cloudflared_app_dir(), persistence::Subdirectories::Skip},
    };
    for (const auto& [dir, subdirectories] : artifact_dirs) {
        if (auto swept = persistence::cleanup_orphan_artifact_temps(dir, subdirectories); !swept) {
            eprint_line("[persistence] orphan artifact-temp sweep of " + lossy_path(dir) + " failed: " +
                        swept.error().display());
        }
    }

    auto corporate_ca = apply_corporate_ca(data_dir, settings.corporate_ca_detection);
    if (!corporate_ca.subjects.empty()) {
        eprint_line("[certs] detected " + std::to_string(corporate_ca.subjects.size()) +
                    " corporate CA certificate(s) for NODE_EXTRA_CA_CERTS + supply-chain trust");
    }

    auto store = environment::EnvironmentStore::load(
        data_dir.root(), environment ? std::move(*environment) : environment::EnvironmentSource::real(),
        *runtime.pool, runtime.clock);

    auto node = overrides.node_origins ? node::NodeManager::create(data_dir.node_runtime_dir(), *overrides.node_origins)
                                       : node::NodeManager::create(data_dir.node_runtime_dir());
    if (!node) {
        return Err(AppError::node(std::move(node).error()));
    }
    if (auto swept = node->sweep_stale_staging(); !swept) {
        eprint_line("[persistence] orphan artifact-temp sweep of " + lossy_path(data_dir.node_runtime_dir()) +
                    " failed: " + swept.error().display());
    }
    auto wrangler = wrangler::WranglerManager::create(data_dir.wrangler_dir(), data_dir.root() / "tools" / "node");
    if (!wrangler) {
        return Err(AppError::wrangler(std::move(wrangler).error()));
    }
    auto port_pool = process::PortPool::from_range_start(settings.port_range_start);

    return Recovered{
        std::move(runtime),
        BaseState{std::move(data_dir), std::move(settings), settings_stamp, std::move(frameworks), std::move(projects), projects_stamp, std::move(store), std::move(*node),
                  std::move(*wrangler), std::move(port_pool), std::move(corporate_ca)},
        std::move(overrides),
    };
}

} // namespace tolvex::app
