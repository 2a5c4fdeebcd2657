// The channel's timer and its tries, on the BIOS tick count.
#include "engine/library_state.h"
#include "platform/vectors.h"

namespace engine {

uint16_t clockpulse() {
    platform::Regs r;
    r.ax = 0x0000;  // read the tick count: CX high word, DX low word
    platform::intr(platform::int_clock, r);
    return r.dx;
}

void ARMEDELAI(Ctx& c, uint8_t seconds, int8_t tries) {
    c.v.delaisecond = seconds;
    c.v.delai = clockpulse();
    c.v.retry = tries;
}

bool DEPASSDELAI(Ctx& c) {
    Variable& v = c.v;
    const uint16_t elapsed = static_cast<uint16_t>(clockpulse() - v.delai);
    // 18.2 ticks a second, formed in 16 bits as the timer lengths allow.
    const uint16_t limit = static_cast<uint16_t>(static_cast<uint16_t>(v.delaisecond * 182) / 10);
    if (elapsed <= limit) return false;
    if (v.retry > 0) {
        v.delai = clockpulse();
        --v.retry;
        // A line without carrier has no tries left.
        if (!line_port().carrier(c.voie)) v.retry = 0;
    }
    return true;
}

bool PLUSDESSAIS(const Ctx& c) { return c.v.retry <= 0; }

void DECESSAIS(Ctx& c) {
    if (c.v.retry > 0) --c.v.retry;
}

}  // namespace engine
