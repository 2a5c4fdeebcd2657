// The interrupt 14h hook and the line primitives.
#include <vector>

#include "tests/unit/engine/channel_fixture.h"

namespace enginetest {
namespace {

// A driver that records the functions it is asked for and answers with a
// mark the tests can tell from the hook's own answers.
std::vector<uint8_t> driver_calls;
void recording_driver(platform::Regs& r) {
    driver_calls.push_back(r.ah());
    r.ax = 0xD00D;
    r.bx = 0xB00B;
    r.flags = 0x0ACE;
}

class FossilHookTest : public ChannelTest {
protected:
    void SetUp() override {
        ChannelTest::SetUp();
        driver_calls.clear();
        platform::setvect(platform::int_fossil, recording_driver);
        lineshunt::instainter();
        lineshunt::com[5] = 2;
        lineshunt::shuntzel(5);
    }
    static platform::Regs host_call(uint8_t fn, uint16_t port, uint16_t cx = 0) {
        platform::Regs r;
        r.ax = static_cast<uint16_t>(fn << 8 | 0x41);
        r.bx = 0x1234;
        r.cx = cx;
        r.dx = port;
        r.flags = 0x0202;
        platform::intr(platform::int_fossil, r);
        return r;
    }
};

TEST_F(FossilHookTest, HostCallsOnAShuntedPortGetHarmlessAnswers) {
    struct Case {
        uint8_t fn;
        uint16_t ax;
    } const cases[] = {
        {0x00, 0x6080}, {0x01, 0x6080}, {0x03, 0x6080}, {0x06, 0x6080}, {0x08, 0x0841},
        {0x0A, 0x0A41}, {0x0B, 0x0001}, {0x0C, 0xFFFF}, {0x0F, 0x0F41}, {0x10, 0x0000},
        {0x14, 0x1441}, {0x18, 0x0777}, {0x19, 0x0777}, {0x1A, 0x0000}, {0x20, 0xFF00},
        {0x7F, 0x0000},
    };
    for (const auto& k : cases) {
        const platform::Regs r = host_call(k.fn, 2, 0x0777);
        EXPECT_EQ(r.ax, k.ax) << std::hex << int(k.fn);
        EXPECT_EQ(r.bx, 0x1234);
        EXPECT_EQ(r.flags, 0x0202);
    }
    EXPECT_TRUE(driver_calls.empty());
}

TEST_F(FossilHookTest, DriverServicesStillReachTheDriver) {
    for (uint8_t fn : {0x07, 0x0D, 0x0E, 0x11, 0x13, 0x15, 0x17}) {
        const platform::Regs r = host_call(fn, 2);
        EXPECT_EQ(r.ax, 0xD00D) << std::hex << int(fn);
        EXPECT_EQ(r.bx, 0xB00B);
        EXPECT_EQ(r.flags, 0x0202);  // the caller's flags come back
    }
    EXPECT_EQ(driver_calls, (std::vector<uint8_t>{0x07, 0x0D, 0x0E, 0x11, 0x13, 0x15, 0x17}));
}

TEST_F(FossilHookTest, OtherPortsAndReleasedPortsAreNotFiltered) {
    host_call(0x0B, 9);  // no channel on port 9
    lineshunt::validzel(5);
    host_call(0x0B, 2);
    EXPECT_EQ(driver_calls, (std::vector<uint8_t>{0x0B, 0x0B}));
}

TEST_F(FossilHookTest, LowestChannelOnAPortDecidesForAll) {
    lineshunt::com[3] = 2;  // idle channel on the same port, before channel 5
    host_call(0x0B, 2);
    EXPECT_EQ(driver_calls.size(), 1u);
    lineshunt::shuntzel(3);
    lineshunt::validzel(5);
    EXPECT_EQ(host_call(0x0B, 2).ax, 1);
    EXPECT_EQ(driver_calls.size(), 1u);
}

TEST_F(FossilHookTest, ReleaseClearsShuntAndAbortBitsAndKeepsThePort) {
    lineshunt::com[5] |= lineshunt::com_abort;
    lineshunt::validzel(5);
    EXPECT_EQ(lineshunt::com[5], 2);
}

TEST_F(FossilHookTest, HooksComeOutAsTheyWentIn) {
    lineshunt::instainter();  // repeated: must not chain to itself
    host_call(0x07, 2);
    EXPECT_EQ(driver_calls.size(), 1u);
    EXPECT_EQ(platform::getvect(platform::int_fossil), lineshunt::inter);
    EXPECT_EQ(platform::getvect(platform::int_keyboard), lineshunt::interclav1);
    lineshunt::desinter();
    lineshunt::desinter();
    EXPECT_EQ(platform::getvect(platform::int_fossil), recording_driver);
    EXPECT_FALSE(lineshunt::hooks_installed());
}

// The line primitives on the platform's own driver, through the hook.
class LineIoTest : public ChannelTest {
protected:
    std::shared_ptr<platform::LoopPair> line;
    std::vector<uint8_t> in = std::vector<uint8_t>(engine::InbufferSize, 0xEE);

