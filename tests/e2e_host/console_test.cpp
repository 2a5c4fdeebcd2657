#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <thread>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "process.h"
#include "tests/support/sockets.h"

using namespace e2e;

namespace {

// A private tmux server holding razu's console in a pane of known size.
class Tmux {
public:
    explicit Tmux(const std::string& command) : socket_("razu-e2e-" + std::to_string(::getpid())) {
        run_tmux({"new-session", "-d", "-s", "t", "-x", "80", "-y", "24", command});
    }
    ~Tmux() { run_tmux({"kill-server"}); }
    std::string screen() const { return run_tmux({"capture-pane", "-p", "-t", "t"}).output; }
    void keys(const std::string& k) const { run_tmux({"send-keys", "-t", "t", k}); }
    // Row 0, columns 64 and 65: the selected channel.
    std::string selected() const {
        const std::string s = screen();
        const std::string top = s.substr(0, s.find('\n'));
        return top.size() >= 66 ? top.substr(64, 2) : "";
    }

private:
    Result run_tmux(std::vector<std::string> args) const {
        args.insert(args.begin(), {"-L", socket_});
        return run("tmux", args, fs::current_path(), 10s);
    }
    std::string socket_;
};

bool shows(const Tmux& t, const std::string& text) { return t.screen().find(text) != std::string::npos; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// razu serve --http ADDRESS with one channel waiting for callers; extra
// arguments go after serve's own.
class WebServe {
public:
    WebServe(const Scratch& s, const std::string& http, const std::vector<std::string>& extra = {})
        : razu_(razu_binary(), args(s, http, extra), s.path()) {
        std::string log;
        std::smatch m;
        EXPECT_TRUE(wait_for([&] { return std::regex_search(log = razu_.output_so_far(), m, announced_); }, 15s)) << log;
        if (!m.empty()) port_ = static_cast<uint16_t>(std::stoi(m[1].str()));
    }
    ~WebServe() {
        razu_.signal(SIGTERM);
        razu_.wait(10s);
    }
    uint16_t port() const { return port_; }
    pid_t pid() const { return razu_.pid(); }
    std::string log() const { return razu_.output_so_far(); }

private:
    static std::vector<std::string> args(const Scratch& s, const std::string& http,
                                         const std::vector<std::string>& extra) {
        write_file(s / "zodida.cfg", "NOMBRE=1\r\nVOIE=1 T 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" +
                                         std::to_string(free_tcp_port()) + "\r\n");
        write_file(s / "jobs.txt", "1 shunt receive inbox repeat\n");
        std::vector<std::string> a = {"--plain", "serve", "--config", "zodida.cfg", "--jobs", "jobs.txt", "--http", http};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    const std::regex announced_{R"(web console at http://[^:/]+:(\d+)/)"};
    Process razu_;
    uint16_t port_ = 0;
};

// A raw client of the console, from a loopback address of its choice.
int connect_from(const char* from, uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(testhost::connect_loopback(fd, port, from)) << from;
    return fd;
}

void send_text(int fd, const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// What the server sends within limit: up to its close, or the first
// stretch of it when the connection stays open (an event stream).
std::string reply_of(int fd, std::chrono::milliseconds limit = 5s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[16384];
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, out.empty() ? 100 : 300) == 0) {
            if (!out.empty()) break;
            continue;
        }
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

std::string ask(uint16_t port, const std::string& path, const std::string& headers = "", const char* from = "127.0.0.1") {
    const int fd = connect_from(from, port);
    send_text(fd, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + headers + "\r\n");
    std::string reply = reply_of(fd);
    ::close(fd);
    return reply;
}

// CPU time razu has used so far, user and system.
std::chrono::milliseconds cpu_time(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int k = 3; k <= 15 && in >> field; ++k)
        if (k >= 14) ticks += std::stol(field);
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

size_t open_descriptors(pid_t pid) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
    return n;
}

}  // namespace

TEST(Console, F7AbortsTheSelectedChannelWhileTheOtherCompletes) {
    Scratch s;
    write_file(s / "big.bin", random_bytes(60000, 1));
    write_file(s / "small.txt", std::string(3000, 's'));
    write_file(s / "zodida.cfg",
               "NOMBRE=4\r\n"
               "VOIE=1 T 1\r\nDATA=8\r\nLIGNE=loop:2,4800\r\n"
               "VOIE=2 T 2\r\nDATA=8\r\nLIGNE=loop:1,4800\r\n"
               "VOIE=3 T 3\r\nDATA=8\r\nLIGNE=loop:4,4800\r\n"
               "VOIE=4 T 4\r\nDATA=8\r\nLIGNE=loop:3,4800\r\n");
    write_file(s / "jobs.txt",
               "1 shunt send big.bin\n2 shunt receive in2\n3 shunt send small.txt\n4 shunt receive in4\n");
    Tmux tmux("cd " + s.path().string() + " && " + razu_binary() +
              " serve --config zodida.cfg --jobs jobs.txt; echo EXIT=$? > exit.txt; sleep 60");

    ASSERT_TRUE(wait_for([&] { return tmux.selected() == "01"; }, 15s)) << tmux.screen();
    ASSERT_TRUE(wait_for([&] { return shows(tmux, "%"); }, 15s)) << tmux.screen();  // transfers under way
    // All of it fits 80x24: the keys, and a line for each channel.
    EXPECT_TRUE(shows(tmux, "F7 abort selected  Esc abort all")) << tmux.screen();
    for (const char* line : {" 1 shunt send", " 2 shunt receive", " 3 shunt send", " 4 shunt receive"})
        EXPECT_TRUE(shows(tmux, line)) << line << "\n" << tmux.screen();
    tmux.keys("Up");
    ASSERT_TRUE(wait_for([&] { return tmux.selected() == "02"; }, 5s)) << tmux.screen();
    tmux.keys("Down");
    ASSERT_TRUE(wait_for([&] { return tmux.selected() == "01"; }, 5s)) << tmux.screen();

    tmux.keys("F7");
    ASSERT_TRUE(wait_for([&] { return shows(tmux, "E5 ARRET SERVICE"); }, 10s)) << tmux.screen();
    ASSERT_TRUE(wait_for([&] { return shows(tmux, "SMALL.TXT re\xC3\xA7u"); }, 40s)) << tmux.screen();
    EXPECT_TRUE(wait_for([&] { return shows(tmux, "SMALL.TXT \xC3\xA9mis"); }, 10s)) << tmux.screen();
    EXPECT_EQ(read_file(find_file(s / "in4", "small.txt")), std::string(3000, 's'));

    // Escape ends the receiver still waiting on channel 2; razu then exits.
    tmux.keys("Escape");
    // The shell makes the file before it writes the line: wait for the line.
    ASSERT_TRUE(wait_for([&] { return !read_file(s / "exit.txt").empty(); }, 20s)) << tmux.screen();
    EXPECT_EQ(read_file(s / "exit.txt"), "EXIT=1\n");  // one transfer was aborted
}

// Ctrl-C on the console: the transfer ends as interrupted, showing how far
// it got, razu says how to resume it and exits 130.
TEST(Console, CtrlCShowsHowFarTheTransferGotAndHowToResume) {
    Scratch s;
    // Large enough to be still on the line when the key comes.
    write_file(s / "out/big.bin", random_bytes(48 * 1024 * 1024, 6));
    fs::create_directories(s / "in");
    const std::string port = std::to_string(free_tcp_port());
    Tmux tmux("cd " + (s / "in").string() + " && " + razu_binary() + " receive --line tcp-listen:127.0.0.1:" + port +
              "; echo EXIT=$? > ../exit.txt; sleep 60");
    ASSERT_TRUE(wait_for([&] { return shows(tmux, "F7 abort selected"); }, 15s)) << tmux.screen();
    Process sender(razu_binary(), {"--plain", "send", "big.bin", "--line", "tcp:127.0.0.1:" + port}, s / "out");
    ASSERT_TRUE(wait_for([&] {
        std::error_code ec;
        return fs::file_size(find_file(s / "in", "big.bin"), ec) >= 4 * 1680 && !ec;
    }, 30s)) << tmux.screen();
    tmux.keys("C-c");
    ASSERT_TRUE(wait_for([&] { return !read_file(s / "exit.txt").empty(); }, 20s)) << tmux.screen();
    EXPECT_EQ(read_file(s / "exit.txt"), "EXIT=130\n");
    const std::string screen = tmux.screen();
    EXPECT_FALSE(has(screen, "?%")) << screen;
    // The channel's line: its final text, the percent it reached, stopped.
    const size_t at = screen.find(" 1 shunt receive ");
    ASSERT_NE(at, std::string::npos) << screen;
    const std::string line = screen.substr(at, screen.find('\n', at) - at);
    EXPECT_TRUE(std::regex_match(line, std::regex(R"( 1 shunt receive +interrupted +\[#*\.*\] +[0-9]+% .* stopped *)")))
        << line;
    // The hint, whatever the terminal's width made of it.
    std::string unwrapped = screen;
    std::erase(unwrapped, '\n');
    EXPECT_TRUE(has(unwrapped, "razu: interrupted; run the same command again to resume")) << screen;
}

// Out of descriptors, the console neither spins nor goes blind: it says so
// once, turns callers away, and serves again once descriptors are back.
TEST(WebConsole, SurvivesRunningOutOfDescriptors) {
    Scratch s;
    WebServe serve(s, "127.0.0.1:0");
    // The plug-in is loaded (and its configuration written) before the limit falls.
    ASSERT_TRUE(wait_for([&] { return has(serve.log(), "waiting for a caller"); }, 10s)) << serve.log();
    rlimit low{};
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, nullptr, &low), 0);
    low.rlim_cur = open_descriptors(serve.pid()) + 3;
    ASSERT_EQ(::prlimit(serve.pid(), RLIMIT_NOFILE, &low, nullptr), 0) << std::strerror(errno);
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) held.push_back(connect_from("127.0.0.1", serve.port()));
    std::this_thread::sleep_for(300ms);
    const auto cpu_before = cpu_time(serve.pid());
    std::this_thread::sleep_for(2s);
    EXPECT_LT(cpu_time(serve.pid()) - cpu_before, 500ms) << "razu spins while out of descriptors";
    EXPECT_TRUE(has(serve.log(), "web console: cannot take callers (Too many open files)")) << serve.log();
    for (const int fd : held) ::close(fd);
    std::string reply;
    EXPECT_TRUE(wait_for([&] { return has(reply = ask(serve.port(), "/api/channels"), "200 OK"); }, 5s)) << reply;
    EXPECT_TRUE(has(reply, "tcp-listen:127.0.0.1:")) << reply;
    EXPECT_TRUE(wait_for([&] { return has(serve.log(), "web console: taking callers again"); }, 5s)) << serve.log();
    const std::string log = serve.log();
    EXPECT_EQ(log.find("cannot take callers"), log.rfind("cannot take callers")) << "said more than once:\n" << log;
}

