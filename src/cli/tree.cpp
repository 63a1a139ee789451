/*
 * Builds the command line's whole grammar as a tree of plain values: commands, their arguments,
 * help texts and the rules between arguments. Small builders make an argument or command from an
 * id, and wrappers such as required or completing take one by value, change a field and hand it
 * back, so they nest. One function per family assembles its commands, and build_command puts the
 * families under the root in a fixed order. Nothing here parses or runs a command; the process
 * environment is read in one place, the build_command without parameters.
 */
#include "cli/tree.hpp"

#include "core/platform/instructions.hpp"

#include <cctype>
#include <cstdlib>

namespace tolvex::cli {

namespace {

using grammar::Arg;
using grammar::Command;
using grammar::SubcommandRule;
using grammar::UnitCompleter;
using grammar::ValueKind;

// Makes the value name shown for an argument from its id; underscores stay, so "node_version"
// becomes "NODE_VERSION".
std::string upper(std::string_view id) {
    std::string out(id);
    for (auto& c : out) {
        // The cast to unsigned char is needed because std::toupper is undefined for negative
        // values other than EOF, which a plain char above 127 can be.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Makes the long option name from an id: "data_dir" becomes "data-dir". Letters are left alone, so
// an id has to be written in the case the option should have.
std::string kebab(std::string_view id) {
    std::string out(id);
    for (auto& c : out) {
        if (c == '_') {
            c = '-';
        }
    }
    return out;
}

// A set-true switch named after its id ("no_wait" -> --no-wait).
Arg flag(std::string id, std::string help, char short_name = 0) {
    Arg a;
    // Derived before the next line moves `id` away; with the two swapped, the name would be made
    // from a moved-from string. `kind` and `required` are not touched and keep what Arg starts
    // with.
    a.long_name = kebab(id);
    a.id = std::move(id);
    a.short_name = short_name;
    a.help = std::move(help);
    return a;
}

// An option taking one value, named after its id.
Arg option(std::string id, ValueKind kind, std::string help, char short_name = 0) {
    Arg a;
    // Both names are derived while `id` still holds its text, for the move below empties it of any
    // dependable value. For "from_version" they are "from-version" and "FROM_VERSION". Like flag,
    // this leaves `required` alone; wrap the result in required() where the option must be given.
    a.long_name = kebab(id);
    a.value_name = upper(id);
    a.id = std::move(id);
    a.kind = kind;
    a.short_name = short_name;
    a.help = std::move(help);
    return a;
}

// Works on its own copy, as the other wrappers here do, so it can go straight around a builder:
// required(option("file", ...)).
Arg required(Arg a) {
    a.required = true;
    return a;
}

// Sets no long name: a positional is known by its place among the others, and `value_name` is what
// help can call it. It is required unless the last parameter says false, the other way round from
// option, which needs required().
Arg positional(std::string id, ValueKind kind, std::string help, bool is_required = true) {
    Arg a;
    a.value_name = upper(id);
    a.id = std::move(id);
    a.kind = kind;
    a.positional = true;
    a.required = is_required;
    a.help = std::move(help);
    return a;
}

// Records which group of units the argument can be completed from, and changes nothing else. It
// says nothing about which units a command accepts, so the choice of completer and the help text
// have to be kept in agreement by hand.
Arg completing(Arg a, UnitCompleter completer) {
    a.completer = completer;
    return a;
}

// Sets the long help beside the short one instead of adding to it. Callers that want the short
// text in both places repeat it at the start of `long_help`, as start_args and forwarded do.
Arg with_long_help(Arg a, std::string long_help) {
    a.long_help = std::move(long_help);
    return a;
}

// The default is kept as text whatever the argument's kind, so it should be something a user could
// have typed there: limit() gives "50" to an option of kind U64.
Arg with_default(Arg a, std::string value) {
    a.default_value = std::move(value);
    return a;
}

// -y/--yes with the visible alias --force.
Arg yes_flag(std::string help) {
    // The id stays "yes" whichever spelling is typed. This is not the same as the flags made with
    // flag("force", ...) for `uninstall` and `install app`, whose id is "force" and which have no
    // -y.
    Arg a = flag("yes", std::move(help), 'y');
    a.aliases = {"force"};
    return a;
}

// Makes a command without subcommands. Those who need more, such as group, hidden or the root, set
// the further fields on the result.
Command command(std::string name, std::string about, std::vector<Arg> args = {}) {
    Command c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    return c;
}

// A command that mainly holds others. By default one of them must be named; pass
// SubcommandRule::Optional where the bare group does something itself, as `logs`, `settings` and
// `mcp` do. There is no parameter for the group's own arguments, so logs_command sets them
// afterwards.
Command group(std::string name, std::string about, std::vector<Command> subs,
              SubcommandRule rule = SubcommandRule::Required) {
    Command c = command(std::move(name), std::move(about));
    c.subcommands = std::move(subs);
    c.subcommand_rule = rule;
    return c;
}

// Marks just the command it is given and leaves it in the tree with all its arguments. The
// subcommands of a hidden group carry no mark of their own: `debug` is hidden, `debug metrics` is
// not marked.
Command hidden(Command c) {
    c.hidden = true;
    return c;
}

// --- lifecycle ----------------------------------------------------------------

const char* const kDrivableUnitHelp =
    "Unit selector: a name, `kind:name`, a uuid, or an id prefix. A bare name means the project when one "
    "matches; use `stack:<name>` or `service:<name>` for the others";
// Shared by the `project` commands and `share`, so its wording has to fit each of them.
const char* const kProjectSelectorHelp =
    "Project selector: a name, subdomain, `project:<name>`, a uuid, or an id prefix";
// Used twice in start_args, as the short help and as the first paragraph of the long one. It ends
// without a full stop because the long text adds it.
const char* const kNoWaitHelp =
    "Return as soon as the dev server has been spawned, without waiting to see whether it comes up. Projects "
    "only — a service or stack is driven to readiness by the daemon and already reports what it reached";
// Meant for yes_flag alone: the sentence about `--force` holds only where that alias is set.
// `report` has a --yes without the alias and so spells its own help.
const char* const kConfirmHelp = "Skip the confirmation prompt. `--force` is an accepted alias";

// The arguments of both `start` and `restart`; a change here reaches the two together.
std::vector<Arg> start_args() {
    // The long help wraps kNoWaitHelp in std::string first, since two character pointers cannot be
    // joined with +. With that, the id "no_wait" gives --no-wait.
    return {
        completing(positional("unit", ValueKind::Text, kDrivableUnitHelp), UnitCompleter::Drivable),
        flag("host", "Serve on the local network (bind to 0.0.0.0 instead of 127.0.0.1). Projects only — a "
                     "service or stack has no dev server to bind"),
        with_long_help(flag("no_wait", kNoWaitHelp),
                       std::string(kNoWaitHelp) +
                           ".\n\nThe default waits and reports what actually happened, because the spawn ack says "
                           "nothing: a project that crash-loops is abandoned about five seconds later, which used "
                           "to be reported as `ok Started`."),
    };
}

// These commands stand directly under the root, so the result is a list to append and not a group.
std::vector<Command> lifecycle_commands() {
    // `status` differs from its neighbours in two ways: its unit is optional, as the bare command
    // prints the table, and it completes from AllUnits, because it can show infrastructure too.
    // `start`, `stop` and `restart` require a unit and complete from Drivable. The help of `trust`
    // comes from the platform's instructions, so it can differ between systems.
    return {
        command("up", "Start infrastructure and all auto-start projects"),
        command("down", "Stop all projects and infrastructure"),
        command("trust", std::string(platform::instructions().trust_help)),
        command("status",
                "Show registered units (projects, services and infrastructure) with lifecycle and "
                "last failure. With no argument, prints an aligned table of every unit. With `<unit>`, prints a "
                "detail view of that one unit",
                {completing(positional("unit", ValueKind::Text,
                                       "Optional unit selector: a name, `kind:name`, a uuid, or an id prefix. A "
                                       "name matches exactly or by prefix; a service also answers to its bare "
                                       "name and its `name@version`. Several matches are reported, never "
                                       "silently narrowed to one",
                                       false),
                            UnitCompleter::AllUnits)}),
        command("start", "Start a project, service or stack", start_args()),
        command("stop", "Stop a running project, service or stack",
                {completing(positional("unit", ValueKind::Text, kDrivableUnitHelp), UnitCompleter::Drivable),
                 yes_flag("Skip the confirmation prompt shown when the unit is a member of a running stack. "
                          "`--force` is an accepted alias")}),
        command("restart", "Restart a running project", start_args()),
        command("share", "Share a project to the internet via Cloudflare tunnel",
                {completing(positional("project", ValueKind::Text, kProjectSelectorHelp), UnitCompleter::Projects),
                 flag("stop", "Stop sharing instead of starting")}),
    };
}

// None of these takes an argument: they act on the infrastructure as a whole, and a single unit is
// looked at with the top-level `status`. A subcommand is required, so a bare `tolvex infra` does
// not start or stop anything.
Command infra_command() {
    return group("infra", "Manage infrastructure services (DNS, proxy)",
                 {
                     command("start", "Start DNS and proxy services"),
                     command("retry", "Recover failed infrastructure: drive the system helper, DNS, and proxy back "
                                      "to running (retries failed/abandoned units, starts stopped ones, leaves "
                                      "healthy ones untouched)"),
                     command("stop", "Stop DNS and proxy services"),
                     command("status", "Show infrastructure status"),
                 });
}

// --- project and stack ----------------------------------------------------------

Arg project_selector() {
    // Each call makes a new Arg with the id "project". Most `data` commands use the same id
    // through bare(), without the completer, so the id has to stay the same in both.
    return completing(positional("project", ValueKind::Text, kProjectSelectorHelp), UnitCompleter::Projects);
}

// One definition for `open` and `open-repo`, which keeps the id and help of --browser alike in
// both.
Arg browser_option() {
    return option("browser", ValueKind::Text, "Open in a specific browser (e.g. \"Google Chrome\")");
}

Command project_command() {
    // The order of positionals is the order of the words. In `tolvex project set web subdomain
    // shop`, "web" goes to the selector, "subdomain" to the key and "shop" to the value. The keys
    // are named in the help text alone: key and value are of kind Text without possible values, so
    // the tree itself takes other words too, and "none" is an ordinary word to it. A new key needs
    // its name added to this help.
    return group(
        "project", "Manage registered projects",
        {
            command("list", "List all registered projects",
                    {flag("ungrouped", "Hide projects that are members of a stack")}),
            command("add", "Register a project by path",
                    {positional("path", ValueKind::Path, "Path to the project directory")}),
            command("remove", "Unregister a project", {project_selector(), yes_flag(kConfirmHelp)}),
            command("info", "Show detailed project information", {project_selector()}),
            command("scan", "Scan a directory for supported projects",
                    {positional("directory", ValueKind::Path, "Directory to scan")}),
            command("set", "Modify a project setting",
                    {project_selector(),
                     positional("key", ValueKind::Text,
                                "Setting key (node-version, subdomain, environment, auto-start, dev-command, "
                                "package-manager, address-mode, localhost-port, serve-proxy-route)"),
                     positional("value", ValueKind::Text, "New value (use \"none\" to unset optional fields)")}),
            command("refresh", "Re-read a project's wrangler config from disk", {project_selector()}),
            command("open", "Open project in browser",
                    {project_selector(),
                     flag("localhost", "Open `localhost:<port>` instead of the .test domain"), browser_option()}),
            command("open-repo", "Open project's git repository in browser", {project_selector(), browser_option()}),
        });
}

// The stack's counterpart of project_selector. It comes first in every `stack` command that acts
// on an existing stack; `create` takes a plain "name" instead, since there is nothing yet to
// select or complete.
Arg stack_selector() {
    return completing(
        positional("stack", ValueKind::Text, "Stack selector: a name, `stack:<name>`, a uuid, or an id prefix"),
        UnitCompleter::Stacks);
}

Command stack_command() {
    // Members are given in two shapes. `create` has the option --member, repeated once per member,
    // while `add` has a positional that takes several words. Their ids differ as well, "member"
    // and "members", so code that reads them must ask for the right one.
    Arg member = option("member", ValueKind::Text,
                        "Seed a member by selector — a project, service or nested stack (repeatable)");
    // Lets the option be given more than once, as in `tolvex stack create shop --member web
    // --member api`. The option builder has no parameter for it, so it is set before the Arg is
    // copied into the tree below.
    member.repeatable = true;
    Arg members = completing(
        positional("members", ValueKind::Text, "Member names or UUIDs (a project, service, or nested stack)"),
        UnitCompleter::Drivable);
    // One positional takes all the words that are left, so it has to be the last: in `tolvex stack
    // add shop web api`, "shop" is the stack, and "web" and "api" are members. It is also
    // required, so at least one member must be named.
    members.many = true;
    // `rm` takes a single member under the id "member", the same id as the option of `create` but
    // a positional here. That is no clash, as each command has its own argument list. `delete` is
    // the one command in this group with a confirmation to skip; `eject`, `stop` and `rm` have no
    // --yes.
    return group(
        "stack", "Manage stacks — runnable compositions of projects and services",
        {
            command("list", "List all stacks with their aggregate status"),
            command("status", "Show a stack's dependency tree, members, and wiring", {stack_selector()}),
            command("create", "Create a new manual stack, optionally seeding members",
                    {positional("name", ValueKind::Text, "Stack name"), member}),
            command("add", "Add one or more members to a manual stack", {stack_selector(), members}),
            command("rm", "Remove a member from a manual stack",
                    {stack_selector(), positional("member", ValueKind::Text,
                                                  "Member name or UUID (a project, service, or nested stack)")}),
            command("start", "Start a stack — brings up its members (ref-counted, topological)",
                    {stack_selector()}),
            command("stop", "Stop a stack — releases its members' stack claim", {stack_selector()}),
            command("restart", "Restart a stack", {stack_selector()}),
            command("resync", "Re-derive a Cloudflare-derived stack from its workers' wrangler config",
                    {stack_selector()}),
            command("eject", "Fork a Cloudflare-derived stack into an editable manual copy", {stack_selector()}),
            command("delete", "Delete a stack (its members are preserved)", {stack_selector(), yes_flag(kConfirmHelp)}),
            command("rename", "Rename a stack", {stack_selector(), positional("name", ValueKind::Text, "New name")}),
        });
}

// --- node, logs, settings -------------------------------------------------------

Command node_command() {
    // Versions are of kind Text because the words allowed are not all numbers: "22.3.0", "v22" and
    // "lts" all fit `install`. The help of `remove` shows a full version only, so the shorter
    // forms should not be taken as promised there.
    return group("node", "Manage Node.js versions",
                 {
                     command("list", "List installed Node.js versions"),
                     command("available", "Show available Node.js versions for download",
                             {flag("lts", "Show only LTS releases")}),
                     command("install", "Download and install a Node.js version",
                             {positional("version", ValueKind::Text,
                                         "Version to install (e.g., \"22.3.0\", \"v22\", \"lts\")")}),
                     command("remove", "Remove an installed Node.js version",
                             {positional("version", ValueKind::Text, "Version to remove (e.g., \"22.3.0\")")}),
                 });
}

Command logs_command() {
    // With the Optional rule, `tolvex logs` and `tolvex logs web` work without a subcommand, while
    // `tolvex logs snapshots web` goes to the one subcommand. Both levels have a positional with
    // the id "selector", but it belongs to a different command each time.
    Command logs = group(
        "logs", "View and stream logs",
        {command("snapshots", "List captured failure snapshots, for one unit or for all of them",
                 {positional("selector", ValueKind::Text,
                             "Unit selector — a name, subdomain, `project:<name>`, a uuid, or an id prefix. Omit "
                             "for every unit",
                             false)})},
        SubcommandRule::Optional);
    // Set after the group is built, because group has no parameter for arguments. `tail` is the
    // only one with a numeric kind. Levels, context kinds and timestamps are plain Text, and the
    // words listed in their help are not given as possible values, so the tree does not refuse
    // others. The bounds are half-open by their help: an entry stamped exactly at `since` is in,
    // one at `until` is out.
    logs.args = {
        positional("selector", ValueKind::Text,
                   "Unit selector — a name, a project's subdomain, `kind:<name>`, a uuid, or an id prefix. Anything "
                   "`tolvex status` lists: a project, a service, a stack, an infra unit. Omit for everything",
                   false),
        flag("follow", "Stream logs in real-time", 'f'),
        option("tail", ValueKind::U64, "Show only the last N entries", 't'),
        option("search", ValueKind::Text, "Filter logs by text search", 's'),
        option("level", ValueKind::Text, "Minimum severity (trace, debug, info, warn, error, fatal)"),
        option("since", ValueKind::Text, "Inclusive lower bound (RFC3339 timestamp)"),
        option("until", ValueKind::Text, "Exclusive upper bound (RFC3339 timestamp)"),
        option("context", ValueKind::Text, "Filter by context kind: lifecycle, error, progress, queue"),
        option("snapshot", ValueKind::Text,
               "Read one snapshot, by its id (or a unique prefix) or a `<selector>:<iso8601>` deep-link"),
    };
    return logs;
}

Command settings_command() {
    // `set` has the key and value of `project set` without a selector before them. As there, the
    // list of keys lives in the help text, and a new setting has to be added to it by hand.
    return group("settings", "View and modify app settings",
                 {
                     command("show", "Display current settings"),
                     command("set", "Modify a setting",
                             {positional("key", ValueKind::Text,
                                         "Setting key (tld, auto-start, default-node-version, port-range-start, "
                                         "default-package-manager, preferred-browser)"),
                              positional("value", ValueKind::Text, "New value")}),
                 },
                 // Bare, it shows the settings, as `settings show` does.
                 SubcommandRule::Optional);
}

// --- data -------------------------------------------------------------------------

Arg bare(std::string id) {
    // For the `data` commands, where the value name made from the id tells what goes in:
    // "instance_id" is shown as "INSTANCE_ID". It is a required positional of kind Text, so the
    // order of the bare() calls in a command is the order its words are typed in.
    return positional(std::move(id), ValueKind::Text, "");
}

Arg limit() {
    // Together with offset(), this sets the page a listing shows. With neither option given, the
    // values are 50 and 0, the first fifty entries; `--offset 50` with the same limit asks for the
    // next fifty.
    return with_default(option("limit", ValueKind::U64, ""), "50");
}

Arg offset() {
    // Counts entries, not pages: for the third page of fifty, the offset is 100.
    return with_default(option("offset", ValueKind::U64, ""), "0");
}

Arg prefix() {
    // Unlike limit() and offset(), this gets no default value, so leaving it out stays different
    // from giving one.
    return option("prefix", ValueKind::Text, "");
}

Command data_command() {
    // The one family nested two levels deep, as in `tolvex data d1 query web DB users`: store,
    // action, then project, binding and what to look for inside it. The inner groups also keep the
    // Required rule, so `tolvex data d1` alone is not a complete command. Every action starts with
    // project and binding in that order, and a new one should keep to it. `secrets create` has no
    // argument for the value, since that is read from standard input, and `secrets delete` is the
    // one action here with a confirmation to skip.
    return group(
        "data", "Inspect local binding data (D1, KV, R2, Durable Objects, Secrets Store, Workflows)",
        {
            command("bindings", "Show binding summary for a project", {project_selector()}),
            group("d1", "Inspect D1 databases",
                  {
                      command("tables", "List tables in a D1 database", {bare("project"), bare("binding")}),
                      command("schema", "Show column schema for a D1 table",
                              {bare("project"), bare("binding"), bare("table")}),
                      command("query", "Query rows from a D1 table",
                              {bare("project"), bare("binding"), bare("table"), limit(), offset()}),
                  }),
            group("kv", "Inspect KV namespaces",
                  {
                      command("keys", "List keys in a KV namespace",
                              {bare("project"), bare("binding"), prefix(), limit(), offset()}),
                      command("get", "Get a KV entry by key", {bare("project"), bare("binding"), bare("key")}),
                  }),
            group("r2", "Inspect R2 buckets",
                  {
                      command("objects", "List objects in an R2 bucket",
                              {bare("project"), bare("binding"), prefix(), limit(), offset()}),
                      command("get", "Download an R2 object",
                              {bare("project"), bare("binding"), bare("key"),
                               option("output", ValueKind::Path, "Write output to a file instead of stdout", 'o')}),
                  }),
            group("do", "Inspect Durable Objects",
                  {
                      command("instances", "List instances of a Durable Object class",
                              {bare("project"), bare("binding")}),
                      command("storage", "List storage entries for a Durable Object instance",
                              {bare("project"), bare("binding"), bare("instance_id"), limit(), offset()}),
                  }),
            group("secrets", "Manage Secrets Store secrets",
                  {
                      command("list", "List secrets in a store", {bare("project"), bare("binding"), limit(), offset()}),
                      command("get", "Get a secret value", {bare("project"), bare("binding"), bare("name")}),
                      command("create", "Create a secret (reads value from stdin)",
                              {bare("project"), bare("binding"), bare("name")}),
                      command("delete", "Delete a secret",
                              {bare("project"), bare("binding"), bare("name"), yes_flag(kConfirmHelp)}),
                  }),
            group("workflow", "Inspect Workflows",
                  {
                      command("instances", "List instances of a workflow", {bare("project"), bare("binding")}),
                      command("detail", "Show details for a specific workflow instance",
                              {bare("project"), bare("binding"), bare("instance_id")}),
                  }),
        });
}

// --- tools and shims ------------------------------------------------------------------

Arg node_version_option() {
    // Becomes --node-version. In each tool command it stands before the forwarded words, and it
    // has to be typed there too: once the trailing words have begun, the same text belongs to the
    // tool.
    return option("node_version", ValueKind::Text, "Use a specific Node.js version (overrides all resolution)");
}

// The forwarded words: one or more values, everything after the first.
Arg forwarded(ValueKind kind, std::string help, std::string note) {
    // Not required, so a tool can be run with no words of its own, as in a bare `tolvex npm`.
    // `help` is passed as a copy and not moved, because the long help below is built from it
    // again.
    Arg a = positional("args", kind, help, false);
    a.many = true;
    // Without this, options meant for the tool would be read as Tolvex's own. In `tolvex exec node
    // app.js --port 3000`, "node" is the command, and "app.js", "--port" and "3000" all go to
    // `args`.
    a.trailing = true;
    a.long_help = help + "\n\n" + note;
    return a;
}

std::vector<Command> tool_commands() {
    // Shared by `npm` and `npx`. Each forwarded() call takes its strings by value, so both get
    // their own copy.
    const std::string os_note =
        "OS strings, forwarded untouched: the system never interprets them, and a file name may be a byte "
        "sequence that is not valid UTF-8, which a text-typed list would reject for the whole invocation.";
    // The kind of the forwarded words is the point to watch. `exec`, `npm` and `npx` pass them on
    // unread and use OsString, which also takes bytes that are not valid UTF-8. `pm` interprets
    // the words to build another command line, so it uses Text and such a word is refused. The
    // command word of `exec` is Text as well, because it is looked up on the PATH and printed in
    // messages.
    return {
        command("exec", "Run a command using the project's Node.js version",
                {node_version_option(),
                 with_long_help(positional("command", ValueKind::Text, "Command to execute"),
                                "Command to execute\n\nA text, not an OS string: it must be found on the `PATH` "
                                "and is named in user-facing messages."),
                 forwarded(ValueKind::OsString, "Arguments to pass to the command",
                           "The arguments are OS strings: the system never interprets them, and a file name may be "
                           "a byte sequence that is not valid UTF-8, which a text-typed list would reject for the "
                           "whole invocation.")}),
        command("npm", "Run npm with the project's Node.js version",
                {node_version_option(), forwarded(ValueKind::OsString, "Arguments to pass to the tool", os_note)}),
        command("npx", "Run npx with the project's Node.js version",
                {node_version_option(), forwarded(ValueKind::OsString, "Arguments to pass to the tool", os_note)}),
        command("pm", "Run a package manager command using the project's resolved package manager",
                {flag("about", "Show which package manager would be used and why"), node_version_option(),
                 forwarded(ValueKind::Text, "Arguments to pass to the package manager",
                           "Texts, not OS strings: `pm` reads the words and builds the package manager's command "
                           "line anew (the same translation feeds progress texts in the daemon), so a token that "
                           "is not UTF-8 is better refused with a usage error than guessed.")}),
        command("install-shims", "Install shell shims for node, npm, npx to ~/.tolvex/shims",
                {flag("patch_profile",
                      "Also patch shell profiles (~/.profile, ~/.bashrc, ~/.zshenv) to add shim directory to PATH")}),
        command("uninstall-shims", "Remove shell shims from ~/.tolvex/shims"),
    };
}

// --- installation, update, removal ------------------------------------------------------

std::vector<Command> installation_commands() {
    // Three linked arguments of `install app` are built as locals here, because their conflicts
    // are set after the builder has run. They are copied into the command below, so a change made
    // to them after that point would be lost.
    Arg cli_dir = option("cli_dir", ValueKind::Path,
                         "An extra directory to copy the `tolvex` CLI into. The CLI is always installed to "
                         "`~/.tolvex/bin` (+ a shell-profile PATH patch); this adds a second copy somewhere of your "
                         "choosing. Unprivileged — never uses sudo, and never writes `/usr/local/bin`, which the "
                         "privileged helper owns");
    // Replaces the value name "CLI_DIR" that option() derives. The id and the long name --cli-dir
    // stay as they were.
    cli_dir.value_name = "DIR";
    // Conflicts are given by id, with underscores, and not by the long name: "no_cli", not
    // "no-cli". Renaming an argument therefore means changing the lists that name it.
    cli_dir.conflicts = {"no_cli"};
    Arg require_cli = flag("require_cli",
                           "Treat a CLI that can't be installed anywhere (missing bundled payload, or an unwritable "
                           "data dir) as a hard error instead of a warning. For an installer whose only way to put "
                           "`tolvex` on PATH is the copy: a silent no-op would mean a green install with no CLI");
    // A CLI cannot be both demanded and skipped. --require-cli and --cli-dir do not exclude each
    // other: an extra copy can be asked for while a failed install counts as an error.
    require_cli.conflicts = {"no_cli"};
    Arg no_cli = flag("no_cli", "Skip installing the `tolvex` CLI entirely (install the app only, leave any "
                                "existing CLI untouched)");
    // The other half of the two conflicts above. Each pair is written on both sides, so an
    // argument added to one list should get its counterpart here.
    no_cli.conflicts = {"cli_dir", "require_cli"};

    // The one required argument of `_finish-uninstall`; its --await-pid and --keep-data may be
    // left out. The caller has to say what it saw of the helper, as there is no default that would
    // stand for "not known".
    Arg handoff = required(option("helper_handoff", ValueKind::Choice,
                                  "What the app observed about the privileged helper, and what it did. Never a "
                                  "verdict — this command re-probes and decides for itself"));
    // Each entry pairs the word to type with its explanation. With the kind Choice, these are the
    // words allowed, so the app that starts this command has to send one of them exactly, as in
    // `--helper-handoff absent`.
    handoff.possible_values = {
        {"confirmed", "A helper was registered, and `unregister()` returned successfully"},
        {"failed", "A helper was registered, and `unregister()` threw"},
        {"absent", "Nothing was registered — there was no helper to unregister"},
    };

    // Users see `uninstall`, `install` and `update`; the three whose names begin with an
    // underscore are hidden and meant for the app or an installer script. Command names are used
    // as written here and never pass through kebab, which is why "_swap-update" already has its
    // hyphen. Whoever starts these commands depends on their names and options, so renaming one
    // breaks that caller. All four options of `_verify-release` are required: a manifest, its
    // signature, the entry's key and the file are each needed for the check.
    return {
        command("uninstall", "Completely remove Tolvex and all its data from this machine",
                {flag("force", "Skip the confirmation prompt"),
                 flag("keep_data", "Keep the data directory, so your projects, settings, installed Node.js "
                                   "versions and service data survive. Tolvex's shims and binaries are removed "
                                   "either way, so nothing is left on your PATH"),
                 flag("machine_wide", "Also remove the machine-wide install (the helper, /opt/tolvex, "
                                      "/usr/local/lib/tolvex and the group tolvex) while other members of the "
                                      "group still use it. Without it, only your own Tolvex goes then")}),
        group("install", "Install additional components",
              {command("app", std::string(platform::instructions().app_install_help),
                       {flag("force", "Force reinstall even if already present"),
                        flag("relaunch", std::string(platform::instructions().app_relaunch_help)), no_cli, cli_dir,
                        require_cli})}),
        command("update", "Check for updates and self-update the CLI", {flag("check", "Check only, don't install")}),
        hidden(command(
            "_swap-update",
            "Internal: commit an already-prepared application into place, then relaunch. Used by the in-app "
            "update flow — the app downloads, verifies and copies the new tree beside the installed one (its "
            "name + `.new`) while it is still running, then spawns this, hands over its own pid and quits. All that is left here is waiting for that "
            "pid, re-verifying at the moment of commit (the TOCTOU guard) and two renames. Hidden from `--help`",
            {with_long_help(option("await_pid", ValueKind::U32,
                                   "Wait for this pid (the quitting app) to exit before touching the installed tree"),
                            "Wait for this pid (the quitting app) to exit before touching the installed tree.\n\nThe app "
                            "passes its own pid. Without it the swap assumes nothing is running — correct only for a "
                            "caller that has already established that."),
             option("live_path", ValueKind::Text,
                    "The installed application to replace. Defaults to where it is installed; the prepared and "
                    "retired siblings are derived from it"),
             option("from_version", ValueKind::Text,
                    "Version being replaced, recorded in the outcome marker so the app can say what it updated "
                    "*from*"),
             option("to_version", ValueKind::Text, "Version being installed, recorded in the outcome marker"),
             option("daemon_pid_dir", ValueKind::Text,
                    "Daemon data dir. When given, the swap waits for the outgoing daemon to exit before "
                    "relaunching, so the new app doesn't race the old daemon's singleton lock"),
             flag("relaunch", "Relaunch the application when the swap finishes — on **every** outcome, not "
                              "only success")})),
        hidden(command(
            "_finish-uninstall",
            "Internal: finish an in-app removal after the app has quit — the data directory, the app's "
            "settings, and the installed application itself, none of which can go while the app that asked for them is still "
            "running. Spawned by the app from a temp copy of this binary; never invoked by a user. Hidden from "
            "`--help`",
            {option("await_pid", ValueKind::U32,
                    "Wait for this pid (the quitting app) to exit before removing anything. Only observed, never "
                    "signalled — see the command's module docs"),
             flag("keep_data", "Keep the data directory, mirroring the sheet's toggle. Tolvex's shims and binaries "
                               "inside it go either way"),
             handoff})),
        hidden(command(
            "_verify-release",
            "Internal: verify an already-downloaded release artifact against its signed manifest — Layer 1 "
            "(minisign signature + expiry) plus the SHA-256 of `--file` against the verified manifest entry. Used "
            "by an installer script, which verifies the CLI's own signature (Layer 2) first, then hands the downloaded "
            "manifest / signature / tarball to this now-trusted binary for first-install authenticity. "
            "Daemon-free, no side effects. Hidden from `--help`",
            {required(option("manifest", ValueKind::Text, "Path to the downloaded `manifest.json`")),
             required(option("signature", ValueKind::Text, "Path to the detached `manifest.json.minisig` signature")),
             required(option("artifact", ValueKind::Text,
                             "Manifest artifact key whose digest `--file` must match (e.g. `cli-linux-x64`)")),
             required(option("file", ValueKind::Text, "Path to the downloaded artifact file to digest-check"))})),
    };
}

// --- maintenance --------------------------------------------------------------------

std::vector<Command> diagnostics_commands() {
    // Optional, since without it the running shell is used. The shells are listed twice, in this
    // help text and in the possible values below, and the two lists have to be changed together.
    Arg shell = positional("shell", ValueKind::Choice,
                           "Shell to set up (bash, zsh, fish, elvish, powershell). Defaults to the shell you are "
                           "running",
                           false);
    // With the kind Choice, a shell outside this list is refused as a usage error and does not
    // reach the command.
    shell.possible_values = {{"bash", ""}, {"elvish", ""}, {"fish", ""}, {"powershell", ""}, {"zsh", ""}};
    Arg remove = flag("remove", "Remove Tolvex's completion line from your shell profile");
    // Adding and removing the profile line exclude each other, so giving both is an error. The
    // same pair is stated again on `patch` below. The ids are named, not the long options.
    remove.conflicts = {"patch_profile"};
    Arg patch = flag("patch_profile", "Add the completion line to your shell profile, instead of printing it. bash "
                                      "and zsh only — the others print what to add");
    patch.conflicts = {"remove"};

    Arg include_logs = flag("include_logs", "Include diagnostics (logs, unit state, crash reports). On a terminal "
                                            "you're prompted; off a terminal it's off unless you pass this");
    // Set as `overrides` and not `conflicts`, unlike the pair above: giving both --include-logs
    // and --no-logs is not declared an error.
    include_logs.overrides = {"no_logs"};
    Arg no_logs = flag("no_logs", "Do not include diagnostics (message only)");
    // Written on both sides, so the relation does not depend on which of the two flags comes first
    // on the command line.
    no_logs.overrides = {"include_logs"};
    // Every argument of `report` is optional, and so a bare `tolvex report` is complete and can
    // ask for what it needs on a terminal. Its --unit is plain Text without a completer, unlike
    // the unit positionals of the lifecycle commands. The exit status of `doctor` depends on
    // failed checks only when --strict is given, by its help; warnings still pass.
    return {
        command("completions", "Set up shell completion", {shell, patch, remove}),
        command("doctor", "Check system health and configuration",
                {flag("strict", "Exit non-zero if any check fails, so `tolvex doctor --strict` can gate a script, a "
                                "release step, or an acceptance-test assertion. Warnings still count as passing, "
                                "matching `--json`'s `passed` field")}),
        command("report", "Report a problem to the Tolvex team (optionally with diagnostics)",
                {option("message", ValueKind::Text, "The problem description. If omitted on a terminal, opens $EDITOR",
                        'm'),
                 option("email", ValueKind::Text, "Contact e-mail address for follow-up"), include_logs, no_logs,
                 option("unit", ValueKind::Text, "Attach a specific unit's failure snapshot (name or UUID)"),
                 flag("yes", "Skip the confirmation prompt", 'y'),
                 flag("dry_run", "Build the diagnostics bundle but do not send it"),
                 option("save", ValueKind::Path,
                        "Write the diagnostics bundle to this path (implies --include-logs)")}),
    };
}

Command service_command() {
    const char* const spec_help = "Service spec — `<name>[@<version>]`";
    // Makes a new Arg at each call, so every command below has its own. The lambda captures by
    // reference and must not be kept beyond this function. `set` does not use it: it builds its
    // "spec" by hand, with the same id but help that tells which keys want a bare name.
    auto spec = [&] { return positional("spec", ValueKind::Text, spec_help); };
    // A spec such as `postgres@16` stays a single Text word in the tree; splitting it at the "@"
    // is left to the code that handles the command. `install` can also take the version through
    // --version, an option of that command and separate from the version set on the root.
    // `uninstall` keeps the data directory unless --delete-data is given, and skipping the prompt
    // with --yes does not change that.
    return group(
        "service", "Manage local development services (databases, caches, etc.)",
        {
            command("list", "List installed services and their status"),
            command("catalog", "Show available services from the catalog"),
            command("install",
                    "Install a service. Spec may be bare (`postgres` → catalog default version), prefix (`postgres@16` "
                    "→ latest 16.x in catalog), or exact (`postgres@16.4.1`)",
                    {spec(), option("version", ValueKind::Text,
                                    "Explicit version override (legacy — prefer `name@version` in spec)")}),
            command("uninstall",
                    "Uninstall a service. SPEC follows the same rules as `install`; for a service with "
                    "multiple installed versions, the SPEC must name the version explicitly or the service's "
                    "default-version marker must be set",
                    {spec(), flag("delete_data", "Also delete the service's data directory"), yes_flag(kConfirmHelp)}),
            command("start", "Start a service", {spec()}),
            command("stop", "Stop a running service", {spec()}),
            command("restart", "Restart a service", {spec()}),
            command("info", "Show service details and connection info", {spec()}),
            command("set",
                    "Configure a service setting. Keys: `port`, `port.<role>`, `auto-start`, `default-version` "
                    "(service-level; set on the bare name, not `name@version`)",
                    {positional("spec", ValueKind::Text,
                                "Service spec — `<name>[@<version>]` for most keys; bare `<name>` for "
                                "`default-version`"),
                     positional("key", ValueKind::Text, "Setting key (`port`, `port.<role>`, `auto-start`, "
                                                        "`default-version`)"),
                     positional("value", ValueKind::Text, "New value. For `default-version`, pass `-` to unset")}),
        });
}

std::vector<Command> daemon_debug_mcp_commands() {
    // Two options with the same id "client" and different help, one for `install` and one for
    // `uninstall`. The client names are examples in a Text option, not a fixed choice, and leaving
    // it out means all clients.
    Arg client_install = option("client", ValueKind::Text,
                                "Configure only this client (e.g. `cursor`, `vscode`, `claude-code`, `codex`, "
                                "`continue`, `zed`, `windsurf`). Omit to configure all");
    Arg client_uninstall = option("client", ValueKind::Text, "Remove only from this client. Omit to remove from all");
    // Hiding is used at two levels. In `daemon`, only `run` is hidden, as the other three are for
    // users, while `debug` is hidden as a whole group. `mcp` has the Optional rule because AI
    // clients start the server with the bare command; making a subcommand required would break
    // every client configured that way. Its `install` and `uninstall` each have a --project flag
    // that moves the target from the user's config to that of the current directory.
    return {
        group("daemon", "Manage the Tolvex background daemon",
              {
                  hidden(command(
                      "run", "Run the daemon in the foreground (used internally)",
                      {with_long_help(flag("at_login", "This boot was started by the login agent, not by a CLI "
                                                       "command"),
                                      "This boot was started by the login agent, not by a CLI command.\n\nThe flag "
                                      "records a fact about the launch, not a policy: whether the daemon then "
                                      "serves at login is decided by the app setting for serving at login, so that "
                                      "a daemon started lazily by an ordinary command never takes ports 80 and "
                                      "443.")})),
                  command("start", "Start the daemon in the background"),
                  command("stop", "Stop the running daemon"),
                  command("status", "Show daemon status"),
              }),
        hidden(group("debug",
                     "Internal debug/operator commands. Hidden from `tolvex --help`; outputs JSON for scrapers and "
                     "one-off operator inspection",
                     {
                         command("metrics", "Print daemon metrics (cascade emission, dropped synthetic logs, "
                                            "in-flight dry-runs) as pretty JSON"),
                         command("surface-manifest",
                                 "Print what this build exposes — commands, RPCs, MCP tools, failure kinds, "
                                 "degradation signals — as pretty JSON. Daemon-free; feeds the acceptance-test "
                                 "coverage audit"),
                     })),
        group("mcp",
              "Model Context Protocol — serve Tolvex's tools to AI coding clients, and configure those clients. Bare "
              "`tolvex mcp` starts the stdio server (AI clients spawn this); the subcommands manage per-client config",
              {
                  command("serve", "Start the stdio MCP server (AI clients invoke this; you rarely run it by hand). "
                                   "Reads/writes JSON-RPC over stdin/stdout"),
                  command("install", "Configure AI clients to use Tolvex's MCP server. With no `--client`, configures "
                                     "every detected client",
                          {client_install, flag("project", "Write project-scoped config (in the current directory) "
                                                           "instead of user-global config")}),
                  command("uninstall", "Remove Tolvex's entry from AI client configs (leaves everything else "
                                       "untouched). With no `--client`, removes from every detected client",
                          {client_uninstall, flag("project", "Target project-scoped config instead of user-global")}),
                  command("status", "Show each AI client's Tolvex-MCP configuration status"),
              },
              SubcommandRule::Optional),
    };
}

// Takes the list by value, so a temporary returned by a family function is moved in and not
// copied. The order is kept, and what `to` already holds stays in front.
void append(std::vector<Command>& to, std::vector<Command> more) {
    for (auto& c : more) {
        // `c` refers into `more`, so it stays valid when `to` grows and moves its elements.
        to.push_back(std::move(c));
    }
}

} // namespace

// Takes the value of TOLVEX_DATA_DIR as a parameter, with nullopt for a variable that is not set,
// so a tree can be built for any value without changing the process environment. Each call builds
// a new tree that the caller owns.
grammar::Command build_command(std::optional<std::string> data_dir_env) {
    grammar::Command root = command("tolvex", "Local development environment for JavaScript and TypeScript projects");
    // TOLVEX_VERSION is a macro, so it has to be defined when this file is compiled.
    root.version = TOLVEX_VERSION;
    // The root is made with command(), not group(), so the rule has to be set by hand: `tolvex`
    // alone is not a complete command.
    root.subcommand_rule = SubcommandRule::Required;

    Arg json = flag("json", "Output as JSON instead of formatted text");
    // Global arguments are declared once on the root and meant for every command below it, as in
    // `tolvex status --json`. No command should therefore use the id "json" or "data_dir" for
    // something of its own.
    json.global = true;
    Arg data_dir = option("data_dir", ValueKind::Path, "Override the data directory (default: ~/.tolvex)");
    data_dir.global = true;
    // The name of the variable and its value are separate fields: the name is there to be shown or
    // reported, and the value was read by the caller. The name is repeated in the overload below,
    // and the two have to stay the same.
    data_dir.env = "TOLVEX_DATA_DIR";
    data_dir.env_value = std::move(data_dir_env);
    // Copies both arguments, so every field has to be set above this line.
    root.args = {json, data_dir};

    // A reference into `root`, which stays in place until the return; the families below are added
    // to the root itself.
    auto& subs = root.subcommands;
    // The order of these calls is the order of the root's subcommands, so moving a line reorders
    // whatever walks that list. Functions that return a list go through append, those that return
    // one group through push_back. Two families both add something about installing, `install`
    // here at the root and `service install`, which do not clash because they sit at different
    // levels.
    append(subs, lifecycle_commands());
    subs.push_back(project_command());
    subs.push_back(stack_command());
    subs.push_back(node_command());
    subs.push_back(logs_command());
    subs.push_back(settings_command());
    subs.push_back(infra_command());
    subs.push_back(data_command());
    append(subs, tool_commands());
    append(subs, installation_commands());
    append(subs, diagnostics_commands());
    subs.push_back(service_command());
    append(subs, daemon_debug_mcp_commands());
    return root;
}

// The form for the running program: it reads the environment once and leaves all the building to
// the other overload.
grammar::Command build_command() {
    const char* value = std::getenv("TOLVEX_DATA_DIR");
    // The null check has to come first, since a std::string made from a null pointer is undefined.
    // The text is copied at once, so a later change to the environment cannot reach the tree. A
    // variable that is set but empty counts as set and is passed on as an empty string, not as
    // nullopt.
    return build_command(value == nullptr ? std::nullopt : std::optional<std::string>(value));
}

} // namespace tolvex::cli
