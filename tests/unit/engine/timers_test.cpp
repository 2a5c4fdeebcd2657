// Channel timer: 16-bit tick wrap, tries, and the carrier test at a firing.
#include "tests/unit/engine/channel_fixture.h"

namespace enginetest {
namespace {

using engine::Ctx;

class TimerTest : public ChannelTest {
protected:
    static constexpr uint8_t voie = 4;
    std::unique_ptr<TPar> p = make_tpar(voie, "", {});
    Ctx c{engine::VR[voie], engine::G, *p, voie};
    std::shared_ptr<lines::LoopPair> line;

    void SetUp() override {
        ChannelTest::SetUp();
        line = wire(voie, 3);
    }
    // Sets the clock to an absolute tick, whereas advance_s() moves it on from where it stands.
    void at_tick(uint32_t t) { platform::clock::set_virtual(ms_at_tick(t)); }
};

struct WrapCase {
    uint32_t armed_at;  // BIOS tick count when armed
    uint8_t seconds;
    // About 18.2 ticks a second, rounded down: 1 s gives 18, 15 s gives 273.
    uint32_t limit;     // ticks the timer may run without firing
};

TEST_F(TimerTest, FiresOneTickAfterItsLimitAcrossTheCounterWrap) {
    // In the first row the timer is armed at 65533 and reaches its limit at 65551, which is 15 in
    // 16 bits. The elapsed count must still come out as 18, and the timer fires at 19.
    const WrapCase cases[] = {
        {65536 - 3, 1, 18},      // wraps a few ticks after arming
        {65536 - 500, 30, 546},  // 30 s: 546 ticks, wrapping half-way
        {2 * 65536 - 1, 10, 182},
        {100000, 15, 273},       // no wrap
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.armed_at);
        at_tick(k.armed_at);
        engine::ARMEDELAI(c, k.seconds, 1);
        at_tick(k.armed_at + k.limit);
        EXPECT_FALSE(engine::DEPASSDELAI(c));
        at_tick(k.armed_at + k.limit + 1);
        EXPECT_TRUE(engine::DEPASSDELAI(c));
    }
}

TEST_F(TimerTest, WithOneTryEveryLaterTestFiresWithoutRestarting) {
    engine::ARMEDELAI(c, 10, 1);
    for (int n = 0; n < 4; ++n) {
        advance_s(11);
        EXPECT_TRUE(engine::DEPASSDELAI(c)) << n;
        // The only try goes at the first firing, and later firings leave retry at 0.
        EXPECT_EQ(c.v.retry, 0);
        EXPECT_TRUE(engine::PLUSDESSAIS(c));
    }
}

TEST_F(TimerTest, EachFiringRestartsTheTimerAndUsesATry) {
    engine::ARMEDELAI(c, 15, 3);
    for (int firing = 1; firing <= 3; ++firing) {
        advance_s(10);
        // From the second round on this holds only if the last firing restarted the timer;
        // otherwise 26 s would have passed against a limit of 15.
        EXPECT_FALSE(engine::DEPASSDELAI(c));
        advance_s(6);
        EXPECT_TRUE(engine::DEPASSDELAI(c));
        EXPECT_EQ(c.v.retry, 3 - firing);
    }
    EXPECT_TRUE(engine::PLUSDESSAIS(c));
}

TEST_F(TimerTest, LostCarrierEmptiesTheTriesAtTheFirstFiring) {
    engine::ARMEDELAI(c, 20, 9);
    line->b()->hangup();
    // Losing the carrier changes nothing by itself. The firing notices it and drops all 9 tries at
    // once.
    EXPECT_FALSE(engine::PLUSDESSAIS(c));
    advance_s(21);
    EXPECT_TRUE(engine::DEPASSDELAI(c));
    EXPECT_TRUE(engine::PLUSDESSAIS(c));
}

TEST_F(TimerTest, TakingATryStopsAtZero) {
    engine::ARMEDELAI(c, 10, 2);
    engine::DECESSAIS(c);
    EXPECT_FALSE(engine::PLUSDESSAIS(c));
    engine::DECESSAIS(c);
    // The tries go 2, 1, 0, and this extra call must leave 0 as it is.
    engine::DECESSAIS(c);
    EXPECT_EQ(c.v.retry, 0);
    EXPECT_TRUE(engine::PLUSDESSAIS(c));
}

}  // namespace
}  // namespace enginetest
