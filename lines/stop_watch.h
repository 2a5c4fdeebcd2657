// Waits of an outgoing connect that a stop (a signal) cuts short: each
// wait lasts 50 ms at most before the stop is looked at again.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace lines {

class StopWatch {
public:
    using Clock = std::chrono::steady_clock;
    explicit StopWatch(std::function<bool()> stop_requested) : stop_(std::move(stop_requested)) {}

    bool stopped() const { return stop_ && stop_(); }
    // The end of the next wait towards deadline: the deadline, or the
    // next look at the stop if that comes first.
    Clock::time_point next_look(Clock::time_point deadline) const {
        return std::min(deadline, Clock::now() + look_interval);
    }
    // Milliseconds to the next look, for poll().
    int next_look_ms(Clock::time_point deadline) const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(next_look(deadline) - Clock::now()).count();
        return static_cast<int>(std::max<decltype(left)>(left, 0));
    }

private:
    static constexpr auto look_interval = std::chrono::milliseconds(50);
    std::function<bool()> stop_;
};

}  // namespace lines
