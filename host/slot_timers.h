// The deadlines of one of the runner's slots, in one table.
#pragma once

#include <algorithm>
#include <array>
#include <optional>

#include "host/cycle_clock.h"

namespace host {

enum class Timer {
    // Those that wake the host.
    call,        // the next call, or the next look at the phase
    read_held,   // a slow line's input is gathered until then
    write_held,  // and its room for output
    // Those looked at in the slot's calls and looks; where one must be
    // seen on time, the call is brought forward to it.
    phase_end,      // the phase gives up waiting (its output, a flush)
    continuation,   // a receiver started again on its caller stops waiting for a new session
    caller_limit,   // no caller came in --timeout
    carrier_grace,  // the carrier has been down long enough to be a hang-up
    no_progress,    // the files have not moved for --timeout
    opening_limit,  // a dial-up caller has sent no file in its time
    ending,         // a plug-in asked to end its command has done so, or is left
    count,
};

class Timers {
public:
    void set(Timer t, Clock::time_point at) { at_[index(t)] = at; }
    void clear(Timer t) { at_[index(t)].reset(); }
    bool armed(Timer t) const { return at_[index(t)].has_value(); }
    // Armed, at max() when not.
    Clock::time_point at(Timer t) const { return at_[index(t)].value_or(Clock::time_point::max()); }
    bool passed(Timer t, Clock::time_point now) const { return armed(t) && now >= *at_[index(t)]; }
    bool pending(Timer t, Clock::time_point now) const { return armed(t) && now < *at_[index(t)]; }
    // Brings the call forward to t, when t is armed.
    void call_by(Timer t) { set(Timer::call, std::min(at(Timer::call), at(t))); }
    // The slot's next wake-up: its call (at once when it is past) and the
    // end of a gathering still to come; the room for output only counts
    // while output waits for it.
    Clock::time_point next(Clock::time_point now, bool output_waits) const {
        Clock::time_point n = at(Timer::call);
        if (pending(Timer::read_held, now)) n = std::min(n, at(Timer::read_held));
        if (output_waits && pending(Timer::write_held, now)) n = std::min(n, at(Timer::write_held));
        return n;
    }

private:
    static size_t index(Timer t) { return static_cast<size_t>(t); }
    std::array<std::optional<Clock::time_point>, static_cast<size_t>(Timer::count)> at_{};
};

}  // namespace host
