#include "core/bindings/local.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <system_error>

namespace tolvex::bindings {

namespace fs = std::filesystem;

std::array<unsigned char, 16> hmac16(const std::array<unsigned char, 32>& key, std::string_view message) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
         message.size(), mac, &length);
    std::array<unsigned char, 16> out{};
    std::copy_n(mac, out.size(), out.begin());
    return out;
}

std::string durable_object_id_hex(std::string_view unique_key, std::string_view name) {
    std::array<unsigned char, 32> key{};
    unsigned int length = 0;
    EVP_Digest(unique_key.data(), unique_key.size(), key.data(), &length, EVP_sha256(), nullptr);
    const auto a = hmac16(key, name);
    const auto b = hmac16(key, std::string_view(reinterpret_cast<const char*>(a.data()), a.size()));
    std::string hex;
    hex.reserve(64);
    for (const auto& half : {a, b}) {
        for (unsigned char byte : half) {
            hex += fmt::format("{:02x}", byte);
        }
    }
    return hex;
}

std::optional<fs::path> miniflare_object_sqlite(const fs::path& dir, std::string_view unique_key,
                                                std::string_view name) {
    auto path = dir / (durable_object_id_hex(unique_key, name) + ".sqlite");
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) {
        return path;
    }
    return std::nullopt;
}

} // namespace tolvex::bindings
