// razu over websocket lines against an independent implementation
// (python3-websockets, in ws_peer.py): each razu talks only to the peer,
// which relays between a razu that calls (ws:// or wss://) and one that
// listens (ws-listen:).
#include <gtest/gtest.h>

#include "process.h"

using namespace e2e;

namespace {

const std::string python = "/usr/bin/python3";

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// A self-signed certificate for the name, in DIR/NAME.crt and DIR/NAME.key.
void make_certificate(const fs::path& dir, const std::string& name) {
    const Result r = run("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=" + name,
                                     "-addext", "subjectAltName=DNS:" + name, "-keyout", (dir / (name + ".key")).string(),
                                     "-out", (dir / (name + ".crt")).string()},
                         dir, 60s);
    ASSERT_EQ(r.status, 0) << r.output;
}

// The relay: listens on port (TLS with the certificate of cert_name, if
// any) and calls the razu that listens at target.
std::unique_ptr<Process> start_bridge(const Scratch& s, uint16_t port, const std::string& target,
                                      const std::string& cert_name, std::vector<std::string> extra) {
    std::vector<std::string> args = {WS_PEER, "bridge", "--port", std::to_string(port), "--connect", target};
    if (!cert_name.empty())
        args.insert(args.end(), {"--cert", (s / (cert_name + ".crt")).string(), "--key", (s / (cert_name + ".key")).string()});
    args.insert(args.end(), extra.begin(), extra.end());
    auto bridge = std::make_unique<Process>(python, args, s.path());
    EXPECT_TRUE(wait_for([&] { return bridge->output_so_far().find("ready") != std::string::npos; }, 20s))
        << bridge->output_so_far();
    return bridge;
}

struct Stats {
    int text = 0, binary = 0, eight_bit = 0;
    std::string last;
};

// The bridge's closing JSON line, for one side ("caller" or "listener").
Stats stats_of(const std::string& output, const std::string& side) {
    Stats st;
    const size_t at = output.find("\"" + side + "\": {");
    if (at == std::string::npos) return st;
    const auto field = [&](const std::string& key) {
        const size_t k = output.find("\"" + key + "\": ", at);
        return k == std::string::npos ? std::string() : output.substr(k + key.size() + 4, 8);
    };
    st.text = std::atoi(field("text").c_str());
    st.binary = std::atoi(field("binary").c_str());
    st.eight_bit = std::atoi(field("eight_bit").c_str());
    st.last = field("last").substr(0, 6);
    return st;
}

struct WsCase {
    const char* sender;
    const char* receiver;
    bool sender_listens;  // else the receiver listens and the sender calls
    bool tls;             // the caller's line is wss://
    bool text;            // the peer sends text frames (7-bit lines)
};

void PrintTo(const WsCase& c, std::ostream* os) {
    *os << c.sender << " -> " << c.receiver << (c.sender_listens ? ", sender listens" : ", receiver listens")
        << (c.tls ? ", wss" : ", ws") << (c.text ? ", text frames" : ", binary frames");
}

std::string case_name(const testing::TestParamInfo<WsCase>& i) {
    const WsCase& c = i.param;
    return std::string(c.sender) + "_to_" + c.receiver + (c.sender_listens ? "_sender_listens" : "_receiver_listens") +
           (c.tls ? "_wss" : "_ws") + (c.text ? "_text" : "_binary");
}

class WebSocketTransfer : public testing::TestWithParam<WsCase> {};

}  // namespace

