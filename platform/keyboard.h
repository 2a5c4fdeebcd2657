// The BIOS keyboard behind interrupt 16h: a queue of (scan code, character)
// that the host fills from its terminal and tests fill directly.
//   00h read key  -> AX = scan << 8 | char, removed from the queue
//                    (AX 0 when the queue is empty: nothing may block)
//   01h key waiting? -> zero flag clear and AX = the key, or zero flag set
#pragma once

#include <cstdint>

#include "platform/regs.h"

namespace platform::keyboard {

inline constexpr uint8_t scan_f7 = 0x41;
inline constexpr uint8_t char_escape = 0x1B;

void push(uint8_t scan, uint8_t ch);
bool empty();
void clear();

// The BIOS entry itself (what vector 16h holds when the platform loads).
void service(Regs& r);

// Reads a waiting key as a DOS host does, through interrupt 16h, so that a
// plug-in's hook in front of the BIOS sees it and may take it. False when
// no key came through; else true with key = scan << 8 | char.
bool read_through_interrupt(uint16_t& key);

}  // namespace platform::keyboard
