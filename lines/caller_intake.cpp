#include "lines/caller_intake.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace lines {
namespace {

constexpr auto rest_time = std::chrono::seconds(1);
constexpr auto burst_time = std::chrono::seconds(10);

bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

int open_spare() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

CallerIntake::CallerIntake(int listen_fd, std::string line_name, std::function<void(const std::string&)> note)
    : listen_fd_(listen_fd), spare_(open_spare()), name_(std::move(line_name)), note_(std::move(note)) {}

CallerIntake::~CallerIntake() {
    if (spare_ >= 0) ::close(spare_);
}

int CallerIntake::take(sockaddr_storage& address, socklen_t& length) {
    if (resting()) return -1;
    for (;;) {
        length = sizeof address;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (short_ && note_)
                note_(name_ + " takes callers again (" + std::to_string(turned_away_) +
                      " turned away for want of descriptors)");
            short_ = false;
            turned_away_ = 0;
            return fd;
        }
        const int error = errno;
        if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
        if (!out_of_resources(error)) return -1;  // none waiting
        shortage(error);
        const Spared spared = turn_away_with_spare();
        if (spared == Spared::none_waiting) return -1;
        if (spared == Spared::failed) {
            rest_until_ = std::chrono::steady_clock::now() + rest_time;
            return -1;
        }
    }
}

bool CallerIntake::resting() const { return std::chrono::steady_clock::now() < rest_until_; }

void CallerIntake::shortage(int error) {
    if (short_) return;
    short_ = true;
    if (note_)
        note_(name_ + ": cannot take callers (" + std::strerror(error) +
              "): they are closed at once until descriptors are free again");
}

// The spare's descriptor lets one waiting caller in, to be closed at once.
CallerIntake::Spared CallerIntake::turn_away_with_spare() {
    if (spare_ < 0) spare_ = open_spare();
    if (spare_ < 0) return Spared::failed;
    ::close(spare_);
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    const int error = errno;
    spare_ = open_spare();
    if (fd >= 0) {
        ::close(fd);
        ++turned_away_;
        return Spared::turned_away;
    }
    return error == EAGAIN || error == EWOULDBLOCK ? Spared::none_waiting : Spared::failed;
}

RefusalLog::RefusalLog(std::string line_name, std::function<void(const std::string&)> note)
    : name_(std::move(line_name)), note_(std::move(note)) {}

void RefusalLog::refused(const std::string& who, Why why) {
    tick();
    if (in_burst_) {
        ++(why == Why::busy ? busy_ : not_allowed_);
        return;
    }
    in_burst_ = true;
    burst_end_ = std::chrono::steady_clock::now() + burst_time;
    if (!note_) return;
    if (why == Why::busy) note_("caller " + who + " turned away: " + name_ + " is busy");
    else note_("caller " + who + " refused on " + name_ + ": not in the allowed addresses");
}

void RefusalLog::tick() {
    if (in_burst_ && std::chrono::steady_clock::now() >= burst_end_) tell_count();
}

void RefusalLog::tell_count() {
    in_burst_ = false;
    const uint64_t busy = busy_, not_allowed = not_allowed_;
    busy_ = not_allowed_ = 0;
    if (busy + not_allowed == 0 || !note_) return;
    std::string text = name_ + ": then";
    if (busy > 0) text += " " + std::to_string(busy) + " more callers turned away (busy)";
    if (busy > 0 && not_allowed > 0) text += " and";
    if (not_allowed > 0) text += " " + std::to_string(not_allowed) + " more refused (not in the allowed addresses)";
    note_(text);
}

}  // namespace lines
