// The web console's server: which files it serves, what it takes from a
// client and how it treats clients that send too much, too slowly, or
// read too slowly.
#include <arpa/inet.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host/errors.h"
#include "host/http_server.h"
#include "host/web_console.h"
#include "tests/support/sockets.h"
#include "tests/support/workdir.h"

namespace host {
namespace {
namespace fs = std::filesystem;

// Builds a small web root with a file beside it that must stay out of reach, and one link of each
// kind: link.txt leads out of the root, alias.html stays inside.
class WebRoot : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "www" / "sub");
        fs::create_directories(root_ / "www" / "dir");
        std::ofstream(root_ / "www" / "index.html") << "page";
        std::ofstream(root_ / "www" / "sub" / "app.wasm") << "wasm";
        std::ofstream(root_ / "www" / ".secret") << "hidden";
        std::ofstream(root_ / "outside.txt") << "outside";
        fs::create_symlink(root_ / "outside.txt", root_ / "www" / "link.txt");
        // The target is relative to the link's own directory, so it means www/index.html.
        fs::create_symlink("index.html", root_ / "www" / "alias.html");
    }
    std::string www() const { return (root_ / "www").string(); }
    // Must stay declared before root_, which is initialised from its path.
    const testhost::Workdir work_{testhost::Workdir::Cwd::keep};
    const fs::path root_ = work_.path();
};

// A path is judged by its form as well as by where it leads: "/sub/../index.html" is refused
// although it would end at a served file.
TEST_F(WebRoot, ServesFilesOfTheRootOnlyByPlainNames) {
    const struct {
        const char* path;
        const char* file;  // "" = refused
    } cases[] = {
        {"/index.html", "index.html"},
        {"/sub/app.wasm", "sub/app.wasm"},
        {"/alias.html", "index.html"},  // a link that stays inside
        {"/", ""},
        {"/dir", ""},
        {"/missing.html", ""},
        {"/.secret", ""},
        {"/../outside.txt", ""},
        {"/sub/../index.html", ""},
        {"/%2e%2e/outside.txt", ""},
        {"/link.txt", ""},  // a link that leads out of the root
        {"//index.html", ""},
        {"index.html", ""},
        {"/index.html\\..\\x", ""},
    };
    for (const auto& c : cases) {
        // The result is compared as a canonical path, with links resolved, which is why alias.html
        // is expected to give index.html.
        const std::string want = *c.file ? fs::canonical(root_ / "www" / c.file).string() : "";
        EXPECT_EQ(web_file(www(), c.path), want) << c.path;
    }
    // A root that does not exist serves nothing and raises no error.
    EXPECT_EQ(web_file((root_ / "none").string(), "/index.html"), "");
}

// Case does not matter in the extension, and a missing or unknown one falls back to plain bytes.
TEST(WebContentTypes, FollowTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a/index.html", "text/html; charset=utf-8"}, {"x.CSS", "text/css; charset=utf-8"},
        {"x.js", "text/javascript; charset=utf-8"},   {"x.wasm", "application/wasm"},
        {"x.png", "image/png"},                       {"x.json", "application/json"},
        {"x", "application/octet-stream"},            {"x.exe", "application/octet-stream"},
    };
    for (const auto& [file, type] : cases) EXPECT_EQ(content_type_of(file), type) << file;
}

// A port alone means loopback, so the server is not opened to the network unless an address is
// given. An IPv6 address needs brackets, since in "::1:80" the port could not be told from the
// address.
TEST(HttpAddress, ParsesHostAndPort) {
    const struct {
        const char* text;
        const char* host;
        uint16_t port;
    } good[] = {
        {"8080", "127.0.0.1", 8080}, {"0", "127.0.0.1", 0}, {"0.0.0.0:80", "0.0.0.0", 80},
        {"[::1]:9000", "::1", 9000}, {"localhost:65535", "localhost", 65535},
    };
    for (const auto& g : good) {
        const HttpAddress a = parse_http_address(g.text);
        EXPECT_EQ(a.host, g.host) << g.text;
        EXPECT_EQ(a.port, g.port) << g.text;
    }
    for (const char* bad : {"", "x", "65536", ":80", "::1:80", "[::1]80", "host:", "80x", "-1"})
        EXPECT_THROW(parse_http_address(bad), UsageError) << bad;
}

