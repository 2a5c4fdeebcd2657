/*
 * Serves a time of day and a monotonic time from one locked state that is either real or virtual.
 * A reading takes the lock, picks its source in day_us or mono_us and scales microseconds down to
 * what the caller wants. Virtual time moves through advance_ms alone. Both mode switches carry the
 * monotonic time over, so that it does not step back, while the time of day may jump.
 */
#include "platform/clock.h"

#include <chrono>
#include <ctime>
#include <mutex>

namespace platform::clock {
namespace {

constexpr uint64_t us_per_ms = 1000;
constexpr uint64_t us_per_day = 86'400'000'000ULL;

struct State {
    std::mutex lock;
    bool is_virtual = false;
    uint64_t virtual_day_us = 0;   // time of day of the virtual clock
    uint64_t virtual_mono_us = 0;  // monotonic time of the virtual clock
    // Added to the steady clock in real mode, so that monotonic time never
    // runs backwards after a stretch of virtual time.
    uint64_t real_offset_us = 0;
    // Differs from the current second, so the first real reading does the local time conversion.
    std::time_t cached_secs = -1;
    uint64_t cached_day_secs = 0;
};

State& state() {
    // Allocated once and never destroyed, so a call made during process exit still finds a live
    // mutex.
    static State& s = *new State;
    return s;
}

uint64_t steady_us() {
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// Local time of day of the system clock. The conversion to local time runs
// once a second; within the second only the fraction changes.
uint64_t real_day_us(State& s) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t secs = system_clock::to_time_t(now);
    if (secs != s.cached_secs) {
        std::tm local{};
        localtime_r(&secs, &local);
        s.cached_secs = secs;
        // A leap second counts as 59, which keeps the day's seconds at 86399 or below.
        s.cached_day_secs =
            static_cast<uint64_t>((local.tm_hour * 60 + local.tm_min) * 60 + (local.tm_sec > 59 ? 59 : local.tm_sec));
    }
    const auto fraction = duration_cast<microseconds>(now - system_clock::from_time_t(secs)).count();
    const uint64_t fraction_us = fraction < 0 ? 0 : static_cast<uint64_t>(fraction);
    return (s.cached_day_secs * 1'000'000 + fraction_us) % us_per_day;
}

uint64_t day_us(State& s) { return s.is_virtual ? s.virtual_day_us : real_day_us(s); }

uint64_t mono_us(State& s) {
    return s.is_virtual ? s.virtual_mono_us : steady_us() + s.real_offset_us;
}

}  // namespace

uint64_t ms_since_midnight() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return day_us(s) / us_per_ms;
}

uint32_t ticks_since_midnight() {
    // Multiplying before dividing keeps the precision, and 64 bits hold the product. One hour,
    // 3600000 ms, gives 65543 ticks.
    return static_cast<uint32_t>(ms_since_midnight() * 1193180 / 65536 / 1000);
}

TimeOfDay time_of_day() {
    const uint64_t ms = ms_since_midnight();
    return TimeOfDay{static_cast<uint8_t>(ms / 3'600'000), static_cast<uint8_t>(ms / 60'000 % 60),
                     static_cast<uint8_t>(ms / 1000 % 60), static_cast<uint8_t>(ms % 1000 / 10)};
}

uint64_t monotonic_us() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return mono_us(s);
}

uint64_t monotonic_ms() { return monotonic_us() / us_per_ms; }

void set_virtual(uint64_t start_ms_since_midnight) {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Read before the flag changes, so virtual monotonic time continues from the last source.
    s.virtual_mono_us = mono_us(s);
    s.virtual_day_us = start_ms_since_midnight * us_per_ms % us_per_day;
    s.is_virtual = true;
}

void set_real() {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.is_virtual) return;
    const uint64_t steady = steady_us();
    // With the virtual clock at 130 s and the steady clock at 102 s, the offset becomes 28 s and
    // real time resumes at 130 s. If real time is already ahead, the offset stays.
    if (steady + s.real_offset_us < s.virtual_mono_us) s.real_offset_us = s.virtual_mono_us - steady;
    s.is_virtual = false;
}

bool is_virtual() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.is_virtual;
}

void advance_ms(uint64_t ms) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (!s.is_virtual) return;
    const uint64_t us = ms * us_per_ms;
    s.virtual_mono_us += us;
    // From 23:59:59, advancing 2000 ms gives 00:00:01.
    s.virtual_day_us = (s.virtual_day_us + us % us_per_day) % us_per_day;
}

void service(Regs& r) {
    if (r.ah() != 0x00) return;
    const uint32_t ticks = ticks_since_midnight();
    // The 65543 ticks of one o'clock come back as CX 1 and DX 7.
    r.cx = static_cast<uint16_t>(ticks >> 16);
    r.dx = static_cast<uint16_t>(ticks & 0xFFFF);
    r.set_al(0);
}

}  // namespace platform::clock
