// The interrupt 16h hook: F7 aborts the transfer of the channel shown in
// the top line of the screen, Escape aborts every running transfer.
#include "lineshunt/lineio.h"
#include "platform/keyboard.h"
#include "platform/vectors.h"

namespace lineshunt {

namespace {

constexpr int selected_row = 0;
constexpr int selected_col = 64;

void previous_keyboard(platform::Regs& r) {
    platform::Handler h = saved_keyboard();
    if (h != nullptr && h != interclav1) h(r);
}

uint8_t screen_char(int row, int col) {
    platform::Regs r;
    r.ax = 0x0200;
    r.bx = 0;  // page 0
    r.set_dh(static_cast<uint8_t>(row));
    r.set_dl(static_cast<uint8_t>(col));
    platform::intr(platform::int_video, r);
    r.ax = 0x0800;
    r.bx = 0;
    platform::intr(platform::int_video, r);
    return r.al();
}

// The channel number in the top line, or 0 when it shows no two digits.
int selected_channel() {
    const uint8_t tens = screen_char(selected_row, selected_col);
    const uint8_t units = screen_char(selected_row, selected_col + 1);
    if (tens < '0' || tens > '9' || units < '0' || units > '9') return 0;
    return (tens - '0') * 10 + (units - '0');
}

bool shunted(int ch) { return (com[ch] & com_shunted) != 0; }

bool abort_selected_channel() {
    const int ch = selected_channel();
    if (ch < 1 || ch > engine::max_channels || !shunted(ch)) return false;
    com[ch] |= com_abort;
    return true;
}

// Only the channels that are transferring: an idle one keeps no stale bit.
bool abort_running_channels() {
    bool any = false;
    for (int ch = 1; ch <= engine::max_channels; ++ch) {
        if (!shunted(ch)) continue;
        com[ch] |= com_abort;
        any = true;
    }
    return any;
}

// Takes the key out of the buffer; the caller sees no key waiting.
void swallow_key(platform::Regs& r, uint16_t flags) {
    platform::Regs read = r;
    read.ax = 0x0000;
    previous_keyboard(read);
    r.ax = 0;
    r.flags = flags;
    r.set_zf(true);
}

}  // namespace

void interclav1(platform::Regs& r) {
    const uint8_t fn = r.ah();
    platform::Regs prev = r;
    previous_keyboard(prev);
    r.bx = prev.bx;
    r.cx = prev.cx;
    if (fn == 0x01 && !prev.zf()) {
        const uint8_t scan = static_cast<uint8_t>(prev.ax >> 8);
        const uint8_t ch = static_cast<uint8_t>(prev.ax & 0xFF);
        const bool taken = scan == platform::keyboard::scan_f7 ? abort_selected_channel()
                           : ch == platform::keyboard::char_escape ? abort_running_channels()
                                                                    : false;
        if (taken) {
            swallow_key(r, prev.flags);
            return;
        }
    }
    r.ax = prev.ax;
    r.flags = prev.flags;
}

}  // namespace lineshunt
