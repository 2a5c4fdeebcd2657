// Text page 0 of the console behind interrupt 10h: 80x25 cells of
// (character, attribute), code page 437.
//   02h set cursor (BH page, DH row, DL column)
//   03h get cursor (BH page) -> DH row, DL column
//   08h read at cursor (BH page) -> AL character, AH attribute
//   0Eh teletype AL at the cursor, keeping the cell's attribute; advances
#pragma once

#include <cstdint>

#include "platform/regs.h"

namespace platform::screen {

inline constexpr int rows = 25;
inline constexpr int cols = 80;

struct Cell {
    uint8_t ch;
    uint8_t attr;
};

Cell cell(int row, int col);
// Direct write for the host (the selected channel's digits, for example).
void put(int row, int col, uint8_t ch);
// Grows by one on every change of a cell, so the host redraws only then.
uint64_t change_count();
void clear();

// The BIOS entry itself (what vector 10h holds when the platform loads).
// Function 0Fh also answers: text mode 3, 80 columns, page 0.
void service(Regs& r);

}  // namespace platform::screen
