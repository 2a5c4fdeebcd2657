#include "protocol/encodings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "protocol/check.h"
#include "protocol/hexfield.h"

namespace protocol {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes encode8(const Bytes& src, uint8_t key) {
    Bytes out(2 * src.size());
    out.resize(SupCvt8To8c4(src.data(), out.data(), static_cast<uint16_t>(src.size()), key));
    return out;
}

Bytes decode8(const Bytes& run, uint8_t key) {
    Bytes out(run.size());
    out.resize(SupCvt8To8e(run.data(), out.data(), static_cast<uint16_t>(run.size()), key));
    return out;
}

struct Encoded7 {
    Bytes run;
    uint8_t key;
    Bytes units;  // the work area after packing, one unit per unescaped byte or escape
};

Encoded7 encode7(const Bytes& src, bool Recode0d, bool fixed_key) {
    std::vector<uint8_t> ptemp(ptemp_size);
    Bytes out(2 * units_for(src.size()));
    uint8_t key = 0xEE;
    out.resize(SupCvt8To7_4(src.data(), out.data(), static_cast<uint16_t>(src.size()), Recode0d,
                            fixed_key, key, ptemp.data()));
    ptemp.resize(out.size() - static_cast<size_t>(std::count(out.begin(), out.end(), 0x7F)));
    return {out, key, ptemp};
}

// The run is copied to a buffer of its exact size, so that a read past it
// shows under the address sanitizer.
Bytes decode7(const Bytes& run, uint8_t key, UnknownEscape unknown = UnknownEscape::letter_low_bits) {
    auto exact = std::make_unique<uint8_t[]>(run.size());
    std::copy(run.begin(), run.end(), exact.get());
    std::vector<uint8_t> ptemp(ptemp_size);
    Bytes out(run.size());
    out.resize(SupCvt7To8_1(exact.get(), out.data(), static_cast<uint16_t>(run.size()), key,
                            ptemp.data(), ptemp.size(), unknown));
    return out;
}

const Bytes six = {0x00, 0x7F, 0x80, 0xFF, 0x13, 0x0D};

TEST(SevenBit, PacksEightUnitsForSevenBytes) {
    EXPECT_EQ(encode7(six, true, true).units, (Bytes{0x00, 0x7E, 0x01, 0x7C, 0x3F, 0x22, 0x03}));
    EXPECT_EQ(encode7(Bytes(1, 0xFF), true, true).units.size(), 2u);
    EXPECT_EQ(encode7(Bytes(7, 0xFF), true, true).units, Bytes(8, 0x7F));
    EXPECT_EQ(encode7(Bytes(1680, 0x41), true, true).units.size(), 1920u);
}

TEST(SevenBit, Vectors) {
    struct Case {
        Bytes src;
        bool Recode0d, fixed_key;
        uint8_t key;
        Bytes run;
    } cases[] = {
        {six, true, true, 0x5D, {0x5D, 0x23, 0x5C, 0x21, 0x62, 0x7F, 0x52, 0x5E}},
        {six, true, false, 0x02, {0x02, 0x7C, 0x03, 0x7E, 0x3D, 0x20, 0x01}},
        {{0x50, 0x02}, true, true, 0x5D, {0x7F, 0x4D, 0x59, 0x5D}},
        {{0x50, 0x02}, false, true, 0x5D, {0x0D, 0x59, 0x5D}},
        {{0x61, 0x62, 0x63}, true, false, 0x01, {0x60, 0x45, 0x0C, 0x02}},
        {{0x61, 0x62, 0x63}, true, true, 0x5D, {0x3C, 0x19, 0x50, 0x5E}},
    };
    for (const auto& c : cases) {
        const Encoded7 e = encode7(c.src, c.Recode0d, c.fixed_key);
        EXPECT_EQ(e.key, c.key);
        EXPECT_EQ(e.run, c.run);
        EXPECT_EQ(decode7(c.run, c.key), c.src);
        EXPECT_EQ(decode7(c.run, c.key, UnknownEscape::drop), c.src);
    }
}

// Seven units 0x41 XOR key 0, then the given tail.
Bytes units_then(Bytes tail) {
    tail.resize(tail.size() + 7, 0x41);
    std::rotate(tail.begin(), tail.end() - 7, tail.end());
    return tail;
}

TEST(SevenBit, DecoderOutsideTheEncoding) {
    const Bytes seven_units = decode7(units_then({}), 0);  // 7 units give 6 bytes
    ASSERT_EQ(seven_units.size(), 6u);
    const Bytes eight_units = decode7(units_then({0x1A}), 0);
    ASSERT_EQ(eight_units.size(), 7u);

    // A lone escape at the end yields no unit and is not read past.
    EXPECT_EQ(decode7(units_then({0x7F}), 0), seven_units);
    EXPECT_EQ(decode7({0x7F}, 0), Bytes{});
    // An unknown letter gives its low five bits, or is dropped.
    EXPECT_EQ(decode7(units_then({0x7F, 'z'}), 0), eight_units);
    EXPECT_EQ(decode7(units_then({0x7F, 'z'}), 0, UnknownEscape::drop), seven_units);
    // Units with bit 7 set (never sent) keep to their seven bits.
    EXPECT_EQ(decode7(units_then({0x9A}), 0), eight_units);
}

TEST(SevenBit, ChosenKeyNeedsFewestEscapesSmallestOnTie) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        Bytes src(1 + rng() % 40);
        for (auto& b : src) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        const bool Recode0d = round % 2 == 0;
        const Encoded7 e = encode7(src, Recode0d, false);
        auto escapes = [&](unsigned k) {
            return std::count_if(e.units.begin(), e.units.end(), [&](uint8_t u) {
                const uint8_t v = u ^ static_cast<uint8_t>(k);
                return v == 0x00 || v == 0x05 || v == 0x07 || v == 0x13 || v == 0x1B || v == 0x7F ||
                       (Recode0d && v == 0x0D);
            });
        };
        for (unsigned k = 0; k < 128; ++k) {
            if (k < e.key) {
                ASSERT_GT(escapes(k), escapes(e.key));
            } else {
                ASSERT_GE(escapes(k), escapes(e.key));
            }
        }
        ASSERT_EQ(e.run.size(), e.units.size() + static_cast<size_t>(escapes(e.key)));
    }
}

