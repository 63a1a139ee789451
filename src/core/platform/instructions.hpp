#pragma once

#include <string_view>

namespace tolvex::platform {

// Every text that tells the user to act somewhere outside the `tolvex`
// command: a remedy, a "what to try" step, a hint or a help line. One table
// per platform holds them, so a remedy names either the desktop application's
// buttons and System Settings or the command line, sudo and systemd, never a
// mix of both. A program is built with its own platform's table only.
//
// An empty text means the platform has nothing to say at that place (the
// caller leaves the line or the link out).
struct Instructions {
    // Unit failures and pending states of the system helper.
    std::string_view helper_not_installed;      // headline of a missing helper
    std::string_view helper_awaiting_approval;  // headline of a helper waiting for approval
    std::string_view pending_awaiting_approval; // the pending state's long text
    std::string_view helper_missing_label;      // the remedy for a helper whose registration is gone
    std::string_view helper_missing_explanation;
    std::string_view helper_missing_command; // its command (empty: none)

    // Labels of actions only the desktop application performs.
    std::string_view label_open_login_items;
    std::string_view label_unknown_action;

    // How the command line names each desktop-only action.
    std::string_view cli_reinstall;
    std::string_view cli_install_helper;
    std::string_view cli_open_login_items;
    std::string_view cli_reinstall_helper;
    std::string_view cli_revert_proxy;
    std::string_view cli_chown_data;
    std::string_view cli_install_package_manager;
    std::string_view cli_unknown_action;
    // The last step after installing a package manager by hand.
    std::string_view reread_shell_environment;

    // Trusting the local root certificate.
    std::string_view https_trust_hint;
    std::string_view trust_prompt;
    std::string_view trust_still_untrusted;
    std::string_view trust_done;
    std::string_view trust_help;
    std::string_view uninstall_trust_stays;

    // The daemon and its clients.
    std::string_view untrusted_peer;
    std::string_view restart_out_of_sync_daemon; // the MCP server's advice on a daemon of another protocol
    std::string_view supervision_on_demand;
    std::string_view login_agent_not_registered;
    std::string_view login_agent_unavailable; // no agent can be registered here
    std::string_view daemon_offline_page; // the proxy's page while the daemon is down
    std::string_view not_found_hint;      // the fallback page for an unknown name
    // The fallback page's link into the application, around the project's id
    // (empty: no link).
    std::string_view fallback_open_link_before_id;
    std::string_view fallback_open_link_after_id;
    std::string_view shim_cli_missing_fix;
    // The shims' fallback when no Tolvex program is left at all: the lost
    // install as the headlines name it ("$cmd" is the shell's), how to get
    // it back, and how to take the rest away ("{}" is the data directory).
    std::string_view shim_install_gone_running_system;
    std::string_view shim_install_gone_not_installed;
    std::string_view shim_reinstall_line;
    std::string_view shim_remove_line;

    // The privileged helper's refusal of a command-line program to install.
    std::string_view cli_identity_failure;

    // Installing the application.
    std::string_view app_name; // what the installed application is called
    std::string_view app_install_help; // `install app`'s help line
    // What `install app` says when the application is there already, around
    // its path.
    std::string_view app_already_installed_before_path;
    std::string_view app_already_installed_after_path;
    std::string_view app_relaunch_help;
    std::string_view app_unpacking;
    // The step after installing, around the command that opens the installed
    // application (empty: none).
    std::string_view app_setup_step;
    std::string_view app_copying;
    std::string_view app_quit_label; // the remedy when the running application did not quit
    std::string_view app_quit_explanation;
    std::string_view app_quit_command;

    // The daemon log's name for the store the local root is reconciled into.
    std::string_view system_ca_store_log_name;

    // A port held by another user's program, around that user's name (the
    // sentence before it begins "... (PID 42), ").
    std::string_view other_user_holder_before_user;
    std::string_view other_user_holder_after_user;

    // Doctor: how to get `dig`.
    std::string_view dig_install;

    // Uninstall.
    std::string_view uninstall_trust_label;
    std::string_view uninstall_installed_cli_label;
    // The application's files that only this platform has (empty: none).
    std::string_view uninstall_saved_state_label;
    std::string_view uninstall_http_storages_label;
    std::string_view uninstall_preferences_file_label;
    // The closing line when the helper stays registered, without and with
    // --keep-data.
    std::string_view uninstall_helper_kept_summary;
    std::string_view uninstall_helper_kept_summary_keep_data;
    std::string_view uninstall_locate_step;
    std::string_view uninstall_locate_outcome;
    std::string_view uninstall_helper_kept;          // the program kept so the helper can be cleared
    std::string_view uninstall_kept_helper_by_hand;  // clearing that helper by hand
    std::string_view uninstall_kept_last_resort;
    std::string_view uninstall_helper_stopped_still_registered;
    std::string_view uninstall_no_clearer;
    std::string_view uninstall_remove_helper_by_hand;
    std::string_view uninstall_last_resort;
    std::string_view uninstall_entry_may_linger;
};

// The table of the platform this program was built for.
const Instructions& instructions();

// Each platform's table, under its own name; a program links only its own.
extern const Instructions kMacosInstructions;
extern const Instructions kLinuxInstructions;

} // namespace tolvex::platform
