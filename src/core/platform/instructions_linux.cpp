// This platform's instructions: the `tolvex` command, the system install made
// from the source tree, systemd where it runs, the system's certificate store.
#include "core/platform/instructions.hpp"

namespace tolvex::platform {

// Holds the texts that instructions() hands out on builds for platforms other than Apple's, with
// remedies worded mostly as shell commands. The initializers must keep the order in which the
// struct declares its fields, as C++ demands of designated initializers. A field left out still
// compiles and becomes an empty text, which callers take as "nothing to say here", so a new field
// needs an entry in both tables. Some entries are halves to be joined around a value: with the
// user name dev, the two other_user_holder texts give "running as another user (dev) in another
// login session." Placeholders such as {} and $cmd must survive rewording.
const Instructions kLinuxInstructions{
    .helper_not_installed = "Tolvex's system helper isn't installed: it comes with the system install.",
    .helper_awaiting_approval = "Tolvex's system helper is installed but not running.",
    .pending_awaiting_approval = "Waiting for the system helper to start.",
    .helper_missing_label = "Install Tolvex's system parts again",
    .helper_missing_explanation = "The system helper's units are missing or damaged. Running the system install again "
                                  "from the Tolvex source tree restores them.",
    .helper_missing_command = "sudo ./scripts/install-system",

    .label_open_login_items = "Start the system helper",
    .label_unknown_action = "Run tolvex doctor",

    .cli_reinstall = "reinstall it: tolvex service install <name>",
    .cli_install_helper = "install the system helper with the system install, from the Tolvex source tree: "
                          "sudo ./scripts/install-system",
    .cli_open_login_items = "start the system helper: sudo systemctl enable --now tolvex-helper.socket (where systemd "
                            "does not run: sudo setsid -f /opt/tolvex/resources/bin/tolvex-helper)",
    .cli_reinstall_helper = "reinstall the system helper with the system install, from the Tolvex source tree: "
                            "sudo ./scripts/install-system",
    .cli_revert_proxy = "rebuild the reverse proxy's configuration: tolvex infra stop, then tolvex infra start",
    .cli_chown_data = "give the ~/.tolvex data directory back to yourself: sudo chown -R \"$USER\": ~/.tolvex",
    .cli_install_package_manager = "install it with npm (npm install -g <name>), then start the project again",
    .cli_unknown_action = "run tolvex doctor to see what needs doing",
    .reread_shell_environment = "If you installed it just now, open a new shell so that its PATH is read again.",

    .https_trust_hint = "HTTPS is on, but your browser won't trust .test certificates yet.\n"
                        "   Run `tolvex trust` (one-time; it needs sudo rights).",
    .trust_prompt = "Trusting Tolvex's root CA in the system's certificate store — sudo will ask for your password…",
    .trust_still_untrusted = "the certificate still isn't trusted (the password prompt may have been cancelled). "
                             "`tolvex trust` needs sudo rights: run it again from a terminal as a user who may use "
                             "sudo.",
    .trust_done = "Tolvex's root CA is now trusted. Restart your browser for it to take effect.",
    .trust_help = "Trust Tolvex's local HTTPS root CA in the system's certificate store so browsers (including "
                  "Chrome) accept `.test` HTTPS. One-time; needs sudo rights and asks for your password",
    .uninstall_trust_stays = "the certificate stays in the system's certificate store",

    .untrusted_peer = "This program isn't a trusted Tolvex build paired with the running Tolvex. Use the installed "
                      "CLI (e.g. /usr/local/bin/tolvex), or stop the daemon (tolvex daemon stop) and run the command again.",
    .restart_out_of_sync_daemon = "Update Tolvex, then restart the daemon: tolvex daemon stop, then tolvex up.",
    .supervision_on_demand = "(starts on demand from the CLI)",
    .login_agent_not_registered = "installed but not enabled — Tolvex's services start with the first command that "
                                  "needs them. To start them at login: systemctl --user enable tolvex-daemon.service",
    .login_agent_unavailable = "no login agent here (it comes with the system install and needs a systemd user "
                               "manager) — the daemon starts with the first command that needs it",
    .daemon_offline_page = "Run <code>tolvex up</code> to start it.",
    .not_found_hint = "Add it with <code>tolvex project add</code>, or check the address.",
    .fallback_open_link_before_id = "",
    .fallback_open_link_after_id = "",
    .shim_cli_missing_fix = "Fix: run sudo ./scripts/install-system from the Tolvex source tree to put it back.",
    .shim_install_gone_running_system =
        "  ⚠  Tolvex's programs (/opt/tolvex, /usr/local/lib/tolvex) are gone — running your system $cmd instead.",
    .shim_install_gone_not_installed =
        "  ⚠  $cmd is not installed on this system, and Tolvex's programs (/opt/tolvex) are gone.",
    .shim_reinstall_line = "     Reinstall:  sudo ./scripts/install-system, from the Tolvex source tree",
    .shim_remove_line = "     Remove:     delete the tolvex block from your shell profile, then {}",

    .cli_identity_failure = "failed code-identity verification (it must be root's and writable by no one else)",

    .app_name = "Tolvex",
    .app_install_help = "Download and install Tolvex's programs into /opt/tolvex from a signed release",
    .app_already_installed_before_path = "Tolvex is already installed at ",
    .app_already_installed_after_path =
        ".\nTo update a source build, pull the source and run sudo ./scripts/install-system again.\n",
    .app_relaunch_help = "Has no effect here: there is no desktop application to start again",
    .app_unpacking = "  Unpacking...\n",
    .app_setup_step = "",
    .app_copying = "  Copying into place...\n",
    .app_quit_label = "Stop Tolvex, then rerun",
    .app_quit_explanation = "A Tolvex program started from the installed tree is still running. Stopping the daemon "
                            "releases the tree for replacement.",
    .app_quit_command = "tolvex daemon stop",

    .system_ca_store_log_name = "System certificate store",
    .other_user_holder_before_user = "running as another user (",
    .other_user_holder_after_user = ") in another login session. Only one login session can serve .test at a time.",

    .dig_install = "sudo apt-get install bind9-dnsutils",

    .uninstall_trust_label = "CA certificate (system certificate store)",
    .uninstall_installed_cli_label = "installed CLI (/usr/local/lib/tolvex)",
    .uninstall_saved_state_label = "",
    .uninstall_http_storages_label = "",
    .uninstall_preferences_file_label = "",
    .uninstall_helper_kept_summary = "Tolvex's data was removed, but the system install and its privileged helper "
                                     "were kept — follow the steps above to stop the helper and finish removing it.",
    .uninstall_helper_kept_summary_keep_data =
        "Tolvex's shims and binaries were removed, but the system install and its privileged helper were kept — "
        "follow the steps above to stop the helper and finish removing it.",
    // No application unregisters the helper here: systemd stops it.
    .uninstall_locate_step = "",
    .uninstall_locate_outcome = "",
    .uninstall_helper_kept = "Kept /opt/tolvex so the helper can still be stopped — re-run `tolvex uninstall` to "
                             "finish removing it.",
    .uninstall_kept_helper_by_hand =
        "Or stop it by hand: sudo systemctl disable --now tolvex-helper.socket tolvex-helper.service",
    .uninstall_kept_last_resort =
        "Where systemd does not run, stop the helper by hand instead: sudo pkill -x tolvex-helper",
    .uninstall_helper_stopped_still_registered =
        "Stopped the helper, but its systemd units are still enabled and could not be disabled.",
    .uninstall_no_clearer = "The helper's systemd units are present, and nothing here could disable them.",
    .uninstall_remove_helper_by_hand = "Remove it by hand: sudo systemctl disable --now tolvex-helper.socket "
                                       "tolvex-helper.service; then re-run `tolvex uninstall` to finish.",
    .uninstall_last_resort =
        "Where systemd does not run, stop the helper by hand instead: sudo pkill -x tolvex-helper",
    .uninstall_entry_may_linger = "",
};

} // namespace tolvex::platform
