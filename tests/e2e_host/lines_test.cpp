#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "process.h"
#include "tests/support/sockets.h"

using namespace e2e;

namespace {

// A raw TCP caller on loopback, for callers that are not razu.
class Caller {
public:
    explicit Caller(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Each send leaves at once, as on razu's own lines.
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Caller() { ::close(fd_); }
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Reads until what came ends with `end`; false when the limit passes first.
    bool read_until(const std::string& end, std::chrono::milliseconds limit) {
        std::string& got = read_;
        got.clear();
        const auto until = std::chrono::steady_clock::now() + limit;
        while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buf[512];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return false;
            got.append(buf, static_cast<size_t>(n));
        }
        return true;
    }
    // What the last read_until read.
    const std::string& read() const { return read_; }
    void send_junk() {
        const std::string junk = random_bytes(200, 5);
        (void)::send(fd_, junk.data(), junk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    // True once the far end has closed the connection.
    bool closed_by_peer() {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
    bool connected_ = false;
    std::string read_;
};

size_t size_of(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

struct DropCase {
    const char* variant;
    bool over_pty;        // receiver on pty:LINK, sender on the pty as its serial port
    bool sender_dies;     // else the receiver dies and the sender must notice
};

}  // namespace

// A peer that vanishes mid-transfer ends the other side's command within
// two seconds (the plug-ins' own time-outs take 18 s or more), and the
// receiver's copy, left incomplete, is resumed whole by the next transfer.
TEST(DroppedLine, EndsTheCommandAtOnceAndLeavesAResumableCopy) {
    const DropCase cases[] = {{"shunt", false, true}, {"dial", false, true}, {"shunt", false, false},
                              {"dial", false, false}, {"shunt", true, true},  {"dial", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant) + (c.over_pty ? " pty" : " tcp") +
                     (c.sender_dies ? " sender dies" : " receiver dies"));
        Scratch s;
        // Large enough to be still on the line when one end dies.
        const std::string bytes = random_bytes(24 * 1024 * 1024, 3);
        write_file(s / "out/big.bin", bytes);
        fs::create_directories(s / "in");
        const auto port = std::to_string(free_tcp_port());
        const std::string link = (s / "line").string();
        const std::vector<std::string> rx_line = {"--line", c.over_pty ? "pty:" + link : "tcp-listen:127.0.0.1:" + port};
        const std::vector<std::string> tx_line = {"--line", c.over_pty ? "serial:" + link : "tcp:127.0.0.1:" + port};
        const auto receiver_args = [&] {
            std::vector<std::string> a = {"--json", "receive", "--variant", c.variant};
            a.insert(a.end(), rx_line.begin(), rx_line.end());
            return a;
        };
        const auto sender_args = [&] {
            std::vector<std::string> a = {"--plain", "--ignore-dcd", "send", "big.bin", "--variant", c.variant};
            a.insert(a.end(), tx_line.begin(), tx_line.end());
            return a;
        };
        {
            Process receiver(razu_binary(), receiver_args(), s / "in");
            if (c.over_pty) {
                ASSERT_TRUE(wait_for([&] { return fs::exists(link); }, 10s));
            }
            Process sender(razu_binary(), sender_args(), s / "out");
            ASSERT_TRUE(wait_for([&] { return size_of(find_file(s / "in", "big.bin")) >= 4 * 1680; }, 30s))
                << receiver.output_so_far() << sender.output_so_far();
            Process& victim = c.sender_dies ? sender : receiver;
            Process& survivor = c.sender_dies ? receiver : sender;
            victim.kill_now();
            const auto t0 = std::chrono::steady_clock::now();
            const Result r = survivor.wait(30s);
            const auto took = std::chrono::steady_clock::now() - t0;
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find("DECONNECTE"), std::string::npos) << r.output;
            EXPECT_LT(took, 3s) << r.output;
            // The receiver counts the file's bytes, not the line's.
            if (c.sender_dies) {
                const std::string counted = "\"bytes\":" + std::to_string(size_of(find_file(s / "in", "big.bin"))) + ",";
                EXPECT_NE(r.output.find(counted), std::string::npos) << counted << "\n" << r.output;
            }
        }
        ASSERT_LT(size_of(find_file(s / "in", "big.bin")), bytes.size());
        if (!c.sender_dies) continue;
        Process receiver(razu_binary(), receiver_args(), s / "in");
        if (c.over_pty) {
            ASSERT_TRUE(wait_for([&] { return fs::exists(link); }, 10s));
        }
        const Result sent = razu(sender_args(), s / "out", 120s);
        EXPECT_EQ(sent.status, 0) << sent.output;
        EXPECT_EQ(receiver.wait(30s).status, 0) << receiver.output_so_far();
        EXPECT_EQ(read_file(find_file(s / "in", "big.bin")) == bytes, true);
    }
}

// On a listening line one caller at a time holds the channel: others are
// closed at once, a caller that sends only junk is ended by --timeout, and
// the next caller meets a fresh command that takes its file.
TEST(ListeningLine, CallersCannotHoldOrInheritAChannel) {
    for (const char* variant : {"shunt", "dial"}) {
        SCOPED_TRACE(variant);
        Scratch s;
        const uint16_t port = free_tcp_port();
        write_file(s / "srv/zodida.cfg",
                   "NOMBRE=1\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + std::to_string(port) + "\r\n");
        write_file(s / "srv/jobs.txt", std::string("1 ") + variant + " receive in repeat\n");
        Process server(razu_binary(), {"--plain", "--timeout", "3", "serve", "--jobs", "jobs.txt"}, s / "srv");
        ASSERT_TRUE(wait_for([&] { return server.output_so_far().find("waiting for a caller") != std::string::npos; }, 10s));

        Caller junk(port);
        ASSERT_TRUE(junk.connected());
        junk.send_junk();
        std::this_thread::sleep_for(300ms);
        Caller second(port);
        EXPECT_TRUE(wait_for([&] { return second.closed_by_peer(); }, 5s)) << server.output_so_far();
        // Junk keeps coming, yet the channel is freed once --timeout runs out.
        EXPECT_TRUE(wait_for(
            [&] {
                junk.send_junk();
                return junk.closed_by_peer();
            },
            15s))
            << server.output_so_far();

        write_file(s / "out/upload.txt", "fresh command\r\n");
        const Result sent = razu({"--plain", "send", "upload.txt", "--variant", variant, "--line",
                                  "tcp:127.0.0.1:" + std::to_string(port)},
                                 s / "out", 60s);
        EXPECT_EQ(sent.status, 0) << sent.output << server.output_so_far();
        EXPECT_TRUE(wait_for([&] { return read_file(find_file(s / "srv/in", "upload.txt")) == "fresh command\r\n"; },
                             10s))
            << server.output_so_far();
        const std::string out = server.output_so_far();
        EXPECT_NE(out.find("turned away"), std::string::npos) << out;
        EXPECT_NE(out.find("TIME-OUT"), std::string::npos) << out;
    }
}

// A caller that hangs up before the host looks at it (a port scan, a
// health check) still ends its command, so the line is ready for the next:
// razu is stopped while the caller comes and goes, and finds it gone.
TEST(ListeningLine, CallerGoneBeforeTheHostLooksDoesNotHoldTheLine) {
    Scratch s;
    const uint16_t port = free_tcp_port();
    write_file(s / "srv/zodida.cfg",
               "NOMBRE=1\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + std::to_string(port) + "\r\n");
    write_file(s / "srv/jobs.txt", "1 shunt receive in repeat\n");
    Process server(razu_binary(), {"--plain", "serve", "--jobs", "jobs.txt"}, s / "srv");
    ASSERT_TRUE(wait_for([&] { return server.output_so_far().find("waiting for a caller") != std::string::npos; }, 10s));
    server.signal(SIGSTOP);
    {
        Caller gone(port);
        ASSERT_TRUE(gone.connected());
    }
    server.signal(SIGCONT);
    EXPECT_TRUE(wait_for([&] { return server.output_so_far().find("dropped") != std::string::npos; }, 10s))
        << server.output_so_far();
    write_file(s / "out/next.txt", "the next caller\r\n");
    const Result sent = razu({"--plain", "send", "next.txt", "--line", "tcp:127.0.0.1:" + std::to_string(port)},
                             s / "out", 60s);
    EXPECT_EQ(sent.status, 0) << sent.output << server.output_so_far();
    EXPECT_TRUE(wait_for([&] { return read_file(find_file(s / "srv/in", "next.txt")) == "the next caller\r\n"; }, 10s))
        << server.output_so_far();
}

// While a caller holds a listening line, a crowd of others is turned away
// with one log line at once and one with their count later; and the
// caller who comes right after the one there hangs up is served, not
// turned away for coming before the host has seen the hang-up.
TEST(ListeningLine, CrowdIsLoggedOnceAndTheNextCallerIsServed) {
    const std::string upgrade = "GET /razu HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    for (const bool ws : {false, true}) {
        SCOPED_TRACE(ws ? "ws-listen" : "tcp-listen");
        Scratch s;
        const uint16_t port = free_tcp_port();
        const std::string where = "127.0.0.1:" + std::to_string(port);
        write_file(s / "srv/zodida.cfg", "NOMBRE=1\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=" +
                                             std::string(ws ? "ws-listen:" + where + "/razu" : "tcp-listen:" + where) +
                                             "\r\n");
        write_file(s / "srv/jobs.txt", "1 shunt receive in repeat\n");
        Process server(razu_binary(), {"--plain", "serve", "--jobs", "jobs.txt"}, s / "srv");
        ASSERT_TRUE(wait_for([&] { return server.output_so_far().find("waiting for a caller") != std::string::npos; }, 10s));
        {
            Caller first(port);
            if (ws) first.send(upgrade);
            std::this_thread::sleep_for(500ms);
            for (int i = 0; i < 20; ++i) Caller crowd(port);
            std::this_thread::sleep_for(500ms);
            EXPECT_EQ(count(server.output_so_far(), "turned away"), 1u) << server.output_so_far();
        }
        write_file(s / "out/next.txt", "right after\r\n");
        const Result sent = razu({"--plain", "send", "next.txt", "--line", ws ? "ws://" + where + "/razu" : "tcp:" + where},
                                 s / "out", 60s);
        EXPECT_EQ(sent.status, 0) << sent.output << server.output_so_far();
        server.interrupt();
        const Result r = server.wait(10s);
        EXPECT_EQ(read_file(find_file(s / "srv/in", "next.txt")), "right after\r\n") << r.output;
        EXPECT_NE(r.output.find("then 19 more callers turned away (busy)"), std::string::npos) << r.output;
    }
}

TEST(ListeningLine, ExposureIsStatedAndOnlyAllowedCallersGetIn) {
    Scratch s;
    const uint16_t port = free_tcp_port();
    Process receiver(razu_binary(),
                     {"--plain", "--allow", "10.0.0.0/8", "--allow", "192.168.0.0/16", "receive", "--line",
                      "tcp-listen:127.0.0.1:" + std::to_string(port)},
                     s.path());
    ASSERT_TRUE(wait_for([&] { return receiver.output_so_far().find("listening on") != std::string::npos; }, 10s));
    Caller outsider(port);
    ASSERT_TRUE(outsider.connected());
    EXPECT_TRUE(wait_for([&] { return outsider.closed_by_peer(); }, 5s));
    receiver.interrupt();
    const Result r = receiver.wait(10s);
    EXPECT_NE(r.output.find("listening on 127.0.0.1:" + std::to_string(port) +
                            ": only callers from 10.0.0.0/8, 192.168.0.0/16 are let in"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("caller 127.0.0.1 refused"), std::string::npos) << r.output;
}

// A serve whose channels all wait for callers has nothing to end on a
// stop: it exits at once, not after the time it gives transfers to end.
// Its channels wait without running a command: none can end or fail.
TEST(Signals, IdleServeStopsAtOnce) {
    Scratch s;
    const std::string tcp = std::to_string(free_tcp_port()), ws = std::to_string(free_tcp_port());
    write_file(s / "zodida.cfg", "NOMBRE=2\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + tcp +
                                     "\r\nVOIE=2 WS 2\r\nDATA=8\r\nLIGNE=ws-listen:127.0.0.1:" + ws + "\r\n");
    Process server(razu_binary(), {"--plain", "serve"}, s.path());
    ASSERT_TRUE(wait_for([&] { return count(server.output_so_far(), "waiting for a caller") == 2; }, 10s))
        << server.output_so_far();
    const auto t0 = std::chrono::steady_clock::now();
    server.signal(SIGTERM);
    const Result r = server.wait(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_LT(took, 1500ms) << r.output;  // the stop limit is 2 s
    EXPECT_EQ(r.output.find("[1]"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("[2]"), std::string::npos) << r.output;
}

// A peer that never answers the connect: razu gives up at its connect
// limit, and sooner on a stop, with its usual word and status.
TEST(Signals, StopWhileConnectingToAPeerThatNeverAnswers) {
    const testhost::SilentListener hole(true);
    const std::string port = std::to_string(hole.port());
    for (const std::string& line : {"tcp:127.0.0.1:" + port, "ws://127.0.0.1:" + port + "/"}) {
        SCOPED_TRACE(line);
        Scratch s;
        write_file(s / "x.txt", "x");
        Process sender(razu_binary(), {"--plain", "send", "x.txt", "--line", line}, s.path());
        std::this_thread::sleep_for(500ms);
        const auto t0 = std::chrono::steady_clock::now();
        sender.signal(SIGTERM);
        const Result r = sender.wait(10s);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << r.output;
        EXPECT_EQ(r.status, 143) << r.output;
        EXPECT_NE(r.output.find("interrupted"), std::string::npos) << r.output;
    }
}

// --connect-timeout bounds the wait for a peer that never answers: razu
// gives up then, says the peer is unreachable, and ends its JSON with it.
TEST(Signals, ConnectTimeoutGivesUpAPeerThatNeverAnswers) {
    const testhost::SilentListener hole(true);
    Scratch s;
    write_file(s / "x.txt", "x");
    const auto t0 = std::chrono::steady_clock::now();
    const Result r = razu({"--json", "--connect-timeout", "1", "send", "x.txt", "--line",
                           "tcp:127.0.0.1:" + std::to_string(hole.port())},
                          s.path(), 20s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms) << r.output;
    EXPECT_LT(took, 4s) << r.output;
    EXPECT_NE(r.status, 0) << r.output;
    const std::string last = r.output.substr(r.output.rfind('{'));
    EXPECT_NE(last.find("\"result\":\"unreachable\""), std::string::npos) << r.output;
}

// SIGINT or SIGTERM: serve stops cleanly (status 0), send and receive
// exit 128 + the signal; each says "interrupted" once, the command's end
// says how far the file got, and send and receive say how to resume it,
// which the same command then does.
TEST(Signals, StopCleanlyLeavingAResumableCopy) {
    struct Case {
        const char* who;  // the process that gets the signal
        int sig;
        int status;
    };
    const Case cases[] = {{"serve", SIGTERM, 0}, {"receive", SIGINT, 130}, {"send", SIGTERM, 143}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.who);
        Scratch s;
        // Large enough to be still on the line when the signal comes.
        const std::string bytes = random_bytes(24 * 1024 * 1024, 4);
        write_file(s / "out/big.bin", bytes);
        const auto port = std::to_string(free_tcp_port());
        write_file(s / "in/zodida.cfg", "NOMBRE=1\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + port + "\r\n");
        const bool serve = std::string(c.who) == "serve";
        const std::vector<std::string> rx = serve ? std::vector<std::string>{"--plain", "serve"}
                                                  : std::vector<std::string>{"--plain", "receive", "--line",
                                                                             "tcp-listen:127.0.0.1:" + port};
        const std::vector<std::string> tx = {"--plain", "send", "big.bin", "--line", "tcp:127.0.0.1:" + port};
        {
            Process receiver(razu_binary(), rx, s / "in");
            Process sender(razu_binary(), tx, s / "out");
            ASSERT_TRUE(wait_for([&] { return size_of(find_file(s / "in", "big.bin")) >= 4 * 1680; }, 30s))
                << receiver.output_so_far();
            Process& target = std::string(c.who) == "send" ? sender : receiver;
            target.signal(c.sig);
            const Result r = target.wait(10s);
            EXPECT_EQ(r.status, c.status) << r.output;
            EXPECT_EQ(count(r.output, "razu: interrupted\n"), 1u) << r.output;
            EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(end: interrupted: "interrupted" .*; stopped at [0-9]+%, )")))
                << r.output;
            EXPECT_EQ(count(r.output, "razu: interrupted; run the same command again to resume\n"), serve ? 0u : 1u)
                << r.output;
        }
        ASSERT_LT(size_of(find_file(s / "in", "big.bin")), bytes.size());
        Process receiver(razu_binary(), {"--plain", "receive", "--line", "tcp-listen:127.0.0.1:" + port}, s / "in");
        const Result sent = razu(tx, s / "out", 120s);
        EXPECT_EQ(sent.status, 0) << sent.output;
        EXPECT_EQ(receiver.wait(30s).status, 0) << receiver.output_so_far();
        EXPECT_TRUE(read_file(find_file(s / "in", "big.bin")) == bytes);
    }
}

TEST(SerialPort, HeldByAnotherRazuIsRefusedNamingItsPid) {
    Scratch s;
    int master = -1, slave = -1;
    char name[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, name, nullptr, nullptr), 0);
    ::close(slave);
    Process holder(razu_binary(), {"--plain", "--ignore-dcd", "receive", "--line", std::string("serial:") + name},
                   s.path());
    ASSERT_TRUE(wait_for([&] { return holder.output_so_far().find("receive - on") != std::string::npos; }, 10s))
        << holder.output_so_far();
    const Result r = razu({"--plain", "--ignore-dcd", "receive", "--line", std::string("serial:") + name}, s.path(), 20s);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("busy, held by PID " + std::to_string(holder.pid())), std::string::npos) << r.output;
    holder.interrupt();
    EXPECT_EQ(holder.wait(10s).status, 130);
    ::close(master);
}

// The frame of a serial line decides the line-shunt plug-in's data bits:
// a 7-bit line offers protocol version 3, an 8-bit one version 4.
TEST(SerialPort, FrameDecidesTheDataBits) {
    const std::pair<const char*, const char*> cases[] = {{"7E1", "E3"}, {"8N1", "E4"}};
    for (const auto& [frame, offer] : cases) {
        SCOPED_TRACE(frame);
        Scratch s;
        write_file(s / "out/a.txt", "frame\r\n");
        fs::create_directories(s / "in");
        const std::string link = (s / "line").string();
        Process receiver(razu_binary(), {"--plain", "receive", "--data-bits", "8", "--line", "pty:" + link}, s / "in");
        ASSERT_TRUE(wait_for([&] { return fs::exists(link); }, 10s));
        const Result sent = razu({"--plain", "--ignore-dcd", "send", "a.txt", "--line",
                                  "serial:" + link + ",38400," + frame},
                                 s / "out", 60s);
        EXPECT_EQ(sent.status, 0) << sent.output;
        EXPECT_NE(sent.output.find(std::string("[1] ") + offer + " "), std::string::npos) << sent.output;
        EXPECT_EQ(receiver.wait(30s).status, 0) << receiver.output_so_far();
        EXPECT_EQ(read_file(find_file(s / "in", "a.txt")), "frame\r\n");
    }
}

// A caller that connects and sends nothing is hung up when the opening
// wait runs out: the line-shunt plug-in's own (some 35 s), and the one
// razu gives the dial-up receiver (40 s), which would otherwise wait for
// as long as it is called. Both run at once.
TEST(ListeningLine, IdleCallerIsHungUpWhenTheOpeningWaitRunsOut) {
    Scratch s;
    struct Run {
        const char* variant;
        uint16_t port;
        std::unique_ptr<Process> razu;
        std::unique_ptr<Caller> caller;
    };
    std::vector<Run> runs;
    for (const char* variant : {"shunt", "dial"}) {
        Run r{variant, free_tcp_port(), nullptr, nullptr};
        r.razu = std::make_unique<Process>(
            razu_binary(),
            std::vector<std::string>{"--plain", "receive", "--variant", variant, "--line",
                                     "tcp-listen:127.0.0.1:" + std::to_string(r.port)},
            s.path());
        runs.push_back(std::move(r));
    }
    for (auto& r : runs) {
        ASSERT_TRUE(wait_for([&] { return r.razu->output_so_far().find("listening on") != std::string::npos; }, 10s));
        r.caller = std::make_unique<Caller>(r.port);
        ASSERT_TRUE(r.caller->connected());
    }
    for (auto& r : runs) {
        SCOPED_TRACE(r.variant);
        EXPECT_TRUE(wait_for([&] { return r.caller->closed_by_peer(); }, 60s)) << r.razu->output_so_far();
        const Result done = r.razu->wait(10s);
        EXPECT_EQ(done.status, 1) << done.output;
        EXPECT_NE(done.output.find("TIME-OUT"), std::string::npos) << done.output;
    }
}

// A command the host ends itself names why in its end event and in the
// log's end line, with the words of the host's note: a silent caller past
// --timeout, a caller that hangs up, a signal.
TEST(ListeningLine, HostEndsNameTheirReason) {
    struct Case {
        const char* name;
        const char* text;
        std::string reason;
        int status;
    };
    const Case cases[] = {
        {"silent", "TIME-OUT", "no progress for 2 s (--timeout)", 1},
        {"hangs up", "DECONNECTE", " dropped", 1},
        {"signal", "interrupted", "stopped by a signal", 130},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch s;
        const uint16_t port = free_tcp_port();
        const std::string log = (s / "razu.log").string();
        Process razu(razu_binary(),
                     {"--json", "--log", log, "--timeout", "2", "receive", "--line",
                      "tcp-listen:127.0.0.1:" + std::to_string(port)},
                     s.path());
        ASSERT_TRUE(wait_for([&] { return razu.output_so_far().find("waiting for a caller") != std::string::npos; }, 10s));
        auto caller = std::make_unique<Caller>(port);
        ASSERT_TRUE(caller->connected());
        ASSERT_TRUE(wait_for([&] { return razu.output_so_far().find("\"event\":\"start\"") != std::string::npos; }, 10s))
            << razu.output_so_far();
        if (c.text == std::string("DECONNECTE")) caller.reset();
        if (c.text == std::string("interrupted")) razu.interrupt();
        const Result r = razu.wait(20s);
        EXPECT_EQ(r.status, c.status) << r.output;
        const size_t end = r.output.find(R"({"event":"end","channel":1,"text":")" + std::string(c.text) + "\"");
        ASSERT_NE(end, std::string::npos) << r.output;
        const std::string event = r.output.substr(end, r.output.find('\n', end) - end);
        const size_t reason = event.find(R"("reason":")");
        ASSERT_NE(reason, std::string::npos) << event;
        const std::string said = event.substr(reason + 10, event.find('"', reason + 10) - reason - 10);
        EXPECT_NE(said.find(c.reason), std::string::npos) << event;
        EXPECT_NE(read_file(log).find(std::string(c.text) + "\" (shunt receive - on tcp-listen:127.0.0.1:" +
                                      std::to_string(port) + "); " + said),
                  std::string::npos)
            << read_file(log);
    }
}

// A message that comes in pieces on a fresh connection is answered as soon
// as its last piece is there: a socket is not held for the gather gap of a
// slow line (40 ms), which cost a short transfer that much per message.
// The best of five tries counts, so a loaded machine's slow wake-up does
// not decide.
TEST(ListeningLine, MessageInPiecesIsAnsweredAtOnce) {
    const std::string opening = "\x1b%VD4.0\x13" "A";
    const std::string header = "\x01ONE.BIN\x04" "CA000000015D9FA17A\x13" "A";
    auto best = std::chrono::milliseconds::max();
    for (int attempt = 0; attempt < 5 && best >= 30ms; ++attempt) {
        Scratch s;
        const uint16_t port = free_tcp_port();
        Process receiver(razu_binary(), {"--plain", "receive", "--line", "tcp-listen:127.0.0.1:" + std::to_string(port)},
                         s.path());
        std::unique_ptr<Caller> caller;
        ASSERT_TRUE(wait_for([&] { return (caller = std::make_unique<Caller>(port))->connected(); }, 10s));
        caller->send(opening);
        ASSERT_TRUE(caller->read_until("\x13" "A", 10s)) << receiver.output_so_far();
        caller->send(header.substr(0, 12));
        std::this_thread::sleep_for(1ms);
        const auto last_piece = std::chrono::steady_clock::now();
        caller->send(header.substr(12));
        ASSERT_TRUE(caller->read_until("\x13" "H", 10s)) << receiver.output_so_far();
        best = std::min(best, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                    last_piece));
    }
    EXPECT_LT(best, 30ms) << "the gather gap of a slow line is 40 ms";
}

// --max-version reaches every receiving channel: the line of receive (both
// plug-ins) and every channel of serve, where a lower VERSION= of the
// channel's own stays. Each answers an offer of version 4 with its cap.
TEST(MaxVersion, ReceiversAnswerAnOfferOfFourWithTheirCap) {
    struct Case {
        const char* what;
        std::vector<std::string> args;  // LINE1 stands for the first listening line
        std::vector<std::string> answers;  // of channels 1, 2
    };
    const Case cases[] = {
        {"receive", {"--max-version", "3", "receive", "--line", "LINE1"}, {"Razu-RIZ3.0\x13" "A"}},
        {"receive dial", {"--max-version", "2", "receive", "--variant", "dial", "--line", "LINE1"},
         {"Razu-RIZ2.0\x13" "A"}},
        {"serve", {"--max-version", "3", "serve", "--config", "zodida.cfg"},
         {"Razu-RIZ3.0\x13" "A", "Razu-RIZ2.0\x13" "A"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Scratch s;
        const uint16_t ports[] = {free_tcp_port(), free_tcp_port()};
        const auto line = [&](int k) { return "tcp-listen:127.0.0.1:" + std::to_string(ports[k]); };
        write_file(s / "zodida.cfg", "NOMBRE=2\r\nVOIE=1 A 1\r\nDATA=8\r\nLIGNE=" + line(0) +
                                         "\r\nVOIE=2 B 2\r\nDATA=8\r\nVERSION=2\r\nLIGNE=" + line(1) + "\r\n");
        std::vector<std::string> args = {"--plain"};
        for (const auto& a : c.args) args.push_back(a == "LINE1" ? line(0) : a);
        Process razu(razu_binary(), args, s.path());
        for (size_t k = 0; k < c.answers.size(); ++k) {
            std::unique_ptr<Caller> caller;
            ASSERT_TRUE(wait_for([&] { return (caller = std::make_unique<Caller>(ports[k]))->connected(); }, 10s))
                << razu.output_so_far();
            caller->send("\x1b%VD4.0\x13" "A");
            EXPECT_TRUE(caller->read_until("\x13" "A", 10s)) << razu.output_so_far();
            EXPECT_EQ(caller->read(), c.answers[k]) << "channel " << k + 1;
        }
    }
}

// razu send --max-version 3 on an 8-bit line offers version 3, and the
// file goes at 3 to a receiver that would take 4.
TEST(MaxVersion, SenderOffersItsCapAndTheFileArrives) {
    Scratch s;
    write_file(s / "out/a.bin", random_bytes(6000, 9));
    fs::create_directories(s / "in");
    const std::string port = std::to_string(free_tcp_port());
    Process receiver(razu_binary(), {"--plain", "receive", "--line", "tcp-listen:127.0.0.1:" + port}, s / "in");
    const Result sent =
        razu({"--plain", "--max-version", "3", "send", "a.bin", "--line", "tcp:127.0.0.1:" + port}, s / "out", 60s);
    const Result got = receiver.wait(30s);

    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_NE(sent.output.find("[1] E3 emis. header"), std::string::npos) << sent.output;
    EXPECT_EQ(sent.output.find("[1] E4 "), std::string::npos) << sent.output;
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_NE(got.output.find("[1] R4 scan header"), std::string::npos) << got.output;
    EXPECT_TRUE(read_file(find_file(s / "in", "a.bin")) == read_file(s / "out/a.bin")) << got.output;
}

// A cap below what a job needs is refused before any line opens: version 1
// is only received, and a batch needs 3.
TEST(MaxVersion, CapBelowWhatTheJobNeedsIsRefused) {
    Scratch s;
    write_file(s / "a.txt", "a\r\n");
    write_file(s / "b.txt", "b\r\n");
    const std::vector<std::string> cases[] = {{"--max-version", "1", "send", "a.txt"},
                                              {"--max-version", "2", "send", "a.txt", "b.txt"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[1]);
        const Result r = razu(args, s.path(), 10s);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("capped at version " + args[1]), std::string::npos) << r.output;
    }
}

// razu tells the dial-up plug-in its line's data bits: on an 8-bit line
// (--data-bits 8, or a socket's default) it answers an offer of version
// "5" with that version and its window, on a 7-bit one with "3".
TEST(DataBits, DialUpReceiverAnswersTheVersionItsLineCarries) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "Razu-RIZ5.01000\x13" "A"},
        {{"--data-bits", "8"}, "Razu-RIZ5.01000\x13" "A"},
        {{"--data-bits", "7"}, "Razu-RIZ3.0\x13" "A"},
    };
    for (const auto& [bits, answer] : cases) {
        SCOPED_TRACE(bits.empty() ? "default" : bits.back());
        Scratch s;
        const uint16_t port = free_tcp_port();
        std::vector<std::string> args = {"--plain", "--timeout", "2", "receive", "in", "--variant", "dial",
                                         "--line", "tcp-listen:127.0.0.1:" + std::to_string(port)};
        args.insert(args.end(), bits.begin(), bits.end());
        Process receiver(razu_binary(), args, s.path());
        ASSERT_TRUE(wait_for([&] { return receiver.output_so_far().find("waiting for a caller") != std::string::npos; },
                             10s));
        Caller caller(port);
        ASSERT_TRUE(caller.connected());
        caller.send("\x1B%VD5.0\x13" "A");
        EXPECT_TRUE(caller.read_until(answer, 10s)) << receiver.output_so_far();
    }
}
