// A line endpoint: whatever carries a channel's bytes (in-process null
// modem, serial device, pty, TCP, the page's websocket). The FOSSIL
// driver's ports hold lines through this interface; lines/ and the
// browser host make them. All calls are non-blocking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

class Line {
public:
    virtual ~Line() = default;
    // Reads up to n bytes that have arrived; returns 0 when none.
    virtual size_t read(uint8_t* buf, size_t n) = 0;
    // Queues up to n bytes for sending; returns how many were accepted.
    virtual size_t write(const uint8_t* buf, size_t n) = 0;
    // Carrier detect: the far end is there.
    virtual bool carrier() const = 0;
    // Drops the line (modem hang-up, socket close). It may take a while
    // (a DTR pulse, the peer's end of a connection); it never blocks:
    // hangup_done() carries it on and says when it is over.
    virtual void hangup() = 0;
    virtual bool hangup_done() { return true; }
    // Descriptor to poll for input, or -1 for in-process lines.
    virtual int fd() const { return -1; }
    // Descriptor to poll for output room while write() refuses bytes, or -1.
    virtual int write_fd() const { return fd(); }
    // Closes at once callers this line cannot take now (a listening line
    // whose caller is already there, or has been and gone).
    virtual void turn_away_callers() {}
    // While a caller is there: the descriptor further callers arrive on
    // (the listening socket), for the host to poll and turn them away; -1
    // when there is none.
    virtual int turn_away_fd() const { return -1; }
    // Bytes accepted by write() that have not left the machine yet (the
    // tty's or the socket's output queue).
    virtual size_t output_queued() const { return 0; }
    // A listening line without a caller: fd() is the listening socket, and
    // answer() deals with the caller it finds there once it is readable
    // (takes it in, or turns it away while the line is not ready for one).
    virtual bool awaiting_caller() const { return false; }
    virtual void answer() {}
    // Callers a listening line has taken in so far. One that left at once
    // counts too: its command must end for the line to be ready again.
    virtual uint64_t callers_taken() const { return 0; }
    // Bytes move only inside the line's own calls (the in-process null
    // modem; a line that runs an event loop of its own in read() and
    // write()): the host reads it at every call of its channel and calls
    // that channel every cycle.
    virtual bool moves_in_calls() const { return false; }
    // Characters a second the line carries when its speed is set (a
    // serial port), 0 when it has none (a pty, a socket).
    virtual uint32_t chars_per_second() const { return 0; }
    // Short description for the console ("loop:2", "tcp:127.0.0.1:5000").
    virtual std::string describe() const = 0;
};

}  // namespace platform
