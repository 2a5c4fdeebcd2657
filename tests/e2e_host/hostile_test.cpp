// The completion of a received file in a real razu receiver: a sender that
// ends the block-by-block check at once, played by the test over TCP, makes
// it fail (exit 1) and leave the incomplete copy as it was; a sound transfer
// commits the file's data before marking it complete.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "process.h"

using namespace e2e;

namespace {

// A TCP client of 127.0.0.1 that sends and waits for key codes.
class Peer {
public:
    explicit Peer(uint16_t port) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (fd_ < 0 && std::chrono::steady_clock::now() < until) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
                std::this_thread::sleep_for(50ms);
            }
        }
    }
    ~Peer() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    void send(const std::string& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    // Everything received until DC3 and `letter`, or "" after 10 s.
    std::string until_key(char letter) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (const size_t at = in_.find(std::string{'\x13', letter}); at != std::string::npos) {
                std::string got = in_.substr(0, at + 2);
                in_.erase(0, at + 2);
                return got;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[512];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return {};
            in_.append(buf, static_cast<size_t>(n));
        }
        return {};
    }

private:
    int fd_ = -1;
    std::string in_;
};

std::string hex8(uint32_t v) {
    char s[9];
    std::snprintf(s, sizeof s, "%08X", v);
    return s;
}

class PrematureEnd : public testing::TestWithParam<const char*> {};

TEST_P(PrematureEnd, ReceiverFailsAndKeepsTheCopyIncomplete) {
    const std::string variant = GetParam();
    Scratch s;
    const std::string copy = random_bytes(5000, 21);
    write_file(s / "in/DATA.BIN", copy);
    const std::string incomplete = "0x20";  // the archive bit: an incomplete copy
    if (::setxattr((s / "in/DATA.BIN").c_str(), "user.DOSATTRIB", incomplete.data(), incomplete.size(), 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    const uint16_t port = free_tcp_port();
    Process receiver(razu_binary(),
                     {"--plain", "receive", "--line", "tcp-listen:127.0.0.1:" + std::to_string(port), "--variant",
                      variant},
                     s / "in");
    Peer peer(port);
    ASSERT_TRUE(peer.connected()) << receiver.output_so_far();

    peer.send("\x1B%VD3.0\x13" "A");
    ASSERT_NE(peer.until_key('A'), "") << receiver.output_so_far();
    peer.send("\x01" "DATA.BIN\x04" "CA" + hex8(100000) + hex8(0) + "\x13" "A");
    const std::string answer = peer.until_key('D');  // flag + 1: check the copy block by block
    ASSERT_EQ(answer.size(), 3u) << receiver.output_so_far();
    EXPECT_TRUE(answer[0] & 1);
    peer.send("00000000\x13" "A");  // "every block matched", before any was checked
    const Result r = receiver.wait(30s);

    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(variant == "shunt" ? "INTER. TRANSFERT" : "Tranfert interrompu"), std::string::npos)
        << r.output;
    EXPECT_TRUE(read_file(s / "in/DATA.BIN") == copy) << "the copy changed";
    char value[16] = {};
    const ssize_t n = ::getxattr((s / "in/DATA.BIN").c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<size_t>(n) : 0), incomplete) << "marked complete";
}

INSTANTIATE_TEST_SUITE_P(Receivers, PrematureEnd, testing::Values("shunt", "dial"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace

namespace {

// The system calls a razu receiver makes, traced: "fsync" of the received
// file must come before the call that clears its attributes, the complete
// mark, so that a crash between them cannot leave a short file marked
// complete.
class CompleteMark : public testing::TestWithParam<const char*> {};

TEST_P(CompleteMark, DataIsCommittedBeforeTheFileIsMarkedComplete) {
    const std::string variant = GetParam();
    Scratch s;
    write_file(s / "out/data.bin", random_bytes(20000, 22));
    fs::create_directories(s / "in");
    const auto port = std::to_string(free_tcp_port());
    const std::string trace = (s / "trace.txt").string();
    // The leak checker of a sanitizer build cannot run under ptrace.
    Process receiver("env", {"ASAN_OPTIONS=detect_leaks=0", "strace", "-f", "-y", "-o", trace, "-e",
                             "trace=fsync,fdatasync,removexattr,setxattr", razu_binary(), "--plain", "receive",
                             "--line", "tcp-listen:127.0.0.1:" + port, "--variant", variant},
                     s / "in");
    const Result sent = razu({"--plain", "send", "data.bin", "--line", "tcp:127.0.0.1:" + port}, s / "out", 60s);
    const Result got = receiver.wait(30s);
    ASSERT_EQ(got.status, 0) << got.output << sent.output;

    // Line numbers of the first call of each kind on the received file.
    const auto first_line = [&](const std::string& call) {
        std::istringstream lines(read_file(trace));
        std::string line;
        for (size_t k = 0; std::getline(lines, line); ++k)
            if (line.find(call) != std::string::npos && line.find("DATA.BIN") != std::string::npos) return k;
        return std::string::npos;
    };
    const size_t synced = first_line(" fsync(");
    const size_t marked = first_line(" removexattr(");
    ASSERT_NE(marked, std::string::npos) << read_file(trace);
    ASSERT_NE(synced, std::string::npos) << "the received file was never committed\n" << read_file(trace);
    EXPECT_LT(synced, marked) << read_file(trace);
}

INSTANTIATE_TEST_SUITE_P(Receivers, CompleteMark, testing::Values("shunt", "dial"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
