#pragma once

// What a Tolvex data directory holds, judged by content: one table of what
// Tolvex writes at the top of a data directory and what each entry may
// hold, used by the daemon's start, the application's layout and uninstall
// alike.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::daemon {

// Tolvex's share of a directory, judged by what each entry holds: a name
// Tolvex uses is never proof on its own. Each entry at the top is judged
// by the layout's table of what Tolvex writes there; inside a directory of
// Tolvex's names (bin/, logs/, projects/, runtimes/, ...) each child is
// judged alone, so that a user's file there stays while Tolvex's go.
struct DataDirContents {
    // What holds only what Tolvex writes, each to go whole: an entry at the
    // top, or a child of one of Tolvex's directories that holds other
    // things too.
    std::vector<std::filesystem::path> tolvex;
    // Everything else, relative to the root ("src", "bin/deploy.sh"),
    // sorted.
    std::vector<std::string> other;

    // The first `named` of `other` joined by ", ", then " and {n} more".
    std::string listed(std::size_t named) const;
};

// Whether `root` is a Tolvex data directory already: it holds Tolvex's
// settings, project registry or unit registry, each a plain file that reads
// as that document in its envelope. Nothing else (a daemon.lock, a bin/)
// marks it: other programs use those names too.
bool is_data_dir(const std::filesystem::path& root);

// Tolvex's share of `root` (see DataDirContents); a missing root holds
// nothing.
DataDirContents data_dir_contents(const std::filesystem::path& root);
// The same for one entry at the top ("bin"), or for a path inside one
// ("bin/tolvex"): what of it is Tolvex's.
DataDirContents data_dir_contents_of(const std::filesystem::path& root, const std::filesystem::path& relative);

// Why the daemon must not take `root` as its data directory: it is a
// directory that is no data directory yet and holds entries Tolvex did not
// write (a project given by mistake, say). None when the root is missing,
// holds only Tolvex's entries or is a data directory already. The text
// names the directory and what it holds.
std::optional<std::string> adoption_refusal(const std::filesystem::path& root);

// A document of the data directory that a load set aside, found by the
// copy it left beside the document's place.
struct SetAsideDocument {
    // Where the document is read from: {root}/config.json.
    std::filesystem::path document;
    // The copy: {document}.corrupt-{secs}, or {document}.future-{secs}.
    std::filesystem::path copy;
    // A newer release's file, copied before it was read: the document
    // itself stayed in place. Otherwise it was moved aside and the loader
    // went on without it.
    bool newer = false;
    // Why, as the loader judges the copy now ("schema 1 but data
    // undecodable: ..."); empty when the copy reads as the document. For a
    // newer release's file, why its load could not read it, as the load
    // recorded it.
    std::string reason;
    // For a newer release's file, what its load recorded it did: read it,
    // keeping `kept` ("2 projects"; may be empty), or not (see `reason`).
    // None when no load recorded it.
    std::optional<bool> read;
    std::string kept;
    // What the load goes on with when it cannot read the document ("no
    // projects", "the default settings").
    std::string without;
};

// Every set-aside copy of the data directory's documents (config.json,
// projects.json, environment.json, wrangler-catalog.json at the top and
// units/registry.json), oldest first. Reads only.
std::vector<SetAsideDocument> set_aside_documents(const std::filesystem::path& root);

// What the user is told of each copy: which file, where the copy is, why,
// and how to put it back. Empty when there is none.
std::string set_aside_notice(const std::vector<SetAsideDocument>& found);

} // namespace tolvex::daemon