TEST_P(WebSocketTransfer, FileArrivesByteIdentical) {
    const WsCase c = GetParam();
    Scratch s;
    if (c.tls) make_certificate(s.path(), "localhost");
    const std::string data = random_bytes(150000, 11);
    write_file(s / "out/data.bin", data);
    fs::create_directories(s / "in");
    const uint16_t listen_port = free_tcp_port(), bridge_port = free_tcp_port();
    const std::string listen_line = "ws-listen:127.0.0.1:" + std::to_string(listen_port) + "/razu";
    const std::string call_line = std::string(c.tls ? "wss://localhost:" : "ws://127.0.0.1:") +
                                  std::to_string(bridge_port) + "/line/1";
    // Seven-bit lines for text frames.
    const auto command = [&](bool sending, bool listens) {
        std::vector<std::string> a = {"--plain"};
        if (c.tls && !listens) a.insert(a.end(), {"--ca-file", (s / "localhost.crt").string()});
        if (sending) a.insert(a.end(), {"send", "data.bin"});
        else a.insert(a.end(), {"receive", "inbox"});
        a.insert(a.end(), {"--line", listens ? listen_line : call_line, "--variant", sending ? c.sender : c.receiver});
        if (c.text) a.insert(a.end(), {"--data-bits", "7"});
        return a;
    };
    const std::vector<std::string> tx_args = command(true, c.sender_listens);
    const std::vector<std::string> rx_args = command(false, !c.sender_listens);

    std::unique_ptr<Process> listener = c.sender_listens ? std::make_unique<Process>(razu_binary(), tx_args, s / "out")
                                                         : std::make_unique<Process>(razu_binary(), rx_args, s / "in");
    std::vector<std::string> bridge_args;
    if (c.text) bridge_args.push_back("--text");
    const auto bridge = start_bridge(s, bridge_port, "ws://127.0.0.1:" + std::to_string(listen_port) + "/razu",
                                     c.tls ? "localhost" : "", bridge_args);
    const Result caller = c.sender_listens ? razu(rx_args, s / "in", 180s) : razu(tx_args, s / "out", 180s);
    const Result listened = listener->wait(30s);
    const Result relayed = bridge->wait(30s);
    const Result& sent = c.sender_listens ? listened : caller;
    const Result& got = c.sender_listens ? caller : listened;

    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(got.status, 0) << got.output;
    const fs::path file = find_file(s / "in/inbox", "data.bin");
    ASSERT_FALSE(file.empty()) << got.output;
    EXPECT_TRUE(read_file(file) == data) << "received file differs";
    for (const char* side : {"caller", "listener"}) {
        SCOPED_TRACE(side);
        const Stats st = stats_of(relayed.output, side);
        if (c.text) {
            // Binary until the first text frame from the peer has come in, text from then on.
            EXPECT_EQ(st.last, "\"text\"") << relayed.output;
            EXPECT_LE(st.binary, 2) << relayed.output;
            EXPECT_GT(st.text, 10) << relayed.output;
            EXPECT_EQ(st.eight_bit, 0) << relayed.output;
        } else {
            EXPECT_EQ(st.text, 0) << relayed.output;
            EXPECT_GT(st.binary, 10) << relayed.output;
        }
    }
}

// Each variant calls and listens; both kinds of frames; ws and wss.
INSTANTIATE_TEST_SUITE_P(BothVariantsBothRoles, WebSocketTransfer,
                         testing::Values(WsCase{"shunt", "shunt", false, false, false},
                                         WsCase{"dial", "dial", true, true, true},
                                         WsCase{"shunt", "dial", false, true, false},
                                         WsCase{"dial", "shunt", true, false, true}),
                         case_name);

namespace {

// A receiving razu listening on ws-listen, the bridge, and a sending razu calling it.
struct WsLink {
    Scratch& s;
    uint16_t listen_port = free_tcp_port(), bridge_port = free_tcp_port();
    std::string listen_url() const { return "ws://127.0.0.1:" + std::to_string(listen_port) + "/razu"; }

    std::unique_ptr<Process> start_receiver() const {
        return std::make_unique<Process>(
            razu_binary(),
            std::vector<std::string>{"--plain", "receive", "inbox", "--line",
                                     "ws-listen:127.0.0.1:" + std::to_string(listen_port) + "/razu"},
            s / "in");
    }
    std::unique_ptr<Process> start_bridge(std::vector<std::string> extra = {}) const {
        return ::start_bridge(s, bridge_port, listen_url(), "", std::move(extra));
    }
    std::unique_ptr<Process> start_sender(const std::string& file) const {
        return std::make_unique<Process>(
            razu_binary(),
            std::vector<std::string>{"--plain", "send", file, "--line", "ws://127.0.0.1:" + std::to_string(bridge_port) + "/"},
            s / "out");
    }
};

std::string probe(const Scratch& s, std::vector<std::string> args) {
    args.insert(args.begin(), WS_PEER);
    return trimmed(run(python, args, s.path(), 30s).output);
}

}  // namespace

// The peer closes both sides in the middle of a file: both razu see the
// carrier fall, the receiver keeps its partial copy, and the next call
// resumes it after a block-by-block check.
TEST(WebSocketLine, CloseInTheMiddleLeavesACopyThatResumes) {
    Scratch s;
    const std::string data = random_bytes(400000, 5);
    write_file(s / "out/big.bin", data);
    fs::create_directories(s / "in");
    WsLink link{s};
    {
        const auto receiver = link.start_receiver();
        const auto bridge = link.start_bridge({"--cut-after", "100000"});
        const auto sender = link.start_sender("big.bin");
        const Result sent = sender->wait(60s);
        const Result got = receiver->wait(30s);
        EXPECT_EQ(sent.status, 1) << sent.output;
        EXPECT_EQ(got.status, 1) << got.output;
        const fs::path partial = find_file(s / "in/inbox", "big.bin");
        ASSERT_FALSE(partial.empty()) << got.output;
        EXPECT_LT(fs::file_size(partial), data.size());
        EXPECT_GE(fs::file_size(partial), 2 * 1680u);
    }
    const auto receiver = link.start_receiver();
    const auto bridge = link.start_bridge();
    const Result sent = link.start_sender("big.bin")->wait(60s);
    const Result got = receiver->wait(30s);
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_NE(got.output.find("reprise bloc"), std::string::npos) << got.output;
    EXPECT_TRUE(read_file(find_file(s / "in/inbox", "big.bin")) == data) << "received file differs";
}

