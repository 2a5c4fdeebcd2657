// Real line endpoints: serial devices, pseudo-terminals and TCP, addressed
// in the style of socat:
//   serial:DEVICE[,SPEED[,FRAME]]   FRAME like 8N1, 7E1, 8O2 (default 9600,8N1)
//   pty[:LINK]                      a new pseudo-terminal, linked at LINK
//   tcp:HOST:PORT                   TCP client
//   tcp-listen:[HOST:]PORT          TCP server, one connection at a time
//   loop:N[,BAUD]                   in-process null modem to channel N
// "loop:" is parsed here but opened by the host, which owns both ends.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/line.h"

namespace platform {

// A line address that does not parse, or a line that cannot be opened.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class LineKind { serial, pty, tcp, tcp_listen, loop };

struct SerialFrame {
    uint32_t speed = 9600;
    uint8_t data_bits = 8;  // 5 to 8
    char parity = 'N';      // N, E, O
    uint8_t stop_bits = 1;  // 1 or 2
};

struct LineAddress {
    LineKind kind = LineKind::loop;
    std::string path;  // serial device, or pty link ("" = none)
    SerialFrame frame;
    std::string host;  // tcp, tcp-listen ("" = any address)
    uint16_t port = 0;
    int loop_channel = 0;    // loop: 1 to 32
    uint32_t loop_baud = 0;  // loop: 0 = unthrottled
};

// Parses an address; throws LineError naming what is wrong.
LineAddress parse_line_address(const std::string& text);

struct OpenOptions {
    bool ignore_dcd = false;          // serial: three-wire cable, carrier always up
    uint32_t connect_timeout_ms = 5000;  // tcp: keep retrying a refused connection
};

// Opens a serial, pty or TCP line (not loop:). Throws LineError.
std::shared_ptr<Line> open_line(const LineAddress& address, const OpenOptions& options = {});

std::shared_ptr<Line> open_serial(const std::string& device, const SerialFrame& frame, bool ignore_dcd);
// A new pseudo-terminal; slave_path receives the path a peer opens. A LINK
// is made a symbolic link to it (an existing symbolic link is replaced,
// anything else there is refused) and removed when the line closes.
std::shared_ptr<Line> open_pty(const std::string& link, std::string& slave_path);
std::shared_ptr<Line> connect_tcp(const std::string& host, uint16_t port, uint32_t timeout_ms);
std::shared_ptr<Line> listen_tcp(const std::string& host, uint16_t port);

}  // namespace platform
