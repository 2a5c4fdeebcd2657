/*
 * Checks that the hexadecimal writers give upper-case digits at a fixed width and that the reader
 * returns both a value and an error position, 0 meaning success; a last pass ties the two together
 * for every 16-bit word.
 */
#include "protocol/hexfield.h"

#include <gtest/gtest.h>

namespace protocol {
namespace {

TEST(HexFields, WriteUpperCaseFixedWidth) {
    EXPECT_EQ(Hexb(0x00), "00");
    EXPECT_EQ(Hexb(0x5D), "5D");
    EXPECT_EQ(Hexb(0xFF), "FF");
    EXPECT_EQ(HexW(0), "0000");
    EXPECT_EQ(HexW(1680), "0690");
    EXPECT_EQ(HexW(0xBEEF), "BEEF");
}

TEST(HexFields, ReadWithErrorPosition) {
    struct Case {
        const char* field;
        int32_t value;
        // Counted from 1: the G of "00G1" gives 3. Text that ends before a digit gives its length
        // plus 1, so three spaces give 4.
        int16_t errval;
    } cases[] = {
        {"00000690", 1680, 0},
        {"1eE4", 0x1EE4, 0},
        {"   7f", 0x7F, 0},
        {"FFFFFFFF", -1, 0},         // eight digits fill the signed 32-bit value
        {"0000069G", 0, 8},
        {"00G1", 0, 3},
        {"", 0, 1},
        {"   ", 0, 4},
        {"12 ", 0, 3},               // only leading spaces are skipped
        {"-1", 0, 1},
        {"$10", 0, 1},
        {"123456789", 0, 9},         // more than 32 bits
        {"000000000001", 1, 0},      // leading zeros do not overflow
    };
    for (const auto& c : cases) {
        int16_t errval = -7;
        EXPECT_EQ(readhex(c.field, errval), c.value) << '"' << c.field << '"';
        EXPECT_EQ(errval, c.errval) << '"' << c.field << '"';
    }
}

TEST(HexFields, EveryWordReadsBack) {
    // The counter is wider than a word because a uint16_t would wrap to 0 after 0xFFFF and never
    // end the loop.
    for (uint32_t v = 0; v <= 0xFFFF; ++v) {
        int16_t errval = -1;
        ASSERT_EQ(readhex(HexW(static_cast<uint16_t>(v)), errval), static_cast<int32_t>(v));
        ASSERT_EQ(errval, 0);
    }
}

}  // namespace
}  // namespace protocol
