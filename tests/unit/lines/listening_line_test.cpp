// tcp-listen and ws-listen lines driven as the host drives them, under
// conditions a server left running meets: a process out of descriptors.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lines/endpoints.h"
#include "tests/support/sockets.h"

using namespace lines;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A raw caller on loopback; connect() completes in the kernel's backlog.
class RawCaller {
public:
    RawCaller() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
    ~RawCaller() { ::close(fd_); }
    bool call(uint16_t port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    bool closed_by_peer() const {
        pollfd p{fd_, POLLIN, 0};
        char b;
        return ::poll(&p, 1, 0) == 1 && ::recv(fd_, &b, 1, MSG_DONTWAIT) <= 0;
    }

private:
    int fd_;
};

// Runs the line as the host's cycle does for a while: polls its
// descriptor, answers a caller found there, reads; and every 50 ms without
// an event calls it anyway. Returns how often the poll woke up.
int drive(Line& line, Clock::duration how_long) {
    int wakeups = 0;
    for (const auto until = Clock::now() + how_long; Clock::now() < until;) {
        pollfd p{line.fd(), POLLIN, 0};
        const bool woke = p.fd >= 0 ? ::poll(&p, 1, 50) > 0 : (std::this_thread::sleep_for(50ms), false);
        if (woke) {
            ++wakeups;
            if (line.awaiting_caller()) line.answer();
        }
        uint8_t b;
        line.read(&b, sizeof b);
    }
    return wakeups;
}

size_t count_of(const std::vector<std::string>& notes, const std::string& what) {
    size_t n = 0;
    for (const auto& t : notes) n += t.find(what) != std::string::npos;
    return n;
}

// Every descriptor this process may have, taken until released.
class DescriptorHog {
public:
    DescriptorHog() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const auto open_now = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
        rlimit low = saved_;
        low.rlim_cur = static_cast<rlim_t>(open_now + 32);
        ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;) held_.push_back(fd);
    }
    ~DescriptorHog() { release(); }
    void release() {
        for (int fd : held_) ::close(fd);
        held_.clear();
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

}  // namespace

// Out of descriptors, a caller cannot be accepted and stays queued: the
// line must not wake the host again and again for it. It is closed, the
// shortage told once, and callers are taken again once descriptors are free.
TEST(ListeningLines, OutOfDescriptorsCostsNoWakeupsAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens files of its own to check a call; with
    // none left it reports the checks themselves as faults.
    GTEST_SKIP() << "not under the sanitizers: they need descriptors of their own";
#endif
    for (const std::string kind : {"tcp-listen", "ws-listen"}) {
        SCOPED_TRACE(kind);
        const uint16_t port = testhost::free_loopback_port();
        std::vector<std::string> notes;
        OpenOptions o;
        o.note = [&](const std::string& t) { notes.push_back(t); };
        auto line = open_line(parse_line_address(kind + ":127.0.0.1:" + std::to_string(port)), o);
        RawCaller starved, later;
        {
            DescriptorHog hog;
            ASSERT_TRUE(starved.call(port));
            EXPECT_LT(drive(*line, 1s), 10);
            EXPECT_TRUE(starved.closed_by_peer());
            EXPECT_EQ(count_of(notes, "cannot take callers"), 1u);
        }
        ASSERT_TRUE(later.call(port));
        drive(*line, 300ms);
        EXPECT_FALSE(later.closed_by_peer());
        EXPECT_EQ(count_of(notes, "takes callers again (1 turned away"), 1u);
        EXPECT_EQ(count_of(notes, "cannot take callers"), 1u);
    }
}
