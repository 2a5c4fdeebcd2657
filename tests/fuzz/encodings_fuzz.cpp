// Payload encodings: every encoder's run decodes back to its source and
// holds none of the bytes its line may not carry; the decoders take any
// run without reading or writing outside the buffers they are given.
// Buffers are sized exactly, so the sanitizer sees any overrun.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "protocol/encodings.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t max_block_source = 1792;  // the 7-bit encoder's limit

// Values that may not appear as they are in a 7-bit run. 0x7F is among them because it introduces
// an escape, so a plain 0x7F would be taken for one.
bool escaped7(uint8_t v, bool Recode0d) {
    return v == 0x00 || v == 0x05 || v == 0x07 || v == 0x13 || v == 0x1B || v == 0x7F ||
           (Recode0d && v == 0x0D);
}

void round_trip8(const Bytes& src, uint8_t key) {
    uint16_t n = static_cast<uint16_t>(src.size());
    Bytes run(2 * n);
    uint16_t r = protocol::SupCvt8To8c4(src.data(), run.data(), n, key);
    FUZZ_CHECK(r >= n && r <= 2 * n);
    for (uint16_t i = 0; i < r; ++i) FUZZ_CHECK(run[i] != 0x00 && run[i] != 0x13);
    Bytes back(r);
    // The decoder is not told n, only the run length r, so it must find the source length from the
    // run itself.
    FUZZ_CHECK(protocol::SupCvt8To8e(run.data(), back.data(), r, key) == n);
    FUZZ_CHECK(std::equal(src.begin(), src.end(), back.begin()));
}

// How often each unit (or byte) value occurs.
using Histogram = std::array<size_t, 256>;
Histogram histogram(const Bytes& values) {
    Histogram h{};
    for (uint8_t v : values) ++h[v];
    return h;
}

// Units of the packing that would need an escape under a key.
size_t escapes_with(const Histogram& units, uint8_t key, bool Recode0d) {
    size_t count = 0;
    // v is the unit as sent, so v ^ key is the unit before the key: under key 0x20, the units 0x33
    // are the ones that turn into 0x13.
    for (int v = 0; v < 0x80; ++v) count += escaped7(static_cast<uint8_t>(v), Recode0d) * units[v ^ key];
    return count;
}

Bytes pack7(const Bytes& src) {
    Bytes units(protocol::units_for(src.size()), 0);
    // Goes bit by bit, lowest bit first, to stay independent of the encoder under test: the single
    // byte 0xFF gives the units 0x7F and 0x01.
    for (size_t bit = 0; bit < 8 * src.size(); ++bit)
        if (src[bit / 8] >> (bit % 8) & 1) units[bit / 7] |= static_cast<uint8_t>(1 << (bit % 7));
    return units;
}

void round_trip7(const Bytes& src, bool Recode0d, bool fixed_key) {
    uint16_t n = static_cast<uint16_t>(src.size());
    size_t U = protocol::units_for(n);
    Bytes ptemp(U), run(2 * U);
    // 0xFF is no 7-bit key, so an encoder that forgets to store its choice fails both key checks
    // below that look at the range or the fixed key.
    uint8_t key = 0xFF;
    uint16_t r = protocol::SupCvt8To7_4(src.data(), run.data(), n, Recode0d, fixed_key, key,
                                        ptemp.data());
    FUZZ_CHECK(r >= U && r <= 2 * U);
    for (uint16_t i = 0; i < r; ++i) {
        FUZZ_CHECK(run[i] < 0x80);
        // 0x7F passes here only as the start of an escape; the exact length check further down
        // catches surplus ones.
        FUZZ_CHECK(!escaped7(run[i], Recode0d) || run[i] == 0x7F);
    }
    Histogram units = histogram(pack7(src));
    if (fixed_key) {
        FUZZ_CHECK(key == protocol::RazuXor);
    } else {
        FUZZ_CHECK(key < 0x80);
        size_t best = escapes_with(units, key, Recode0d);
        // Ties go to the smallest key: each lower key must cost strictly more escapes, while
        // higher keys may cost the same.
        for (uint8_t k = 0; k < key; ++k) FUZZ_CHECK(escapes_with(units, k, Recode0d) > best);
        for (uint8_t k = key; k < 0x80; ++k) FUZZ_CHECK(escapes_with(units, k, Recode0d) >= best);
    }
    FUZZ_CHECK(r == U + escapes_with(units, key, Recode0d));
    // Escapes count in r, so this may exceed n but never falls short: one source byte packs into
    // two units, and 7 * 2 / 8 = 1. The spare bits of the last unit make less than a byte and are
    // dropped.
    Bytes back_units(r), back(7 * r / 8);
    uint16_t got = protocol::SupCvt7To8_1(run.data(), back.data(), r, key, back_units.data(),
                                          back_units.size());
    FUZZ_CHECK(got == n);
    FUZZ_CHECK(std::equal(src.begin(), src.end(), back.begin()));
}

