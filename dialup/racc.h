// The guard time of the hang-up entry.
#pragma once

#include <cstdint>

#include "dialup/tables.h"

namespace dialup {

// garde := (seconds + 2) mod 60.
void start_guard(Channel& c);
// The guard has passed once more than two seconds have gone by since it
// started, counted modulo 60, so that it ends across the minute's end too.
bool guard_passed(uint8_t garde, uint8_t seconds);

}  // namespace dialup
