// Serial, pseudo-terminal and TCP lines over POSIX descriptors, all
// non-blocking, and the parser of their addresses.
#include "lines/endpoints.h"
#include "lines/caller_intake.h"
#include "lines/sockets.h"
#include "lines/stop_watch.h"
#include "lines/websocket_line.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <csignal>
#include <cstdio>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace lines {
namespace {

std::string errno_text() { return std::strerror(errno); }

bool parse_number(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out <= max;
}

uint16_t parse_port(const std::string& s, const std::string& address) {
    uint64_t port = 0;
    if (!parse_number(s, 65535, port) || port == 0)
        throw LineError("bad TCP port \"" + s + "\" in line address \"" + address + "\"");
    return static_cast<uint16_t>(port);
}

SerialFrame parse_frame(const std::string& speed, const std::string& frame, const std::string& address) {
    SerialFrame f;
    if (!speed.empty()) {
        uint64_t v = 0;
        if (!parse_number(speed, 4000000, v) || v == 0)
            throw LineError("bad serial speed \"" + speed + "\" in line address \"" + address + "\"");
        f.speed = static_cast<uint32_t>(v);
    }
    if (!frame.empty()) {
        const bool shape = frame.size() == 3 && frame[0] >= '5' && frame[0] <= '8' &&
                           std::strchr("NEOneo", frame[1]) != nullptr && (frame[2] == '1' || frame[2] == '2');
        if (!shape)
            throw LineError("bad serial frame \"" + frame + "\" in line address \"" + address +
                            "\" (expected data bits, parity N/E/O, stop bits, as in 8N1 or 7E1)");
        f.data_bits = static_cast<uint8_t>(frame[0] - '0');
        f.parity = static_cast<char>(std::toupper(static_cast<unsigned char>(frame[1])));
        f.stop_bits = static_cast<uint8_t>(frame[2] - '0');
    }
    return f;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The peer closed its side (input may still be waiting to be read).
bool peer_closed(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Bytes written to a descriptor that have not left the machine: TIOCOUTQ
// on a tty, SIOCOUTQ (the same request) on a TCP socket, where it counts
// the bytes the peer has not acknowledged yet.
size_t output_queue_of(int fd) {
    int n = 0;
    if (fd < 0 || ::ioctl(fd, TIOCOUTQ, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
}

// A connection closing without losing the last bytes sent: closing with
// unread input makes the kernel reset the connection, and the peer may
// then drop what it has not read yet (the final acknowledgement, often).
// So: send the end of stream, read and drop what still comes until the
// peer closes too, for a second at most. step() does what can be done
// now, so the host's cycle carries the close on without waiting in it.
class ClosingSocket {
public:
    ClosingSocket() = default;
    ClosingSocket(const ClosingSocket&) = delete;
    ClosingSocket& operator=(const ClosingSocket&) = delete;
    // At exit nothing else waits: the rest of the close is waited for here.
    ~ClosingSocket() { finish(); }

    void begin(int fd) {
        finish();
        ::shutdown(fd, SHUT_WR);
        fd_ = fd;
        until_ = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    bool active() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // True once the socket is closed.
    bool step() {
        if (fd_ < 0) return true;
        char sink[4096];
        for (;;) {
            const ssize_t n = ::read(fd_, sink, sizeof sink);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
                std::chrono::steady_clock::now() < until_)
                return false;
            if (n < 0 && errno == EINTR) continue;
            break;
        }
        ::close(fd_);
        fd_ = -1;
        return true;
    }

    void finish() {
        while (!step()) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, 50);
        }
    }

private:
    int fd_ = -1;
    std::chrono::steady_clock::time_point until_{};
};

// A line over one descriptor. End of file or a hard error drops the
// carrier for good.
class FdLine : public Line {
public:
    explicit FdLine(int fd) : fd_(fd) {}
    ~FdLine() override { close_fd(); }

    size_t read(uint8_t* buf, size_t n) override {
        if (fd_ < 0 || n == 0) return 0;
        const ssize_t got = ::read(fd_, buf, n);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0) on_end_of_file();
        else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) on_error(errno);
        return 0;
    }
    size_t write(const uint8_t* buf, size_t n) override {
        if (fd_ < 0 || n == 0) return 0;
        const ssize_t put = send_bytes(buf, n);
        if (put >= 0) return static_cast<size_t>(put);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) on_error(errno);
        return 0;
    }
    bool carrier() const override { return fd_ >= 0; }
    void hangup() override { close_fd(); }
    int fd() const override { return fd_; }
    size_t output_queued() const override { return output_queue_of(fd_); }

protected:
    virtual ssize_t send_bytes(const uint8_t* buf, size_t n) { return ::write(fd_, buf, n); }
    virtual void on_end_of_file() { close_fd(); }
    virtual void on_error(int) { close_fd(); }
    void close_fd() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_;
};