// Units a 7-bit run gives: an escape and its letter make one (none when the
// dial-up decoder drops an unknown letter), a lone 0x7F at the end none.
size_t units_in_run(const Bytes& run, protocol::UnknownEscape unknown) {
    static const std::string letters = "AEGMSR#";
    size_t units = 0;
    for (size_t i = 0; i < run.size(); ++i) {
        if (run[i] != 0x7F) {
            ++units;
        } else if (i + 1 < run.size()) {
            // The byte after 0x7F is consumed as the letter whatever it is, even another 0x7F. The
            // run 41 7F 5A 7F gives two units with letter_low_bits and one with drop, since Z is
            // not a known letter.
            ++i;
            bool known = letters.find(static_cast<char>(run[i])) != std::string::npos;
            units += known || unknown == protocol::UnknownEscape::letter_low_bits;
        }
    }
    return units;
}

void decode_any(const Bytes& run, uint8_t key) {
    uint16_t m = static_cast<uint16_t>(run.size());
    Bytes out8(m);
    FUZZ_CHECK(protocol::SupCvt8To8e(run.data(), out8.data(), m, key) <= m);

    // For a run of one byte out7 is empty, so the decoder must then write nothing at all.
    Bytes ptemp(protocol::ptemp_size), out7(7 * m / 8);
    for (auto unknown : {protocol::UnknownEscape::letter_low_bits, protocol::UnknownEscape::drop}) {
        uint16_t got = protocol::SupCvt7To8_1(run.data(), out7.data(), m, key, ptemp.data(),
                                              ptemp.size(), unknown);
        FUZZ_CHECK(got <= out7.size());
        // The exact count is expected only when ptemp can hold a unit for every byte of the run;
        // for longer runs just the bound above applies.
        if (m <= protocol::ptemp_size) FUZZ_CHECK(got == 7 * units_in_run(run, unknown) / 8);
    }
}

void sixbit(const Bytes& run) {
    uint16_t m = static_cast<uint16_t>(run.size());
    size_t groups = (m + 3) / 4;
    Bytes padded(run);
    // Only the model's copy is padded. The decoder gets the bare run and must treat the absent
    // bytes as zeros without reading them: 5 bytes make 2 groups and 6 bytes out.
    padded.resize(4 * groups, 0);
    Bytes want;
    for (size_t g = 0; g < groups; ++g) {
        uint8_t x[4];
        for (int i = 0; i < 4; ++i) x[i] = protocol::sixbit_value(padded[4 * g + i]);
        want.push_back(static_cast<uint8_t>(x[0] | (x[1] & 3) << 6));
        want.push_back(static_cast<uint8_t>(x[1] >> 2 | (x[2] & 0x0F) << 4));
        want.push_back(static_cast<uint8_t>(x[2] >> 4 | x[3] << 2));
    }
    Bytes out(3 * groups);
    FUZZ_CHECK(protocol::sixbit_decode(run.data(), out.data(), m) == out.size());
    FUZZ_CHECK(out == want);
}

size_t escapes8(const Histogram& bytes, uint8_t key) {
    return bytes[0x00 ^ key] + bytes[0x13 ^ key] + bytes[0x7F ^ key];
}

// Unlike the 7-bit check, this accepts any key with the fewest escapes and does not settle which
// one wins a tie.
void key_choice8(const Bytes& src) {
    uint8_t key = protocol::choose_key8(src.data(), static_cast<uint16_t>(src.size()));
    Histogram bytes = histogram(src);
    size_t best = escapes8(bytes, key);
    for (int k = 0; k < 256; ++k) FUZZ_CHECK(escapes8(bytes, static_cast<uint8_t>(k)) >= best);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t key = in.byte();
    uint8_t flags = in.byte();
    std::string rest = in.rest();
    if (rest.empty()) return 0;
    Bytes bytes(rest.begin(), rest.end());

    // The encoders get a source cut to their limit, whereas the decoders below take the whole
    // input or, above 4096 bytes, are skipped. Bit 0 of flags is Recode0d, bit 1 the fixed key.
    Bytes source(bytes.begin(), bytes.begin() + std::min(bytes.size(), max_block_source));
    round_trip8(source, key);
    round_trip7(source, flags & 1, flags & 2);
    key_choice8(source);

    if (bytes.size() <= 4096) {
        decode_any(bytes, key);
        sixbit(bytes);
    }
    return 0;
}
