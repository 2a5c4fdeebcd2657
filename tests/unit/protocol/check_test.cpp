#include "protocol/check.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace protocol {
namespace {

uint16_t crc(const std::string& s) { return chek1(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
uint16_t sum(const std::string& s) { return chek0(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

TEST(Chek1, KnownValues) {
    EXPECT_EQ(crc("123456789"), 0xBEEF);
    EXPECT_EQ(crc("A"), 0x0041);
    EXPECT_EQ(crc("abc"), 0x1EE4);
    // The usual CRC-16/XMODEM of a message is this routine's value of the
    // message followed by two zero bytes.
    EXPECT_EQ(crc(std::string("123456789\0\0", 11)), 0x31C3);
}

// The table-driven register is the remainder of the message, taken as one
// big number, divided by x^16 + x^12 + x^5 + 1.
TEST(Chek1, IsThePolynomialRemainderOfTheMessage) {
    std::mt19937 rng(3);
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> data(1 + rng() % 1680);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        uint32_t rem = 0;
        for (uint8_t b : data) {
            for (int bit = 7; bit >= 0; --bit) {
                rem = (rem << 1) | ((b >> bit) & 1u);
                if (rem & 0x10000) rem ^= 0x11021;
            }
        }
        ASSERT_EQ(chek1(data.data(), data.size()), rem);
    }
}

TEST(Chek0, KnownValues) {
    EXPECT_EQ(sum(""), 0x55AA);
    EXPECT_EQ(sum("abc"), 0x7BCA);
    EXPECT_EQ(sum("123456789"), 0x329B);
}

}  // namespace
}  // namespace protocol
