#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/clock.h"
#include "platform/fossil.h"
#include "platform/vectors.h"

namespace platform::fossil {
namespace {

// A line that takes at most `room` bytes in all and offers `incoming`.
class ScriptedLine : public Line {
public:
    size_t room = SIZE_MAX;
    std::string sent;
    std::string incoming;
    bool up = true;

    size_t read(uint8_t* buf, size_t n) override {
        const size_t k = std::min(n, incoming.size());
        incoming.copy(reinterpret_cast<char*>(buf), k);
        incoming.erase(0, k);
        return k;
    }
    // A short count tells the caller that the rest was refused. With room at 10 and 50 bytes
    // offered, 10 are taken and later writes return 0 until a test raises room.
    size_t write(const uint8_t* buf, size_t n) override {
        const size_t k = std::min(n, room);
        sent.append(reinterpret_cast<const char*>(buf), k);
        room -= k;
        return k;
    }
    bool carrier() const override { return up; }
    void hangup() override { up = false; }
    std::string describe() const override { return "scripted"; }
};

Regs call(uint8_t function, uint16_t port, uint8_t al = 0) {
    Regs r{};
    // The function goes in AH and the character in AL: function 0x01 with 'A' gives 0x0141.
    r.ax = static_cast<uint16_t>(function << 8 | al);
    r.dx = port;
    intr(int_fossil, r);
    return r;
}

class Fossil : public ::testing::Test {
protected:
    void SetUp() override { attach(port, line); }
    void TearDown() override { reset(); }

