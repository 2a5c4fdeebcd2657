// The host's cycle on the platform's virtual clock: a wait moves the clock
// on to its deadline instead of sleeping, so time-outs of many seconds
// cost no wall time.
#pragma once

#include <cstdint>

#include "host/cycle_clock.h"

namespace testhost {

class VirtualCycleClock : public host::CycleClock {
public:
    host::Clock::time_point now() const override;
    // Descriptors that are ready answer at once; otherwise the clock moves
    // on by the timeout, at least by the cost of a cycle (so a host that
    // always has a call due still sees time pass), and by idle_ms when
    // nothing is due at all.
    int wait(pollfd* fds, size_t count, int timeout_ms) override;
    // Ends one cycle of the host: a cycle that did not wait (the host
    // skips the poll while calls are due) still costs the cycle's time.
    void end_cycle();

    void set_cycle_ms(uint32_t ms) { cycle_ms_ = ms; }

private:
    uint32_t cycle_ms_ = 1;
    bool waited_ = false;
    static constexpr uint32_t idle_ms = 50;
};

}  // namespace testhost
