#include "protocol/encodings.h"

#include <array>

namespace protocol {

namespace {

constexpr uint8_t Esc = 0x7F;

// Letters after a 0x7F that the 8-bit decoder takes as an escape.
bool is_escape_letter8(uint8_t d) { return d == 'R' || d == 'M' || d == 'A'; }

// Escape letter of each unit value that may not travel as itself; 0 when
// the unit goes out unchanged. 0x0D is handled apart (Recode0d).
constexpr std::array<uint8_t, 128> make_letters7() {
    std::array<uint8_t, 128> t{};
    t[0x00] = 'A';
    t[0x05] = 'E';
    t[0x07] = 'G';
    t[0x13] = 'S';
    t[0x1B] = '#';
    t[0x7F] = 'R';
    return t;
}
constexpr std::array<uint8_t, 128> letters7 = make_letters7();

constexpr uint8_t escaped7[] = {0x00, 0x05, 0x07, 0x13, 0x1B, 0x7F, 0x0D};
constexpr size_t escaped7_always = 6;  // the last entry only with Recode0d

// Packs n bytes into 7-bit units, least significant bit first; the last
// unit is padded with zero bits. Returns the number of units.
size_t pack7(const uint8_t* src, size_t n, uint8_t* units) {
    size_t u = 0;
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < n; ++i) {
        acc |= unsigned{src[i]} << bits;
        bits += 8;
        while (bits >= 7) {
            units[u++] = static_cast<uint8_t>(acc & 0x7F);
            acc >>= 7;
            bits -= 7;
        }
    }
    if (bits > 0) units[u++] = static_cast<uint8_t>(acc & 0x7F);
    return u;
}

// Unpacks u units into (7u) / 8 bytes; the padding bits are dropped.
size_t unpack7(const uint8_t* units, size_t u, uint8_t* dest) {
    size_t out = 0;
    unsigned acc = 0;
    int bits = 0;
    for (size_t i = 0; i < u; ++i) {
        acc |= unsigned{units[i] & 0x7Fu} << bits;
        bits += 7;
        if (bits >= 8) {
            dest[out++] = static_cast<uint8_t>(acc);
            acc >>= 8;
            bits -= 8;
        }
    }
    return out;
}

// The key of 0..127 with the fewest units needing an escape; the smallest
// on a tie. Counting each unit value once and then summing per key gives
// the same counts as adding up every unit for every key.
uint8_t choose_key7(const uint8_t* units, size_t u, bool Recode0d) {
    std::array<uint16_t, 128> seen{};
    for (size_t i = 0; i < u; ++i) ++seen[units[i] & 0x7F];
    const size_t kinds = Recode0d ? escaped7_always + 1 : escaped7_always;
    uint8_t key = 0;
    unsigned fewest = ~0u;
    for (unsigned k = 0; k < 128; ++k) {
        unsigned escapes = 0;
        for (size_t e = 0; e < kinds; ++e) escapes += seen[k ^ escaped7[e]];
        if (escapes < fewest) {
            fewest = escapes;
            key = static_cast<uint8_t>(k);
        }
    }
    return key;
}

uint8_t unit_of_escape7(uint8_t letter) {
    switch (letter) {
        case 'A': return 0x00;
        case '#': return 0x1B;
        case 'R': return 0x7F;
        default: return letter & 0x1F;
    }
}

bool is_known_letter7(uint8_t letter) {
    switch (letter) {
        case 'A': case 'E': case 'G': case 'M': case 'S': case '#': case 'R': return true;
        default: return false;
    }
}

}  // namespace

uint16_t SupCvt8To8c4(const uint8_t* src, uint8_t* dest, uint16_t n, uint8_t key) {
    size_t i = 0;
    size_t out = 0;
    while (i < n) {
        uint8_t v = src[i++] ^ key;
        // A 0x7F goes out bare unless the next value could be read as an
        // escape letter; the value after a bare one is encoded by itself.
        while (v == Esc && i < n) {
            const uint8_t d = src[i++] ^ key;
            dest[out++] = Esc;
            if (is_escape_letter8(d)) {
                dest[out++] = 'R';
                v = d;
                break;
            }
            v = d;
        }
        if (v == 0x13) {
            dest[out++] = Esc;
            dest[out++] = 'M';
        } else if (v == 0x00) {
            dest[out++] = Esc;
            dest[out++] = 'A';
        } else {
            dest[out++] = v;
        }
    }
    return static_cast<uint16_t>(out);
}

