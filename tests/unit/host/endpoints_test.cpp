#include <gtest/gtest.h>

#include <chrono>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/endpoints.h"

namespace {

using namespace std::chrono_literals;

// Reads from a line until n bytes came or a second passed.
std::string read_some(platform::Line& line, size_t n) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + 1s;
    uint8_t buf[256];
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
        const size_t k = line.read(buf, sizeof buf);
        got.append(reinterpret_cast<char*>(buf), k);
        if (k == 0) std::this_thread::sleep_for(1ms);
    }
    return got;
}

template <class F>
bool eventually(F f) {
    const auto until = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < until) {
        if (f()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

size_t put(platform::Line& line, const std::string& s) {
    return line.write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

uint16_t free_tcp_port_for_test() {
    // The kernel picks a free port; released at once for the test to use.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(TcpLines, CarryBytesBothWaysAndServeCallersInTurn) {
    const uint16_t port = free_tcp_port_for_test();
    auto server = platform::listen_tcp("127.0.0.1", port);
    EXPECT_FALSE(server->carrier());
    EXPECT_GE(server->fd(), 0);  // the listening socket wakes the host

    auto first = platform::connect_tcp("127.0.0.1", port, 1000);
    EXPECT_EQ(put(*first, "hello"), 5u);
    EXPECT_EQ(read_some(*server, 5), "hello");  // reading takes the caller in
    EXPECT_TRUE(server->carrier());
    EXPECT_EQ(put(*server, "back"), 4u);
    EXPECT_EQ(read_some(*first, 4), "back");

    // A second caller waits while the first is served. When the first
    // leaves, the carrier drops without letting the second in; the next
    // read does.
    auto second = platform::connect_tcp("127.0.0.1", port, 1000);
    put(*second, "two");
    EXPECT_EQ(read_some(*server, 3), "");
    first.reset();
    EXPECT_TRUE(eventually([&] { return !server->carrier(); }));
    EXPECT_EQ(read_some(*server, 3), "two");
    EXPECT_TRUE(server->carrier());

    server->hangup();
    EXPECT_TRUE(eventually([&] { return !second->carrier(); }));
}

TEST(TcpLines, ConnectRefusedNamesTheAddress) {
    const uint16_t port = free_tcp_port_for_test();
    try {
        platform::connect_tcp("127.0.0.1", port, 200);
        FAIL() << "connected to nobody";
    } catch (const platform::LineError& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos);
    }
}

TEST(TcpLines, PortInUseIsRefused) {
    const uint16_t port = free_tcp_port_for_test();
    auto server = platform::listen_tcp("127.0.0.1", port);
    EXPECT_THROW(platform::listen_tcp("127.0.0.1", port), platform::LineError);
}

TEST(PtyLine, CarrierFollowsThePeerAndLinkIsManaged) {
    const auto dir = std::filesystem::temp_directory_path() / ("razu-pty-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string link = (dir / "line").string();
    std::string slave;
    {
        auto line = platform::open_pty(link, slave);
        EXPECT_EQ(std::filesystem::read_symlink(link).string(), slave);
        EXPECT_EQ(line->describe(), "pty:" + slave);
        EXPECT_FALSE(line->carrier());
        EXPECT_EQ(line->fd(), -1);  // nothing to poll while nobody is there

        const int peer = ::open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(peer, 0);
        EXPECT_TRUE(line->carrier());
        const std::string bytes("\x00\x13\x41\xff\r\n", 6);  // raw: nothing translated
        ASSERT_EQ(::write(peer, bytes.data(), bytes.size()), 6);
        EXPECT_EQ(read_some(*line, 6), bytes);
        EXPECT_EQ(put(*line, bytes), 6u);
        char back[16] = {};
        ASSERT_TRUE(eventually([&] { return ::read(peer, back, sizeof back) == 6; }));
        EXPECT_EQ(std::string(back, 6), bytes);
        ::close(peer);
        EXPECT_FALSE(line->carrier());
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

    std::ofstream(link) << "not a link";
    EXPECT_THROW(platform::open_pty(link, slave), platform::LineError);
    EXPECT_TRUE(std::filesystem::is_regular_file(link));  // left alone
    std::filesystem::remove_all(dir);
}

TEST(SerialLine, DrivesATerminalDevice) {
    // A pty's slave side stands for the serial device.
    std::string slave;
    auto master = platform::open_pty("", slave);
    auto serial = platform::open_serial(slave, {19200, 7, 'E', 1}, true);
    EXPECT_TRUE(serial->carrier());
    EXPECT_EQ(put(*serial, "AT\r"), 3u);
    EXPECT_EQ(read_some(*master, 3), "AT\r");
    EXPECT_EQ(put(*master, "OK"), 2u);
    EXPECT_EQ(read_some(*serial, 2), "OK");
}

TEST(SerialLine, RefusesWhatIsNoSerialDevice) {
    EXPECT_THROW(platform::open_serial("/nonexistent/ttyS9", {}, false), platform::LineError);
    EXPECT_THROW(platform::open_serial("/dev/null", {}, false), platform::LineError);
    std::string slave;
    auto master = platform::open_pty("", slave);
    EXPECT_THROW(platform::open_serial(slave, {12345, 8, 'N', 1}, false), platform::LineError);
}
