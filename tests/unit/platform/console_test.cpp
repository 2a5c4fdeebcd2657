#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/console.h"

namespace platform::console {
namespace {

TEST(Cp437, KnownCharactersBothWays) {
    struct Case {
        std::string cp437;
        std::string utf8;
    };
    const Case cases[] = {
        {"\x20\x72\x65\x87\x75", " reçu"},
        {"\x20\x90mis", " Émis"},
        {"\xC9\xCD\xBB\xB3\xDB", "╔═╗│█"},
        {"\xE0\xE1\xE3\xF1\xFD\xFE\xFF", "αßπ±²■\u00A0"},
        {"\x9E\x9F\xA9", "₧ƒ⌐"},
        {"\x01\x1B\x7F", "\x01\x1B\x7F"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cp437_to_utf8(c.cp437), c.utf8);
        EXPECT_EQ(utf8_to_cp437(c.utf8), c.cp437);
    }
}

TEST(Cp437, EveryByteRoundTripsThroughUtf8) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    const std::string utf8 = cp437_to_utf8(all);
    EXPECT_EQ(utf8_to_cp437(utf8), all);
}

TEST(Cp437, CharactersWithoutACodeBecomeQuestionMarks) {
    EXPECT_EQ(utf8_to_cp437("a€b"), "a?b");
    EXPECT_EQ(utf8_to_cp437("x\xC3"), "x?");          // cut sequence
    EXPECT_EQ(utf8_to_cp437("\xFF\x80y"), "??y");     // stray bytes
    EXPECT_EQ(utf8_to_cp437("\xF0\x9F\x98\x80"), "?");  // outside the plane
}

TEST(ConsoleOutput, LinesGoToSinkAsUtf8AndAreRecorded) {
    std::vector<std::string> seen;
    set_sink([&](const std::string& line) { seen.push_back(line); });
    clear_recording();
    write_line("fichier \x87");
    tone(700, 2000);
    set_color(0x0E);
    EXPECT_EQ(color(), 0x0E);
    EXPECT_EQ(seen, std::vector<std::string>{"fichier ç"});
    EXPECT_EQ(recorded_lines(), std::vector<std::string>{"fichier \x87"});
    ASSERT_EQ(recorded_tones().size(), 1u);
    EXPECT_EQ(recorded_tones()[0].hz, 700);
    EXPECT_EQ(recorded_tones()[0].ms, 2000);
    clear_recording();
    EXPECT_TRUE(recorded_lines().empty());
    EXPECT_TRUE(recorded_tones().empty());
    set_sink(nullptr);
    write_line("silent");
    EXPECT_EQ(recorded_lines().size(), 1u);
    set_color(0x07);
}

}  // namespace
}  // namespace platform::console
