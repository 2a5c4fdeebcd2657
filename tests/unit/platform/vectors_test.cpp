/*
 * Checks the table of interrupt handlers: its entries at load, a call through an empty entry, and
 * a hook chained in front of the keyboard service. The table and the key queue outlive a test, so
 * the fixture restores both.
 */
#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/fossil.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/vectors.h"

namespace platform {
namespace {

// Must be set before hide_escape is installed, which calls it without a null test.
Handler saved_keyboard = nullptr;

// A hook in front of the keyboard service that hides Escape, as a plug-in
// would.
void hide_escape(Regs& r) {
    // Read first, because the service returns its result in the same register.
    const uint8_t function = r.ah();
    saved_keyboard(r);
    if (function == 0x01 && !r.zf() && r.al() == keyboard::char_escape) {
        // Zeroed registers ask for function 0, which takes the key that was only peeked at;
        // otherwise Escape would stay in front of F7.
        Regs take{};
        saved_keyboard(take);
        r.ax = 0;
        r.set_zf(true);
    }
}

class Vectors : public ::testing::Test {
protected:
    void TearDown() override {
        reset_vectors();
        // F7 is only peeked at, so it is still queued here.
        keyboard::clear();
    }
};

TEST_F(Vectors, PlatformServicesAreInstalledAtLoad) {
    EXPECT_EQ(getvect(int_video), &screen::service);
    EXPECT_EQ(getvect(int_fossil), &fossil::service);
    EXPECT_EQ(getvect(int_keyboard), &keyboard::service);
    EXPECT_EQ(getvect(int_clock), &clock::service);
}

TEST_F(Vectors, EmptyVectorLeavesRegistersUnchanged) {
    ASSERT_EQ(getvect(0x60), nullptr);
    Regs r{};
    r.ax = 0x1234;
    r.dx = 0x5678;
    intr(0x60, r);
    EXPECT_EQ(r.ax, 0x1234);
    EXPECT_EQ(r.dx, 0x5678);
}

TEST_F(Vectors, HookChainsToSavedHandlerAndResetRestores) {
    {
        InterruptsDisabled outer;
        InterruptsDisabled nested;  // a guard may be taken again on the same thread
        saved_keyboard = getvect(int_keyboard);
        setvect(int_keyboard, &hide_escape);
    }
    keyboard::push(0, keyboard::char_escape);
    keyboard::push(keyboard::scan_f7, 0);

    Regs r{};
    r.set_ah(0x01);
    intr(int_keyboard, r);
    EXPECT_TRUE(r.zf());
    EXPECT_EQ(r.ax, 0);

    r = Regs{};
    r.set_ah(0x01);
    intr(int_keyboard, r);
    EXPECT_FALSE(r.zf());
    EXPECT_EQ(r.ah(), keyboard::scan_f7);

    reset_vectors();
    EXPECT_EQ(getvect(int_keyboard), &keyboard::service);
}

}  // namespace
}  // namespace platform
