/*
 * Stores and reads back the small JSON file that marks a directory as holding an installed tool,
 * and words the errors of installing. Writing goes through encode_record, then an atomic replace;
 * reading goes through a size cap, a UTF-8 check, a strict parse and a field table, and failures
 * there come back as "no record". read_valid_record adds a look at the disk for the program
 * itself. The key names in encode_record and read_record have to stay the same.
 */
#include "core/npm/record.hpp"

#include "core/base/json.hpp"
#include "core/base/utf8.hpp"
#include "core/persistence/atomic.hpp"
#include "core/persistence/bounded_read.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/stat.h>

namespace tolvex::npm {

namespace fs = std::filesystem;

namespace {

// A record is a few hundred bytes.
constexpr std::size_t kMaxRecordBytes = 64 * 1024;

Result<fs::path, json::DecodeError> read_program(const json::Value& v) {
    auto text = TRY(json::read_string(v));
    return fs::path(std::move(text));
}

} // namespace

fs::path InstalledTool::program_path(const fs::path& install_dir) const {
    return program.is_absolute() ? program : install_dir / program;
}

// std::visit needs an overload for each alternative of Kind, so a new alternative without a text
// here does not compile.
std::string InstallError::display() const {
    struct Visit {
        std::string operator()(const NpmFailed& e) const { return "npm install failed: " + e.output; }
        std::string operator()(const Io& e) const { return e.message; }
        std::string operator()(const NothingRunnable& e) const {
            return fmt::format("nothing runnable was installed (tried {})", fmt::join(e.tried, ", "));
        }
        std::string operator()(const MissingPlatformBuild& e) const {
            return fmt::format("{} was installed without a build for this machine", fmt::join(e.packages, ", "));
        }
        std::string operator()(const TimedOut& e) const {
            // The cast cuts off fractions: a limit of 1500 ms reads "1s", and one under a second
            // reads "0s".
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(e.limit).count();
            return fmt::format("npm install {}@{} did not finish within {}s", e.package, e.version, seconds);
        }
    };
    return std::visit(Visit{}, kind_);
}

std::optional<InstalledTool> read_record(const fs::path& install_dir) {
    // Built once, on the first call, and shared by later calls.
    static const auto record = json::Record<InstalledTool>("InstalledTool")
                                   .required("tool", &InstalledTool::tool)
                                   .required("package", &InstalledTool::package)
                                   .required("version", &InstalledTool::version)
                                   .required("program", &InstalledTool::program, read_program)
                                   .required("runs_on_node", &InstalledTool::runs_on_node)
                                   .optional("engines_node", &InstalledTool::engines_node)
                                   .optional("integrity", &InstalledTool::integrity);
    auto bytes = bounded_read::read_file_capped(install_dir / kRecordFile, kMaxRecordBytes);
    // The order guards the dereferences: first that the read succeeded, then that it holds bytes,
    // and then the bytes themselves are examined.
    if (!bytes || !bytes->has_value() || !is_valid_utf8(**bytes)) {
        return std::nullopt;
    }
    // With a key given twice the whole record is refused, rather than one of the two values
    // winning silently.
    auto value = json::parse(**bytes, json::ParseOptions{json::Duplicates::Reject});
    if (!value) {
        return std::nullopt;
    }
    auto read = record.read(*value);
    if (!read) {
        return std::nullopt;
    }
    return std::move(*read);
}

std::optional<InstalledTool> read_valid_record(const fs::path& install_dir) {
    auto record = read_record(install_dir);
    if (!record) {
        return std::nullopt;
    }
    struct stat st{};
    // stat follows links, so a link whose target is gone counts as a missing program; lstat would
    // accept it.
    if (::stat(record->program_path(install_dir).c_str(), &st) != 0) {
        return std::nullopt;
    }
    return record;
}

Result<std::string, InstallError> encode_record(const InstalledTool& record) {
    const std::string& program = record.program.native();
    // A POSIX path may hold arbitrary bytes, but read_record refuses a file that is not UTF-8.
    // Failing here keeps a record from being written that could not be read back. The lossy form
    // goes into the message and not into a record.
    if (!is_valid_utf8(program)) {
        return Err(InstallError::io(fmt::format("failed to encode the install record: path contains invalid UTF-8 "
                                                "characters: {}",
                                                lossy_utf8(program))));
    }
    // Keys come out in the order they are assigned, so moving these lines changes the file's
    // bytes.
    json::OrderedValue out = json::OrderedValue::object();
    out["tool"] = record.tool;
    out["package"] = record.package;
    out["version"] = record.version;
    out["program"] = program;
    out["runs_on_node"] = record.runs_on_node;
    out["engines_node"] = json::write<json::OrderedValue>(record.engines_node);
    out["integrity"] = json::write<json::OrderedValue>(record.integrity);
    return json::to_pretty(out);
}

Result<void, InstallError> write_record(const fs::path& install_dir, const InstalledTool& record) {
    // Encoding comes first: when it fails, the function returns before the existing record is
    // touched.
    auto bytes = TRY(encode_record(record));
    auto written = persistence::atomic_write_to_target(install_dir / kRecordFile, bytes);
    if (!written) {
        return Err(InstallError::io(fmt::format("failed to write the install record: {}", written.error().display())));
    }
    return {};
}

} // namespace tolvex::npm
