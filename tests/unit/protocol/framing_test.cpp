#include "protocol/framing.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace protocol {
namespace {

// An input buffer with its three counters, as a channel holds it.
struct Input {
    // One byte more than 8192, so that the zero byte after the last held byte still fits when 8192
    // bytes are held.
    std::array<uint8_t, 8193> buf{};
    uint16_t lin = 0, pin = 0, din = 0;

    // Does no bounds check: the caller keeps lin plus the new bytes within 8192.
    void arrive(const std::string& bytes) {
        std::memcpy(buf.data() + lin, bytes.data(), bytes.size());
        lin = static_cast<uint16_t>(lin + bytes.size());
        buf[lin] = 0;
    }
    std::string held() const { return {reinterpret_cast<const char*>(buf.data()), lin}; }
    std::string cut(const std::string& pattern) { return sequence3(buf.data(), pattern, lin, pin, din); }
};

// The literal is split because "A" is a hex digit and would otherwise be read as part of the \x13
// escape. "?" stands for any byte.
const std::string opening = "VD???\x13" "A";

TEST(Sequence3, CutsMessageDropsGarbageBeforeAndKeepsWhatFollows) {
    Input in;
    in.arrive("\x1b%VD4.0\x13" "Atail");
    EXPECT_EQ(in.cut(opening), "VD4.0\x13" "A");
    EXPECT_EQ(in.held(), "tail");
    EXPECT_EQ(in.buf[in.lin], 0);
    EXPECT_EQ(in.pin, 0);
    EXPECT_EQ(in.din, 0);
}

TEST(Sequence3, MessageSplitOverTwoCalls) {
    Input in;
    in.arrive("\x1b%VD4.0");
    EXPECT_EQ(in.cut(opening), "");
    // The candidate starts at 2 and needs 7 bytes, but only 5 of them are held. Keeping pin there
    // lets the next call complete it once lin reaches 9.
    EXPECT_EQ(in.pin, 2);  // on the "V"
    in.arrive("\x13" "A");
    EXPECT_EQ(in.cut(opening), "VD4.0\x13" "A");
    EXPECT_EQ(in.lin, 0);
}

// Six bytes are held and the pattern has seven, so pin stays at 0 although a "V" is at 2. din is
// still updated, so the same bytes are not tried again.
TEST(Sequence3, FewerBytesThanThePatternDoesNotSearch) {
    Input in;
    in.arrive("\x1b%VD4.");
    EXPECT_EQ(in.cut(opening), "");
    EXPECT_EQ(in.pin, 0);
    EXPECT_EQ(in.din, 6);
}

TEST(Sequence3, NoSearchWhenNothingArrived) {
    Input in;
    in.arrive("VD4.0\x13" "E");
    EXPECT_EQ(in.cut(opening), "");
    EXPECT_EQ(in.pin, 0);
    // A message appearing without lin changing is not looked at.
    in.buf[6] = 'A';
    EXPECT_EQ(in.cut(opening), "");
    EXPECT_EQ(in.lin, 7);
    // Any change of lin lets the search run again, whatever pattern ran last.
    in.arrive("y");
    EXPECT_EQ(in.cut(opening), "VD4.0\x13" "A");
    EXPECT_EQ(in.held(), "y");
}

TEST(Sequence3, WrongKeyThenRightMessage) {
    Input in;
    in.arrive("VD4.0\x13" "E");
    EXPECT_EQ(in.cut(opening), "");
    EXPECT_EQ(in.pin, 0);  // differs on the last byte held: looked at again
    in.arrive("VD3.0\x13" "Amore");
    EXPECT_EQ(in.cut(opening), "VD3.0\x13" "A");
    EXPECT_EQ(in.held(), "more");
}

// The positions a failed search leaves, for patterns with and without
// leading "?".
TEST(Sequence3, PositionsAfterFailedSearch) {
    // Each input is searched once from fresh counters, and pin is where the next search would
    // begin. In the third case the "V" at 1 fails on "Q", yet pin only goes from 0 to 1; from
    // there 7 bytes no longer fit in the 7 held, so the search stops.
    struct Case {
        std::string input, pattern;
        uint16_t pin;
    } cases[] = {
        {"abcdefgh", opening, 8},                 // no anchor: a message may start only at lin
        {"abcdefghijklm", "????\x13?", 9},        // no anchor: lin - 4 leading "?"
        {"zVQzzzz", opening, 1},                  // restart one byte after the previous start
        {"zzV", "VD??", 0},                       // not enough bytes: no search
        {"zzVD4.0\x13", opening, 2},              // runs out on the candidate
        {"x00G1\x13", "????\x13?", 1},            // letter still missing
    };
    for (const auto& c : cases) {
        Input in;
        in.arrive(c.input);
        EXPECT_EQ(in.cut(c.pattern), "") << c.input;
        EXPECT_EQ(in.pin, c.pin) << c.input;
        EXPECT_EQ(in.din, in.lin) << c.input;
        EXPECT_EQ(in.held(), c.input);
    }
}

TEST(Sequence3, PatternsOfTheProtocol) {
    struct Case {
        std::string input, pattern, message, rest;
    } cases[] = {
        {"Razu-RIZ3.0\x13" "A", "???????????\x13" "A", "Razu-RIZ3.0\x13" "A", ""},
        {"xxB\x13H", "?\x13?", "B\x13H", ""},
        {"\x0c" "0001 0301\x13" "Adata", "\x0c?????????\x13" "A", "\x0c" "0001 0301\x13" "A", "data"},
        {"\x13\x13" "0002\x13" "H", "????\x13?", "0002\x13" "H", ""},
        {"0001\x13" "E0002\x13" "H", "????\x13?", "0001\x13" "E", "0002\x13" "H"},
    };
    for (const auto& c : cases) {
        Input in;
        in.arrive(c.input);
        EXPECT_EQ(in.cut(c.pattern), c.message) << c.input;
        EXPECT_EQ(in.held(), c.rest) << c.input;
    }
}

// The search exactly as the protocol describes it, step by step.
struct ReferenceSearch {
    // Holds exactly lin bytes, without the closing zero byte that Input keeps.
    std::vector<uint8_t> buf;
    uint16_t lin = 0, pin = 0, din = 0;