speed_t termios_speed(uint32_t speed) {
    switch (speed) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 150: return B150;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 921600: return B921600;
    default: throw LineError("serial speed " + std::to_string(speed) + " is not one the system supports");
    }
}

tcflag_t data_bits_flag(uint8_t bits) {
    switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

class SerialLine : public FdLine {
public:
    SerialLine(int fd, std::string device, bool ignore_dcd, const termios& before, std::unique_ptr<PortLock> lock,
               uint32_t chars_per_second)
        : FdLine(fd), device_(std::move(device)), ignore_dcd_(ignore_dcd), before_(before), lock_(std::move(lock)),
          chars_per_second_(chars_per_second) {}
    // The port goes back as it was found: its settings, and open to others.
    ~SerialLine() override {
        if (fd_ < 0) return;
        wait_until_sent();
        ::tcsetattr(fd_, TCSANOW, &before_);
        ::ioctl(fd_, TIOCNXCL);
        close_fd();
    }

    bool carrier() const override {
        if (fd_ < 0) return false;
        if (ignore_dcd_) return true;
        int bits = 0;
        if (::ioctl(fd_, TIOCMGET, &bits) != 0) return true;  // no modem lines: treat as up
        return (bits & TIOCM_CD) != 0;
    }
    // Dropping DTR for a moment makes a modem hang up; hangup_done()
    // raises it again once the moment is over.
    void hangup() override {
        if (fd_ < 0) return;
        int dtr = TIOCM_DTR;
        ::ioctl(fd_, TIOCMBIC, &dtr);
        dtr_back_at_ = std::chrono::steady_clock::now() + dtr_pulse;
        dtr_down_ = true;
    }
    bool hangup_done() override {
        if (!dtr_down_) return true;
        if (std::chrono::steady_clock::now() < dtr_back_at_) return false;
        int dtr = TIOCM_DTR;
        if (fd_ >= 0) ::ioctl(fd_, TIOCMBIS, &dtr);
        dtr_down_ = false;
        return true;
    }
    uint32_t chars_per_second() const override { return chars_per_second_; }
    std::string describe() const override { return "serial:" + device_; }

protected:
    // A read of 0 from a serial port only means "nothing yet"; the device
    // is gone only when it reports so.
    void on_end_of_file() override {}
    void on_error(int e) override {
        if (e == EIO || e == ENXIO || e == ENODEV || e == EBADF) close_fd();
    }

private:
    // The last bytes leave at the line's speed before the settings change;
    // a port that never empties (flow control held) is not waited for long.
    void wait_until_sent() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int queued = 0;
        while (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::string device_;
    bool ignore_dcd_;
    termios before_;
    std::unique_ptr<PortLock> lock_;
    uint32_t chars_per_second_;
    static constexpr auto dtr_pulse = std::chrono::milliseconds(200);
    bool dtr_down_ = false;
    std::chrono::steady_clock::time_point dtr_back_at_{};
};

// The master side of a pseudo-terminal. The carrier is up while a peer
// holds the slave side open (the master then reports no hang-up).
class PtyLine : public FdLine {
public:
    PtyLine(int master, std::string slave, std::string link)
        : FdLine(master), slave_(std::move(slave)), link_(std::move(link)) {}
    ~PtyLine() override {
        if (!link_.empty()) ::unlink(link_.c_str());
    }

    size_t read(uint8_t* buf, size_t n) override {
        if (fd_ < 0 || n == 0) return 0;
        const ssize_t got = ::read(fd_, buf, n);
        return got > 0 ? static_cast<size_t>(got) : 0;  // EIO: no peer yet or any more
    }
    size_t write(const uint8_t* buf, size_t n) override {
        if (!carrier()) return 0;
        const ssize_t put = ::write(fd_, buf, n);
        if (put > 0) last_write_ = std::chrono::steady_clock::now();
        return put > 0 ? static_cast<size_t>(put) : 0;
    }
    bool carrier() const override {
        if (fd_ < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) < 0) return false;
        return (p.revents & POLLHUP) == 0;
    }
    // Without a peer the master reports a hang-up at every poll; hiding
    // the descriptor then keeps the host's poll from spinning.
    int fd() const override { return carrier() ? fd_ : -1; }
    // What the peer has not read yet waits in the slave's input, and is
    // lost when the master closes: that is the output still queued here.
    // Bytes on their way into that input are not counted by the kernel, so
    // for a moment after the last write a byte is taken to be still there.
    size_t output_queued() const override {
        if (!carrier()) return 0;
        const int slave = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave < 0) return 0;
        int n = 0;
        if (::ioctl(slave, FIONREAD, &n) != 0 || n < 0) n = 0;
        ::close(slave);
        if (n == 0 && std::chrono::steady_clock::now() - last_write_ < in_flight) n = 1;
        return static_cast<size_t>(n);
    }
    std::string describe() const override { return "pty:" + slave_; }

private:
    static constexpr auto in_flight = std::chrono::milliseconds(100);
    std::string slave_;
    std::string link_;
    std::chrono::steady_clock::time_point last_write_{};
};

