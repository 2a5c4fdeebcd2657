// UUCP lock files of serial devices, as serial tools and modem managers
// honour them.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "lines/endpoints.h"

namespace lines {
namespace {

// The PID written in a lock file (ten characters, or binary from old
// tools: only the text form is read), or 0.
pid_t pid_in(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return 0;
    long pid = 0;
    if (std::fscanf(f, "%ld", &pid) != 1) pid = 0;
    std::fclose(f);
    return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

}  // namespace

std::string lock_file_name(const std::string& device) {
    std::error_code ec;
    // /dev/serial/by-id/... and other links lock the device they lead to.
    const auto real = std::filesystem::canonical(device, ec);
    const std::string name = (ec ? std::filesystem::path(device) : real).filename().string();
    return "LCK.." + name;
}

PortLock::PortLock(const std::string& lock_dir, const std::string& device) {
    if (lock_dir.empty()) {
        why_ = "no lock directory";
        return;
    }
    const std::string path = lock_dir + "/" + lock_file_name(device);
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd >= 0) {
            const bool written = ::write(fd, text, 11) == 11;
            ::close(fd);
            if (!written) {
                ::unlink(path.c_str());
                why_ = "cannot write " + path;
                return;
            }
            path_ = path;
            return;
        }
        if (errno != EEXIST) {
            why_ = "cannot make " + path + ": " + std::strerror(errno);
            return;
        }
        const pid_t holder = pid_in(path);
        if (holder == ::getpid()) throw LineError("port " + device + " is already open in this razu");
        if (holder != 0 && process_alive(holder))
            throw LineError("port " + device + " busy, held by PID " + std::to_string(holder) + " (lock file " +
                            path + ")");
        // A lock whose holder is gone (or that names nobody) is stale.
        ::unlink(path.c_str());
    }
    why_ = "cannot take " + path;
}

PortLock::~PortLock() {
    if (!path_.empty() && pid_in(path_) == ::getpid()) ::unlink(path_.c_str());
}

}  // namespace lines
