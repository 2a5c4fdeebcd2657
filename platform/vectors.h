// The interrupt vector table shared by the host and the plug-ins of one
// process. Vectors 10h (video), 14h (FOSSIL), 16h (keyboard) and 1Ah
// (tick count) hold the platform's own services when the platform library
// loads; a plug-in may put its handler in front and chain to the saved one.
#pragma once

#include <cstdint>

#include "platform/regs.h"

namespace platform {

using Handler = void (*)(Regs&);

inline constexpr uint8_t int_video = 0x10;
inline constexpr uint8_t int_fossil = 0x14;
inline constexpr uint8_t int_keyboard = 0x16;
inline constexpr uint8_t int_clock = 0x1A;

Handler getvect(uint8_t n);
void setvect(uint8_t n, Handler h);

// Raises interrupt n: runs the handler of the vector with the registers.
// A vector with no handler leaves the registers unchanged.
void intr(uint8_t n, Regs& r);

// Stands for "interrupts disabled" while vectors are swapped: no intr()
// may run on another thread while a guard is alive.
class InterruptsDisabled {
public:
    InterruptsDisabled();
    ~InterruptsDisabled();
    InterruptsDisabled(const InterruptsDisabled&) = delete;
    InterruptsDisabled& operator=(const InterruptsDisabled&) = delete;
};

// Puts the platform's own handlers back in the four vectors (tests).
void reset_vectors();

}  // namespace platform
