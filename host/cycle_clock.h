// The time the host's cycle runs on, and its one wait. The host uses the
// steady clock and poll(); a test host gives the platform's virtual clock,
// whose wait moves the clock on to the deadline instead of sleeping.
#pragma once

#include <chrono>
#include <cstddef>
#include <poll.h>

namespace host {

using Clock = std::chrono::steady_clock;

class CycleClock {
public:
    virtual ~CycleClock() = default;
    virtual Clock::time_point now() const = 0;
    // Waits until one of the descriptors is ready or timeout_ms has passed
    // (-1: no deadline); answers as poll() does.
    virtual int wait(pollfd* fds, size_t count, int timeout_ms) = 0;
};

// The steady clock and poll().
CycleClock& system_cycle_clock();

}  // namespace host
