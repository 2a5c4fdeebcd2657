// Register set passed to software interrupts, in the 16-bit layout the
// BIOS, DOS and FOSSIL services expect.
#pragma once

#include <cstdint>

namespace platform {

struct Regs {
    uint16_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, es = 0;
    uint16_t flags = 0;
    // ES:DI of the functions that name a buffer (FOSSIL 19h, 1Bh): one flat
    // address here, which a segment and an offset of 16 bits cannot hold.
    void* es_di = nullptr;

    // The masks use the processor's own flag positions, bit 0 for carry and bit 6 for zero.
    static constexpr uint16_t carry_flag = 0x0001;
    static constexpr uint16_t zero_flag = 0x0040;

    uint8_t ah() const { return static_cast<uint8_t>(ax >> 8); }
    uint8_t al() const { return static_cast<uint8_t>(ax & 0xFF); }
    uint8_t bh() const { return static_cast<uint8_t>(bx >> 8); }
    uint8_t bl() const { return static_cast<uint8_t>(bx & 0xFF); }
    uint8_t ch() const { return static_cast<uint8_t>(cx >> 8); }
    uint8_t cl() const { return static_cast<uint8_t>(cx & 0xFF); }
    uint8_t dh() const { return static_cast<uint8_t>(dx >> 8); }
    uint8_t dl() const { return static_cast<uint8_t>(dx & 0xFF); }

    // The setters replace one half and keep the other: with ax at 0x1234, set_ah(0x56) gives
    // 0x5634.
    void set_ah(uint8_t v) { ax = static_cast<uint16_t>((ax & 0x00FF) | (v << 8)); }
    void set_al(uint8_t v) { ax = static_cast<uint16_t>((ax & 0xFF00) | v); }
    void set_bh(uint8_t v) { bx = static_cast<uint16_t>((bx & 0x00FF) | (v << 8)); }
    void set_bl(uint8_t v) { bx = static_cast<uint16_t>((bx & 0xFF00) | v); }
    void set_dh(uint8_t v) { dx = static_cast<uint16_t>((dx & 0x00FF) | (v << 8)); }
    void set_dl(uint8_t v) { dx = static_cast<uint16_t>((dx & 0xFF00) | v); }

    bool zf() const { return (flags & zero_flag) != 0; }
    // Changes this one bit, so a carry set earlier is kept.
    void set_zf(bool on) { flags = on ? (flags | zero_flag) : (flags & ~zero_flag); }
    bool cf() const { return (flags & carry_flag) != 0; }
    void set_cf(bool on) { flags = on ? (flags | carry_flag) : (flags & ~carry_flag); }
};

}  // namespace platform
