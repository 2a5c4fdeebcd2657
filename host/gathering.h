// Gathering on a slow line: after a wake-up that moved only a few bytes
// one way, that way of the line is left out of the poll (and not read)
// for a gap, so the next bytes are taken together.
#pragma once

#include <cstdint>

#include "host/cycle_clock.h"
#include "host/slot_timers.h"

namespace host {

// How long a slow line's input or output room is left to gather before
// it is taken, for a line that carries chars_per_second characters (0: a
// line of unknown speed, a pty or a socket).
Clock::duration gather_gap(uint32_t chars_per_second);

// What one call moved on the line.
struct LineMoves {
    uint64_t in = 0, out = 0;
    uint64_t out_before = 0, out_after = 0;  // the line's count of bytes sent
    bool unknown_speed = false;
};

// A slot's gathering: its holds are the timers read_held and write_held.
struct Gathering {
    Clock::duration gap{};
    uint64_t out_at_last_input = UINT64_MAX;  // bytes sent when input last came (none yet)
    uint64_t in_since_output = 0;             // bytes taken in since the channel last sent
    bool woke_read = false, woke_write = false;  // what the last poll found

    bool woke() const { return woke_read || woke_write; }
    // At a call: a gap that is over ends, and its call takes what it
    // gathered. True when it did.
    static bool end_gap(Timers& t, Clock::time_point now);
    // After the call: holds the line's input or its output room again, or
    // lets the input go, after what the call moved.
    void after_call(Timers& t, Clock::time_point now, const LineMoves& m, bool gap_ended);
};

}  // namespace host
