/*
 * Hashes a list of text parts with SHA-256, framing each part with its length so that the part
 * boundaries are part of the input. The result is kept as "sha256:" followed by lowercase hex.
 */
#include "core/digest.hpp"

#include <array>
#include <cstdint>

// The low-level interface needs no provider or configuration loading, which the EVP
// interface does on first use (several milliseconds at start-up for one digest).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace brambleknot::core {

Digest Digest::from_parts(std::initializer_list<std::string_view> parts) {
    return from_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
}

Digest Digest::from_parts(std::span<const std::string_view> parts) {
    SHA256_CTX context;
    SHA256_Init(&context);
    for (std::string_view part : parts) {
        // Length framing keeps ("ab", "c") and ("a", "bc") apart. The loop fills from the last
        // byte, so a size of 300 becomes 00 00 00 00 00 00 01 2c.
        std::array<unsigned char, 8> length{};
        auto size = static_cast<std::uint64_t>(part.size());
        for (int i = 7; i >= 0; --i) {
            length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size & 0xff);
            size >>= 8;
        }
        SHA256_Update(&context, length.data(), length.size());
        SHA256_Update(&context, part.data(), part.size());
    }
    std::array<unsigned char, SHA256_DIGEST_LENGTH> hash{};
    SHA256_Final(hash.data(), &context);
    constexpr unsigned int hash_length = SHA256_DIGEST_LENGTH;

    static constexpr char hex[] = "0123456789abcdef";
    std::string text = "sha256:";
    text.reserve(7 + 2 * hash_length);
    for (unsigned int i = 0; i < hash_length; ++i) {
        text.push_back(hex[hash[i] >> 4]);
        text.push_back(hex[hash[i] & 0x0f]);
    }
    return Digest(std::move(text));
}

std::string_view Digest::short_hex(std::size_t count) const {
    // Position 7 is just past "sha256:"; a count above 64 returns all 64 digits.
    return std::string_view(value_).substr(7, count);
}

}  // namespace brambleknot::core
