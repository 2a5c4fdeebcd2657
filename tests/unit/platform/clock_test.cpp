#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/vectors.h"

namespace platform::clock {
namespace {

class Clock : public ::testing::Test {
protected:
    void TearDown() override { set_real(); }
};

uint32_t ticks_through_int1a() {
    Regs r{};
    r.ax = 0x00FF;  // AL must come back 0
    intr(int_clock, r);
    EXPECT_EQ(r.al(), 0);
    return static_cast<uint32_t>(r.cx) << 16 | r.dx;
}

TEST_F(Clock, TicksSinceMidnight) {
    struct Case {
        uint64_t ms;
        uint32_t ticks;
    };
    const Case cases[] = {
        {0, 0}, {54, 0}, {55, 1}, {1000, 18}, {3'600'000, 65543}, {86'399'945, 1573039}, {86'399'999, 1573040},
    };
    for (const Case& c : cases) {
        set_virtual(c.ms);
        EXPECT_EQ(ticks_since_midnight(), c.ticks) << c.ms << " ms";
        EXPECT_EQ(ticks_through_int1a(), c.ticks) << c.ms << " ms";
    }
}

TEST_F(Clock, OtherClockFunctionsChangeNothing) {
    set_virtual(3'600'000);
    Regs r{};
    r.ax = 0x0200;
    r.cx = 0x1111;
    r.dx = 0x2222;
    intr(int_clock, r);
    EXPECT_EQ(r.ax, 0x0200);
    EXPECT_EQ(r.cx, 0x1111);
    EXPECT_EQ(r.dx, 0x2222);
}

TEST_F(Clock, VirtualTimeOfDayWrapsAtMidnightWhileMonotonicRunsOn) {
    set_virtual(((23 * 60 + 59) * 60 + 59) * 1000ULL + 250);
    EXPECT_TRUE(is_virtual());
    const TimeOfDay before = time_of_day();
    EXPECT_EQ(before.hour, 23);
    EXPECT_EQ(before.minute, 59);
    EXPECT_EQ(before.second, 59);
    EXPECT_EQ(before.hundredths, 25);

    const uint64_t mono = monotonic_ms();
    advance_ms(1500);
    EXPECT_EQ(ms_since_midnight(), 750u);
    EXPECT_EQ(ticks_since_midnight(), 13u);
    const TimeOfDay after = time_of_day();
    EXPECT_EQ(after.hour, 0);
    EXPECT_EQ(after.second, 0);
    EXPECT_EQ(after.hundredths, 75);
    EXPECT_EQ(monotonic_ms(), mono + 1500);

    advance_ms(3 * 86'400'000ULL + 250);
    EXPECT_EQ(ms_since_midnight(), 1000u);
}

TEST_F(Clock, MonotonicNeverRunsBackwardsAcrossModes) {
    set_virtual(0);
    advance_ms(10'000'000);
    const uint64_t virtual_end = monotonic_us();
    set_real();
    EXPECT_FALSE(is_virtual());
    EXPECT_GE(monotonic_us(), virtual_end);
    advance_ms(5000);  // ignored in real mode
    EXPECT_LT(monotonic_us(), virtual_end + 1'000'000);
}

TEST_F(Clock, RealModeFollowsSystemLocalTime) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const int64_t expected = ((local.tm_hour * 60 + local.tm_min) * 60 + local.tm_sec) * 1000LL;
    const auto diff = static_cast<int64_t>(ms_since_midnight()) - expected;
    EXPECT_TRUE(diff >= -2000 && diff <= 2000) << diff;  // allows a second boundary; not a timing test
}

}  // namespace
}  // namespace platform::clock