// Clients of a server on a loopback port, which the test drives by hand as
// the host's poll would.
template <class Served>
class Loopback : public ::testing::Test {
protected:
    // Runs the server's side for a while.
    void turn(int rounds = 5, HttpServer::Clock::time_point now = HttpServer::Clock::now()) {
        for (int i = 0; i < rounds; ++i) {
            std::vector<pollfd> fds;
            served_->add_watches(fds);
            ::poll(fds.data(), fds.size(), 5);
            served_->serve(fds.data(), fds.size(), now);
        }
    }
    // A client from 127.0.0.1, or from another loopback address.
    int connect_client(uint16_t port, int receive_buffer = 0, const char* from = nullptr) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        EXPECT_TRUE(testhost::connect_loopback(fd, port, from));
        fds_.push_back(fd);
        return fd;
    }
    static void send_all(int fd, const std::string& s) { ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // What the client has been sent so far.
    std::string received(int fd) {
        std::string out;
        char buf[65536];
        for (;;) {
            turn(1);
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) return out;
            out.append(buf, static_cast<size_t>(n));
        }
    }
    // All the server sends before it closes the connection.
    std::string reply_until_closed(int fd) {
        std::string out;
        char buf[65536];
        for (int round = 0; round < 1000; ++round) {
            turn(1);
            const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return out;  // closed, or reset
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
        ADD_FAILURE() << "the connection stays open";
        return out;
    }
    void TearDown() override {
        for (int fd : fds_) ::close(fd);
    }
    std::unique_ptr<Served> served_;
    std::vector<int> fds_;
};