TEST(EightBit, Vectors) {
    struct Case {
        Bytes src;
        Bytes run;
    } cases[] = {
        {six, {0x5D, 0x22, 0xDD, 0xA2, 0x4E, 0x50}},
        {{0x5D, 0x4E, 0x22, 0x0F, 0x22, 0x22}, {0x7F, 0x41, 0x7F, 0x4D, 0x7F, 0x52, 0x52, 0x7F, 0x7F}},
        {{0x22, 0x5D}, {0x7F, 0x7F, 0x41}},   // bare 0x7F, then the next value encoded by itself
        {{0x22, 0x1C}, {0x7F, 0x52, 0x41}},   // 0x7F before "A" is escaped
        {{0x61, 0x62, 0x63}, {0x3C, 0x3F, 0x3E}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode8(c.src, RazuXor), c.run);
        EXPECT_EQ(decode8(c.run, RazuXor), c.src);
    }
}

TEST(EightBit, DecoderOutsideTheEncoding) {
    // A 0x7F followed by something other than an escape letter, or last,
    // stands for itself.
    EXPECT_EQ(decode8({0x7F, 0x30, 0x7F}, 0), (Bytes{0x7F, 0x30, 0x7F}));
    EXPECT_EQ(decode8({0x7F, 'M', 0x7F, 'A'}, 0x01), (Bytes{0x12, 0x01}));
}

TEST(EightBit, KeyChoice) {
    EXPECT_EQ(choose_key8(reinterpret_cast<const uint8_t*>("abc"), 3), 0x00);
    EXPECT_EQ(choose_key8(Bytes(10, 0x00).data(), 10), 0x01);
    // Every byte value but 0xFF: the keys 0x80, 0xEC and 0xFF tie on the
    // fewest escapes and the smallest is taken.
    Bytes all(255);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
    EXPECT_EQ(choose_key8(all.data(), 255), 0x80);
}

// A block message as the sender assembles it, with the check over the data
// before encoding.
std::string block_message(const Bytes& data, char verproto, bool dialup) {
    const uint16_t n = static_cast<uint16_t>(data.size());
    std::string msg = "\x0c" + HexW(1) + static_cast<char>(0x20 + n / 112) + Hexb(n % 112);
    Bytes run;
    if (verproto == '4') {
        const uint8_t key = dialup ? choose_key8(data.data(), n) : RazuXor;
        run = encode8(data, key);
        msg += Hexb(key);
    } else {
        const Encoded7 e = encode7(data, true, verproto < '3');
        run = e.run;
        if (verproto == '3') msg += Hexb(e.key);
    }
    msg += "\x13" "A" + std::string(run.begin(), run.end());
    msg += HexW(verproto >= '3' ? chek1(data.data(), n) : chek0(data.data(), n));
    return msg + "\x13" "D";
}

TEST(BlockPayload, AbcAtEveryVersion) {
    const Bytes abc = {0x61, 0x62, 0x63};
    EXPECT_EQ(block_message(abc, '3', false), "\x0c" "0001 0301\x13" "A\x60\x45\x0c\x02" "1EE4\x13" "D");
    EXPECT_EQ(block_message(abc, '4', false), "\x0c" "0001 035D\x13" "A\x3c\x3f\x3e" "1EE4\x13" "D");
    EXPECT_EQ(block_message(abc, '2', false), "\x0c" "0001 03\x13" "A\x3c\x19\x50\x5e" "7BCA\x13" "D");
    EXPECT_EQ(block_message(abc, '4', true), "\x0c" "0001 0300\x13" "Aabc" "1EE4\x13" "D");
}

