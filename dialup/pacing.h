// How a version 5 sender of the dial-up variant meters its output. The
// host empties O_Buffer at every call, whatever its line has taken: what
// waits in the host's queue cannot be seen from here. On a slow line a
// whole window of blocks would wait there, for minutes, with no file read
// meanwhile, and the sender's timer, which assumes that what it gave has
// left, would send it all again long before it has. So the sender keeps
// the bytes it has in flight to what the receiver confirmed over pace_ms
// up to its latest confirmation (at least two blocks or checks), which
// holds that queue to about pace_ms of the line at any speed; and it
// counts what it gave as gone once the time its blocks have taken to be
// confirmed has passed since.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace dialup {

class Pacer {
public:
    static constexpr uint64_t pace_ms = 1000;
    // Before any block is confirmed: what a block takes at 1200 baud, and
    // some more (the silence that ends the sender comes at 30 s).
    static constexpr uint64_t first_delay_ms = 20000;

    // Before the exchange: how many of the `free` bytes of O_Buffer may be
    // filled, the sender's next block or check being `next` (one sent
    // before when it went back: what went out after it counts no more).
    size_t room(size_t free, uint64_t next);
    // The sender read block (or check) k to send it.
    void sent(uint64_t k, uint64_t now_ms);
    // After the exchange: the bytes it gave, and the blocks confirmed.
    void after(size_t bytes, uint64_t confirmed, uint64_t now_ms);
    // What was given has had the time to leave and be answered.
    bool output_left(uint64_t now_ms) const;

private:
    struct Out {
        uint64_t block;
        uint64_t bytes;
        uint64_t sent_ms;
        bool again;  // sent before: its confirmation may be the first sending's
    };
    void went_back(uint64_t k);

    std::deque<Out> out_;       // in the order sent, unconfirmed
    size_t new_ = 0;            // entries of this call, not yet given their bytes
    uint64_t in_flight_ = 0;    // their bytes
    std::deque<std::pair<uint64_t, uint64_t>> confirmed_;  // (ms, bytes) of the last pace_ms
    uint64_t recent_ = 0;       // their sum
    uint64_t highest_ = 0;      // the highest block sent
    uint64_t delay_ms_ = 0;     // from sending to confirmation, smoothed; 0: none yet
    uint64_t last_out_ms_ = 0;  // the last call that gave bytes
};

}  // namespace dialup
