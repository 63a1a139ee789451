#pragma once

// The ten frameworks in the order in which they are asked to recognise a
// project: Cloudflare Worker, Next.js, Nuxt, Remix, Astro, SvelteKit, Gatsby,
// Angular, Vite, generic Node.js. Built once at boot; never changes, so any
// task may use it without a lock.

#include "core/frameworks/detection.hpp"
#include "core/frameworks/dev/framework.hpp"

#include <memory>
#include <string_view>
#include <vector>

namespace tolvex::frameworks {

class FrameworkRegistry final : public ProjectDetector {
public:
    FrameworkRegistry();

    // The framework whose id equals `id` byte for byte, or nullptr.
    const Framework* get(std::string_view id) const;

    const std::vector<std::unique_ptr<Framework>>& frameworks() const { return frameworks_; }

    // Reads the manifest once (an unreadable one counts as absent) and asks
    // each framework in order; the first that recognises the directory wins.
    std::optional<DetectionResult> detect(const std::filesystem::path& dir) const override;

private:
    std::vector<std::unique_ptr<Framework>> frameworks_;
};

} // namespace tolvex::frameworks
