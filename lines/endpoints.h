// Real line endpoints: serial devices, pseudo-terminals, TCP and
// websockets, addressed in the style of socat:
//   serial:DEVICE[,SPEED[,FRAME]]   FRAME like 8N1, 7E1, 8O2 (default 9600,8N1)
//   pty[:LINK]                      a new pseudo-terminal, linked at LINK
//   tcp:HOST:PORT                   TCP client
//   tcp-listen:[HOST:]PORT          TCP server, one caller per command
//   ws-listen:[HOST:]PORT[/PATH]    websocket server, one caller per command
//   ws://HOST[:PORT][/PATH]         websocket client (port 80 by default)
//   wss://HOST[:PORT][/PATH]        websocket client over TLS (port 443)
//   loop:N[,BAUD]                   in-process null modem to channel N
// "loop:" is parsed here but opened by the host, which owns both ends.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/line.h"

namespace lines {

// The byte pipe the machine's FOSSIL ports hold, which every line here is.
using platform::Line;

// A line address that does not parse, or a line that cannot be opened.
class LineError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class LineKind { serial, pty, tcp, tcp_listen, ws_listen, ws, wss, loop };

struct SerialFrame {
    uint32_t speed = 9600;
    uint8_t data_bits = 8;  // 5 to 8
    char parity = 'N';      // N, E, O
    uint8_t stop_bits = 1;  // 1 or 2
};

struct LineAddress {
    LineKind kind = LineKind::loop;
    std::string path;  // serial device, pty link ("" = none), websocket path ("" = any)
    SerialFrame frame;
    bool frame_given = false;  // serial: the address named a frame such as 7E1
    std::string host;  // tcp, tcp-listen, websockets ("" = any address)
    uint16_t port = 0;
    int loop_channel = 0;    // loop: 1 to 32
    uint32_t loop_baud = 0;  // loop: 0 = unthrottled
};

// Parses an address; throws LineError naming what is wrong.
LineAddress parse_line_address(const std::string& text);

// One entry of a listening line's list of who may call: an address and
// the number of its leading bits that must match ("192.168.1.0/24",
// "::1", "10.1.2.3" for that host alone).
struct AllowRule {
    bool v6 = false;
    std::array<uint8_t, 16> bytes{};
    int prefix = 0;
    std::string text;
};

// Parses ADDRESS[/PREFIX]; throws LineError naming what is wrong.
AllowRule parse_allow_rule(const std::string& text);
// Whether a caller at this numeric address may call (an empty list lets
// everyone in). IPv4 callers seen on an IPv6 socket match IPv4 entries.
bool caller_allowed(const std::vector<AllowRule>& rules, const std::string& numeric_address);
// "localhost", or a numeric address of the loopback (127.0.0.0/8, ::1).
bool is_loopback_host(const std::string& host);
// Who can reach a listening line, in words, for the start-up message:
// "listening on 0.0.0.0:5000 (every interface): any host may call".
std::string exposure_text(const LineAddress& address, const std::vector<AllowRule>& rules);

// The UUCP lock file of a serial device: "LCK..ttyS0" for /dev/ttyS0.
std::string lock_file_name(const std::string& device);

// Holds a UUCP lock file, as serial tools honour it: the file holds the
// holder's PID in ten characters and a newline, and is removed when the
// lock goes. A lock left by a process that is gone is taken over.
class PortLock {
public:
    // Throws LineError "port busy, held by PID n" when a live process
    // holds the lock. Without a usable lock directory no lock is taken
    // (held() is then false) and why() says why.
    PortLock(const std::string& lock_dir, const std::string& device);
    ~PortLock();
    PortLock(const PortLock&) = delete;
    PortLock& operator=(const PortLock&) = delete;
    bool held() const { return !path_.empty(); }
    const std::string& why() const { return why_; }

private:
    std::string path_;
    std::string why_;
};

struct WebSocketOptions {
    // A message from the peer larger than this closes the connection.
    size_t max_message = 65536;
    // ws-listen: the Origin headers a caller may present; empty = any caller.
    std::vector<std::string> origins;
    // wss: a file of CA certificates to trust instead of the system's.
    std::string ca_file;
    // Answer a peer that sends text frames in text frames (7-bit lines).
    bool text_replies = false;
};

struct OpenOptions {
    bool ignore_dcd = false;          // serial: three-wire cable, carrier always up
    // tcp, ws, wss: how long reaching the peer may take. A refused
    // connection is tried again until then; a peer that does not answer
    // (a black hole, a full backlog) is given up at it.
    uint32_t connect_timeout_ms = 5000;
    // tcp, ws, wss: true once a connect in progress is to give up (the
    // host's stop on a signal); looked at every 50 ms at most. May be empty.
    std::function<bool()> stop_requested;
    std::vector<AllowRule> allow;     // tcp-listen, ws-listen: who may call (empty = anyone)
    std::string lock_dir = "/var/lock";  // serial: where UUCP lock files live
    // Messages about the line worth the operator's eye (a caller refused).
    std::function<void(const std::string&)> note;
    WebSocketOptions websocket;
};

// Opens a serial, pty, TCP or websocket line (not loop:). Throws LineError.
std::shared_ptr<Line> open_line(const LineAddress& address, const OpenOptions& options = {});

// Opens the device for this process alone (TIOCEXCL, a UUCP lock file and
// an flock on the device) and puts its settings back when the line closes.
// A device another program holds locked is refused with LineError.
std::shared_ptr<Line> open_serial(const std::string& device, const SerialFrame& frame, const OpenOptions& options = {});
// A new pseudo-terminal; slave_path receives the path a peer opens. A LINK
// is made a symbolic link to it (an existing symbolic link is replaced,
// anything else there is refused) and removed when the line closes.
std::shared_ptr<Line> open_pty(const std::string& link, std::string& slave_path);
// Throws LineError when the peer cannot be reached within timeout_ms, or
// when stop_requested turns true meanwhile ("interrupted").
std::shared_ptr<Line> connect_tcp(const std::string& host, uint16_t port, uint32_t timeout_ms,
                                  const std::function<bool()>& stop_requested = {});
// Takes in one caller per command: once a caller has come, others are
// turned away until hangup(); a caller not on the allow list is closed at once.
std::shared_ptr<Line> listen_tcp(const std::string& host, uint16_t port, const OpenOptions& options = {});

}  // namespace lines
