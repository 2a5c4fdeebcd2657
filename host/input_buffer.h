// How the host hands line bytes to a dial-up channel: I_Buffer is a
// zero-terminated text of at most 254 bytes. A NUL from the line is noise
// (every protocol byte and every encoded payload byte is non-zero) and cannot
// travel in such a text, so it is skipped; every other byte is handed over,
// in order, whatever NULs stood between them.
#pragma once

#include <cstddef>

#include "contract/tpar.h"

namespace host {

inline constexpr size_t input_per_call = sizeof(TPar::I_Buffer) - 1;

// Fills I_Buffer from [first, last) and returns the position after the
// bytes it took (NULs included).
template <class It>
It fill_input_buffer(TPar& p, It first, It last) {
    size_t n = 0;
    for (; first != last && n < input_per_call; ++first)
        if (*first != 0) p.I_Buffer[n++] = static_cast<char>(*first);
    p.I_Buffer[n] = 0;
    return first;
}

}  // namespace host
