// The operator's abort keys through the interrupt 16h hook.
#include "tests/unit/engine/channel_fixture.h"

namespace enginetest {
namespace {

class AbortKeyTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        lineshunt::instainter();
    }
    static void show_selected(const char digits[2]) {
        platform::screen::put(0, 64, static_cast<uint8_t>(digits[0]));
        platform::screen::put(0, 65, static_cast<uint8_t>(digits[1]));
    }
    static platform::Regs keyboard(uint8_t fn) {
        platform::Regs r;
        r.ax = static_cast<uint16_t>(fn << 8);
        platform::intr(platform::int_keyboard, r);
        return r;
    }
    static void running(uint8_t voie) { lineshunt::com[voie] = static_cast<uint16_t>(voie | lineshunt::com_shunted); }
    static bool aborted(uint8_t voie) { return (lineshunt::com[voie] & lineshunt::com_abort) != 0; }
};

TEST_F(AbortKeyTest, F7AbortsTheShownChannelOnlyWhenItIsTransferring) {
    struct Case {
        const char* shown;
        bool transferring;
        bool swallowed;
    } const cases[] = {
        {"07", true, true}, {"07", false, false}, {"  ", true, false},
        {"99", true, false}, {"00", true, false}, {"/7", true, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.shown);
        lineshunt::reset_line_tables();
        if (k.transferring) running(7);
        show_selected(k.shown);
        platform::keyboard::push(platform::keyboard::scan_f7, 0);
        const platform::Regs r = keyboard(0x01);
        EXPECT_EQ(r.zf(), k.swallowed);
        EXPECT_EQ(r.ax, k.swallowed ? 0 : 0x4100);
        EXPECT_EQ(platform::keyboard::empty(), k.swallowed);
        EXPECT_EQ(aborted(7), k.swallowed);
        platform::keyboard::clear();
    }
}

TEST_F(AbortKeyTest, EscapeAbortsEveryTransferringChannelAndNoIdleOne) {
    running(3);
    running(12);
    platform::keyboard::push(0x01, platform::keyboard::char_escape);
    const platform::Regs r = keyboard(0x01);
    EXPECT_TRUE(r.zf());
    EXPECT_TRUE(platform::keyboard::empty());
    for (uint8_t voie = 1; voie <= engine::max_channels; ++voie)
        EXPECT_EQ(aborted(voie), voie == 3 || voie == 12) << int(voie);
}

TEST_F(AbortKeyTest, KeysThatAbortNothingReachTheHost) {
    platform::keyboard::push(0x01, platform::keyboard::char_escape);
    const platform::Regs esc = keyboard(0x01);
    EXPECT_FALSE(esc.zf());
    EXPECT_EQ(esc.ax, 0x011B);
    EXPECT_EQ(keyboard(0x00).ax, 0x011B);
    running(7);
    show_selected("07");
    platform::keyboard::push(0x1E, 'a');
    EXPECT_EQ(keyboard(0x01).ax, 0x1E61);
    EXPECT_EQ(keyboard(0x00).ax, 0x1E61);
    EXPECT_FALSE(aborted(7));
}

TEST_F(AbortKeyTest, ReadingWithoutAskingFirstIsNeverFiltered) {
    running(7);
    show_selected("07");
    platform::keyboard::push(platform::keyboard::scan_f7, 0);
    EXPECT_EQ(keyboard(0x00).ax, 0x4100);
    EXPECT_FALSE(aborted(7));
}

TEST_F(AbortKeyTest, F7EndsTheTransferAtItsNextCall) {
    wire(7, 6);
    auto p = make_tpar(7, "", {"R"});
    call(*p);
    show_selected("07");
    platform::keyboard::push(platform::keyboard::scan_f7, 0);
    EXPECT_TRUE(keyboard(0x01).zf());
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Sors);
    EXPECT_EQ(registre(*p), "R3 ARRET SERVICE");
    EXPECT_EQ(lineshunt::com[7], 6);
}

}  // namespace
}  // namespace enginetest