class TcpLine : public FdLine {
public:
    TcpLine(int fd, std::string name) : FdLine(fd), name_(std::move(name)) {}
    bool carrier() const override { return fd_ >= 0 && !peer_closed(fd_); }
    ~TcpLine() override { hangup(); }
    void hangup() override {
        if (fd_ >= 0) closing_.begin(fd_);
        fd_ = -1;
    }
    bool hangup_done() override { return closing_.step(); }
    // While closing, the socket still wakes the host for the peer's end.
    int fd() const override { return fd_ >= 0 ? fd_ : closing_.fd(); }
    int write_fd() const override { return fd_; }
    std::string describe() const override { return name_; }

protected:
    ssize_t send_bytes(const uint8_t* buf, size_t n) override { return ::send(fd_, buf, n, MSG_NOSIGNAL); }

private:
    std::string name_;
    ClosingSocket closing_;
};

void tune_socket(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    set_nonblocking(fd);
}

// Waits for a non-blocking connect in progress: 0 once connected, else
// its error; ETIMEDOUT at the deadline, EINTR when a stop is asked for.
int wait_connected(int fd, std::chrono::steady_clock::time_point deadline, const StopWatch& watch) {
    for (;;) {
        if (watch.stopped()) return EINTR;
        if (std::chrono::steady_clock::now() >= deadline) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, watch.next_look_ms(deadline)) <= 0) continue;
        int error = 0;
        socklen_t len = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
        return error;
    }
}