// A second caller while a transfer runs is told the line is busy; the
// transfer goes on undisturbed.
TEST(WebSocketLine, SecondCallerWhileBusyIsTurnedAway) {
    Scratch s;
    // Large enough to be still on the line when the second caller comes.
    const std::string data = random_bytes(24 * 1024 * 1024, 6);
    write_file(s / "out/big.bin", data);
    fs::create_directories(s / "in");
    WsLink link{s};
    const auto receiver = link.start_receiver();
    const auto bridge = link.start_bridge();
    const auto sender = link.start_sender("big.bin");
    ASSERT_TRUE(wait_for(
        [&] {
            const fs::path f = find_file(s / "in/inbox", "big.bin");
            std::error_code ec;
            return !f.empty() && fs::file_size(f, ec) >= 4 * 1680;
        },
        30s))
        << receiver->output_so_far();
    EXPECT_EQ(probe(s, {"status", link.listen_url()}), "503");
    const Result sent = sender->wait(120s);
    const Result got = receiver->wait(30s);
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_TRUE(read_file(find_file(s / "in/inbox", "big.bin")) == data) << "received file differs";
}

// razu serve with a ws-listen line: only its path, only the listed
// origins, pings answered but a flood of them closed with 1008, an
// oversized message closed with 1009.
TEST(WebSocketLine, ServeChecksPathOriginPingAndMessageSize) {
    Scratch s;
    const std::string port = std::to_string(free_tcp_port());
    const std::string line = "ws-listen:127.0.0.1:" + port + "/minitel";
    write_file(s / "srv/zodida.cfg", "NOMBRE=1\r\nVOIE=1 WS 1\r\nDATA=8\r\nLIGNE=" + line + "\r\n");
    Process server(razu_binary(), {"--json", "--origin", "https://good.example,https://also.example", "--ws-max-frame",
                                   "4096", "serve"},
                   s / "srv");
    ASSERT_TRUE(wait_for([&] { return server.output_so_far().find("waiting for a caller") != std::string::npos; }, 20s))
        << server.output_so_far();
    const std::string url = "ws://127.0.0.1:" + port;
    struct Case {
        std::vector<std::string> args;
        const char* expected;
    };
    const Case cases[] = {
        {{"status", url + "/minitel", "--origin", "https://evil.example"}, "403"},
        {{"status", url + "/minitel"}, "403"},
        {{"status", url + "/other", "--origin", "https://good.example"}, "404"},
        {{"status", url + "/minitel", "--origin", "https://good.example"}, "101"},
        {{"status", url + "/minitel?x=1", "--origin", "https://also.example"}, "101"},
        {{"ping", url + "/minitel", "--origin", "https://good.example"}, "pong"},
        {{"pingflood", url + "/minitel", "200", "--origin", "https://good.example"}, "1008"},
        {{"oversize", url + "/minitel", "5000", "--origin", "https://good.example"}, "1009"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // One caller per command: after one that came in, the line is busy
        // until the next command starts.
        std::string answer;
        wait_for([&] { return (answer = probe(s, c.args)) != "503"; }, 15s);
        EXPECT_EQ(answer, c.expected) << server.output_so_far();
    }
    EXPECT_NE(server.output_so_far().find("\"line\":\"" + line + "\""), std::string::npos) << server.output_so_far();
    EXPECT_NE(server.output_so_far().find("listening on 127.0.0.1:" + port + ": only programs on this machine may call"),
              std::string::npos)
        << server.output_so_far();
    server.interrupt();
    server.wait(10s);
}

// Without --origin, a line bound to loopback serves only pages of this
// machine (and callers that send no Origin, which are no browser pages);
// one bound beyond loopback says at start-up that any page may call it.
TEST(WebSocketLine, PagesOfOtherSitesCannotCallALoopbackLine) {
    Scratch s;
    const std::string port = std::to_string(free_tcp_port()), open_port = std::to_string(free_tcp_port());
    write_file(s / "srv/zodida.cfg", "NOMBRE=2\r\nVOIE=1 WS 1\r\nDATA=8\r\nLIGNE=ws-listen:127.0.0.1:" + port +
                                         "\r\nVOIE=2 WS 2\r\nDATA=8\r\nLIGNE=ws-listen:" + open_port + "\r\n");
    Process server(razu_binary(), {"--plain", "serve"}, s / "srv");
    const auto waits = [&](const std::string& p) {
        return server.output_so_far().find("waiting for a caller on ws-listen:" + p) != std::string::npos;
    };
    ASSERT_TRUE(wait_for([&] { return waits("127.0.0.1:" + port) && waits(":" + open_port); }, 20s))
        << server.output_so_far();
    const std::string url = "ws://127.0.0.1:" + port + "/";
    const std::pair<const char*, const char*> cases[] = {
        {"http://evil.example", "403"},     {"http://127.0.0.1.evil.example", "403"}, {"null", "403"},
        {"http://127.0.0.1:8080", "101"},   {"http://localhost", "101"},             {"http://[::1]:8080", "101"},
        {"", "101"},
    };
    for (const auto& [origin, expected] : cases) {
        SCOPED_TRACE(origin);
        std::vector<std::string> args = {"status", url};
        if (*origin) args.insert(args.end(), {"--origin", origin});
        std::string answer;
        wait_for([&] { return (answer = probe(s, args)) != "503"; }, 15s);
        EXPECT_EQ(answer, expected) << server.output_so_far();
    }
    EXPECT_EQ(probe(s, {"status", "ws://127.0.0.1:" + open_port + "/", "--origin", "http://evil.example"}), "101");
    const std::string out = server.output_so_far();
    EXPECT_NE(out.find(":" + open_port + " is a public line: any web page"), std::string::npos) << out;
    EXPECT_EQ(out.find(":" + port + " is a public line"), std::string::npos) << out;
    server.interrupt();
    server.wait(10s);
}

// wss checks the server's certificate: one from an unknown authority, or
// made out to another name, ends the call before any byte travels.
TEST(WebSocketLine, WssRefusesACertificateItCannotTrust) {
    Scratch s;
    make_certificate(s.path(), "localhost");
    make_certificate(s.path(), "elsewhere");
    write_file(s / "x.txt", "x");
    struct Case {
        const char* cert;
        std::vector<std::string> trust;
    };
    const Case cases[] = {{"localhost", {}}, {"elsewhere", {"--ca-file", (s / "elsewhere.crt").string()}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cert);
        const uint16_t port = free_tcp_port();
        const auto bridge = start_bridge(s, port, "ws://127.0.0.1:1/", c.cert, {"--limit", "20"});
        std::vector<std::string> args = c.trust;
        args.insert(args.end(), {"--plain", "send", "x.txt", "--line", "wss://localhost:" + std::to_string(port) + "/"});
        const Result r = razu(args, s.path(), 30s);
        EXPECT_EQ(r.status, 3) << r.output;  // the peer could not be reached
        EXPECT_NE(r.output.find("certificate verify failed"), std::string::npos) << r.output;
    }
}

// --allow holds for ws-listen as for tcp-listen: a caller from elsewhere
// is closed before any handshake, and the refusal is logged.
TEST(WebSocketLine, AllowListLetsInOnlyItsCallers) {
    struct Case {
        const char* allow;
        const char* expected;
    };
    for (const Case c : {Case{"192.0.2.0/24", "closed"}, Case{"127.0.0.0/8", "101"}}) {
        SCOPED_TRACE(c.allow);
        Scratch s;
        const std::string port = std::to_string(free_tcp_port());
        Process receiver(razu_binary(),
                         {"--plain", "--allow", c.allow, "receive", "--line", "ws-listen:127.0.0.1:" + port + "/razu"},
                         s.path());
        ASSERT_TRUE(wait_for([&] { return receiver.output_so_far().find("listening on") != std::string::npos; }, 20s))
            << receiver.output_so_far();
        EXPECT_NE(receiver.output_so_far().find(std::string("only callers from ") + c.allow), std::string::npos)
            << receiver.output_so_far();
        EXPECT_EQ(probe(s, {"status", "ws://127.0.0.1:" + port + "/razu"}), c.expected) << receiver.output_so_far();
        if (std::string(c.expected) == "closed") {
            EXPECT_TRUE(wait_for(
                [&] { return receiver.output_so_far().find("not in the allowed addresses") != std::string::npos; }, 5s))
                << receiver.output_so_far();
        }
    }
}
