#include "core/certs/certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <shared_mutex>

namespace tolvex::certs {

namespace {

struct Active {
    std::shared_mutex lock;
    std::optional<std::filesystem::path> path;
};

Active& active() {
    static Active a;
    return a;
}

} // namespace

std::optional<std::filesystem::path> active_bundle() {
    auto& a = active();
    std::shared_lock guard(a.lock);
    return a.path;
}

void set_active_bundle(std::optional<std::filesystem::path> path) {
    auto& a = active();
    std::unique_lock guard(a.lock);
    a.path = std::move(path);
}

} // namespace tolvex::certs

namespace tolvex::certs {

std::optional<std::string> own_ca_der_from_pem(std::string_view pem) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
    if (!bio) {
        return std::nullopt;
    }
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                     &X509_free);
    if (!cert) {
        return std::nullopt;
    }
    const int length = i2d_X509(cert.get(), nullptr);
    if (length <= 0) {
        return std::nullopt;
    }
    std::string out(static_cast<std::size_t>(length), '\0');
    auto* cursor = reinterpret_cast<unsigned char*>(out.data());
    if (i2d_X509(cert.get(), &cursor) != length) {
        return std::nullopt;
    }
    return out;
}

std::string sha1_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
        return {};
    }
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += fmt::format("{:02x}", digest[i]);
    }
    return out;
}

} // namespace tolvex::certs
