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
    std::shared_ptr<lines::LoopPair> line;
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
              msg.size());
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

// A line that takes nothing while held, so the driver's ring fills.
class HeldLine : public platform::Line {
public:
    bool held = true;
    std::string delivered;

    size_t read(uint8_t*, size_t) override { return 0; }
    size_t write(const uint8_t* buf, size_t n) override {
        if (held) return 0;
        delivered.append(reinterpret_cast<const char*>(buf), n);
        return n;
    }
    bool carrier() const override { return true; }
    void hangup() override {}
    std::string describe() const override { return "held"; }
};

// The engine's line port over the driver, on a line the test holds.
class FossilLinePortTest : public ChannelTest {
protected:
    static constexpr uint8_t voie = 4;
    static constexpr uint16_t port_number = 6;
    static constexpr size_t ring = platform::fossil::ring_size;
    std::shared_ptr<HeldLine> line = std::make_shared<HeldLine>();
    engine::LinePort& port = lineshunt::fossil_line_port();

    void SetUp() override {
        ChannelTest::SetUp();
        lineshunt::instainter();
        platform::fossil::attach(port_number, line);
        lineshunt::com[voie] = port_number;
        port.take(voie);
    }
    void send(const std::string& bytes) {
        port.send(voie, reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint16_t>(bytes.size()));
    }
    // Lets the line take what the ring holds, then makes an engine call's
    // send with no new bytes, until the line has `total` bytes.
    void release_until(size_t total) {
        line->held = false;
        for (int calls = 0; calls < 10 && line->delivered.size() < total; ++calls) {
            platform::fossil::pump();
            send("");
        }
    }
};

TEST_F(FossilLinePortTest, RoomFollowsWhatIsQueuedHeldAndDrained) {
    EXPECT_EQ(port.room(voie), ring);
    send(std::string(1000, 'a'));
    EXPECT_EQ(port.room(voie), ring - 1000);
    send(std::string(ring, 'b'));  // 1000 of them wait outside the ring
    EXPECT_EQ(port.room(voie), 0);
    line->held = false;
    platform::fossil::pump();
    EXPECT_EQ(port.room(voie), ring - 1000);  // the ring is empty, the rest still waits
    send("");
    EXPECT_EQ(platform::fossil::tx_waiting(port_number), 1000u);
    EXPECT_EQ(port.room(voie), ring - 1000);
    platform::fossil::pump();
    EXPECT_EQ(port.room(voie), ring);
}

TEST_F(FossilLinePortTest, ASendBeyondTheRoomLosesNothingAndKeepsOrder) {
    std::string all;
    for (size_t i = 0; i < 100 + 5 * 4096; ++i) all.push_back(static_cast<char>(i % 251));
    send(all.substr(0, 100));
    for (size_t at = 100; at < all.size(); at += 4096) send(all.substr(at, 4096));
    EXPECT_EQ(platform::fossil::tx_waiting(port_number), ring);
    EXPECT_EQ(port.room(voie), 0);
    EXPECT_GT(platform::fossil::tx_refused(port_number), 0u);  // the driver said no
    send("tail");
    all += "tail";

    release_until(all.size());
    ASSERT_EQ(line->delivered.size(), all.size());
    EXPECT_TRUE(line->delivered == all);
    EXPECT_EQ(port.room(voie), ring);
}

TEST_F(FossilLinePortTest, GivingBackHandsOverWhatFitsAndTheNextTransferStartsClean) {
    send(std::string(ring - 5, 'a'));
    send("0123456789");
    line->held = false;
    platform::fossil::pump();
    port.give_back(voie);
    platform::fossil::pump();
    EXPECT_EQ(line->delivered.substr(ring - 5), "0123456789");

    line->delivered.clear();
    line->held = true;
    port.take(voie);
    send(std::string(ring, 'b'));
    send("old");
    port.give_back(voie);  // the ring is still full: these bytes end with their transfer
    port.take(voie);
    EXPECT_EQ(port.room(voie), 0);
    send("new");
    release_until(ring + 3);
    EXPECT_EQ(line->delivered.size(), ring + 3);
    EXPECT_TRUE(line->delivered == std::string(ring, 'b') + "new");
}

}  // namespace
}  // namespace enginetest
