#include "platform/vectors.h"

#include <array>
#include <mutex>

#include "platform/clock.h"
#include "platform/fossil.h"
#include "platform/keyboard.h"
#include "platform/screen.h"

namespace platform {
namespace {

struct VectorTable {
    std::array<Handler, 256> entries{};
    // Held while a vector is swapped or an interrupt runs; recursive because
    // a handler may raise another interrupt (the keyboard hook reads the
    // screen through 10h).
    std::recursive_mutex lock;

    VectorTable() { install_own_services(); }

    void install_own_services() {
        entries[int_video] = &screen::service;
        entries[int_fossil] = &fossil::service;
        entries[int_keyboard] = &keyboard::service;
        entries[int_clock] = &clock::service;
    }
};

// Never destroyed: plug-ins may still restore vectors while the process
// exits.
VectorTable& table() {
    static VectorTable& t = *new VectorTable;
    return t;
}

// The services are in place as soon as the library is loaded, before any
// plug-in saves a vector to chain to it.
[[maybe_unused]] const bool installed_at_load = (table(), true);

}  // namespace

Handler getvect(uint8_t n) {
    VectorTable& t = table();
    std::lock_guard guard(t.lock);
    return t.entries[n];
}

void setvect(uint8_t n, Handler h) {
    VectorTable& t = table();
    std::lock_guard guard(t.lock);
    t.entries[n] = h;
}

void intr(uint8_t n, Regs& r) {
    VectorTable& t = table();
    std::lock_guard guard(t.lock);
    if (Handler h = t.entries[n]) h(r);
}

InterruptsDisabled::InterruptsDisabled() { table().lock.lock(); }
InterruptsDisabled::~InterruptsDisabled() { table().lock.unlock(); }

void reset_vectors() {
    VectorTable& t = table();
    std::lock_guard guard(t.lock);
    t.install_own_services();
}

}  // namespace platform
