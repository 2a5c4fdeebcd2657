// Taking callers from a listening socket without spinning when the
// process runs out of descriptors or the kernel out of memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <sys/socket.h>

namespace lines {

// accept() that fails for want of a descriptor (EMFILE, ENFILE) or of
// memory (ENOMEM, ENOBUFS) leaves the caller queued and the socket
// readable, so a poll on it would return at once, again and again. A
// spare descriptor, given up for a moment, lets such a caller be taken and
// closed at once; when even that fails, the socket rests (is not to be
// polled) for a while. The operator is told once when a shortage begins
// and once when it ends, with the callers it cost.
class CallerIntake {
public:
    CallerIntake(int listen_fd, std::string line_name, std::function<void(const std::string&)> note);
    ~CallerIntake();
    CallerIntake(const CallerIntake&) = delete;
    CallerIntake& operator=(const CallerIntake&) = delete;

    // The next caller's descriptor (close-on-exec) and address, or -1 when
    // none can be taken now.
    int take(sockaddr_storage& address, socklen_t& length);
    // The socket is resting: a poll on it would spin.
    bool resting() const;

private:
    enum class Spared { turned_away, none_waiting, failed };
    void shortage(int error);
    Spared turn_away_with_spare();

    int listen_fd_;
    int spare_ = -1;
    std::string name_;
    std::function<void(const std::string&)> note_;
    bool short_ = false;
    uint64_t turned_away_ = 0;
    std::chrono::steady_clock::time_point rest_until_{};
};

// Callers refused by a listening line (busy, or not on the allow list),
// told in bursts so that a crowd does not flood the log: the first of a
// burst at once, the others as one line with their count once the burst
// is over (ten seconds after its first).
class RefusalLog {
public:
    enum class Why { busy, not_allowed };
    RefusalLog(std::string line_name, std::function<void(const std::string&)> note);
    ~RefusalLog() { tell_count(); }
    RefusalLog(const RefusalLog&) = delete;
    RefusalLog& operator=(const RefusalLog&) = delete;

    void refused(const std::string& who, Why why);
    // Tells the count of a burst that is over; the line calls it often.
    void tick();

private:
    void tell_count();

    std::string name_;
    std::function<void(const std::string&)> note_;
    bool in_burst_ = false;
    std::chrono::steady_clock::time_point burst_end_{};
    uint64_t busy_ = 0, not_allowed_ = 0;
};

}  // namespace lines
