#include <gtest/gtest.h>

#include "host/report.h"
#include "host/terminal.h"

using host::Key;

// A whole escape sequence counts as one key even when it is unknown, so the F6 sequence followed
// by x gives two keys, not five. An escape byte that opens no sequence is the Escape key, and the
// q after it is decoded on its own.
TEST(Keys, DecodesArrowsF7AndEscape) {
    using V = std::vector<Key>;
    EXPECT_EQ(host::decode_keys("\x1b[A\x1b[B\x1b[C\x1b[D"), (V{Key::up, Key::down, Key::right, Key::left}));
    EXPECT_EQ(host::decode_keys("\x1bOA"), (V{Key::up}));  // application cursor mode
    EXPECT_EQ(host::decode_keys("\x1b[18~"), (V{Key::f7}));
    EXPECT_EQ(host::decode_keys("\x1b[17~x"), (V{Key::other, Key::other}));  // F6, then a letter
    EXPECT_EQ(host::decode_keys("\x1b"), (V{Key::escape}));
    EXPECT_EQ(host::decode_keys("\x1bq"), (V{Key::escape, Key::other}));
    EXPECT_EQ(host::decode_keys("\x1b[1"), V{});  // cut sequence: dropped, not misread
}

TEST(Json, EscapesControlAndQuotes) {
    EXPECT_EQ(host::json_escape("a\"b\\c\nd\x01"), "a\\\"b\\\\c\\nd\\u0001");
    // Bytes above 0x7F pass unchanged, so UTF-8 text stays whole.
    EXPECT_EQ(host::json_escape("re\xC3\xA7u"), "re\xC3\xA7u");
}

TEST(ConsoleLayout, FitsTheTerminalAndFollowsTheSelection) {
    std::vector<std::string> page(25, std::string(80, ' '));
    page[0] = std::string(64, ' ') + "21";
    for (int r = 9; r <= 17; ++r) page[static_cast<size_t>(r)] = "     <0002";  // the plug-ins' cells
    std::vector<std::string> channels;
    for (int n = 1; n <= 32; ++n) channels.push_back("channel " + std::to_string(n));
    const std::vector<std::string> notes = {"note 1", "note 2"};
    struct Case {
        size_t channels;
        size_t selected;
        int budget;
        // These count from 1, while selected is an index from 0: selected 20 is channel 21.
        size_t first_shown, last_shown;  // channel numbers
        bool notes_shown;
    };
    // The top line, the nine filled rows 9 to 17 and the key line take 11 lines. A budget of 23
    // leaves 12 for channels, hence 15 to 26 around channel 21; at either end of the list the
    // window stops at the edge and still shows 12.
    const Case cases[] = {
        {4, 0, 23, 1, 4, true},     // all fit, with the notes
        {32, 20, 23, 15, 26, false},  // a window around channel 21
        {32, 0, 23, 1, 12, false},
        {32, 31, 23, 21, 32, false},
        {32, 20, 60, 1, 32, true},  // a tall terminal shows everything
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.channels) + " channels, budget " + std::to_string(c.budget));
        const std::vector<std::string> shown(channels.begin(), channels.begin() + static_cast<long>(c.channels));
        const auto lines = host::console_layout(page, shown, c.selected, notes, c.budget);
        EXPECT_LE(lines.size(), static_cast<size_t>(c.budget));
        EXPECT_EQ(lines[0], page[0]);                   // the top line with the selection
        EXPECT_EQ(lines[1], page[9]);                   // blank rows left out
        EXPECT_EQ(lines[10].rfind("F7 abort selected", 0), 0u) << lines[10];  // then the keys
        // Compares whole lines, so "channel 1" is not found in "channel 15".
        const auto has = [&](const std::string& t) { return std::find(lines.begin(), lines.end(), t) != lines.end(); };
        EXPECT_TRUE(has("channel " + std::to_string(c.first_shown)));
        EXPECT_TRUE(has("channel " + std::to_string(c.last_shown)));
        EXPECT_FALSE(has("channel " + std::to_string(c.first_shown - 1)));
        EXPECT_FALSE(has("channel " + std::to_string(c.last_shown + 1)));
        EXPECT_TRUE(has("channel " + std::to_string(c.selected + 1)));
        EXPECT_EQ(has("note 2"), c.notes_shown);
    }
}
