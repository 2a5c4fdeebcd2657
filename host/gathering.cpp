#include "host/gathering.h"

#include <algorithm>

namespace host {
namespace {

// On a slow line bytes trickle in, and room for output frees up, a few at
// a time. After a wake-up that moved fewer than trickle_bytes one way, that
// way of the line is held for the gather gap. Input is not held when the
// channel has sent something since its last input: an answer is awaited,
// and taken at once. On a line of unknown speed (a socket, a pty) it is
// not held either until trickle_bytes have come since the channel last
// sent: an answer or a short message in several pieces (a fresh
// connection, a gateway) is taken piece by piece as it comes, and only a
// stream of blocks is gathered. The gap is the time a line of known
// speed takes to bring gather_bytes, within the bounds below (the
// shortest on a line of unknown speed): at most 100 ms, so that an
// acknowledgement held that long still comes back well within the 148 ms
// a block takes at 115200 baud and the window of two blocks never stalls.
constexpr auto shortest_gather_gap = std::chrono::milliseconds(40);
constexpr auto longest_gather_gap = std::chrono::milliseconds(100);
constexpr uint64_t gather_bytes = 1152;
constexpr uint64_t trickle_bytes = 512;
// What a gap gathered: a line that brought this much in one is fast, and
// is not held again (half the 4 KiB a serial port's buffer holds).
constexpr uint64_t gathered_bytes = 2048;

}  // namespace

Clock::duration gather_gap(uint32_t chars_per_second) {
    if (chars_per_second == 0) return shortest_gather_gap;
    const auto gap = std::chrono::milliseconds(gather_bytes * 1000 / chars_per_second);
    return std::clamp<Clock::duration>(gap, shortest_gather_gap, longest_gather_gap);
}

bool Gathering::end_gap(Timers& t, Clock::time_point now) {
    if (!t.passed(Timer::read_held, now)) return false;
    t.clear(Timer::read_held);
    return true;
}

void Gathering::after_call(Timers& t, Clock::time_point now, const LineMoves& m, bool gap_ended) {
    if (woke_read || m.in > 0) {
        // Nothing taken although the line was readable: the buffers are
        // full (or it was only the peer's end), so do not poll it at once.
        // Bytes that follow an input without anything sent since (the
        // call that took the input included) are a stream, not an answer.
        const bool streaming = m.out_before == out_at_last_input;
        const uint64_t slow_below = gap_ended ? gathered_bytes : trickle_bytes;
        in_since_output += m.in;
        const bool short_message = m.unknown_speed && in_since_output < trickle_bytes;
        if (m.in == 0 || (m.in < slow_below && streaming && !short_message)) t.set(Timer::read_held, now + gap);
        out_at_last_input = m.out_after;
    }
    // Something sent: its answer is taken as soon as it comes.
    if (m.out > 0) {
        t.clear(Timer::read_held);
        in_since_output = 0;
    }
    if (woke_write && m.out < trickle_bytes) t.set(Timer::write_held, now + gap);
}

}  // namespace host
