// Websocket line addresses, and the two ends of a websocket line driven
// through the Line calls only, as the host drives them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "lines/endpoints.h"
#include "lines/websocket_line.h"
#include "tests/support/sockets.h"

using namespace lines;
using namespace std::chrono_literals;

TEST(WebSocketAddress, ParsesEachForm) {
    struct Case {
        const char* text;
        LineKind kind;
        const char* host;
        uint16_t port;
        const char* path;
    };
    const Case cases[] = {
        {"ws-listen:5000", LineKind::ws_listen, "", 5000, ""},
        {"ws-listen:127.0.0.1:5000/minitel", LineKind::ws_listen, "127.0.0.1", 5000, "/minitel"},
        {"ws-listen:[::1]:5000/a/b?", LineKind::ws_listen, "::1", 5000, "/a/b?"},
        {"ws://example.org:8080/line/3", LineKind::ws, "example.org", 8080, "/line/3"},
        {"ws://example.org", LineKind::ws, "example.org", 80, "/"},
        {"wss://example.org/ws", LineKind::wss, "example.org", 443, "/ws"},
        {"wss://[::1]:9443", LineKind::wss, "::1", 9443, "/"},
        {"wss://[::1]/x", LineKind::wss, "::1", 443, "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const LineAddress a = parse_line_address(c.text);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.host, c.host);
        EXPECT_EQ(a.port, c.port);
        EXPECT_EQ(a.path, c.path);
    }
}

TEST(WebSocketAddress, RefusesMalformedOnesNamingWhatIsWrong) {
    const std::pair<const char*, const char*> cases[] = {
        {"ws-listen:", "port"},
        {"ws-listen:5000/with space", "path"},
        {"ws-listen:5000/a\r\nX-Injected: 1", "path"},
        {"ws:example.org:80", "ws://HOST"},
        {"wss://", "host"},
        {"ws://:80/", "host"},
        {"ws://example.org:0/", "port"},
        {"ws://example.org:99999/", "port"},
        {"wss://[::1/x", "host"},
    };
    for (const auto& [text, needle] : cases) {
        SCOPED_TRACE(text);
        try {
            parse_line_address(text);
            ADD_FAILURE() << "accepted";
        } catch (const LineError& e) {
            EXPECT_NE(std::string(e.what()).find(needle), std::string::npos) << e.what();
        }
    }
}

namespace {

bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class WebSocketEnds : public testing::Test {
protected:
    void SetUp() override { server = listen_websocket("127.0.0.1", port, "/razu", {}); }

    // Connects a client while the server end is polled as the host polls
    // it, with reads that let the caller in.
    std::shared_ptr<Line> call(std::string& error, std::chrono::milliseconds carrier_only = 0ms) {
        std::shared_ptr<Line> client;
        std::atomic<bool> done = false;
        std::thread t([&] {
            try {
                client = connect_websocket(false, "127.0.0.1", port, "/razu", 2000, {});
            } catch (const LineError& e) {
                error = e.what();
            }
            done = true;
        });
        const auto reads_from = std::chrono::steady_clock::now() + carrier_only;
        while (!done) {
            if (std::chrono::steady_clock::now() < reads_from) {
                EXPECT_FALSE(server->carrier());
            } else {
                uint8_t b;
                server->read(&b, 0);
            }
            std::this_thread::sleep_for(1ms);
        }
        t.join();
        return client;
    }
    std::shared_ptr<Line> call(std::chrono::milliseconds carrier_only = 0ms) {
        std::string error;
        auto c = call(error, carrier_only);
        EXPECT_TRUE(c) << error;
        return c;
    }

    // Sends all of bytes from one end while both are polled; returns what the other end read.
    static std::string carry(Line& from, Line& to, const std::string& bytes) {
        std::string got;
        size_t sent = 0;
        eventually([&] {
            sent += from.write(reinterpret_cast<const uint8_t*>(bytes.data()) + sent, bytes.size() - sent);
            uint8_t buf[4096];
            for (size_t n; (n = to.read(buf, sizeof buf)) > 0;) got.append(reinterpret_cast<char*>(buf), n);
            return got.size() >= bytes.size();
        });
        return got;
    }

    // Hangs up one end, carried on as the host does, while the other is
    // polled, so that the closing handshake completes as it does between
    // two processes.
    static void hang_up(Line& end, Line& other) {
        end.hangup();
        while (!end.hangup_done()) {
            other.carrier();
            std::this_thread::sleep_for(1ms);
        }
    }

    uint16_t port = testhost::free_loopback_port();
    std::shared_ptr<Line> server;
};

}  // namespace

TEST_F(WebSocketEnds, CarryBytesBothWaysAndServeOneCallerPerCommand) {
    EXPECT_EQ(server->callers_taken(), 0u);
    auto client = call();
    ASSERT_TRUE(client);
    EXPECT_TRUE(client->carrier());
    EXPECT_EQ(server->callers_taken(), 1u);
    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    EXPECT_TRUE(carry(*client, *server, big) == big);
    EXPECT_TRUE(server->carrier());
    EXPECT_TRUE(carry(*server, *client, big) == big);
    EXPECT_EQ(server->describe(), "ws-listen:127.0.0.1:" + std::to_string(port) + "/razu");

    hang_up(*client, *server);
    EXPECT_FALSE(client->carrier());
    EXPECT_TRUE(eventually([&] { return !server->carrier(); }));
    uint8_t b;
    EXPECT_EQ(client->write(&b, 1), 0u);

    // One caller per command: the next, come after the first has left, is
    // held until the server hangs up, then served; the server's hang-up
    // drops it again.
    auto second = call();
    ASSERT_TRUE(second);
    uint8_t none[8];
    EXPECT_EQ(server->read(none, sizeof none), 0u);
    EXPECT_FALSE(server->carrier());
    EXPECT_EQ(server->callers_taken(), 1u);  // not taken in before the hang-up
    server->hangup();
    EXPECT_EQ(carry(*second, *server, "again"), "again");
    EXPECT_EQ(server->callers_taken(), 2u);
    hang_up(*server, *second);
    EXPECT_TRUE(eventually([&] { return !second->carrier(); }));
}

// A hang-up never waits for the peer: while the caller does not answer the
// close, the line says the hang-up is not done; it is over once the close
// limit runs out, and the caller then finds the line dropped.
TEST_F(WebSocketEnds, HangUpGoesOnWithoutWaitingForThePeer) {
    auto client = call();
    ASSERT_TRUE(client);
    server->hangup();
    EXPECT_FALSE(server->hangup_done());
    EXPECT_TRUE(eventually([&] { return server->hangup_done(); }));
    EXPECT_TRUE(eventually([&] { return !client->carrier(); }));
}

// Asking for the carrier lets no caller in (the host waits so for the
// previous one to leave); a read does.
TEST_F(WebSocketEnds, OnlyAReadOrWriteLetsTheCallerIn) {
    auto client = call(300ms);
    ASSERT_TRUE(client);
    EXPECT_TRUE(server->carrier());
    hang_up(*client, *server);
}

TEST_F(WebSocketEnds, SecondCallerWhileBusyIsAnswered503) {
    auto first = call();
    ASSERT_TRUE(first);
    EXPECT_EQ(carry(*first, *server, "hello"), "hello");
    std::string error;
    EXPECT_FALSE(call(error));
    EXPECT_NE(error.find("503"), std::string::npos) << error;
    EXPECT_EQ(carry(*server, *first, "still here"), "still here");
    hang_up(*first, *server);
}

namespace {

int raw_connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

}  // namespace

// Callers that connect and say nothing keep no real caller out, however
// many they are: the first to finish its handshake wins the line.
TEST_F(WebSocketEnds, SilentCallersDoNotKeepARealOneOut) {
    std::vector<int> silent;
    for (int i = 0; i < 12; ++i) {
        silent.push_back(raw_connect(port));
        std::this_thread::sleep_for(5ms);
        uint8_t b;
        server->read(&b, 0);
    }
    auto client = call();
    ASSERT_TRUE(client);
    EXPECT_EQ(carry(*client, *server, "in"), "in");
    for (int fd : silent) ::close(fd);
    hang_up(*client, *server);
}

namespace {

// Sends raw bytes to the server end over plain TCP while polling it;
// returns what came back before it closed the connection.
std::string raw_exchange(Line& server, uint16_t port, const std::string& bytes) {
    const int fd = raw_connect(port);
    size_t sent = 0;
    std::string got;
    eventually([&] {
        uint8_t b;
        server.read(&b, 0);
        if (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) sent += static_cast<size_t>(n);
        }
        char buf[512];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) got.append(buf, static_cast<size_t>(n));
        return n == 0 || (n < 0 && errno != EAGAIN);
    });
    ::close(fd);
    return got;
}

}  // namespace

