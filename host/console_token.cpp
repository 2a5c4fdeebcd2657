#include "host/console_token.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/errors.h"

namespace host {
namespace fs = std::filesystem;

namespace {

constexpr size_t token_bytes = 32;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool is_token_text(const std::string& t) {
    return t.size() == 2 * token_bytes &&
           std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_token() {
    unsigned char raw[token_bytes];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the console's token");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (const unsigned char b : raw) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    OPENSSL_cleanse(raw, sizeof raw);
    return hex;
}

// Reads the token from an open file after checking who may read it.
std::string read_token(int fd, const std::string& path) {
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) throw UsageError(path + ": not a regular file");
    if ((st.st_mode & 077) != 0)
        throw UsageError(path + ": other users may read it; remove it (razu makes a new token) or chmod 600 it");
    if (st.st_uid != ::geteuid()) throw UsageError(path + ": owned by another user");
    char buf[2 * token_bytes + 2] = {};
    const ssize_t n = ::read(fd, buf, sizeof buf);
    std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!is_token_text(text)) throw UsageError(path + ": holds no console token; remove it and razu makes a new one");
    return text;
}

std::optional<std::string> open_and_read(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw UsageError(path + ": " + std::strerror(errno));
    }
    try {
        std::string t = read_token(fd, path);
        ::close(fd);
        return t;
    } catch (...) {
        ::close(fd);
        throw;
    }
}

}  // namespace

std::string state_directory(const std::string& given) {
    if (!given.empty()) return given;
    // systemd may name several, separated by colons: razu's is the first.
    if (const std::string systemd = env("STATE_DIRECTORY"); !systemd.empty()) return systemd.substr(0, systemd.find(':'));
    if (const std::string xdg = env("XDG_STATE_HOME"); !xdg.empty()) return (fs::path(xdg) / "razu").string();
    const std::string home = env("HOME");
    if (home.empty()) throw UsageError("no state directory: give --state-dir (HOME is not set)");
    return (fs::path(home) / ".local" / "state" / "razu").string();
}

std::string console_token_file(const std::string& state_dir) { return (fs::path(state_dir) / "console-token").string(); }

std::optional<std::string> stored_console_token(const std::string& state_dir) {
    return open_and_read(console_token_file(state_dir));
}

std::string console_token(const std::string& state_dir) {
    if (auto t = stored_console_token(state_dir)) return *t;
    std::error_code ec;
    if (!fs::is_directory(state_dir, ec)) {
        fs::create_directories(state_dir, ec);
        if (ec) throw UsageError("state directory " + state_dir + ": " + ec.message());
        ::chmod(state_dir.c_str(), 0700);
    }
    const std::string path = console_token_file(state_dir);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw UsageError(path + ": cannot make the console's token: " + std::strerror(errno));
    const std::string token = new_token();
    const std::string line = token + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written) {
        ::unlink(path.c_str());
        throw UsageError(path + ": cannot write the console's token");
    }
    return token;
}

bool is_console_token(const std::string& presented, const std::string& token) {
    return presented.size() == token.size() && !token.empty() &&
           CRYPTO_memcmp(presented.data(), token.data(), token.size()) == 0;
}

}  // namespace host
