#include "core/certs/base64.hpp"

#include <openssl/evp.h>

namespace tolvex::certs {

namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// OpenSSL takes at most INT_MAX bytes a call; longer input goes in pieces
// whose codings follow each other unchanged (multiples of three bytes, of
// four characters).
constexpr std::size_t kBytesPiece = std::size_t{3} << 20;
constexpr std::size_t kTextPiece = std::size_t{4} << 20;

// The bytes of `symbols`, alphabet characters only, unpadded.
std::optional<std::string> decode_symbols(std::string symbols) {
    if (symbols.size() % 4 == 1) {
        return std::nullopt;
    }
    const std::size_t pad = (4 - symbols.size() % 4) % 4;
    symbols.append(pad, '=');
    std::string out(symbols.size() / 4 * 3, '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < symbols.size(); at += kTextPiece) {
        const auto piece = std::string_view(symbols).substr(at, kTextPiece);
        const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                      reinterpret_cast<const unsigned char*>(piece.data()),
                                      static_cast<int>(piece.size()));
        if (n < 0) {
            return std::nullopt;
        }
        written += static_cast<std::size_t>(n);
    }
    // OpenSSL counts the bytes the padding stands for.
    out.resize(written - pad);
    return out;
}

} // namespace

std::string base64_encode(std::string_view bytes) {
    // One more for the NUL that OpenSSL writes after each piece.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t at = 0; at < bytes.size(); at += kBytesPiece) {
        const auto piece = bytes.substr(at, kBytesPiece);
        written += static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + written),
                                                            reinterpret_cast<const unsigned char*>(piece.data()),
                                                            static_cast<int>(piece.size())));
    }
    out.resize(written);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Text how) {
    std::string symbols;
    symbols.reserve(text.size());
    for (char c : text) {
        if (in_alphabet(c)) {
            symbols += c;
        } else if (how == Base64Text::Canonical && c != '=') {
            return std::nullopt;
        }
    }
    auto bytes = decode_symbols(std::move(symbols));
    // The one text that encodes these bytes: the padding in place and no
    // stray bits.
    if (bytes && how == Base64Text::Canonical && base64_encode(*bytes) != text) {
        return std::nullopt;
    }
    return bytes;
}

} // namespace tolvex::certs
