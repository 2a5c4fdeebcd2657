/*
 * Keeps a bounded first-in, first-out queue of 16-bit keys in one mutex-guarded state, shared by
 * the direct functions and the interrupt service. push() adds at the back, and service() peeks at
 * or removes the front. read_through_interrupt() goes through the vector instead of touching the
 * queue, asking first whether a key waits and then reading it.
 */
#include "platform/keyboard.h"

#include <deque>
#include <mutex>

#include "platform/vectors.h"

namespace platform::keyboard {
namespace {

// Keys beyond this are dropped, as a full BIOS buffer drops them.
constexpr size_t queue_limit = 64;

struct State {
    std::mutex lock;
    std::deque<uint16_t> keys;
};

// Allocated once and not freed, so calls made during program exit still find it.
State& state() {
    static State& s = *new State;
    return s;
}

}  // namespace

void push(uint8_t scan, uint8_t ch) {
    State& s = state();
    std::lock_guard guard(s.lock);
    if (s.keys.size() < queue_limit) s.keys.push_back(static_cast<uint16_t>(scan << 8 | ch));
}

bool empty() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.keys.empty();
}

void clear() {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.keys.clear();
}

void service(Regs& r) {
    State& s = state();
    std::lock_guard guard(s.lock);
    switch (r.ah()) {
        case 0x00:
            r.ax = 0;
            if (!s.keys.empty()) {
                r.ax = s.keys.front();
                s.keys.pop_front();
            }
            break;
        case 0x01:
            r.set_zf(s.keys.empty());
            if (!s.keys.empty()) r.ax = s.keys.front();
            break;
        default: r.ax = 0; break;
    }
}

// Must run without the state's lock: service() takes that mutex, which is not recursive.
bool read_through_interrupt(uint16_t& key) {
    Regs ask;
    ask.ax = 0x0100;
    intr(int_keyboard, ask);
    if (ask.zf()) return false;
    Regs read;
    read.ax = 0x0000;
    intr(int_keyboard, read);
    key = read.ax;
    return true;
}

}  // namespace platform::keyboard