Bytes random_block(std::mt19937& rng, bool text) {
    static const std::string words = "the quick brown fox jumps over the lazy dog\r\n";
    Bytes data(1 + rng() % 1680);
    for (auto& b : data) {
        b = text ? static_cast<uint8_t>(words[rng() % words.size()]) : static_cast<uint8_t>(rng());
    }
    return data;
}

TEST(RoundTrip, EightBitEveryKey) {
    std::mt19937 rng(5);
    for (unsigned key = 0; key < 256; ++key) {
        for (bool text : {false, true}) {
            const Bytes data = random_block(rng, text);
            const Bytes run = encode8(data, static_cast<uint8_t>(key));
            ASSERT_LE(run.size(), 2 * data.size());
            ASSERT_EQ(std::count(run.begin(), run.end(), 0x00), 0) << key;
            ASSERT_EQ(std::count(run.begin(), run.end(), 0x13), 0) << key;
            ASSERT_EQ(decode8(run, static_cast<uint8_t>(key)), data) << key;
        }
    }
}

// A 7-bit run: bytes below 0x80, none of the control bytes, and every
// 0x7F followed by a letter of the table.
void expect_clean_7bit_run(const Bytes& run, bool Recode0d) {
    for (size_t i = 0; i < run.size(); ++i) {
        const uint8_t b = run[i];
        ASSERT_LT(b, 0x80);
        ASSERT_TRUE(b != 0x00 && b != 0x05 && b != 0x07 && b != 0x13 && b != 0x1B) << int(b);
        ASSERT_FALSE(Recode0d && b == 0x0D);
        if (b == 0x7F) {
            ASSERT_LT(i + 1, run.size());
            ASSERT_NE(std::string("AEGMS#R").find(static_cast<char>(run[++i])), std::string::npos);
        }
    }
}

TEST(RoundTrip, SevenBitChosenAndFixedKeysBothRecode0d) {
    std::mt19937 rng(9);
    std::set<uint8_t> keys_seen;
    for (int round = 0; round < 600; ++round) {
        const bool Recode0d = round % 2 == 0;
        const bool fixed_key = round % 3 == 0;
        Bytes data = random_block(rng, round % 4 == 1);
        if (round % 5 == 0) data.resize(std::min<size_t>(data.size(), 1 + rng() % 8));
        const Encoded7 e = encode7(data, Recode0d, fixed_key);
        keys_seen.insert(e.key);
        ASSERT_LE(e.run.size(), 2 * units_for(data.size()));
        expect_clean_7bit_run(e.run, Recode0d);
        ASSERT_EQ(decode7(e.run, e.key), data);
        ASSERT_EQ(decode7(e.run, e.key, UnknownEscape::drop), data);
    }
    EXPECT_GT(keys_seen.size(), 20u);  // the round trips cover many keys
}

TEST(RoundTrip, SevenBitWorstCaseFitsTheBlockBuffer) {
    // Data whose units are all RazuXor: with the fixed key every unit is
    // escaped, the largest run a full block can give.
    const Bytes data = decode7(Bytes(1920, RazuXor), 0);
    ASSERT_EQ(data.size(), 1680u);
    const Encoded7 e = encode7(data, true, true);
    EXPECT_EQ(e.run.size(), 3840u);
    EXPECT_EQ(decode7(e.run, e.key), data);
}

TEST(Encoders, RefuseCountsOutsideTheWorkArea) {
    std::vector<uint8_t> ptemp(ptemp_size), out(8192);
    const Bytes big(1793, 0x41);
    uint8_t key = 0;
    EXPECT_EQ(SupCvt8To7_4(big.data(), out.data(), 1793, true, false, key, ptemp.data()), 0);
    EXPECT_EQ(SupCvt8To7_4(big.data(), out.data(), 0, true, false, key, ptemp.data()), 0);
    // The decoder keeps to the work area it is given.
    const Bytes run(100, 0x41);
    std::vector<uint8_t> small(16);
    EXPECT_EQ(SupCvt7To8_1(run.data(), out.data(), 100, 0, small.data(), small.size()), 14);
}

TEST(SixBit, Vectors) {
    struct Case {
        Bytes chars, bytes;
    } cases[] = {
        {{0x61, 0x29, 0x76, 0x38}, {0x61, 0x62, 0x63}},
        {{0x21, 0x21, 0x21, 0x21}, {0x41, 0x10, 0x04}},
        {{0xA1, 0x01, 0x21, 0x81}, {0x41, 0x10, 0x04}},        // bits 5 and 7 ignored
        {{0x61, 0x29}, {0x61, 0x02, 0x00}},                    // padded with zero characters
        {{0x61, 0x29, 0x76, 0x38, 0x21}, {0x61, 0x62, 0x63, 0x01, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        Bytes out(3 * ((c.chars.size() + 3) / 4));
        ASSERT_EQ(sixbit_decode(c.chars.data(), out.data(), static_cast<uint16_t>(c.chars.size())), out.size());
        EXPECT_EQ(out, c.bytes);
    }
}

}  // namespace
}  // namespace protocol
