#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <termios.h>
#include <vector>
#include <cstdio>
#include <thread>
#include <unistd.h>

#include "lines/endpoints.h"
#include "tests/support/workdir.h"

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

// The host answers a caller only when its poll finds the listening socket
// readable; reading or writing never takes one in.
static bool answer_when_called(platform::Line& server) {
    pollfd p{server.fd(), POLLIN, 0};
    if (!server.awaiting_caller() || ::poll(&p, 1, 2000) != 1) return false;
    server.answer();
    return !server.awaiting_caller();
}

TEST(TcpLines, CarryBytesBothWaysAndTakeOneCallerPerCommand) {
    const uint16_t port = free_tcp_port_for_test();
    std::vector<std::string> notes;
    lines::OpenOptions o;
    o.note = [&](const std::string& t) { notes.push_back(t); };
    auto server = lines::listen_tcp("127.0.0.1", port, o);
    EXPECT_FALSE(server->carrier());
    EXPECT_TRUE(server->awaiting_caller());
    EXPECT_GE(server->fd(), 0);  // the listening socket wakes the host

    auto first = lines::connect_tcp("127.0.0.1", port, 1000);
    EXPECT_EQ(put(*first, "hello"), 5u);
    uint8_t none[8];
    EXPECT_EQ(server->read(none, sizeof none), 0u);  // not answered yet
    ASSERT_TRUE(answer_when_called(*server));
    EXPECT_EQ(server->callers_taken(), 1u);
    EXPECT_EQ(read_some(*server, 5), "hello");
    EXPECT_TRUE(server->carrier());
    EXPECT_EQ(put(*server, "back"), 4u);
    EXPECT_EQ(read_some(*first, 4), "back");
    EXPECT_TRUE(eventually([&] { return server->output_queued() == 0; }));  // acknowledged by the peer

    // While the channel is busy a second caller is closed at once (the host
    // polls the descriptor it arrives on). One that comes after the first
    // has left is not: it waits, and is taken in once hangup() has made the
    // line ready for the next command, without what the first left.
    ASSERT_GE(server->turn_away_fd(), 0);
    auto second = lines::connect_tcp("127.0.0.1", port, 1000);
    EXPECT_TRUE(eventually([&] {
        server->turn_away_callers();
        return !second->carrier();
    }));
    put(*first, "left over");
    first.reset();
    EXPECT_TRUE(eventually([&] { return !server->carrier(); }));
    EXPECT_LT(server->turn_away_fd(), 0);
    auto fourth = lines::connect_tcp("127.0.0.1", port, 1000);
    put(*fourth, "four");
    server->turn_away_callers();
    EXPECT_FALSE(server->awaiting_caller());
    EXPECT_TRUE(fourth->carrier());
    EXPECT_EQ(server->callers_taken(), 1u);  // the one turned away was never taken in
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("busy"), std::string::npos) << notes[0];

    server->hangup();  // ready for the next command's caller
    EXPECT_TRUE(eventually([&] { return server->hangup_done(); }));
    ASSERT_TRUE(answer_when_called(*server));
    EXPECT_EQ(server->callers_taken(), 2u);
    EXPECT_EQ(read_some(*server, 4), "four");
    EXPECT_TRUE(server->carrier());

    // Hanging up a caller never waits: the close goes on until the caller
    // has closed too, and only then is the line ready to answer again.
    server->hangup();
    EXPECT_FALSE(server->awaiting_caller());
    EXPECT_TRUE(eventually([&] { return !fourth->carrier(); }));
    fourth.reset();
    EXPECT_TRUE(eventually([&] { return server->hangup_done(); }));
    EXPECT_TRUE(server->awaiting_caller());
}

TEST(TcpLines, CallersOutsideTheAllowedAddressesAreClosed) {
    const uint16_t port = free_tcp_port_for_test();
    std::vector<std::string> notes;
    lines::OpenOptions o;
    o.allow = {lines::parse_allow_rule("10.0.0.0/8")};
    o.note = [&](const std::string& t) { notes.push_back(t); };
    auto server = lines::listen_tcp("127.0.0.1", port, o);
    auto caller = lines::connect_tcp("127.0.0.1", port, 1000);
    put(*caller, "x");
    EXPECT_FALSE(answer_when_called(*server));
    EXPECT_FALSE(server->carrier());
    EXPECT_TRUE(eventually([&] { return !caller->carrier(); }));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("127.0.0.1 refused"), std::string::npos) << notes[0];
}