// What is no websocket call is answered and closed, and the line stays
// free for the next caller.
TEST_F(WebSocketEnds, RequestsThatAreNoCallsLeaveTheLineFree) {
    const std::pair<std::string, std::string> cases[] = {
        {"GET /razu HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 426"},
        {"GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 404"},
        {"\x16\x03\x01 not http at all\r\n\r\n", ""},
        {"GET /razu HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n", ""},
    };
    for (const auto& [request, answer] : cases) {
        SCOPED_TRACE(request.substr(0, 30));
        const std::string got = raw_exchange(*server, port, request);
        EXPECT_EQ(got.substr(0, 12), answer) << got;  // the status line, or nothing at all
        EXPECT_FALSE(server->carrier());
    }
    auto client = call();
    ASSERT_TRUE(client);
    EXPECT_EQ(carry(*client, *server, "after all that"), "after all that");
    hang_up(*client, *server);
}

TEST(WebSocketClient, ReportsWhatStopsTheCall) {
    const uint16_t port = testhost::free_loopback_port();
    try {
        connect_websocket(false, "127.0.0.1", port, "/", 300, {});
        ADD_FAILURE() << "connected to nothing";
    } catch (const LineError& e) {
        EXPECT_NE(std::string(e.what()).find("refused"), std::string::npos) << e.what();
    }
    WebSocketOptions o;
    o.ca_file = "/nonexistent/ca.pem";
    try {
        connect_websocket(true, "127.0.0.1", port, "/", 300, o);
        ADD_FAILURE() << "no CA file, yet no error";
    } catch (const LineError& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/ca.pem"), std::string::npos) << e.what();
    }
}