// Listens and takes in one caller per command; the carrier is up while
// that caller is connected. While it is there, every further caller is
// closed at once (the channel is busy); one that comes after it has left
// waits in the backlog until hangup() makes the line ready for the next
// command, and is taken in then: a new caller never meets what the
// previous one left, and is not turned away for coming early.
// Callers are dealt with only when the host's poll finds one there
// (answer(), turn_away_callers()); reading, writing or asking for the
// carrier never takes one in.
class TcpListenLine : public Line {
public:
    TcpListenLine(int listen_fd, std::string name, const OpenOptions& options)
        : listen_fd_(listen_fd), intake_(listen_fd, name, options.note), refusals_(name, options.note),
          name_(std::move(name)), allow_(options.allow) {}
    ~TcpListenLine() override {
        hang_up_caller();
        ::close(listen_fd_);
    }

    size_t read(uint8_t* buf, size_t n) override {
        if (conn_fd_ < 0 || n == 0) return 0;
        const ssize_t got = ::read(conn_fd_, buf, n);
        if (got > 0) return static_cast<size_t>(got);
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) drop_caller();
        return 0;
    }
    size_t write(const uint8_t* buf, size_t n) override {
        if (conn_fd_ < 0 || n == 0) return 0;
        const ssize_t put = ::send(conn_fd_, buf, n, MSG_NOSIGNAL);
        if (put >= 0) return static_cast<size_t>(put);
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) drop_caller();
        return 0;
    }
    bool carrier() const override {
        refusals_.tick();
        return caller_there();
    }
    void hangup() override {
        hang_up_caller();
        ready_ = true;
    }
    bool hangup_done() override { return closing_.step(); }
    void turn_away_callers() override {
        if (!caller_there()) return;
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            const int fd = intake_.take(ss, len);
            if (fd < 0) return;
            ::close(fd);
            refusals_.refused(peer_address(ss, len), RefusalLog::Why::busy);
        }
    }
    // The caller's socket; while closing one, that socket; else, when the
    // line is ready, the listening socket, so that a new caller wakes the
    // host like input does (unless it rests, out of descriptors).
    int fd() const override {
        if (conn_fd_ >= 0) return conn_fd_;
        if (closing_.active()) return closing_.fd();
        return ready_ && !intake_.resting() ? listen_fd_ : -1;
    }
    int write_fd() const override { return conn_fd_; }
    int turn_away_fd() const override { return caller_there() && !intake_.resting() ? listen_fd_ : -1; }
    size_t output_queued() const override { return output_queue_of(conn_fd_); }
    bool awaiting_caller() const override { return conn_fd_ < 0 && !closing_.active() && ready_; }
    void answer() override {
        if (!awaiting_caller()) return;
        for (;;) {
            sockaddr_storage ss{};
            socklen_t len = sizeof ss;
            const int fd = intake_.take(ss, len);
            if (fd < 0) return;
            const std::string who = peer_address(ss, len);
            if (!caller_allowed(allow_, who)) {
                ::close(fd);
                refusals_.refused(who, RefusalLog::Why::not_allowed);
                continue;
            }
            tune_socket(fd);
            conn_fd_ = fd;
            ready_ = false;
            ++taken_;
            return;
        }
    }
    uint64_t callers_taken() const override { return taken_; }
    std::string describe() const override { return name_; }

private:
    bool caller_there() const { return conn_fd_ >= 0 && !peer_closed(conn_fd_); }
    void drop_caller() {
        if (conn_fd_ >= 0) ::close(conn_fd_);
        conn_fd_ = -1;
    }
    void hang_up_caller() {
        if (conn_fd_ >= 0) closing_.begin(conn_fd_);
        conn_fd_ = -1;
    }

    int listen_fd_;
    CallerIntake intake_;
    mutable RefusalLog refusals_;
    int conn_fd_ = -1;
    bool ready_ = true;  // the next caller may come in
    uint64_t taken_ = 0;
    ClosingSocket closing_;
    std::string name_;
    std::vector<AllowRule> allow_;
};

struct AddrInfo {
    addrinfo* list = nullptr;
    ~AddrInfo() {
        if (list) ::freeaddrinfo(list);
    }
};

