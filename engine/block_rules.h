// Where the line-shunt variant's block exchange differs from the dial-up
// one's; the rest is the shared core (protocol/blocks.h). Its timers count
// BIOS ticks (engine/timers.cpp) and its cuts follow the input's pin and
// din marks (protocol/framing.h).
#pragma once

#include "protocol/blocks.h"

namespace engine {

// Its blocks: an unknown 7-bit escape reads as its letter's low bits,
// RazuXor is the 8-bit key, and a version "1" payload run ends before the
// check.
inline constexpr protocol::BlockFormat block_format{};

// The type byte of its file headers.
inline constexpr char header_type = 'C';

}  // namespace engine