uint16_t SupCvt8To8e(const uint8_t* src, uint8_t* dest, uint16_t m, uint8_t key) {
    size_t i = 0;
    size_t out = 0;
    while (i < m) {
        const uint8_t c = src[i++];
        uint8_t v = c;
        if (c == Esc && i < m) {
            switch (src[i]) {
                case 'R': v = Esc; ++i; break;
                case 'M': v = 0x13; ++i; break;
                case 'A': v = 0x00; ++i; break;
                default: break;
            }
        }
        dest[out++] = v ^ key;
    }
    return static_cast<uint16_t>(out);
}

uint16_t SupCvt8To7_4(const uint8_t* src, uint8_t* dest, uint16_t n, bool Recode0d,
                      bool fixed_key, uint8_t& key, uint8_t* ptemp) {
    if (n == 0 || units_for(n) > ptemp_size) return 0;
    const size_t u = pack7(src, n, ptemp);
    key = fixed_key ? RazuXor : choose_key7(ptemp, u, Recode0d);
    size_t out = 0;
    for (size_t i = 0; i < u; ++i) {
        const uint8_t v = (ptemp[i] ^ key) & 0x7F;
        const uint8_t letter = (v == 0x0D && Recode0d) ? 'M' : letters7[v];
        if (letter != 0) {
            dest[out++] = Esc;
            dest[out++] = letter;
        } else {
            dest[out++] = v;
        }
    }
    return static_cast<uint16_t>(out);
}

uint16_t SupCvt7To8_1(const uint8_t* src, uint8_t* dest, uint16_t m, uint8_t key, uint8_t* ptemp,
                      size_t ptemp_capacity, UnknownEscape unknown) {
    size_t u = 0;
    size_t i = 0;
    while (i < m && u < ptemp_capacity) {
        uint8_t v = src[i++];
        if (v == Esc) {
            if (i == m) break;  // a lone escape at the end yields nothing
            const uint8_t letter = src[i++];
            if (unknown == UnknownEscape::drop && !is_known_letter7(letter)) continue;
            v = unit_of_escape7(letter);
        }
        ptemp[u++] = v ^ key;
    }
    return static_cast<uint16_t>(unpack7(ptemp, u, dest));
}

uint8_t choose_key8(const uint8_t* src, uint16_t n) {
    std::array<uint32_t, 256> seen{};
    for (size_t i = 0; i < n; ++i) ++seen[src[i]];
    unsigned key = 0;
    uint32_t fewest = ~0u;
    for (unsigned k = 0; k < 256; ++k) {
        const uint32_t escapes = seen[k] + seen[k ^ 0x13] + seen[k ^ 0x7F];
        if (escapes < fewest) {
            fewest = escapes;
            key = k;
        }
    }
    return static_cast<uint8_t>(key);
}

uint16_t sixbit_decode(const uint8_t* src, uint8_t* dest, uint16_t m) {
    size_t out = 0;
    for (size_t i = 0; i < m; i += 4) {
        uint8_t x[4] = {0, 0, 0, 0};
        for (size_t j = 0; j < 4 && i + j < m; ++j) x[j] = sixbit_value(src[i + j]);
        dest[out++] = static_cast<uint8_t>(x[0] | ((x[1] & 0x03) << 6));
        dest[out++] = static_cast<uint8_t>((x[1] >> 2) | ((x[2] & 0x0F) << 4));
        dest[out++] = static_cast<uint8_t>((x[2] >> 4) | (x[3] << 2));
    }
    return static_cast<uint16_t>(out);
}

}  // namespace protocol