void resolve(const std::string& host, uint16_t port, AddrInfo& out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &out.list);
    if (rc != 0) throw LineError("cannot resolve host \"" + host + "\": " + ::gai_strerror(rc));
}

std::string tcp_name(const char* kind, const std::string& host, uint16_t port) {
    return std::string(kind) + ":" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(port);
}

// Splits "HOST:PORT" or "[V6]:PORT"; the host may be empty only when allowed.
void split_host_port(const std::string& rest, const std::string& address, bool host_optional, std::string& host,
                     std::string& port) {
    if (!rest.empty() && rest[0] == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
            throw LineError("bad host in line address \"" + address + "\"");
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
        return;
    }
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        if (!host_optional) throw LineError("line address \"" + address + "\" needs HOST:PORT");
        host.clear();
        port = rest;
        return;
    }
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.empty() && !host_optional) throw LineError("line address \"" + address + "\" needs a host");
}

// A websocket path goes into the HTTP request line as it is: printable
// ASCII without spaces, starting with a slash.
std::string parse_websocket_path(const std::string& path, const std::string& address) {
    const bool printable = std::all_of(path.begin(), path.end(), [](char ch) { return ch > ' ' && ch < 0x7F; });
    if (path.empty() || path[0] != '/' || !printable)
        throw LineError("bad path \"" + path + "\" in line address \"" + address +
                        "\" (expected /PATH in printable characters without spaces)");
    return path;
}

// ws-listen:[HOST:]PORT[/PATH]
void parse_websocket_listen(const std::string& rest, const std::string& address, LineAddress& a) {
    const size_t slash = rest.find('/');
    std::string port;
    split_host_port(rest.substr(0, slash), address, true, a.host, port);
    a.kind = LineKind::ws_listen;
    a.port = parse_port(port, address);
    if (slash != std::string::npos) a.path = parse_websocket_path(rest.substr(slash), address);
}

// ws://HOST[:PORT][/PATH] and wss://...; rest is what follows "ws:".
void parse_websocket_url(const std::string& rest, bool tls, const std::string& address, LineAddress& a) {
    if (rest.rfind("//", 0) != 0)
        throw LineError("line address \"" + address + "\" should be " + (tls ? "wss" : "ws") + "://HOST[:PORT][/PATH]");
    const std::string authority_and_path = rest.substr(2);
    const size_t slash = authority_and_path.find('/');
    const std::string authority = authority_and_path.substr(0, slash);
    const bool bracketed = !authority.empty() && authority[0] == '[';
    const bool has_port = authority.find(bracketed ? "]:" : ":") != std::string::npos;
    std::string port = tls ? "443" : "80";
    if (has_port) split_host_port(authority, address, false, a.host, port);
    else if (bracketed && authority.back() == ']') a.host = authority.substr(1, authority.size() - 2);
    else if (bracketed) throw LineError("bad host in line address \"" + address + "\"");
    else a.host = authority;
    if (a.host.empty()) throw LineError("line address \"" + address + "\" needs a host");
    a.kind = tls ? LineKind::wss : LineKind::ws;
    a.port = parse_port(port, address);
    a.path = slash == std::string::npos ? "/" : parse_websocket_path(authority_and_path.substr(slash), address);
}

}  // namespace

