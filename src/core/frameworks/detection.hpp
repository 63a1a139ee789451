#pragma once

// What recognising a project directory yields, and the one operation that
// recognises it. The framework detectors implement `ProjectDetector`; the
// project registry only consumes it.

#include "core/frameworks/package_manager.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tolvex::frameworks {

struct DetectionResult {
    // "cloudflare-worker", "nextjs", ...
    std::string framework_id;
    // The framework's name for people.
    std::string framework_name;
    // The project's name: the manifest's name, else the directory's.
    std::string project_name;
    // Found from the lockfile.
    std::optional<PackageManager> package_manager;

    friend bool operator==(const DetectionResult&, const DetectionResult&) = default;
};

// The ordered detectors: the first that recognises a directory decides.
class ProjectDetector {
public:
    virtual ~ProjectDetector() = default;
    // Reads files in `dir` (its package manifest among them); never fails:
    // nothing recognised is none.
    virtual std::optional<DetectionResult> detect(const std::filesystem::path& dir) const = 0;
};

} // namespace tolvex::frameworks
