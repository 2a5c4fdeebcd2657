/*
 * Answers the host's waits by moving the platform's clock on, with waited_ telling end_cycle()
 * whether the cycle still has to be charged.
 */
#include "tests/support/virtual_clock.h"

#include <algorithm>

#include "platform/clock.h"

namespace testhost {

host::Clock::time_point VirtualCycleClock::now() const {
    return host::Clock::time_point(std::chrono::microseconds(platform::clock::monotonic_us()));
}

int VirtualCycleClock::wait(pollfd* fds, size_t count, int timeout_ms) {
    waited_ = true;
    if (count > 0) {
        const int ready = ::poll(fds, count, 0);
        if (ready != 0) return ready;
    }
    // With a 1 ms cycle, a timeout of 0 costs 1 ms and a negative one 50.
    const uint64_t ms = timeout_ms < 0 ? idle_ms : std::max<uint64_t>(static_cast<uint64_t>(timeout_ms), cycle_ms_);
    platform::clock::advance_ms(ms);
    return 0;
}

void VirtualCycleClock::end_cycle() {
    if (!waited_) platform::clock::advance_ms(cycle_ms_);
    waited_ = false;
}

}  // namespace testhost