    void SetUp() override {
        ChannelTest::SetUp();
        lineshunt::instainter();
        line = wire(2, 1);
        lineshunt::shuntzel(2);
    }
    void peer_sends(const std::string& bytes) {
        line->b()->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        platform::fossil::pump();
    }
    std::string peer_reads() {
        platform::fossil::pump();
        std::string got(20000, '\0');
        got.resize(line->b()->read(reinterpret_cast<uint8_t*>(got.data()), got.size()));
        return got;
    }
};

TEST_F(LineIoTest, ReadingAppendsAndTerminates) {
    uint16_t count = 0;
    lineshunt::recbuf3(1, in.data(), count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(in[0], 0);
    peer_sends("ab");
    lineshunt::recbuf3(1, in.data(), count);
    peer_sends("cde");
    lineshunt::recbuf3(1, in.data(), count);
    EXPECT_EQ(count, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(in.data()), 6), std::string("abcde\0", 6));
}

TEST_F(LineIoTest, ReadingStopsAtAFullBufferAndLeavesTheRestWaiting) {
    peer_sends(std::string(10000, 'x'));
    uint16_t count = 100;
    lineshunt::recbuf3(1, in.data(), count);
    EXPECT_EQ(count, 8191);
    EXPECT_EQ(in[8191], 0);
    EXPECT_EQ(platform::fossil::rx_waiting(1), 10000u - 8091u);
    lineshunt::recbuf3(1, in.data(), count);
    EXPECT_EQ(count, 8191);
}

TEST_F(LineIoTest, SendingGoesOutInOrderPastTheHook) {
    const std::string msg("\x13" "Aline\x00\xFF", 8);
    EXPECT_EQ(lineshunt::sendbuf3(1, reinterpret_cast<const uint8_t*>(msg.data()),
                                  static_cast<uint16_t>(msg.size())),
              0);
    EXPECT_EQ(peer_reads(), msg);
}

TEST_F(LineIoTest, HostSendingOnTheShuntedPortReachesNoLine) {
    platform::Regs r;
    r.ax = 0x0B00 | 'Z';
    r.dx = 1;
    platform::intr(platform::int_fossil, r);
    EXPECT_EQ(r.ax, 1);
    EXPECT_EQ(peer_reads(), "");
}

TEST_F(LineIoTest, CarrierFollowsTheLineWhileTheHostStillSeesItUp) {
    EXPECT_TRUE(lineshunt::porteuse(1));
    line->b()->hangup();
    EXPECT_FALSE(lineshunt::porteuse(1));
    platform::Regs r;
    r.ax = 0x0300;
    r.dx = 1;
    platform::intr(platform::int_fossil, r);
    EXPECT_EQ(r.ax, 0x6080);
}

}  // namespace
}  // namespace enginetest
