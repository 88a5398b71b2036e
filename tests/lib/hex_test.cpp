/*
 * Checks the hex text of raw bytes, padded to two digits each, and of numbers, written without
 * padding.
 */
#include <gtest/gtest.h>

#include "lib/hex.h"

using namespace corvane;

TEST(Hex, BytesAreTwoLowercaseDigitsEachHighHalfFirst) {
    EXPECT_EQ(hex::encode(std::string_view()), "");
    // The length 8 is given because the bytes begin with a NUL, which would otherwise end the text
    // at once.
    EXPECT_EQ(hex::encode(std::string_view("\x00\x01\x0f\x10\x7f\x80\xab\xff", 8)), "00010f107f80abff");
    const unsigned char digest[] = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(hex::encode(digest, sizeof digest), "deadbeef");
}

TEST(Hex, NumbersHaveNoLeadingZeros) {
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0"}, {1, "1"}, {0x10, "10"}, {0xabc, "abc"}, {0xffff, "ffff"}, {UINT64_MAX, "ffffffffffffffff"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(hex::encode_number(value), text) << text;
}
