/*
 * Builds a SHA-256 digest over a list of text parts and renders it as "sha256:" followed by
 * lowercase hex. Each part goes in as an eight-byte length followed by its bytes, so where parts
 * split changes the hash: ["ab","c"] and ["a","bc"] differ.
 */
#include "digest.hpp"

#include <array>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

namespace brambleknot::core {

Digest Digest::from_parts(std::initializer_list<std::string_view> parts) {
    return from_parts(std::span<const std::string_view>(parts.begin(), parts.size()));
}

Digest Digest::from_parts(std::span<const std::string_view> parts) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr);
    for (std::string_view part : parts) {
        std::array<unsigned char, 8> length{};
        auto size = static_cast<std::uint64_t>(part.size());
        // The length is written big-endian from the last byte backwards; a 300-byte part gives 00
        // 00 00 00 00 00 01 2c.
        for (int i = 7; i >= 0; --i) {
            length[static_cast<std::size_t>(i)] = static_cast<unsigned char>(size & 0xff);
            size >>= 8;
        }
        EVP_DigestUpdate(context.get(), length.data(), length.size());
        EVP_DigestUpdate(context.get(), part.data(), part.size());
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> hash{};
    unsigned int hash_length = 0;
    EVP_DigestFinal_ex(context.get(), hash.data(), &hash_length);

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
    // Skips the seven characters of "sha256:"; a count past the remaining hex is clamped by
    // substr, and the view lives only as long as this digest.
    return std::string_view(value_).substr(7, count);
}

}  // namespace brambleknot::core
