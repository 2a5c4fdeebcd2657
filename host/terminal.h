// The operator's terminal: raw input while the console is shown, and the
// keys the host cares about.
#pragma once

#include <string>
#include <termios.h>
#include <vector>

namespace host {

enum class Key { up, down, left, right, f7, escape, other };

// Decodes terminal input into keys. A lone ESC byte at the end of a read is
// the Escape key; ESC followed by "[" or "O" starts a sequence.
std::vector<Key> decode_keys(const std::string& bytes);

// Puts the terminal in raw mode (signals kept, so Ctrl-C still stops the
// host) and restores it when destroyed.
class RawTerminal {
public:
    explicit RawTerminal(int fd);
    ~RawTerminal();
    RawTerminal(const RawTerminal&) = delete;
    RawTerminal& operator=(const RawTerminal&) = delete;
    int fd() const { return fd_; }
    std::string read_available();

private:
    int fd_;
    bool saved_ = false;
    termios saved_state_{};
};

}  // namespace host
