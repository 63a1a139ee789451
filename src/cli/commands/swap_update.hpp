#pragma once

// `tolvex _swap-update`: commits an application tree that was already
// prepared beside the installed one, once the process that asked for it has
// exited. Runs with no terminal: everything goes to the swap log, and the
// outcome to the swap marker the next run reads. Always succeeds.

#include "cli/cli.hpp"
#include "core/codesign/codesign.hpp"
#include "core/runtime/executor.hpp"

#include <filesystem>

namespace tolvex::commands::swap_update {

struct Environment {
    // Point standard output and error at the swap log.
    bool redirect_output = true;
    // The tree's signature checker; the release keys when none.
    const codesign::CodeSigner* signer = nullptr;
};

rt::Awaitable<void> execute(cli::SwapUpdateArgs args, std::filesystem::path data_dir, Environment env);
// The same with the real environment.
inline rt::Awaitable<void> execute(cli::SwapUpdateArgs args, std::filesystem::path data_dir) {
    Environment env;
    return execute(std::move(args), std::move(data_dir), env);
}

} // namespace tolvex::commands::swap_update
