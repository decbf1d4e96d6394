#include "core/base64.hpp"

#include <algorithm>

#include <openssl/evp.h>

namespace brambleknot::core {

std::string base64_encode(std::string_view bytes) {
    // EVP_EncodeBlock takes an int length, so large inputs go in chunks of whole 3-byte groups;
    // only the last chunk can end in padding. Each call also writes a NUL after its output.
    constexpr std::size_t kChunk = 3 * (1 << 20);
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    std::size_t written = 0;
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
        const std::size_t length = std::min(kChunk, bytes.size() - offset);
        const int produced = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + written),
                                             reinterpret_cast<const unsigned char*>(bytes.data() + offset),
                                             static_cast<int>(length));
        written += static_cast<std::size_t>(produced);
    }
    text.resize(written);
    return text;
}

}  // namespace brambleknot::core
