// The host's watch over a running command: its caller's carrier and the
// movement of its files, which the plug-ins notice only at their own
// time-outs, if at all.
#pragma once

#include <chrono>
#include <cstdint>

#include "host/end_reason.h"
#include "host/slot_timers.h"

namespace host {

// What a look at a running command sees.
struct CommandFacts {
    bool carrier = false;
    bool caller_came = false;  // the line took a caller in since the command began
    uint64_t file_bytes_moved = 0;
    bool opening_limited = false;  // a dial-up receiver: limit_for_opening applies
    std::chrono::seconds no_progress_limit{};  // 0: none
};

// Its deadlines are the timers carrier_grace, no_progress, opening_limit
// and ending.
struct CommandWatch {
    // The dial-up receiver waits for a sender's opening for as long as it
    // is called; the line-shunt one gives up after some 35 s. A caller on
    // the dial-up receiver whose files have not moved this long after it
    // came is hung up as the line-shunt one would be, so it cannot hold
    // the channel.
    static constexpr std::chrono::seconds limit_for_opening{40};

    bool had_carrier = false;
    uint64_t moved_seen = 0;
    HostEnd ending;  // why the host asked the plug-in to end, once it has

    // Why the command must end now, if it must. A caller taken in counts
    // even when it left before this look: the line stays closed to others
    // until its command ends.
    EndReason look(Timers& t, const CommandFacts& f, Clock::time_point now);
};

}  // namespace host