TEST(AllowRules, MatchAddressesByPrefix) {
    struct Case {
        const char* rule;
        const char* caller;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.0/8", "127.4.5.6", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"192.168.1.7", "192.168.1.7", true},
        {"192.168.1.7", "192.168.1.8", false},
        {"192.168.1.0/25", "192.168.1.127", true},
        {"192.168.1.0/25", "192.168.1.128", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        {"fd00::/8", "fd12:3456::1", true},
        {"fd00::/8", "fe80::1", false},
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},  // IPv4 caller on an IPv6 socket
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rule) + " / " + c.caller);
        EXPECT_EQ(lines::caller_allowed({lines::parse_allow_rule(c.rule)}, c.caller), c.allowed);
    }
    EXPECT_TRUE(lines::caller_allowed({}, "203.0.113.9"));  // no list: everyone
    for (const char* bad : {"", "localhost", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/x", "1.2.3"})
        EXPECT_THROW(lines::parse_allow_rule(bad), lines::LineError) << bad;
}

TEST(AllowRules, ExposureIsStatedInWords) {
    struct Case {
        const char* address;
        std::vector<std::string> allow;
        const char* says;
    };
    const Case cases[] = {
        {"tcp-listen:5000", {}, "listening on 0.0.0.0:5000 (every interface): any host may call"},
        {"tcp-listen:127.0.0.1:5000", {}, "listening on 127.0.0.1:5000: only programs on this machine may call"},
        {"tcp-listen:[::1]:5000", {}, "listening on [::1]:5000: only programs on this machine"},
        {"tcp-listen:192.0.2.4:5000", {}, "any host that reaches 192.0.2.4 may call"},
        {"tcp-listen:5000", {"192.168.0.0/16", "::1"}, "only callers from 192.168.0.0/16, ::1 are let in"},
    };
    for (const auto& c : cases) {
        std::vector<lines::AllowRule> rules;
        for (const auto& a : c.allow) rules.push_back(lines::parse_allow_rule(a));
        const std::string text = lines::exposure_text(lines::parse_line_address(c.address), rules);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
    }
}

TEST(TcpLines, ConnectRefusedNamesTheAddress) {
    const uint16_t port = free_tcp_port_for_test();
    try {
        lines::connect_tcp("127.0.0.1", port, 200);
        FAIL() << "connected to nobody";
    } catch (const lines::LineError& e) {
        EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(port)), std::string::npos);
    }
}

TEST(TcpLines, PortInUseIsRefused) {
    const uint16_t port = free_tcp_port_for_test();
    auto server = lines::listen_tcp("127.0.0.1", port);
    EXPECT_THROW(lines::listen_tcp("127.0.0.1", port), lines::LineError);
}

TEST(PtyLine, CarrierFollowsThePeerAndLinkIsManaged) {
    const testhost::Workdir dir(testhost::Workdir::Cwd::keep);
    const std::string link = (dir / "line").string();
    std::string slave;
    {
        auto line = lines::open_pty(link, slave);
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
        // Until the peer reads them, the bytes would be lost with the master.
        EXPECT_TRUE(eventually([&] { return line->output_queued() == 6; }));
        char back[16] = {};
        ASSERT_TRUE(eventually([&] { return ::read(peer, back, sizeof back) == 6; }));
        EXPECT_EQ(std::string(back, 6), bytes);
        EXPECT_TRUE(eventually([&] { return line->output_queued() == 0; }));
        ::close(peer);
        EXPECT_FALSE(line->carrier());
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));

    std::ofstream(link) << "not a link";
    EXPECT_THROW(lines::open_pty(link, slave), lines::LineError);
    EXPECT_TRUE(std::filesystem::is_regular_file(link));  // left alone
}

class SerialLine : public ::testing::Test {
protected:
    void SetUp() override {
        options_.lock_dir = lock_dir_.path().string();
        options_.ignore_dcd = true;
    }
    testhost::Workdir lock_dir_{testhost::Workdir::Cwd::keep};
    lines::OpenOptions options_;
};