class Server : public Loopback<HttpServer> {
protected:
    void start(HttpLimits limits, std::vector<lines::AllowRule> allow = {}) {
        served_ = std::make_unique<HttpServer>(
            HttpAddress{"127.0.0.1", 0}, std::move(allow),
            [this](const HttpRequest& r) {
                last_ = r;
                HttpReply reply;
                if (r.path == "/events") {
                    reply.event_stream = true;
                    reply.content_type = "text/event-stream";
                    reply.body = "event: snapshot\ndata: {}\n\n";
                    return reply;
                }
                reply.body = "hello " + r.path;
                return reply;
            },
            [] { return std::string("event: snapshot\ndata: {}\n\n"); },
            [this](const std::string& text) { notes_.push_back(text); }, limits);
    }
    int connect_client(int receive_buffer = 0, const char* from = nullptr) {
        return Loopback::connect_client(served_->port(), receive_buffer, from);
    }
    int stream_from(const char* from) {
        const int fd = connect_client(0, from);
        send_all(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        return fd;
    }
    HttpRequest last_;
    std::vector<std::string> notes_;
};

TEST_F(Server, ClosesOnCallersOutsideTheAllowedAddresses) {
    start({}, {lines::parse_allow_rule("192.0.2.0/24")});
    const int fd = connect_client();
    send_all(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(reply_until_closed(fd), "");
    EXPECT_EQ(last_.method, "");
    ASSERT_EQ(notes_.size(), 1u);
    EXPECT_NE(notes_[0].find("caller 127.0.0.1 refused"), std::string::npos) << notes_[0];
}

TEST_F(Server, AnswersARequestInPiecesAndCloses) {
    start({});
    const int fd = connect_client();
    const std::string request =
        "POST /api/keys/f7?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nX-Razu-Console: 1\r\n"
        "Content-Length: 2\r\n\r\nok";
    // One byte and one turn at a time makes the server resume at every possible break, including
    // inside a line end and between header and body.
    for (char ch : request) {
        send_all(fd, std::string(1, ch));
        turn(1);
    }
    const std::string reply = received(fd);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\n\r\nhello /api/keys/f7"), std::string::npos) << reply;
    EXPECT_EQ(last_.method, "POST");
    EXPECT_EQ(last_.host, "127.0.0.1");
    EXPECT_EQ(last_.origin, "http://127.0.0.1");
    EXPECT_TRUE(last_.console_header);
    EXPECT_EQ(last_.body, "ok");
    // The connection was closed after the reply, so the client no longer takes up a place.
    EXPECT_EQ(served_->clients(), 0u);
}

// Every reply, the server's own refusals included.
void expect_security_headers(const std::string& reply) {
    for (const char* h : {"\r\nX-Content-Type-Options: nosniff\r\n", "\r\nX-Frame-Options: DENY\r\n",
                          "\r\nReferrer-Policy: no-referrer\r\n", "frame-ancestors 'none'\r\n", "\r\nCache-Control: "})
        EXPECT_NE(reply.find(h), std::string::npos) << h << " missing from\n" << reply;
}

TEST_F(Server, RefusesWhatIsTooLargeOrMalformed) {
    HttpLimits limits;
    limits.header_bytes = 1024;
    limits.body_bytes = 16;
    start(limits);
    const std::pair<std::string, const char*> cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(4000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
        {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'b'), "HTTP/1.1 413"},
        {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
    };
    for (const auto& [request, status] : cases) {
        const int fd = connect_client();
        turn(1);
        send_all(fd, request);
        const std::string reply = received(fd);
        EXPECT_EQ(reply.rfind(status, 0), 0u) << request.substr(0, 40);
        expect_security_headers(reply);
    }
    EXPECT_EQ(served_->clients(), 0u);
}

TEST_F(Server, BoundsRequestsPerAddressAndDropsSlowOnes) {
    HttpLimits limits;
    limits.max_requests = 3;
    limits.max_requests_per_address = 2;
    limits.request_time = std::chrono::milliseconds(200);
    start(limits);
    const int a = connect_client(), b = connect_client();
    turn();
    const int c = connect_client();  // a third from the same address
    const std::string busy = received(c);
    EXPECT_EQ(busy.rfind("HTTP/1.1 503", 0), 0u) << busy;
    expect_security_headers(busy);
    const int other = connect_client(0, "127.0.0.2");
    turn();
    EXPECT_EQ(served_->clients(), 3u);
    EXPECT_EQ(received(connect_client(0, "127.0.0.3")).rfind("HTTP/1.1 503", 0), 0u);  // all taken
    send_all(a, "GET / HT");  // never finished
    turn(1, HttpServer::Clock::now() + std::chrono::milliseconds(300));
    for (const int fd : {a, b, other}) {
        const std::string late = received(fd);
        EXPECT_EQ(late.rfind("HTTP/1.1 408", 0), 0u) << late;
        expect_security_headers(late);
    }
    EXPECT_EQ(served_->clients(), 0u);
}

// Event streams have caps of their own, in all and per address: streams
// held open keep neither a plain request nor another address's stream out.
TEST_F(Server, BoundsEventStreamsApartFromRequests) {
    HttpLimits limits;
    limits.max_requests = 4;
    limits.max_streams = 3;
    limits.max_streams_per_address = 2;
    start(limits);
    for (int i = 0; i < 2; ++i) stream_from("127.0.0.1");
    const int third = stream_from("127.0.0.1");
    const int elsewhere = stream_from("127.0.0.2");
    turn();
    EXPECT_EQ(reply_until_closed(third).rfind("HTTP/1.1 503", 0), 0u);
    EXPECT_NE(received(elsewhere).find("event: snapshot"), std::string::npos);
    EXPECT_EQ(reply_until_closed(stream_from("127.0.0.3")).rfind("HTTP/1.1 503", 0), 0u);  // 3 in all
    EXPECT_EQ(served_->clients(), 3u);
    for (int i = 0; i < 5; ++i) {
        const int fd = connect_client();
        send_all(fd, "GET /page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_NE(reply_until_closed(fd).find("hello /page"), std::string::npos);
    }
}

// A client that does not read its event stream holds at most the backlog;
// once it has read everything it gets a snapshot, then events again.
TEST_F(Server, ALaggingStreamClientIsResynchronised) {
    HttpLimits limits;
    limits.stream_backlog = 64 * 1024;
    start(limits);
    // A small receive buffer makes the kernel take less on the client's side, so the server's
    // backlog fills sooner.
    const int fd = connect_client(4096);
    send_all(fd, "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // The request has to be served before publishing starts, so that this client is already a
    // stream.
    turn();
    const std::string event = "event: update\ndata: " + std::string(1000, 'x') + "\n\n";
    // More than the kernel's socket buffers hold.
    constexpr int published = 20000;
    // No turn runs in between, so the client reads nothing. An event is 1022 bytes: 20000 make
    // about 20 MB, while the 64 KiB backlog holds about 64.
    for (int i = 0; i < published; ++i) served_->publish(event);
    std::string all = received(fd);
    // received stops at the first empty read, so it is repeated until the rest and the closing
    // snapshot have come through.
    for (int i = 0; i < 50; ++i) all += received(fd);
    // Far fewer than the events published reached it, and the stream ends
    // with a fresh snapshot.
    const auto updates = [&] {
        size_t n = 0;
        for (size_t at = all.find("event: update"); at != std::string::npos; at = all.find("event: update", at + 1)) ++n;
        return n;
    }();
    EXPECT_LT(updates, published / 2u);
    // Searches from the end because the first reply also holds a snapshot; the last one must start
    // exactly its own length before the end, with nothing after it.
    EXPECT_EQ(all.rfind("event: snapshot"), all.size() - std::string("event: snapshot\ndata: {}\n\n").size());
    served_->publish("event: update\ndata: after\n\n");
    // Exact equality shows that no held-back event follows the snapshot and that the stream runs
    // normally again.
    EXPECT_EQ(received(fd), "event: update\ndata: after\n\n");
    EXPECT_EQ(served_->clients(), 1u);
}

// The console's own answers: its pages from the first web root that has
// them, and refusals for what a stranger or another site asks.
class ConsoleServer : public Loopback<WebConsole> {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "pages");
        fs::create_directories(root_ / "wasm");
        std::ofstream(root_ / "pages" / "index.html") << "console page";
        std::ofstream(root_ / "pages" / "transfer.html") << "transfer page";
        std::ofstream(root_ / "wasm" / "index.html") << "shadowed";
        std::ofstream(root_ / "wasm" / "razu-transfer.wasm") << "engine";
        std::ofstream(root_ / "secret.txt") << "outside";
        open_console();
    }
    void open_console(const std::string& token = {}) {
        served_.reset();
        served_ = std::make_unique<WebConsole>(HttpAddress{"127.0.0.1", 0}, std::vector<lines::AllowRule>{},
                                               std::vector<std::string>{(root_ / "pages").string(),
                                                                        (root_ / "wasm").string()},
                                               std::vector<WebChannel>{{1, "loop:2", std::nullopt}}, token);
    }
    std::string ask(const std::string& request) {
        const int fd = connect_client(served_->server().port());
        send_all(fd, request);
        return reply_until_closed(fd);
    }
    const testhost::Workdir work_{testhost::Workdir::Cwd::keep};
    const fs::path root_ = work_.path();
};

TEST_F(ConsoleServer, ServesItsPagesAndRefusesStrangers) {
    // The port is part of the Host and Origin values, so both can be built only once the server is
    // running.
    const std::string here = "Host: 127.0.0.1:" + std::to_string(served_->server().port()) + "\r\n";
    const std::string origin = "Origin: http://127.0.0.1:" + std::to_string(served_->server().port()) + "\r\n";
    // A Host that is foreign or absent gives 400. A key press needs POST and either the server's
    // own Origin or the console header; a foreign Origin is refused even with that header. An
    // unknown key gives 404.
    const struct {
        std::string request;
        const char* status;
        const char* body;  // what the reply must hold ("" = anything)
        bool key_taken;
    } cases[] = {
        {"GET / HTTP/1.1\r\n" + here + "\r\n", "200", "console page", false},
        {"GET /transfer?channel=3 HTTP/1.1\r\n" + here + "\r\n", "200", "transfer page", false},
        {"GET /razu-transfer.wasm HTTP/1.1\r\n" + here + "\r\n", "200", "application/wasm", false},
        {"HEAD /events HTTP/1.1\r\n" + here + "\r\n", "200", "text/event-stream", false},  // and it ends
        {"GET /../secret.txt HTTP/1.1\r\n" + here + "\r\n", "404", "", false},
        {"GET /%2e%2e/secret.txt HTTP/1.1\r\n" + here + "\r\n", "404", "", false},
        {"GET /%2E%2E%2Fsecret.txt HTTP/1.1\r\n" + here + "\r\n", "404", "", false},
        {"GET /.. HTTP/1.1\r\n" + here + "\r\n", "404", "", false},
        {"GET / HTTP/1.1\r\nHost: rebound.example\r\n\r\n", "400", "", false},
        {"GET / HTTP/1.1\r\n\r\n", "400", "", false},
        {"POST /index.html HTTP/1.1\r\n" + here + "Content-Length: 0\r\n\r\n", "405", "", false},
        {"GET /api/keys/escape HTTP/1.1\r\n" + here + "\r\n", "405", "", false},
        {"POST /api/keys/escape HTTP/1.1\r\n" + here + "Origin: http://evil.example\r\nX-Razu-Console: 1\r\n"
         "Content-Length: 0\r\n\r\n", "403", "", false},
        {"POST /api/keys/f7 HTTP/1.1\r\n" + here + "Content-Length: 0\r\n\r\n", "403", "", false},
        {"POST /api/keys/reboot HTTP/1.1\r\n" + here + origin + "Content-Length: 0\r\n\r\n", "404", "", false},
        {"POST /api/keys/escape HTTP/1.1\r\n" + here + origin + "Content-Length: 0\r\n\r\n", "200", "", true},
        {"POST /api/keys/f7 HTTP/1.1\r\n" + here + "X-Razu-Console: 1\r\nContent-Length: 0\r\n\r\n", "200", "",
         true},
    };
    for (const auto& c : cases) {
        const std::string reply = ask(c.request);
        // Twelve characters cover "HTTP/1.1 " and the three digits of the status.
        EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request << reply;
        // An empty body text is found at position 0, so it passes for any reply.
        EXPECT_NE(reply.find(c.body), std::string::npos) << c.request << reply;
        // "outside" is the content of secret.txt, so this catches a leak whatever the status says.
        EXPECT_EQ(reply.find("outside"), std::string::npos) << c.request;
        // Asked after every request, refused ones too, to show that none of those left a key
        // behind. The last two cases expect one key each, so taking the keys must also empty the
        // queue.
        EXPECT_EQ(served_->take_keys().size(), c.key_taken ? 1u : 0u) << c.request;
    }
}

// Given a token, the console serves only requests that bring it, in its
// cookie or as a bearer; a link holding it sets the cookie and leads on.
TEST_F(ConsoleServer, AsksForItsToken) {
    const std::string token(64, 'a'), wrong = std::string(63, 'a') + "b";
    open_console(token);
    const std::string port = std::to_string(served_->server().port());
    const std::string here = "Host: 127.0.0.1:" + port + "\r\n";
    const std::string cookie = "Cookie: other=1; razu_token_" + port + "=";
    const struct {
        std::string request;
        const char* status;
        const char* holds;
    } cases[] = {
        {"GET / HTTP/1.1\r\n" + here + "\r\n", "401", "razu console-token"},
        {"GET /events HTTP/1.1\r\n" + here + "\r\n", "401", "WWW-Authenticate: Bearer"},
        {"POST /api/keys/escape HTTP/1.1\r\n" + here + "X-Razu-Console: 1\r\nContent-Length: 0\r\n\r\n", "401", ""},
        {"GET / HTTP/1.1\r\n" + here + "Authorization: Bearer " + wrong + "\r\n\r\n", "401", ""},
        {"GET / HTTP/1.1\r\n" + here + cookie + wrong + "\r\n\r\n", "401", ""},
        {"GET / HTTP/1.1\r\n" + here + "Cookie: razu_token_1=" + token + "\r\n\r\n", "401", ""},  // another port's
        {"GET /?token=" + wrong + " HTTP/1.1\r\n" + here + "\r\n", "401", ""},
        {"GET /transfer?channel=3&token=" + token + " HTTP/1.1\r\n" + here + "\r\n", "303",
         "Location: /transfer?channel=3\r\n"},
        {"GET / HTTP/1.1\r\n" + here + cookie + token + "\r\n\r\n", "200", "console page"},
        {"GET / HTTP/1.1\r\n" + here + "Authorization: Bearer " + token + "\r\n\r\n", "200", "console page"},
        {"POST /api/keys/escape HTTP/1.1\r\n" + here + cookie + token + "\r\nX-Razu-Console: 1\r\n"
         "Content-Length: 0\r\n\r\n", "200", ""},
    };
    for (const auto& c : cases) {
        const std::string reply = ask(c.request);
        EXPECT_EQ(reply.substr(0, 12), std::string("HTTP/1.1 ") + c.status) << c.request << reply;
        EXPECT_NE(reply.find(c.holds), std::string::npos) << c.request << reply;
        if (std::string(c.status) == "401") {
            EXPECT_EQ(reply.find(token), std::string::npos) << reply;
        }
        if (std::string(c.status) == "303") {
            EXPECT_NE(reply.find("Set-Cookie: razu_token_" + port + "=" + token + "; Path=/;"), std::string::npos)
                << reply;
        }
    }
    EXPECT_EQ(served_->take_keys().size(), 1u);
}

// The transfer page works only with its engine, both files of it.
TEST_F(ConsoleServer, KnowsWhetherItHasTheTransferEngine) {
    EXPECT_FALSE(served_->has_transfer_engine());  // the .wasm alone
    std::ofstream(root_ / "pages" / "razu-transfer.js") << "engine";
    EXPECT_TRUE(served_->has_transfer_engine());
}

}  // namespace
}  // namespace host
