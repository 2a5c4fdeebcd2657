/*
 * Checks the keyboard and video interrupts against the key queue and the screen cells behind them.
 * Keys are pushed directly and taken out by interrupt, while text is written by interrupt and read
 * back from the cells. Both the queue and the screen are shared by the tests, so the keyboard
 * fixture empties its queue after each test and the screen fixture clears the cells before each
 * one.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/vectors.h"

namespace platform {
namespace {

Regs keyboard_call(uint8_t function) {
    Regs r{};
    r.set_ah(function);
    intr(int_keyboard, r);
    return r;
}

class Keyboard : public ::testing::Test {
protected:
    void TearDown() override { keyboard::clear(); }
};

TEST_F(Keyboard, KeyWaitingShowsInZeroFlagAndReadRemovesIt) {
    EXPECT_TRUE(keyboard_call(0x01).zf());
    keyboard::push(keyboard::scan_f7, 0);
    keyboard::push(0x01, keyboard::char_escape);

    Regs peek = keyboard_call(0x01);
    EXPECT_FALSE(peek.zf());
    // The scan code is in the high byte and the character in the low byte. F7 has no character,
    // hence 0x4100, while Escape gives 0x011B.
    EXPECT_EQ(peek.ax, 0x4100);
    EXPECT_EQ(keyboard_call(0x01).ax, 0x4100);  // looking does not remove

    EXPECT_EQ(keyboard_call(0x00).ax, 0x4100);
    EXPECT_EQ(keyboard_call(0x00).ax, 0x011B);
    EXPECT_TRUE(keyboard::empty());
    EXPECT_EQ(keyboard_call(0x00).ax, 0);  // never blocks
    EXPECT_TRUE(keyboard_call(0x01).zf());

    keyboard::push(0x1E, 'a');
    // A function other than read or peek returns zero and must leave the queued key alone.
    EXPECT_EQ(keyboard_call(0x05).ax, 0);
    EXPECT_FALSE(keyboard::empty());
}

// BX stays zero, so these calls address page 0. Row goes in DH and column in DL.
Regs video(uint8_t function, uint8_t al = 0, uint8_t row = 0, uint8_t col = 0) {
    Regs r{};
    r.ax = static_cast<uint16_t>(function << 8 | al);
    r.dx = static_cast<uint16_t>(row << 8 | col);
    intr(int_video, r);
    return r;
}

void teletype(const std::string& text) {
    for (char c : text) video(0x0E, static_cast<uint8_t>(c));
}

std::string row_text(int row, int from, int n) {
    std::string out;
    for (int c = from; c < from + n; ++c) out += static_cast<char>(screen::cell(row, c).ch);
    return out;
}

class Screen : public ::testing::Test {
protected:
    void SetUp() override { screen::clear(); }
};

TEST_F(Screen, StartsBlankWithNormalAttribute) {
    for (int r : {0, screen::rows - 1})
        for (int c : {0, screen::cols - 1}) {
            EXPECT_EQ(screen::cell(r, c).ch, ' ');
            EXPECT_EQ(screen::cell(r, c).attr, 0x07);
        }
}

TEST_F(Screen, TeletypeWritesAtCursorAndReadBack) {
    video(0x02, 0, 9, 15);
    teletype(">0042");
    EXPECT_EQ(row_text(9, 15, 5), ">0042");
    const Regs cursor = video(0x03);
    EXPECT_EQ(cursor.dh(), 9);
    EXPECT_EQ(cursor.dl(), 20);

    video(0x02, 0, 9, 16);
    const Regs read = video(0x08);
    EXPECT_EQ(read.al(), '0');
    EXPECT_EQ(read.ah(), 0x07);
}

TEST_F(Screen, TeletypeWrapsAndHandlesControlCharacters) {
    // 'x' and 'y' fill columns 78 and 79, the last two, so 'z' wraps to the start of row 4.
    video(0x02, 0, 3, 78);
    teletype("xyz");
    EXPECT_EQ(row_text(3, 78, 2), "xy");
    EXPECT_EQ(screen::cell(4, 0).ch, 'z');

    // The carriage return lets 'A' overwrite 'z'. The first backspace goes back to column 0 and
    // the second stays there instead of climbing a row, so 'B' replaces 'A'. The line feed keeps
    // column 1, which is where 'C' lands.
    teletype("\rA\b\bB\nC");
    EXPECT_EQ(row_text(4, 0, 1), "B");
    EXPECT_EQ(screen::cell(5, 1).ch, 'C');
}

TEST_F(Screen, TeletypeOnLastRowScrollsUp) {
    video(0x02, 0, 24, 0);
    teletype("bottom\n");
    EXPECT_EQ(row_text(23, 0, 6), "bottom");
    EXPECT_EQ(row_text(24, 0, 6), "      ");
}

TEST_F(Screen, OtherPagesAndOutOfRangePositionsChangeNothing) {
    video(0x02, 0, 2, 2);
    Regs other_page{};
    other_page.ax = 0x0200;
    // BH selects page 1, so this move must not touch the cursor of page 0.
    other_page.bx = 0x0100;
    other_page.dx = 0x0505;
    intr(int_video, other_page);
    video(0x02, 0, 30, 90);
    EXPECT_EQ(video(0x03).dx, 0x0202);
    screen::put(-1, 0, 'q');
    screen::put(0, screen::cols, 'q');
    // Reading past the last column gives a blank cell rather than the start of the next row.
    EXPECT_EQ(screen::cell(0, screen::cols).ch, ' ');
}

TEST_F(Screen, ChangeCountGrowsOnlyWhenACellChanges) {
    // Counts are compared with a starting value, so the test does not depend on clear() resetting
    // the counter.
    const uint64_t start = screen::change_count();
    screen::put(0, 64, '0');
    screen::put(0, 65, '7');
    EXPECT_EQ(screen::change_count(), start + 2);
    screen::put(0, 64, '0');
    video(0x02, 0, 0, 65);
    teletype("7");
    EXPECT_EQ(screen::change_count(), start + 2);
    EXPECT_EQ(row_text(0, 64, 2), "07");
}

}  // namespace
}  // namespace platform