LineAddress parse_line_address(const std::string& text) {
    LineAddress a;
    const size_t colon = text.find(':');
    const std::string scheme = text.substr(0, colon);
    const std::string rest = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    if (scheme == "serial") {
        const auto parts = split(rest, ',');
        if (parts[0].empty() || parts.size() > 3)
            throw LineError("line address \"" + text + "\" should be serial:DEVICE[,SPEED[,FRAME]]");
        a.kind = LineKind::serial;
        a.path = parts[0];
        a.frame = parse_frame(parts.size() > 1 ? parts[1] : "", parts.size() > 2 ? parts[2] : "", text);
        a.frame_given = parts.size() > 2 && !parts[2].empty();
    } else if (scheme == "pty") {
        a.kind = LineKind::pty;
        a.path = rest;
    } else if (scheme == "tcp") {
        std::string port;
        split_host_port(rest, text, false, a.host, port);
        a.kind = LineKind::tcp;
        a.port = parse_port(port, text);
    } else if (scheme == "tcp-listen") {
        std::string port;
        split_host_port(rest, text, true, a.host, port);
        a.kind = LineKind::tcp_listen;
        a.port = parse_port(port, text);
    } else if (scheme == "ws-listen") {
        parse_websocket_listen(rest, text, a);
    } else if (scheme == "ws" || scheme == "wss") {
        parse_websocket_url(rest, scheme == "wss", text, a);
    } else if (scheme == "loop") {
        const auto parts = split(rest, ',');
        uint64_t channel = 0, baud = 0;
        if (parts.size() > 2 || !parse_number(parts[0], 32, channel) || channel == 0)
            throw LineError("line address \"" + text + "\" should be loop:N[,BAUD] with N from 1 to 32");
        if (parts.size() == 2 && (!parse_number(parts[1], 10000000, baud) || baud == 0))
            throw LineError("bad baud rate \"" + parts[1] + "\" in line address \"" + text + "\"");
        a.kind = LineKind::loop;
        a.loop_channel = static_cast<int>(channel);
        a.loop_baud = static_cast<uint32_t>(baud);
    } else {
        throw LineError("unknown line address \"" + text +
                        "\" (expected serial:, pty, tcp:, tcp-listen:, ws-listen:, ws://, wss:// or loop:)");
    }
    return a;
}

std::shared_ptr<Line> open_serial(const std::string& device, const SerialFrame& frame, const OpenOptions& options) {
    const speed_t speed = termios_speed(frame.speed);
    auto lock = std::make_unique<PortLock>(options.lock_dir, device);
    if (!lock->held() && options.note) options.note("no lock file for " + device + ": " + lock->why());
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) throw LineError("serial device " + device + " is busy: another program holds it open");
        throw LineError("cannot open serial device " + device + ": " + errno_text());
    }
    // Tools that lock a port with flock() rather than a lock file are
    // honoured too. The lock goes with the descriptor when the line closes.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            ::close(fd);
            throw LineError("serial device " + device + " is in use: another program holds a lock on it (flock)");
        }
        if (options.note) options.note("no flock on " + device + ": " + std::strerror(error));
    }
    termios before{};
    if (::tcgetattr(fd, &before) != 0) {
        const std::string why = errno_text();
        ::close(fd);
        throw LineError(device + " is not a serial device: " + why);
    }
    // Other programs' opens now fail with EBUSY while this one holds the port.
    ::ioctl(fd, TIOCEXCL);
    termios t = before;
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_cflag |= data_bits_flag(frame.data_bits) | CREAD | HUPCL;
    if (frame.parity != 'N') t.c_cflag |= PARENB;
    if (frame.parity == 'O') t.c_cflag |= PARODD;
    if (frame.stop_bits == 2) t.c_cflag |= CSTOPB;
    if (options.ignore_dcd) t.c_cflag |= CLOCAL;
    else t.c_cflag &= ~static_cast<tcflag_t>(CLOCAL);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    if (::tcsetattr(fd, TCSANOW, &t) != 0) {
        const std::string why = errno_text();
        ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        throw LineError("cannot set up serial device " + device + ": " + why);
    }
    // A start bit, the data bits, the parity bit if any, the stop bits.
    const uint32_t bits = 1u + frame.data_bits + (frame.parity != 'N' ? 1u : 0u) + frame.stop_bits;
    return std::make_shared<SerialLine>(fd, device, options.ignore_dcd, before, std::move(lock), frame.speed / bits);
}

