// Start-up and shut-down lines on the server console.
#include "dialup_fixture.h"
#include "dialup/lifecycle.h"
#include "dialup/texts.h"
#include "platform/console.h"

namespace dialup::test {
namespace {

namespace console = platform::console;

TEST(Lifecycle, BannerAndGoodbye) {
    console::clear_recording();
    start_up();
    EXPECT_EQ(console::recorded_lines(), (std::vector<std::string>{"", "DLL VEDEDEVU Version \xE1" "1.0 install\x82" "e"}));
    ASSERT_EQ(console::recorded_tones().size(), 1u);
    EXPECT_EQ(console::recorded_tones()[0].hz, 220);
    EXPECT_EQ(console::recorded_tones()[0].ms, 2000);
    // The colour is back to 7 once the line is out; the test below catches the other colour while
    // the line is being shown.
    EXPECT_EQ(console::color(), 7);

    console::clear_recording();
    shut_down();
    EXPECT_EQ(console::recorded_lines(), (std::vector<std::string>{"", "DLL VEDEDEVU d\x82sinstall\x82" "e"}));
    ASSERT_EQ(console::recorded_tones().size(), 1u);
    EXPECT_EQ(console::recorded_tones()[0].hz, 440);
    EXPECT_EQ(console::recorded_tones()[0].ms, 100);
    EXPECT_EQ(console::color(), 7);

    console::clear_recording();
    // No start_up comes between the two calls, so the second has nothing to take leave of.
    shut_down();
    EXPECT_TRUE(console::recorded_lines().empty()) << "goodbye only once";
}

// The banner line is shown in blinking white, the colour set before it.
TEST(Lifecycle, BannerInBlinkingWhite) {
    std::vector<uint8_t> colours;
    // The sink runs as each line is shown, so it sees the colour in force at that moment.
    console::set_sink([&](const std::string&) { colours.push_back(console::color()); });
    start_up();
    shut_down();
    // The sink refers to the local vector and must be gone before that is destroyed.
    console::set_sink(nullptr);
    // Two lines per call: the empty one in 7, then the text in 0x8F.
    EXPECT_EQ(colours, (std::vector<uint8_t>{7, 0x8F, 7, 0x8F}));
}

}  // namespace
}  // namespace dialup::test