    static constexpr uint16_t port = 3;
    std::shared_ptr<ScriptedLine> line = std::make_shared<ScriptedLine>();
};

TEST_F(Fossil, TransmitQueuesUntilPump) {
    for (char c : std::string("AB")) EXPECT_EQ(call(0x01, port, static_cast<uint8_t>(c)).ah(), 0x60);
    EXPECT_EQ(tx_waiting(port), 2u);
    EXPECT_TRUE(line->sent.empty());
    pump();
    EXPECT_EQ(line->sent, "AB");
    EXPECT_EQ(tx_waiting(port), 0u);
}

TEST_F(Fossil, ReadWaitingAndStatus) {
    Regs status = call(0x03, port);
    EXPECT_EQ(status.ah(), 0x60);
    // Bit 0x80 of AL follows the carrier, so hanging up below turns 0x88 into 0x08.
    EXPECT_EQ(status.al(), 0x88);

    line->incoming = "xy";
    pump();
    status = call(0x03, port);
    EXPECT_EQ(status.ah(), 0x61);
    // AH is 0 when a byte was read, which sets it apart from the 0xFF of an empty ring.
    EXPECT_EQ(call(0x20, port).ax, 0x0000 | 'x');
    EXPECT_EQ(call(0x20, port).ax, 0x0000 | 'y');
    EXPECT_EQ(call(0x20, port).ah(), 0xFF);

    line->hangup();
    EXPECT_EQ(call(0x03, port).al(), 0x08);
}

TEST_F(Fossil, FullTransmitRingPumpsOnceThenTimesOut) {
    line->room = 10;
    for (size_t i = 0; i < ring_size; ++i) ASSERT_EQ(call(0x01, port, 'a').ah(), 0x60);
    // The ring is full: the driver pumps, the line takes 10, the byte fits.
    EXPECT_EQ(call(0x01, port, 'b').ah(), 0x60);
    EXPECT_EQ(line->sent.size(), 10u);
    for (int i = 0; i < 9; ++i) call(0x01, port, 'b');
    const Regs timed_out = call(0x01, port, 'c');
    EXPECT_EQ(timed_out.ah(), 0xE0);
    EXPECT_EQ(tx_waiting(port), ring_size);

    line->room = SIZE_MAX;
    pump();
    ASSERT_EQ(line->sent.size(), ring_size + 10);
    EXPECT_EQ(line->sent.substr(ring_size), std::string(10, 'b'));  // 'c' was refused
    EXPECT_EQ(tx_refused(port), 1u);
}

Regs call_with_buffer(uint8_t function, uint16_t port, void* buf, uint16_t count) {
    Regs r{};
    r.ax = static_cast<uint16_t>(function << 8);
    r.cx = count;
    r.dx = port;
    r.es_di = buf;
    intr(int_fossil, r);
    return r;
}

TEST_F(Fossil, WriteBlockTakesWhatFitsWithoutWaitingAndCountsTheRest) {
    line->room = 0;
    std::string filler(ring_size - 3, 'f');
    EXPECT_EQ(call_with_buffer(0x19, port, filler.data(), static_cast<uint16_t>(filler.size())).ax, ring_size - 3);
    std::string block = "0123456789";
    EXPECT_EQ(call_with_buffer(0x19, port, block.data(), 10).ax, 3);
    EXPECT_EQ(tx_waiting(port), ring_size);
    EXPECT_EQ(tx_refused(port), 7u);
    EXPECT_TRUE(line->sent.empty());  // no pump inside the call

    line->room = SIZE_MAX;
    pump();
    EXPECT_EQ(line->sent, filler + "012");
    EXPECT_EQ(call_with_buffer(0x19, port, block.data(), 10).ax, 10);

    attach(port, line);
    EXPECT_EQ(tx_refused(port), 0u);
    EXPECT_EQ(call_with_buffer(0x19, 7, block.data(), 10).ax, 10);  // no line: swallowed
}

uint16_t word_at(const std::array<uint8_t, 24>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

TEST_F(Fossil, DriverInformationReportsTheRingsAndFillsNoMoreThanAsked) {
    for (char c : std::string("abcde")) call(0x01, port, static_cast<uint8_t>(c));
    line->room = 0;
    line->incoming = "1234567";
    pump();

    std::array<uint8_t, 24> info;
    info.fill(0xEE);
    EXPECT_EQ(call_with_buffer(0x1B, port, info.data(), info.size()).ax, info_size);
    EXPECT_EQ(word_at(info, 0), info_size);
    EXPECT_EQ(info[2], 5);
    EXPECT_EQ(word_at(info, 4), 0);  // no identification string
    EXPECT_EQ(word_at(info, 6), 0);
    EXPECT_EQ(word_at(info, 8), ring_size);
    EXPECT_EQ(word_at(info, 10), ring_size - 7);
    EXPECT_EQ(word_at(info, 12), ring_size);
    EXPECT_EQ(word_at(info, 14), ring_size - 5);
    EXPECT_EQ(info[16], 80);
    EXPECT_EQ(info[17], 25);
    EXPECT_EQ(info[18], 0);
    EXPECT_EQ(info[info_size], 0xEE);

    info.fill(0xEE);
    EXPECT_EQ(call_with_buffer(0x1B, port, info.data(), 4).ax, 4);
    EXPECT_EQ(word_at(info, 0), info_size);
    EXPECT_EQ(info[4], 0xEE);

    EXPECT_EQ(call_with_buffer(0x1B, 7, info.data(), info.size()).ax, info_size);  // no line: empty rings
    EXPECT_EQ(word_at(info, 14), ring_size);
    EXPECT_EQ(call_with_buffer(0x1B, max_ports, info.data(), info.size()).ax, 0);
}

TEST_F(Fossil, PumpKeepsWhatTheLineRefusesAndFillsOnlyWhatFits) {
    line->room = 1;
    call(0x01, port, '1');
    call(0x01, port, '2');
    pump();
    EXPECT_EQ(line->sent, "1");
    EXPECT_EQ(tx_waiting(port), 1u);
    line->room = 5;
    pump();
    EXPECT_EQ(line->sent, "12");

    // read() erases what it hands over, so the pump must ask only for what the ring can hold, or
    // the last 100 bytes would be lost.
    line->incoming.assign(ring_size + 100, 'z');
    pump();
    EXPECT_EQ(rx_waiting(port), ring_size);
    EXPECT_EQ(line->incoming.size(), 100u);
}

TEST_F(Fossil, PortsWithoutLineAndOtherFunctionsAreHarmless) {
    for (uint16_t p : {uint16_t{7}, max_ports, uint16_t{0xFFFF}}) {
        SCOPED_TRACE(p);
        // Without a line the send still reports success, but the byte is not queued.
        EXPECT_EQ(call(0x01, p, 'q').ah(), 0x60);
        EXPECT_EQ(tx_waiting(p), 0u);
        EXPECT_EQ(call(0x03, p).ax, 0x6008);
        EXPECT_EQ(call(0x20, p).ah(), 0xFF);
    }
    Regs r{};
    r.ax = 0x0C00;
    r.bx = 0x1234;
    r.cx = 0x5678;
    r.dx = port;
    intr(int_fossil, r);
    EXPECT_EQ(r.ax, 0);
    EXPECT_EQ(r.bx, 0x1234);
    EXPECT_EQ(r.cx, 0x5678);
    EXPECT_EQ(r.dx, port);
}

TEST_F(Fossil, AttachReplacesLineAndEmptiesRings) {
    call(0x01, port, 'a');
    line->incoming = "b";
    pump();
    // The pump has sent 'a' and fetched 'b', so with 'c' queued both rings hold a byte when the
    // line is replaced.
    call(0x01, port, 'c');
    auto other = std::make_shared<ScriptedLine>();
    attach(port, other);
    EXPECT_EQ(line_of(port), other);
    EXPECT_EQ(rx_waiting(port), 0u);
    EXPECT_EQ(tx_waiting(port), 0u);
    detach(port);
    EXPECT_EQ(line_of(port), nullptr);
}

}  // namespace
}  // namespace platform::fossil