std::shared_ptr<Line> open_pty(const std::string& link, std::string& slave_path) {
    int master = -1, slave = -1;
    char name[256] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
        throw LineError("cannot open a pseudo-terminal: " + errno_text());
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    // The slave stays closed here, so the master sees when a peer comes and goes.
    ::close(slave);
    set_nonblocking(master);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    slave_path = name;
    if (!link.empty()) {
        struct stat st{};
        if (::lstat(link.c_str(), &st) == 0) {
            if (!S_ISLNK(st.st_mode)) {
                ::close(master);
                throw LineError("pty link " + link + " exists and is not a symbolic link");
            }
            ::unlink(link.c_str());
        }
        if (::symlink(name, link.c_str()) != 0) {
            const std::string why = errno_text();
            ::close(master);
            throw LineError("cannot make pty link " + link + ": " + why);
        }
    }
    return std::make_shared<PtyLine>(master, slave_path, link);
}

std::shared_ptr<Line> connect_tcp(const std::string& host, uint16_t port, uint32_t timeout_ms,
                                  const std::function<bool()>& stop_requested) {
    AddrInfo ai;
    resolve(host, port, ai);
    const std::string name = tcp_name("tcp", host, port);
    const StopWatch watch(stop_requested);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int error = ETIMEDOUT;
    // A peer that is still starting refuses for a moment: keep trying until the deadline.
    for (;;) {
        for (addrinfo* p = ai.list; p; p = p->ai_next) {
            const int fd = ::socket(p->ai_family, p->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, p->ai_protocol);
            if (fd < 0) continue;
            error = ::connect(fd, p->ai_addr, p->ai_addrlen) == 0 ? 0 : errno;
            if (error == EINPROGRESS) error = wait_connected(fd, deadline, watch);
            if (error == 0) {
                tune_socket(fd);
                return std::make_shared<TcpLine>(fd, name);
            }
            ::close(fd);
            if (error == EINTR) throw LineError("connecting to " + name + " interrupted");
        }
        const auto retry_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        if (retry_at >= deadline) break;
        while (std::chrono::steady_clock::now() < retry_at) {
            if (watch.stopped()) throw LineError("connecting to " + name + " interrupted");
            std::this_thread::sleep_until(watch.next_look(retry_at));
        }
    }
    if (error == ETIMEDOUT)
        throw LineError("cannot connect to " + name + ": no answer within " + std::to_string(timeout_ms) + " ms");
    throw LineError("cannot connect to " + name + ": " + std::strerror(error));
}

std::shared_ptr<Line> listen_tcp(const std::string& host, uint16_t port, const OpenOptions& options) {
    const std::string name = tcp_name("tcp-listen", host, port);
    const ListeningSocket listening = open_listening_socket(host, port, 4);
    if (!listening.resolved) throw LineError("cannot resolve host \"" + host + "\": " + listening.why);
    if (listening.fd < 0) throw LineError("cannot listen on " + name + ": " + listening.why);
    return std::make_shared<TcpListenLine>(listening.fd, name, options);
}

std::shared_ptr<Line> open_line(const LineAddress& address, const OpenOptions& options) {
    switch (address.kind) {
    case LineKind::serial: return open_serial(address.path, address.frame, options);
    case LineKind::pty: {
        std::string slave;
        return open_pty(address.path, slave);
    }
    case LineKind::tcp:
        return connect_tcp(address.host, address.port, options.connect_timeout_ms, options.stop_requested);
    case LineKind::tcp_listen: return listen_tcp(address.host, address.port, options);
    case LineKind::ws_listen: return listen_websocket(address.host, address.port, address.path, options);
    case LineKind::ws:
    case LineKind::wss:
        return connect_websocket(address.kind == LineKind::wss, address.host, address.port, address.path,
                                 options.connect_timeout_ms, options.websocket, options.stop_requested);
    case LineKind::loop: break;
    }
    throw LineError("loop: lines are made by the host, not opened");
}

}  // namespace lines
