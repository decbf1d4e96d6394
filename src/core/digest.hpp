// Content digests over an ordered list of text parts, each prefixed by its length.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace brambleknot::core {

class Digest {
public:
    // SHA-256 of each part as its byte length (8 bytes, big-endian) followed by its bytes.
    static Digest from_parts(std::span<const std::string_view> parts);
    static Digest from_parts(std::initializer_list<std::string_view> parts);

    // "sha256:" and 64 lowercase hexadecimal digits.
    const std::string& as_str() const { return value_; }
    // The first `count` hexadecimal digits after "sha256:".
    std::string_view short_hex(std::size_t count = 12) const;

    bool operator==(const Digest&) const = default;

private:
    explicit Digest(std::string value) : value_(std::move(value)) {}
    std::string value_;
};

}  // namespace brambleknot::core
