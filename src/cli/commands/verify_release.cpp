/*
 * Checks local release files against a set of keys and turns a failure into one error naming the
 * artifact and its file.
 */
#include "cli/commands/verify_release.hpp"

#include "core/release/release.hpp"

#include <fmt/format.h>

namespace tolvex::commands::verify_release {

Result<void, AnyError> execute(const cli::VerifyReleaseArgs& args, const std::vector<std::string>& keys) {
    const std::vector<std::string> official = release::ManifestSource::official().keys;
    // Keys given by the caller replace the official ones entirely and are not added to them.
    auto verified = release::verify_local_release(args.manifest, args.signature, args.artifact, args.file,
                                                  UtcTime::now(), keys.empty() ? official : keys);
    if (!verified) {
        return Err(AnyError::message(
            fmt::format("release verification failed for artifact '{}' ({})", args.artifact, args.file),
            AnyError(std::move(verified).error())));
    }
    return {};
}

} // namespace tolvex::commands::verify_release