    std::string cut(const std::string& pattern) {
        const size_t n = pattern.size();
        const size_t q = pattern.find_first_not_of('?');
        for (;;) {
            if (lin == din) return {};
            // Set before the length test, so a buffer that is too short also counts as searched.
            din = lin;
            if (lin < pin + n) return {};
            // Starting q bytes past pin leaves room for the leading "?". With "\x13\x130002\x13H"
            // and q = 4, both leading DC3 are passed over and the one at 6 gives a message start
            // of 2.
            size_t f = pin + q;
            while (f < lin && buf[f] != static_cast<uint8_t>(pattern[q])) ++f;
            if (f >= lin) {
                // A later anchor can be at lin at the earliest, so its message can start no
                // earlier than lin - q: 13 held bytes and four leading "?" give 9.
                pin = static_cast<uint16_t>(lin - q);
                return {};
            }
            const size_t s = f - q;
            size_t j = f + 1;
            bool differs = false;
            for (size_t i = q + 1; i < n; ++i, ++j) {
                if (j >= lin) break;
                if (pattern[i] != '?' && static_cast<uint8_t>(pattern[i]) != buf[j]) {
                    differs = true;
                    break;
                }
            }
            // All held bytes agree but the message is not complete, so pin waits on its start.
            if (!differs && j < s + n) {
                pin = static_cast<uint16_t>(s);
                return {};
            }
            if (differs) {
                // A difference on the very last held byte ends the search with pin on the
                // candidate, not past it. "VD4.0\x13E" thus leaves pin at 0, and the candidate is
                // compared again when more arrives.
                if (j == lin - 1u) {
                    pin = static_cast<uint16_t>(s);
                    return {};
                }
                // Moves one byte on from the previous start, not from the candidate. din is
                // lowered only so that the test at the top of the loop does not take this pass for
                // a call without new bytes; the loop ends at the latest when the pattern no longer
                // fits behind pin.
                ++pin;
                --din;
                continue;
            }
            std::string message(buf.begin() + static_cast<long>(s), buf.begin() + static_cast<long>(s + n));
            // Bytes in front of the message go with it. Positions count from the front of the
            // buffer, so both counters return to 0.
            buf.erase(buf.begin(), buf.begin() + static_cast<long>(s + n));
            lin = static_cast<uint16_t>(buf.size());
            pin = din = 0;
            return message;
        }
    }
};

TEST(Sequence3, AgreesWithStepByStepSearchOnRandomTraffic) {
    // The pattern changes at random between calls while pin and din carry over, so a position left
    // by one pattern is also tried with another.
    const std::string patterns[] = {opening, "???????????\x13" "A", "?\x13?", "\x13?", "????\x13?",
                                    "????\x13" "D", "\x0c???????\x13" "A"};
    // A small alphabet taken from the patterns makes partial and full matches frequent.
    const char alphabet[] = {'V', 'D', 'A', 'x', '\x13', '\x0c', '0'};
    std::mt19937 rng(7);
    for (int round = 0; round < 3000; ++round) {
        Input fast;
        ReferenceSearch ref;
        for (int call = 0; call < 12; ++call) {
            const std::string& pattern = patterns[rng() % std::size(patterns)];
            // An empty chunk leaves lin unchanged and so covers the call where nothing arrived.
            std::string chunk(rng() % 6, ' ');
            for (char& c : chunk) c = alphabet[rng() % std::size(alphabet)];
            if (fast.lin + chunk.size() >= 8192) break;
            fast.arrive(chunk);
            ref.buf.insert(ref.buf.end(), chunk.begin(), chunk.end());
            ref.lin = static_cast<uint16_t>(ref.buf.size());
            const std::string expected = ref.cut(pattern);
            ASSERT_EQ(fast.cut(pattern), expected);
            ASSERT_EQ(fast.held(), std::string(ref.buf.begin(), ref.buf.end()));
            ASSERT_EQ(fast.pin, ref.pin);
            ASSERT_EQ(fast.din, ref.din);
            ASSERT_EQ(fast.buf[fast.lin], 0);
        }
    }
}

struct BlockInput : Input {
    std::array<uint8_t, 16> dest{};
    uint16_t cutB1(uint8_t letter, size_t capacity = 16) {
        return sequenceB1(buf.data(), dest.data(), capacity, letter, lin, pin, din);
    }
    // k must be a length that cutB1 handed over, not too_long.
    std::string taken(uint16_t k) const { return {reinterpret_cast<const char*>(dest.data()), k}; }
};

// The first DC3 is followed by "A", so pin goes to the end, 9, and the DC3 "D" at 7 is never
// found, even after more bytes arrive.
TEST(SequenceB1, OnlyTheFirstDc3IsExamined) {
    BlockInput in;
    in.arrive("xyz\x13" "A12\x13" "D");
    EXPECT_EQ(in.cutB1('D'), 0);
    EXPECT_EQ(in.pin, in.lin);
    in.arrive("56");
    EXPECT_EQ(in.cutB1('D'), 0);
    EXPECT_EQ(in.held(), "xyz\x13" "A12\x13" "D56");
}

TEST(SequenceB1, Dc3LastHeldWaitsForItsLetter) {
    BlockInput in;
    in.arrive("12\x13");
    EXPECT_EQ(in.cutB1('D'), 0);
    EXPECT_EQ(in.pin, 2);
    in.arrive("Dnext");
    ASSERT_EQ(in.cutB1('D'), 4);
    EXPECT_EQ(in.taken(4), "12\x13" "D");
    EXPECT_EQ(in.dest[4], 0);
    EXPECT_EQ(in.held(), "next");
    EXPECT_EQ(in.pin, 0);
    EXPECT_EQ(in.din, 0);
}

// Unlike sequence3, nothing is dropped in front: all 7 bytes up to and including "D" are handed
// over.
TEST(SequenceB1, HandsOverBytesBeforeTheMessage) {
    BlockInput in;
    in.arrive("zz\x0c" "ab\x13" "D");
    ASSERT_EQ(in.cutB1('D'), 7);
    EXPECT_EQ(in.taken(7), "zz\x0c" "ab\x13" "D");
    EXPECT_EQ(in.lin, 0);
}

TEST(SequenceB1, NoSearchWhenNothingArrived) {
    BlockInput in;
    in.arrive("abc");
    EXPECT_EQ(in.cutB1('D'), 0);
    std::memcpy(in.buf.data(), "a\x13" "D", 3);
    EXPECT_EQ(in.cutB1('D'), 0);
}

// The capacity must cover the closing zero byte, so 12 bytes need 13. A refusal writes nothing to
// the destination and still counts as a search: a larger capacity alone does not help until lin
// changes.
TEST(SequenceB1, MessageLongerThanDestinationIsRefusedAndKept) {
    BlockInput in;
    in.dest.fill(0xEE);
    in.arrive("0123456789\x13" "D");  // 12 bytes + zero byte
    EXPECT_EQ(in.cutB1('D', 12), too_long);
    EXPECT_EQ(in.held(), "0123456789\x13" "D");
    EXPECT_EQ(in.dest[0], 0xEE);
    EXPECT_EQ(in.cutB1('D', 13), 0);  // nothing arrived since
    in.arrive("x");
    EXPECT_EQ(in.cutB1('D', 13), 12);
}

TEST(SequenceV1, TakesWholeBufferOnFirstDc3FollowedByA) {
    struct Case {
        std::string input;
        bool taken;
    } cases[] = {
        {"\x01" "ABCDEFGHIJ\x13" "A", false},          // 13 bytes
        {"\x01" "ABCDEFGHIJK\x13" "A", true},          // 14 bytes
        {"\x01" "ABCDEFGHIJK\x13" "Atail", true},      // bytes after DC3 A go along
        {"\x01" "AB\x13" "CDEFGHIJK\x13" "A", false},  // first DC3 not followed by "A"
        {"\x01" "ABCDEFGHIJKLM\x13", false},           // DC3 last held
        {"\x01" "ABCDEFGHIJKLMNOP", false},            // no DC3
        {std::string(300, 'x') + "\x13" "A", true},    // longer than a string holds: the caller refuses it
    };
    for (const auto& c : cases) {
        Input in;
        in.arrive(c.input);
        // Values other than 0 show that both counters are cleared whether or not a header is
        // taken.
        in.pin = 3;
        in.din = 5;
        const std::string header = sequenceV1(in.buf.data(), in.lin, in.pin, in.din);
        EXPECT_EQ(header, c.taken ? c.input : "") << c.input;
        EXPECT_EQ(in.held(), c.taken ? "" : c.input) << c.input;
        EXPECT_EQ(in.pin, 0);
        EXPECT_EQ(in.din, 0);
    }
}

TEST(Appenders, AppendWithZeroByteAndRefuseWhatDoesNotFit) {
    std::array<uint8_t, 8> out;
    out.fill(0xEE);
    uint16_t lout = 9, pout = 9, dout = 9;
    straz1(out.data(), lout, pout, dout);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(lout + pout + dout, 0);

    EXPECT_TRUE(strpcon(out.data(), out.size(), Envoi, pout));
    // The zero byte inside shows that bufcon goes by its count and does not stop at a zero.
    const uint8_t bytes[] = {0x00, 0x7F, 0x41};
    EXPECT_TRUE(bufcon(out.data(), out.size(), 3, bytes, pout));
    EXPECT_EQ(pout, 5);
    EXPECT_EQ(std::memcmp(out.data(), "\x13" "A\x00\x7f" "A\x00", 6), 0);

    EXPECT_FALSE(strpcon(out.data(), out.size(), "abc", pout));  // 5 + 3 + zero > 8
    EXPECT_FALSE(bufcon(out.data(), out.size(), 3, bytes, pout));
    EXPECT_EQ(pout, 5);
    // A refused append leaves pout and the bytes behind it untouched, with no partial copy.
    EXPECT_EQ(out[6], 0xEE);
    // 5 + 2 + the zero byte make 8.
    EXPECT_TRUE(strpcon(out.data(), out.size(), "ab", pout));  // exactly fills
    EXPECT_EQ(pout, 7);
    EXPECT_EQ(out[7], 0);
}

// What counts as a next session held behind a session's end.
TEST(HoldsOpening, OnlyAWholeOpeningFromItsEsc) {
    const struct {
        std::string bytes;
        bool opening;
    } cases[] = {
        {"\x1B%VDR5" "0\x13" "A", true},
        {"\r\n\x1B%VDE3" "0\x13" "A", true},  // noise in front
        {"\x1B%VDR5" "0\x13", false},         // cut before its letter
        {"\x1B%VD", false},
        {"\r", false},
        {"", false},
        {"VDR50\x13" "A", false},              // no ESC in front
        {"\x1B%VDR5" "0\x13" "B", false},
    };
    for (const auto& c : cases) EXPECT_EQ(holds_opening(c.bytes), c.opening) << c.bytes;
}

}  // namespace
}  // namespace protocol
