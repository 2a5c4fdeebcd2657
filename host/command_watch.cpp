#include "host/command_watch.h"

namespace host {
namespace {

// A line whose carrier stays down this long has been dropped: long
// enough for the plug-in to read the last bytes that came before the
// hang-up (a sender's final acknowledgement), short enough to end the
// command within two seconds.
constexpr auto carrier_grace = std::chrono::milliseconds(1000);

}  // namespace

EndReason CommandWatch::look(Timers& t, const CommandFacts& f, Clock::time_point now) {
    if (!had_carrier && (f.carrier || f.caller_came)) {
        had_carrier = true;
        // The limits run while a peer is there: a line still waiting for
        // its first caller holds nobody up.
        if (f.no_progress_limit.count() > 0) t.set(Timer::no_progress, now + f.no_progress_limit);
        if (f.opening_limited) t.set(Timer::opening_limit, now + limit_for_opening);
    }
    if (f.carrier) {
        t.clear(Timer::carrier_grace);
    } else if (had_carrier) {
        if (!t.armed(Timer::carrier_grace)) t.set(Timer::carrier_grace, now + carrier_grace);
        else if (t.passed(Timer::carrier_grace, now)) return EndReason::line_dropped;
    }
    if (f.file_bytes_moved != moved_seen) {
        moved_seen = f.file_bytes_moved;
        if (had_carrier && f.no_progress_limit.count() > 0) t.set(Timer::no_progress, now + f.no_progress_limit);
    }
    if (f.opening_limited && f.file_bytes_moved == 0 && t.passed(Timer::opening_limit, now))
        return EndReason::silent_caller;
    if (had_carrier && t.passed(Timer::no_progress, now)) return EndReason::no_progress;
    return EndReason::none;
}

}  // namespace host
