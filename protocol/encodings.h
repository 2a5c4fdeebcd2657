// Payload encodings: block data re-encoded so that it never holds NUL or
// DC3 (8-bit), or only 7-bit units free of the Minitel control bytes
// (7-bit), with 0x7F as the escape byte.
#pragma once

#include <cstddef>
#include <cstdint>

namespace protocol {

inline constexpr uint8_t RazuXor = 0x5D;

// Units of the 7-bit packing for n source bytes: (8n + 6) / 7.
inline constexpr size_t units_for(size_t n) { return (8 * n + 6) / 7; }
// Capacity the 7-bit routines need in their unit work area.
inline constexpr size_t ptemp_size = 2048;

// 8-bit encoding with a key; dest holds 2n bytes. Returns bytes written.
uint16_t SupCvt8To8c4(const uint8_t* src, uint8_t* dest, uint16_t n, uint8_t key);
// 8-bit decoding of m bytes. Returns bytes decoded (at most m).
uint16_t SupCvt8To8e(const uint8_t* src, uint8_t* dest, uint16_t m, uint8_t key);

// 7-bit encoding; dest holds 2U bytes, ptemp at least U units (n <= 1792).
// With fixed_key the key is RazuXor; otherwise it is chosen (the key of
// 0..127 that needs fewest escapes, the smallest on a tie). The key used is
// left in `key`. Returns bytes written; 0, with nothing written, when n is 0
// or above 1792.
uint16_t SupCvt8To7_4(const uint8_t* src, uint8_t* dest, uint16_t n, bool Recode0d,
                      bool fixed_key, uint8_t& key, uint8_t* ptemp);

// How the 7-bit decoder treats an escape with a letter outside its table:
// the line-shunt variant yields letter & 0x1F, the dial-up one drops it.
enum class UnknownEscape { letter_low_bits, drop };

// 7-bit decoding of m bytes; ptemp holds at least m units (m <= 2048 is
// the caller's limit, `ptemp_capacity` is checked: decoding stops when it is
// full). A run ending in a lone 0x7F yields no unit for it; units keep to
// their seven bits. Returns (7U) / 8 bytes.
uint16_t SupCvt7To8_1(const uint8_t* src, uint8_t* dest, uint16_t m, uint8_t key, uint8_t* ptemp,
                      size_t ptemp_capacity,
                      UnknownEscape unknown = UnknownEscape::letter_low_bits);

// Key choice of the dial-up variant's 8-bit encoding: the key of 0..255
// for which fewest bytes XOR key fall on 0x00, 0x13 or 0x7F.
uint8_t choose_key8(const uint8_t* src, uint16_t n);

// Version "1" six-bit payload: each group of four characters gives three
// bytes. m is padded with zero characters to a multiple of four. Returns
// bytes written (3 * ceil(m / 4)).
uint16_t sixbit_decode(const uint8_t* src, uint8_t* dest, uint16_t m);
// Value of one six-bit character.
inline constexpr uint8_t sixbit_value(uint8_t c) {
    return static_cast<uint8_t>((c & 0x1F) | ((c & 0x40) >> 1));
}

}  // namespace protocol
