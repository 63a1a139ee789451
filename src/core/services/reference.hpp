#pragma once

// ServiceRef: exactly one installed version of one service, the key of the
// installed-services registry. Both texts are kept as given (no trimming, no
// case folding) and compared byte for byte.

#include <cstddef>
#include <functional>
#include <string>

namespace tolvex::services {

struct ServiceRef {
    std::string name;
    std::string version;

    // "{name}@{version}"
    std::string display() const { return name + "@" + version; }

    friend bool operator==(const ServiceRef&, const ServiceRef&) = default;
    friend auto operator<=>(const ServiceRef&, const ServiceRef&) = default;
};

} // namespace tolvex::services

template <>
struct std::hash<tolvex::services::ServiceRef> {
    std::size_t operator()(const tolvex::services::ServiceRef& r) const noexcept {
        const std::size_t a = std::hash<std::string>{}(r.name);
        return a ^ (std::hash<std::string>{}(r.version) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};