TEST_F(SerialLine, DrivesATerminalDevice) {
    // A pty's slave side stands for the serial device.
    std::string slave;
    auto master = lines::open_pty("", slave);
    auto serial = lines::open_serial(slave, {19200, 7, 'E', 1}, options_);
    EXPECT_TRUE(serial->carrier());
    // A start bit, seven data bits, parity and a stop bit: ten bits a
    // character. A pty has no speed of its own.
    EXPECT_EQ(serial->chars_per_second(), 1920u);
    EXPECT_EQ(master->chars_per_second(), 0u);
    EXPECT_EQ(put(*serial, "AT\r"), 3u);
    EXPECT_EQ(read_some(*master, 3), "AT\r");
    EXPECT_EQ(put(*master, "OK"), 2u);
    EXPECT_EQ(read_some(*serial, 2), "OK");

    // A hang-up drops DTR for a moment without waiting in the call; the
    // host asks until it is over, and the line carries on.
    serial->hangup();
    EXPECT_FALSE(serial->hangup_done());
    EXPECT_TRUE(eventually([&] { return serial->hangup_done(); }));
    EXPECT_EQ(put(*serial, "AT\r"), 3u);
    EXPECT_EQ(read_some(*master, 3), "AT\r");
}

TEST_F(SerialLine, RefusesWhatIsNoSerialDevice) {
    EXPECT_THROW(lines::open_serial("/nonexistent/ttyS9", {}, options_), lines::LineError);
    EXPECT_THROW(lines::open_serial("/dev/null", {}, options_), lines::LineError);
    std::string slave;
    auto master = lines::open_pty("", slave);
    EXPECT_THROW(lines::open_serial(slave, {12345, 8, 'N', 1}, options_), lines::LineError);
}

TEST_F(SerialLine, HoldsALockFileAndPutsTheSettingsBack) {
    std::string slave;
    auto master = lines::open_pty("", slave);
    const std::filesystem::path lock = lock_dir_ / lines::lock_file_name(slave);
    EXPECT_EQ(lock.filename().string(), "LCK.." + std::filesystem::path(slave).filename().string());
    const int probe = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(probe, 0);
    termios before{};
    ::tcgetattr(probe, &before);
    {
        auto serial = lines::open_serial(slave, {2400, 7, 'E', 1}, options_);
        std::ifstream in(lock);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        char expected[16];
        std::snprintf(expected, sizeof expected, "%10d\n", static_cast<int>(::getpid()));
        EXPECT_EQ(text, expected);  // ten characters and a newline, as serial tools write it
        termios during{};
        ::tcgetattr(probe, &during);
        EXPECT_EQ(::cfgetospeed(&during), static_cast<speed_t>(B2400));
        EXPECT_THROW(lines::open_serial(slave, {}, options_), lines::LineError);  // already held here
    }
    EXPECT_FALSE(std::filesystem::exists(lock));
    termios after{};
    ::tcgetattr(probe, &after);
    EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    ::close(probe);
}

TEST_F(SerialLine, HonoursAndHoldsAnFlockOnTheDevice) {
    std::string slave;
    auto master = lines::open_pty("", slave);
    // Another program's descriptor on the device, locked with flock().
    const int other = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(other, 0);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    try {
        lines::open_serial(slave, {}, options_);
        FAIL() << "opened a port held with flock";
    } catch (const lines::LineError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(slave), std::string::npos) << what;
        EXPECT_NE(what.find("in use"), std::string::npos) << what;
    }
    EXPECT_FALSE(std::filesystem::exists(lock_dir_ / lines::lock_file_name(slave)));  // nothing left behind

    // Once the other lets go, the line takes the lock and keeps it until it closes.
    ASSERT_EQ(::flock(other, LOCK_UN), 0);
    {
        auto serial = lines::open_serial(slave, {}, options_);
        EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    ::close(other);
}

TEST_F(SerialLine, LockFilesOfOthersAreHonouredOrFoundStale) {
    std::string slave;
    auto master = lines::open_pty("", slave);
    const std::filesystem::path lock = lock_dir_ / lines::lock_file_name(slave);
    // A live holder (this test's parent process) keeps the port.
    std::ofstream(lock) << "     " << ::getppid() << "\n";
    try {
        lines::open_serial(slave, {}, options_);
        FAIL() << "opened a locked port";
    } catch (const lines::LineError& e) {
        EXPECT_NE(std::string(e.what()).find("busy, held by PID " + std::to_string(::getppid())), std::string::npos)
            << e.what();
    }
    // A holder that is gone, or a lock naming nobody, is taken over.
    for (const char* stale : {"4194303\n", "garbage\n"}) {
        std::ofstream(lock, std::ios::trunc) << stale;
        EXPECT_NO_THROW(lines::open_serial(slave, {}, options_)) << stale;
    }
}
