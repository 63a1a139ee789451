// The desktop platform's instructions: its application, System Settings and
// keychain. Built into the program on that platform only.
#include "core/platform/instructions.hpp"

namespace tolvex::platform {

// Holds the texts that instructions() hands out on Apple's platform, pointing mostly to the
// application and System Settings. The header's extern declaration gives this const object
// external linkage; without that include it would be private to its own source file and the
// program would not link. The views point at string literals, so they need no owner and can be
// read even while other static objects are being built. The two fallback_open_link halves form one
// HTML link: the first leaves the href quote open and the second closes it, so they must be
// changed together and the project's id must fit inside a quoted URL.
const Instructions kMacosInstructions{
    .helper_not_installed = "Tolvex's system helper isn't installed yet — install it from the Tolvex app.",
    .helper_awaiting_approval =
        "Tolvex's system helper is waiting for your approval in System Settings → General → Login Items.",
    .pending_awaiting_approval = "Waiting for you to approve Tolvex in System Settings → Login Items.",
    .helper_missing_label = "Reinstall the Tolvex app",
    .helper_missing_explanation =
        "The helper plist is missing or malformed. Reinstalling the Tolvex app will restore it.",
    .helper_missing_command = "",

    .label_open_login_items = "Open Login Items",
    .label_unknown_action = "Open Tolvex",

    .cli_reinstall = "reinstall it from the Tolvex app",
    .cli_install_helper = "install the system helper from the Tolvex app (the first-run wizard registers it, or "
                          "Settings → System helper), then approve it in System Settings → General → Login Items",
    .cli_open_login_items =
        "approve the system helper in System Settings → General → Login Items (open it from the Tolvex app)",
    .cli_reinstall_helper = "reinstall the system helper from the Tolvex app (Settings → System helper)",
    .cli_revert_proxy = "revert the reverse proxy to its last working config from the Tolvex app",
    .cli_chown_data = "fix the ~/.tolvex data-directory ownership from the Tolvex app",
    .cli_install_package_manager = "install it from the Tolvex app (the project's Dependencies tab offers it)",
    .cli_unknown_action = "open the Tolvex app, which will know what to offer here",
    .reread_shell_environment = "If you installed it just now, re-read the environment from Toolchain → Shell "
                                "environment.",

    .https_trust_hint = "HTTPS is on, but your browser won't trust .test certificates yet.\n"
                        "   Run `tolvex trust` (one-time) — or click Trust in the Tolvex app.",
    .trust_prompt = "Trusting Tolvex's root CA in the System keychain — you'll be asked for your password…",
    .trust_still_untrusted = "the certificate still isn't trusted (the prompt may have been cancelled). Try again, or "
                             "use the Tolvex app's Trust button (Settings → HTTPS).",
    .trust_done = "Tolvex's root CA is now trusted. Fully quit and reopen your browser (Cmd-Q) for it to take effect.",
    .trust_help = "Trust Tolvex's local HTTPS root CA in the System keychain so browsers (including Chrome) accept "
                  "`.test` HTTPS. One-time; prompts for your password. The Tolvex app's Trust button is the GUI "
                  "equivalent",
    .uninstall_trust_stays = "the System-keychain certificate stays",

    .untrusted_peer = "This program isn't a trusted Tolvex build paired with the running Tolvex. Use the bundled "
                      "CLI (e.g. /usr/local/bin/tolvex) or relaunch the Tolvex app.",
    .restart_out_of_sync_daemon =
        "Update Tolvex, then restart the daemon with `tolvex down` (or quit and reopen the Tolvex app).",
    .supervision_on_demand = "(starts on demand from the CLI or the app)",
    .login_agent_not_registered =
        "not registered — Tolvex's services will not start until you run a command or open the app",
    .login_agent_unavailable =
        "not registered — Tolvex's services will not start until you run a command or open the app",
    .daemon_offline_page = "Open the Tolvex app to start it.",
    .not_found_hint = "Add it in the Tolvex app, or check the address.",
    .fallback_open_link_before_id = "<a id=\"open-tolvex\" class=\"ghost\" href=\"tolvex://open?project=",
    .fallback_open_link_after_id = "\">Open in Tolvex</a>",
    .shim_cli_missing_fix = "Fix: open Tolvex.app to put it back.",
    .shim_install_gone_running_system = "  ⚠  Tolvex.app is gone — running your system $cmd instead.",
    .shim_install_gone_not_installed = "  ⚠  $cmd is not installed on this system, and Tolvex.app is gone.",
    .shim_reinstall_line = "     Reinstall:  https://tolvex.dev",
    .shim_remove_line = "     Remove:     curl -fsSL https://releases.tolvex.dev/uninstall.sh | sh",

    .cli_identity_failure = "failed code-identity verification (OSStatus -67050)",

    .app_name = "Tolvex.app",
    .app_install_help = "Download and install the Tolvex macOS app",
    .app_already_installed_before_path = "Tolvex.app is already installed at ",
    .app_already_installed_after_path = ".\nRun tolvex install app --force to reinstall.\n",
    .app_relaunch_help = "Relaunch Tolvex.app after installation completes",
    .app_unpacking = "  Mounting disk image...\n",
    .app_setup_step = "\nRun {} to complete setup.\n",
    .app_copying = "  Copying to /Applications...\n",
    .app_quit_label = "Quit Tolvex.app manually, then rerun",
    .app_quit_explanation = "The app may be in the middle of a foreground prompt that ignores AppleScript. Quitting "
                            "from the menu bar releases the bundle for replacement.",
    .app_quit_command = "osascript -e 'tell application \"Tolvex\" to quit'",

    .system_ca_store_log_name = "System-keychain",
    .other_user_holder_before_user = "running as another user on this Mac (",
    .other_user_holder_after_user = "). Only one login session can serve .test at a time.",

    .dig_install = "brew install bind",

    .uninstall_trust_label = "CA certificate (keychain trust)",
    .uninstall_installed_cli_label = "installed CLI (/Library)",
    .uninstall_saved_state_label = "saved application state",
    .uninstall_http_storages_label = "HTTP storages",
    .uninstall_preferences_file_label = "preferences file",
    .uninstall_helper_kept_summary = "Tolvex's data was removed, but the app and its privileged helper were kept — "
                                     "follow the steps above to clear the helper and finish removing the app.",
    .uninstall_helper_kept_summary_keep_data =
        "Tolvex's shims and binaries were removed, but the app and its privileged helper were kept — follow the "
        "steps above to clear the helper and finish removing the app.",
    .uninstall_locate_step = "Located Tolvex.app",
    .uninstall_locate_outcome = "no verified bundle found",
    .uninstall_helper_kept = "Kept the app so the helper can still be unregistered — open Tolvex → Settings → Reset "
                             "Tolvex infrastructure, or re-run `tolvex uninstall` (which then finishes removing the "
                             "app).",
    .uninstall_kept_helper_by_hand = "Or remove it by hand: System Settings → General → Login Items & Extensions → "
                                     "App Background Activity → remove \"Tolvex\".",
    .uninstall_kept_last_resort = "Last resort: `sudo sfltool resetbtm` then reboot (this resets EVERY app's "
                                  "background items, not just Tolvex).",
    .uninstall_helper_stopped_still_registered =
        "Stopped the helper's launchd job, but only the registering app can clear its System Settings entry, and no "
        "code-signature-valid Tolvex.app was found to do it.",
    .uninstall_no_clearer = "A background-item registration for Tolvex is present, and no code-signature-valid "
                            "Tolvex.app was found that could clear it.",
    .uninstall_remove_helper_by_hand = "Remove it by hand: System Settings → General → Login Items & Extensions → "
                                       "App Background Activity → remove \"Tolvex\"; then re-run `tolvex uninstall` "
                                       "to finish removing the app.",
    .uninstall_last_resort =
        "Or: `sudo sfltool resetbtm` then reboot (this resets EVERY app's background items, not just Tolvex).",
    .uninstall_entry_may_linger = "(The System Settings background-items entry may take a reboot to disappear.)",
};

} // namespace tolvex::platform
