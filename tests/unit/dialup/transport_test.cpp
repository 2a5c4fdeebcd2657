// Input taken from I_Buffer, output appended to O_Buffer, the cuts, and the
// seconds-of-the-minute deadline.
#include "dialup_fixture.h"
#include "dialup/transport.h"

namespace dialup::test {
namespace {

// Checks the buffer and deadline helpers directly on a bare channel, with no transfer running.
// Held owns a channel and a host record: set places bytes in the channel's buffer as if already
// received, input passes more through the host's I_Buffer and take_input, and text shows what is
// left after a cut. The deadline tests set the clock by hand, since a deadline is compared with
// the second of the minute alone.
struct Held {
    Channel c;
    TPar P{};
    explicit Held(const std::string& bytes = "") {
        c.Inbuffer.reset(new uint8_t[InbufferSize]);
        set(bytes);
    }
    // Replaces what was held. The bytes must leave room for the zero written after them, and held
    // has to agree with the copy because text reads by that count.
    void set(const std::string& bytes) {
        std::memcpy(c.Inbuffer.get(), bytes.data(), bytes.size());
        c.held = static_cast<uint16_t>(bytes.size());
        c.Inbuffer[c.held] = 0;
    }
    std::string text() const { return std::string(reinterpret_cast<const char*>(c.Inbuffer.get()), c.held); }
    void input(const std::string& bytes) {
        std::memcpy(P.I_Buffer, bytes.data(), bytes.size());
        P.I_Buffer[bytes.size()] = 0;
        take_input(c, P);
    }
};

TEST(Deadline, WindowsAcrossTheMinute) {
    struct Case {
        unsigned armed_at, wait, echeance;
        std::vector<unsigned> passed, not_passed;
    };
    // A deadline is stored without wrapping, so 55 + 15 stays 70 and means second 10 of the next
    // minute. It counts as passed from 11 to 20 only; at 21 the clock could as well be in the
    // minute before. Likewise 59 passes from 0 to 9.
    const Case cases[] = {
        {55, 15, 70, {11, 15, 20}, {56, 59, 0, 5, 10, 21, 30}},
        {49, 10, 59, {0, 5, 9}, {49, 50, 58, 59, 10, 20}},
        {10, 5, 15, {16, 30, 59}, {10, 14, 15}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.armed_at);
        set_clock(k.armed_at);
        Channel c;
        // arm sets a deadline only while relance is true, and clears it afterwards.
        c.relance = true;
        arm(c, static_cast<uint8_t>(k.wait));
        EXPECT_EQ(c.echeance, k.echeance);
        EXPECT_FALSE(c.relance);
        for (unsigned s : k.passed) EXPECT_TRUE(deadline_passed(c.echeance, static_cast<uint8_t>(s))) << s;
        for (unsigned s : k.not_passed) EXPECT_FALSE(deadline_passed(c.echeance, static_cast<uint8_t>(s))) << s;
    }
}

TEST(Deadline, ArmingWithoutRelanceKeepsTheFirstDeadline) {
    set_clock(20);
    Channel c;
    c.relance = true;
    arm(c, 10);
    set_clock(25);
    // With relance now false this call changes nothing: the deadline stays at 30 instead of moving
    // to 35.
    arm(c, 10);
    EXPECT_EQ(c.echeance, 30);
    set_clock(30);
    EXPECT_FALSE(passed(c));
    set_clock(31);
    EXPECT_TRUE(passed(c));
}

TEST(Input, OldestBytesDroppedWhenFull) {
    std::string old(8180, '\0');
    // The pattern repeats every 50 bytes, so a shift of 20 cannot go unseen.
    for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('0' + i % 50);
    Held h(old);
    const std::string fresh(20, 'N');
    h.input(fresh);
    // 8180 + 20 would exceed 8190. As many old bytes go as new ones come, 20 and not just the 10
    // in excess, so the count stays at 8180.
    EXPECT_EQ(h.c.held, 8180);
    EXPECT_EQ(h.text(), old.substr(20) + fresh);
    EXPECT_EQ(h.P.I_Buffer[0], 0);

    Held small(std::string(8170, 'a'));
    small.input(std::string(20, 'b'));
    EXPECT_EQ(small.c.held, 8190) << "8190 bytes still fit";
}

TEST(Input, EndsAtTheFirstZeroByte) {
    Held h("x");
    // Six bytes copy the inner zero, CD and the closing zero; CD must not be taken.
    std::memcpy(h.P.I_Buffer, "AB\0CD", 6);
    take_input(h.c, h.P);
    EXPECT_EQ(h.text(), "xAB");
}

TEST(Output, AppendsAfterTheTextAndNeverPastTheBuffer) {
    TPar P{};
    EXPECT_TRUE(append_text(P, "ab"));
    EXPECT_TRUE(append_text(P, "cd"));
    EXPECT_STREQ(P.O_Buffer, "abcd");

    std::memset(P.O_Buffer, 'x', 4090);
    P.O_Buffer[4090] = 0;
    // Six characters and their zero would end at index 4096, one past the last byte; five put the
    // zero at 4095. A refused text leaves the buffer as it was.
    EXPECT_FALSE(append_text(P, "123456"));
    EXPECT_EQ(P.O_Buffer[4090], 0);
    EXPECT_TRUE(append_text(P, "12345"));
    EXPECT_EQ(P.O_Buffer[4095], 0);

    std::memset(P.O_Buffer, 'x', sizeof P.O_Buffer);  // no terminator at all
    EXPECT_FALSE(append_text(P, "a"));
}

TEST(Cuts, ByPattern) {
    struct Case {
        std::string held, pattern, message, rest;
    };
    // Each question mark stands for any one byte. A match also drops whatever precedes it, as with
    // the first VD4.0, which ends in E instead of A; without a match the buffer stays whole.
    const Case cases[] = {
        {"\x1B%VD4.0\x13" "Axyz", "VD???\x13" "A", "VD4.0\x13" "A", "xyz"},
        {"VD4.0\x13" "EVD3.0\x13" "A", "VD???\x13" "A", "VD3.0\x13" "A", ""},
        {"\x1B%VD4.0", "VD???\x13" "A", "", "\x1B%VD4.0"},
        {"0001\x13" "H0002\x13" "H", "????\x13?", "0001\x13" "H", "0002\x13" "H"},
        {"\x13", "\x13?", "", "\x13"},
    };
    for (const Case& k : cases) {
        Held h(k.held);
        EXPECT_EQ(cut_by_pattern(h.c, k.pattern), k.message) << k.held;
        EXPECT_EQ(h.text(), k.rest) << k.held;
    }
}

TEST(Cuts, FileHeaderNeedsFourteenBytesAndLeavesTheBuffer) {
    struct Case {
        std::string held, header;
    };
    // A header runs through the first A after the DC3, even with xyz between them; an A before the
    // DC3 does not end it.
    const std::string thirteen = std::string(11, 'x') + "\x13" "A";
    const Case cases[] = {
        {thirteen, ""},
        {"y" + thirteen, "y" + thirteen},
        {"\x01NAME\x04" "CA1234\x13" "xyzA tail", "\x01NAME\x04" "CA1234\x13" "xyzA"},
        {"\x01NAME\x04" "CA1234567\x13", ""},
        {"\x01NAME\x04" "CA12345678", ""},
    };
    for (const Case& k : cases) {
        Held h(k.held);
        EXPECT_EQ(cut_file_header(h.c), k.header) << k.held;
        EXPECT_EQ(h.text(), k.held);
    }
}

TEST(Cuts, DataMessageThroughTheByteAfterTheFirstDC3) {
    Held h("12\x13");
    uint8_t dest[16];
    EXPECT_EQ(cut_data_message(h.c, dest, sizeof dest), 0u);
    EXPECT_EQ(h.text(), "12\x13");
    h.set("12\x13" "Dnext");
    EXPECT_EQ(cut_data_message(h.c, dest, sizeof dest), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dest)), "12\x13" "D");
    EXPECT_EQ(h.text(), "next");

    h.set("ab\x13" "Zc");
    EXPECT_EQ(cut_data_message(h.c, dest, sizeof dest), 4u) << "the letter is not checked";

    // 22 bytes cannot fit the 16 of dest.
    h.set(std::string(20, 'p') + "\x13" "D");
    EXPECT_EQ(cut_data_message(h.c, dest, sizeof dest), too_long);
    EXPECT_EQ(h.c.held, 22) << "nothing moved";
}

TEST_F(DialupTest, FileUsableOnlyForANonEmptyNormalFile) {
    write_file("full.txt", "x");
    write_file("empty.txt", "");
    fs::create_directory("dir");
    EXPECT_TRUE(file_usable("full.txt"));
    // The name is found whatever its letter case.
    EXPECT_TRUE(file_usable("FULL.TXT"));
    EXPECT_FALSE(file_usable("empty.txt"));
    EXPECT_FALSE(file_usable("missing.txt"));
    EXPECT_FALSE(file_usable("dir"));
}

}  // namespace
}  // namespace dialup::test
