// One clock for the BIOS tick count and the DOS time of day.
// Real mode follows the system's local time; virtual mode only moves when
// advanced, so time-outs of many seconds cost no wall time in tests.
#pragma once

#include <cstdint>

#include "platform/regs.h"

namespace platform::clock {

// BIOS ticks since midnight: 1573040 a day, 18.2 a second
// (ticks = milliseconds since midnight * 1193180 / 65536 / 1000).
uint32_t ticks_since_midnight();

struct TimeOfDay {
    uint8_t hour, minute, second, hundredths;
};
TimeOfDay time_of_day();

// Milliseconds since midnight of the current clock (real or virtual).
uint64_t ms_since_midnight();

// Monotonic milliseconds of the current clock, for throttled lines.
uint64_t monotonic_ms();
// The same in microseconds, so a line can space bytes finer than 1 ms.
uint64_t monotonic_us();

// Switches to virtual time starting at the given time of day (ms since
// midnight); later calls to advance_ms() move it forward. A virtual clock
// passing midnight starts the next day at 0.
void set_virtual(uint64_t start_ms_since_midnight);
void set_real();
bool is_virtual();
void advance_ms(uint64_t ms);

// Interrupt 1Ah: function 00h -> CX:DX ticks since midnight, AL 0;
// other functions leave the registers unchanged.
void service(Regs& r);

}  // namespace platform::clock
