/*
 * Both checks fold a block into 16 bits in a single pass and keep nothing between calls; the CRC
 * takes each byte's step from a table built at compile time.
 */
#include "protocol/check.h"

#include <array>

namespace protocol {

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = i << 8;
        for (int bit = 0; bit < 8; ++bit) r = (r & 0x8000) ? (r << 1) ^ 0x1021 : r << 1;
        t[i] = static_cast<uint16_t>(r);
    }
    return t;
}

constexpr std::array<uint16_t, 256> T = make_crc_table();
static_assert(T[1] == 0x1021 && T[2] == 0x2042 && T[255] == 0x1EF0);

}  // namespace

uint16_t chek1(const uint8_t* bytes, size_t count) {
    uint16_t reg = 0;
    for (size_t i = 0; i < count; ++i) {
        reg = static_cast<uint16_t>((((reg & 0xFF) << 8) | bytes[i]) ^ T[reg >> 8]);
    }
    return reg;
}

uint16_t chek0(const uint8_t* bytes, size_t count) {
    uint16_t sum = 0x55AA;
    for (size_t i = 0; i < count; ++i) {
        const uint16_t b = bytes[i];
        // The sum wraps modulo 65536. A first byte of 0x61 gives 0x6100 + (0x55AA ^ 0x61) =
        // 0xB6CB.
        sum = static_cast<uint16_t>((b << 8) + (sum ^ b));
    }
    return sum;
}

}  // namespace protocol
