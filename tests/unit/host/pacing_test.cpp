// How often the host looks at its lines and redraws its console.
#include <gtest/gtest.h>

#include "host/report.h"
#include "host/runner.h"

using namespace std::chrono_literals;

TEST(GatherGap, FollowsTheLineSpeedWithinBounds) {
    struct Case {
        uint32_t chars_per_second;
        host::Clock::duration gap;
    };
    const Case cases[] = {
        {0, 40ms},       // a pty or a socket: speed unknown
        {240, 100ms},    // 2400 7E1: the gap would be seconds, and hold up the plug-in's timers
        {11520, 100ms},  // 115200 8N1: a block's worth of bytes
        {23040, 50ms},   // 230400 8N1
        {46080, 40ms},   // 460800 8N1: never shorter than on a line of unknown speed
        {92160, 40ms},
    };
    for (const auto& c : cases) EXPECT_EQ(host::gather_gap(c.chars_per_second), c.gap) << c.chars_per_second;
}

// An idle console is redrawn once a second (its rates and times move); a
// change is shown within a tenth of a second.
TEST(ConsolePacing, RedrawsSoonAfterAChangeOnlyThen) {
    auto console = host::make_console_reporter();
    const auto t0 = host::Clock::now();
    console->tick({}, t0);
    EXPECT_EQ(console->next_tick(), t0 + 1s);
    console->status(host::ChannelState{});
    EXPECT_EQ(console->next_tick(), t0 + 100ms);
    console->tick({}, t0 + 100ms);
    EXPECT_EQ(console->next_tick(), t0 + 1100ms);
}
