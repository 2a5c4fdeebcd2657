/*
 * Turns the operator's terminal bytes into keys and sets up the terminal that delivers them. Bytes
 * taken by read_available() are in the form decode_keys() expects; the decoder keeps no state
 * between calls.
 */
#include "host/terminal.h"

#include <unistd.h>

namespace host {

std::vector<Key> decode_keys(const std::string& b) {
    std::vector<Key> keys;
    size_t i = 0;
    while (i < b.size()) {
        if (b[i] != '\x1b') {
            keys.push_back(Key::other);
            ++i;
            continue;
        }
        if (i + 1 >= b.size() || (b[i + 1] != '[' && b[i + 1] != 'O')) {
            keys.push_back(Key::escape);
            ++i;
            continue;
        }
        // CSI or SS3 sequence: parameters, then one final byte 0x40-0x7E.
        size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7E)) ++j;
        // No final byte before the end of input: decoding stops, and the keys found so far are
        // returned.
        if (j >= b.size()) break;
        const std::string params = b.substr(i + 2, j - i - 2);
        switch (b[j]) {
        case 'A': keys.push_back(Key::up); break;
        case 'B': keys.push_back(Key::down); break;
        case 'C': keys.push_back(Key::right); break;
        case 'D': keys.push_back(Key::left); break;
        // "ESC [ 1 8 ~" leaves params "18", which is F7; another number before "~" is Key::other.
        case '~': keys.push_back(params == "18" ? Key::f7 : Key::other); break;
        default: keys.push_back(Key::other);
        }
        i = j + 1;
    }
    return keys;
}

RawTerminal::RawTerminal(int fd) : fd_(fd) {
    termios t{};
    // When fd_ is no terminal, saved_ stays false and the destructor restores nothing.
    if (::tcgetattr(fd_, &t) != 0) return;
    saved_state_ = t;
    saved_ = true;
    ::cfmakeraw(&t);
    t.c_lflag |= ISIG;
    // cfmakeraw() turned output processing off; without these flags a "\n" would no longer return
    // to column 0.
    t.c_oflag |= OPOST | ONLCR;
    // VMIN and VTIME at 0 make read() return at once, even with nothing typed.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::tcsetattr(fd_, TCSANOW, &t);
}

RawTerminal::~RawTerminal() {
    if (!saved_) return;
    ::tcsetattr(fd_, TCSANOW, &saved_state_);
}

std::string RawTerminal::read_available() {
    char buf[256];
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace host