// Event streams and slow requests held open by some addresses keep
// neither plain requests nor other addresses out; every refusal carries
// the security headers.
TEST(WebConsole, StreamsAndSlowCallersCostOnlyThemselves) {
    Scratch s;
    WebServe serve(s, "127.0.0.1:0");
    std::vector<int> streams, slow;
    for (int i = 0; i < 33; ++i) {
        streams.push_back(connect_from("127.0.0.1", serve.port()));
        send_text(streams.back(), "GET /events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    for (int i = 0; i < 32; ++i) {
        slow.push_back(connect_from("127.0.0.2", serve.port()));
        send_text(slow.back(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // and never the rest
    }
    size_t live = 0, refused = 0;
    for (const int fd : streams) {
        const std::string r = reply_of(fd, 2s);
        if (has(r, "200 OK") && has(r, "event: snapshot")) ++live;
        if (has(r, "503 Service Unavailable")) {
            ++refused;
            EXPECT_TRUE(has(r, "X-Frame-Options: DENY\r\n") && has(r, "X-Content-Type-Options: nosniff\r\n") &&
                        has(r, "Referrer-Policy: no-referrer\r\n"))
                << r;
        }
    }
    EXPECT_EQ(live, 4u);
    EXPECT_EQ(refused, 29u);
    const std::string reply = ask(serve.port(), "/api/channels", "", "127.0.0.3");
    EXPECT_TRUE(has(reply, "200 OK")) << reply;
    EXPECT_TRUE(has(ask(serve.port(), "/events", "", "127.0.0.4"), "event: snapshot"));
    for (const int fd : streams) ::close(fd);
    for (const int fd : slow) ::close(fd);
}

// Bound beyond loopback the console asks for a token, made at the first
// start in the state directory for its owner alone, printed by razu
// console-token and never logged; --http-open asks none.
TEST(WebConsole, BeyondLoopbackAsksForTheTokenOfItsStateDirectory) {
    Scratch s;
    const fs::path state = s / "state";
    EXPECT_EQ(razu({"console-token", "--state-dir", state.string()}, s.path()).status, 2);  // none yet
    std::string token, log;
    {
        WebServe serve(s, "0.0.0.0:0", {"--state-dir", state.string()});
        const std::string refused = ask(serve.port(), "/");
        EXPECT_TRUE(has(refused, "HTTP/1.1 401 ") && has(refused, "X-Frame-Options: DENY\r\n")) << refused;
        struct stat st{};
        ASSERT_EQ(::stat((state / "console-token").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const Result shown = razu({"console-token", "--state-dir", state.string()}, s.path());
        EXPECT_EQ(shown.status, 0) << shown.output;
        token = shown.output.substr(0, shown.output.find('\n'));
        EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{64}"))) << shown.output;
        EXPECT_EQ(read_file(state / "console-token"), token + "\n");
        EXPECT_TRUE(has(ask(serve.port(), "/api/channels", "Authorization: Bearer " + token + "\r\n"), "200 OK"));
        log = serve.log();
        EXPECT_TRUE(has(log, (state / "console-token").string())) << log;
    }
    EXPECT_FALSE(has(log, token)) << log;
    WebServe again(s, "0.0.0.0:0", {"--state-dir", state.string()});
    EXPECT_TRUE(has(ask(again.port(), "/", "Authorization: Bearer " + token + "\r\n"), "200 OK"));  // the same token
    WebServe open(s, "0.0.0.0:0", {"--http-open", "--state-dir", (s / "other").string()});
    EXPECT_TRUE(has(ask(open.port(), "/"), "200 OK"));
    EXPECT_FALSE(fs::exists(s / "other"));
}
