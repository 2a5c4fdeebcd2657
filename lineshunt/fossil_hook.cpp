// The interrupt 14h hook in front of the FOSSIL driver, and the line
// primitives of the engine, which reach the driver through the saved entry.
#include <algorithm>

#include "lineshunt/lineio.h"
#include "platform/vectors.h"

namespace lineshunt {

namespace {

platform::Handler int14 = nullptr;
platform::Handler int16 = nullptr;
bool installed = false;

// The driver behind the hook; before the hook is installed, the vector.
void driver(platform::Regs& r) {
    platform::Handler h = installed ? int14 : platform::getvect(platform::int_fossil);
    if (h != nullptr && h != inter) h(r);
}

// First channel whose port is the one asked for, or 0.
uint8_t channel_of_port(uint8_t port) {
    for (uint8_t ch = 1; ch <= engine::max_channels; ++ch)
        if ((com[ch] & 0xFF) == port) return ch;
    return 0;
}

void pass_to_driver(platform::Regs& r) {
    const uint16_t caller_flags = r.flags;
    driver(r);
    r.flags = caller_flags;
}

// What the host gets for its call on a port a transfer owns.
void answer_for_shunted_port(platform::Regs& r) {
    const uint8_t fn = r.ah();
    if (fn <= 0x06) {
        r.ax = 0x6080;  // transmitter empty, carrier present
    } else if (fn == 0x07 || fn == 0x0D || fn == 0x0E || (fn >= 0x11 && fn <= 0x13) ||
               (fn >= 0x15 && fn <= 0x17)) {
        pass_to_driver(r);  // timer, keyboard, screen and reboot services
    } else if (fn == 0x0B) {
        r.ax = 1;  // character accepted
    } else if (fn == 0x0C) {
        r.ax = 0xFFFF;  // nothing waiting
    } else if (fn == 0x20) {
        r.ax = 0xFF00;  // nothing waiting: a host polling for input must not read endless zeros
    } else if (fn == 0x18 || fn == 0x19) {
        r.ax = r.cx;  // whole block reported as moved
    } else if (fn == 0x10 || fn >= 0x1A) {
        r.ax = 0;
    }
    // 08h-0Ah, 0Fh, 14h: nothing done.
}

}  // namespace

void inter(platform::Regs& r) {
    const uint8_t ch = channel_of_port(r.dl());
    if (ch == 0 || (com[ch] & com_shunted) == 0) {
        pass_to_driver(r);
        return;
    }
    const uint16_t caller_flags = r.flags;
    answer_for_shunted_port(r);
    r.flags = caller_flags;
}

void instainter() {
    if (installed) return;
    int14 = platform::getvect(platform::int_fossil);
    int16 = platform::getvect(platform::int_keyboard);
    {
        platform::InterruptsDisabled cli;
        platform::setvect(platform::int_fossil, inter);
        platform::setvect(platform::int_keyboard, interclav1);
    }
    installed = true;
}

void desinter() {
    if (!installed) return;
    {
        platform::InterruptsDisabled cli;
        platform::setvect(platform::int_fossil, int14);
        platform::setvect(platform::int_keyboard, int16);
    }
    installed = false;
}

bool hooks_installed() { return installed; }

platform::Handler saved_keyboard() {
    return installed ? int16 : platform::getvect(platform::int_keyboard);
}

void shuntzel(uint8_t voie) { com[voie] |= com_shunted; }

void validzel(uint8_t voie) { com[voie] &= 0x00FF; }

void recbuf3(uint16_t port, uint8_t* buf, uint16_t& count, uint16_t capacity) {
    if (capacity == 0) return;
    const uint16_t held_max = capacity - 1;
    uint16_t pos = count < held_max ? count : held_max;
    while (pos < held_max) {
        platform::Regs r;
        r.ax = 0x2000;
        r.dx = port;
        driver(r);
        if (r.ah() != 0) break;
        buf[pos++] = r.al();
    }
    buf[pos] = 0;
    count = pos;
}

uint16_t sendbuf3(uint16_t port, const uint8_t* buf, uint16_t count) {
    platform::Regs r;
    r.ax = 0x1900;
    r.cx = count;
    r.dx = port;
    r.es_di = const_cast<uint8_t*>(buf);
    driver(r);
    return std::min(r.ax, count);
}

uint16_t output_free(uint16_t port) {
    constexpr uint16_t info_size = 19, free_at = 14;
    uint8_t info[info_size] = {};
    platform::Regs r;
    r.ax = 0x1B00;
    r.cx = info_size;
    r.dx = port;
    r.es_di = info;
    driver(r);
    if (r.ax < free_at + 2) return 0;
    return static_cast<uint16_t>(info[free_at] | info[free_at + 1] << 8);
}

bool porteuse(uint16_t port) {
    platform::Regs r;
    r.ax = 0x0300;
    r.dx = port;
    driver(r);
    return (r.al() & 0x80) != 0;
}

}  // namespace lineshunt
