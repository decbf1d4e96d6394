/*
 * Checks base64_encode against known encodings and against OpenSSL's own decoder for a large
 * input. The output uses the standard alphabet, pads with '=' and never breaks lines.
 */
#include "core/base64.hpp"

#include <openssl/evp.h>

#include <gtest/gtest.h>

namespace brambleknot::core {
namespace {

TEST(Base64Test, StandardAlphabetWithPaddingOnOneLine) {
    struct Row {
        std::string bytes;
        std::string text;
    };
    const std::vector<Row> rows = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foobar", "Zm9vYmFy"},
        {std::string("\0asm\x01\0\0\0", 8), "AGFzbQEAAAA="},
        {"\xfb\xff\xbf", "+/+/"},
    };
    // Each failing row is labelled by its expected text. The last row's three bytes are chosen so
    // that the output uses '+' and '/'.
    for (const auto& row : rows) EXPECT_EQ(base64_encode(row.bytes), row.text) << row.text;
}

TEST(Base64Test, LargeInputsCrossChunksWithoutLineBreaksOrPaddingInside) {
    std::string bytes;
    // 7 * 1024 * 1024 = 7,340,032 bytes leaves 1 byte over a multiple of 3. The text must
    // therefore end in exactly two '=', which is what the find('=') check expects.
    for (std::size_t i = 0; i < 7 * 1024 * 1024; ++i) bytes.push_back(static_cast<char>(i * 131 % 251));
    const std::string text = base64_encode(bytes);
    ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(text.find('='), text.size() - 2);
    // The decoder of the same library gives the bytes back, padding bytes aside.
    std::string decoded(text.size() / 4 * 3, '\0');
    // EVP_DecodeBlock keeps the zero bytes that padding stands for. It returns the full 3-per-4
    // length, here 2 bytes more than the input, so only the leading part is compared.
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    ASSERT_EQ(static_cast<std::size_t>(length), decoded.size());
    EXPECT_TRUE(decoded.substr(0, bytes.size()) == bytes);
}

}  // namespace
}  // namespace brambleknot::core
