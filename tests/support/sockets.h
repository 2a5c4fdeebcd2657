// Loopback sockets for the tests of lines: a free port, a port that
// refuses, and a listener that never accepts, for callers that must not
// wait for ever.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace testhost {

inline sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Binds a socket to a port the kernel chooses on loopback; returns it.
inline uint16_t bind_loopback(int fd) {
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// Connects a socket to a loopback port, from the loopback address `from`
// (as 127.0.0.2) when one is given; false when that fails.
inline bool connect_loopback(int fd, uint16_t port, const char* from = nullptr) {
    if (from) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, from, &local.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return false;
    }
    const sockaddr_in to = loopback(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
}

// A port the kernel had free on loopback a moment ago.
inline uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const uint16_t port = bind_loopback(fd);
    ::close(fd);
    return port;
}

// A loopback port held bound but not listening: a connect to it is
// refused, and no other test running beside can listen on it meanwhile,
// as one could on a port that was only free a moment ago.
class RefusingPort {
public:
    // Close-on-exec: a razu started meanwhile must not hold the port too.
    RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(bind_loopback(fd_)) {}
    ~RefusingPort() { release(); }
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }
    // Lets a listener of the test's own take the port.
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    uint16_t port_;
};

// A loopback listener that never accepts. With a full backlog (black_hole)
// the kernel drops every further SYN, as a host that does not answer; with
// room in it, connections are made and then nothing is ever said.
class SilentListener {
public:
    explicit SilentListener(bool black_hole) : fd_(::socket(AF_INET, SOCK_STREAM, 0)), port_(bind_loopback(fd_)) {
        ::listen(fd_, black_hole ? 0 : 8);
        for (int i = 0; black_hole && i < 2; ++i) {
            const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect_loopback(c, port_);
            fillers_.push_back(c);
        }
    }
    ~SilentListener() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_;
    uint16_t port_;
    std::vector<int> fillers_;
};

}  // namespace testhost
