#include <gtest/gtest.h>

#include <thread>

#include "process.h"
#include "tests/support/sockets.h"

using namespace e2e;

TEST(Failure, PeerThatDisappearsEndsTheTransfer) {
    Scratch s;
    // Five million bytes, so that the transfer is still going when the receiver is killed after
    // the first few thousand.
    write_file(s / "out/big.bin", random_bytes(5'000'000, 9));
    fs::create_directories(s / "in");
    const auto port = std::to_string(free_tcp_port());
    Process receiver(razu_binary(), {"--plain", "receive", "--line", "tcp-listen:127.0.0.1:" + port}, s / "in");
    Process sender(razu_binary(), {"--plain", "send", "big.bin", "--line", "tcp:127.0.0.1:" + port}, s / "out");
    // Waits for 2 * 1680 = 3360 bytes in the received file, so that the kill interrupts the data
    // phase and not the opening exchange.
    ASSERT_TRUE(wait_for(
        [&] {
            const fs::path f = find_file(s / "in", "big.bin");
            std::error_code ec;
            return !f.empty() && fs::file_size(f, ec) >= 2 * 1680;  // a couple of blocks
        },
        30s))
        << receiver.output_so_far();
    receiver.kill_now();
    const Result r = sender.wait(60s);
    EXPECT_EQ(r.status, 1) << r.output;
    // Either ending will do: the sender may notice the dropped line or run out of time waiting for
    // an answer.
    EXPECT_TRUE(r.output.find("DECONNECTE") != std::string::npos || r.output.find("TIME-OUT") != std::string::npos)
        << r.output;
    // The failure line names the command and its line.
    EXPECT_NE(r.output.find("(shunt send big.bin on tcp:127.0.0.1:" + port + ")"), std::string::npos) << r.output;
}

TEST(Failure, BadUsageOrConfigurationExitsTwoNamingTheItem) {
    Scratch s;
    write_file(s / "x", "data");
    write_file(s / "ok.cfg", "VOIE=1 A 1\r\nLIGNE=tcp-listen:127.0.0.1:1\r\n");
    write_file(s / "bad.cfg", "VOIE=1 A 99\r\n");
    write_file(s / "noline.cfg", "VOIE=1 A 1\r\n");
    write_file(s / "jobs.txt", "1 shunt receive -\n");
    write_file(s / "badjobs.txt", "1 shunt fetch x\n");
    write_file(s / "data.cfg", "VOIE=1 A 1\r\nDATA=abc\r\nLIGNE=tcp-listen:127.0.0.1:1\r\n");
    write_file(s / "two.cfg", "VOIE=1 A 1\r\nVOIE=2 B 2\r\n");
    struct Case {
        std::vector<std::string> args;
        const char* needle;
    };
    const Case cases[] = {
        {{"send", "x", "--line", "bogus:1"}, "bogus:1"},
        {{"send", "x", "--line", "tcp:127.0.0.1"}, "HOST:PORT"},
        {{"send", "x", "--line", "loop:2"}, "loop:"},
        {{"send", "x", "--data-bits", "9"}, "--data-bits"},
        {{"send", "x", "--data-bits", "8", "--line", "serial:/dev/ttyS0,9600,7E1"}, "contradicts"},
        {{"--allow", "10.0.0.0/40", "receive"}, "--allow"},
        {{"--timeout", "-1", "receive"}, "--timeout"},
        {{"send", "x", "--variant", "modem"}, "--variant"},
        {{"receive", "--line", "serial:/nonexistent/ttyZ9"}, "/nonexistent/ttyZ9"},
        {{"send", "x", "x", "--variant", "dial"}, "one file at a time"},
        {{"send", "my file"}, "my file: No such file"},
        {{"serve", "--config", "missing.cfg", "--jobs", "jobs.txt"}, "missing.cfg"},
        {{"serve", "--config", "bad.cfg", "--jobs", "jobs.txt"}, "bad.cfg:1"},
        {{"serve", "--config", "noline.cfg", "--jobs", "jobs.txt"}, "LIGNE="},
        {{"serve", "--config", "ok.cfg", "--jobs", "badjobs.txt"}, "badjobs.txt:1"},
        {{"serve", "--config", "data.cfg", "--jobs", "jobs.txt"}, "data.cfg:2: DATA=abc"},
        {{"serve", "--config", "two.cfg", "--jobs", "jobs.txt"}, "two.cfg:2: VOIE= line for channel 2 without a NOMBRE="},
        {{"serve", "--config", "ok.cfg", "--jobs", "jobs.txt", "--http", "nope"}, "--http nope: expected [HOST:]PORT"},
        {{"serve", "--config", "ok.cfg", "--jobs", "jobs.txt", "--http", "0", "--web-root", "x"},
         "--web-root x: not a directory"},
        {{"serve", "--config", "ok.cfg", "--jobs", "jobs.txt", "--web-root", "."}, "--web-root requires --http"},
        {{"frobnicate"}, "frobnicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " ... " + c.needle);
        const Result r = razu(c.args, s.path(), 20s);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(c.needle), std::string::npos) << r.output;
    }
}

TEST(Failure, RepeatedJobThatEndsAtOnceDoesNotSpin) {
    Scratch s;
    // A background channel refuses every transfer on its first call (its
    // line has its peer from the start: no caller to wait for).
    write_file(s / "zodida.cfg", "NOMBRE=2\r\nVOIE=FOND X 1\r\nLIGNE=loop:2\r\nVOIE=2 MODEM 2\r\nLIGNE=loop:1\r\n");
    write_file(s / "jobs.txt", "1 shunt receive - repeat\n");
    Process server(razu_binary(), {"--plain", "serve", "--jobs", "jobs.txt"}, s.path());
    std::this_thread::sleep_for(2500ms);
    server.interrupt();
    const Result r = server.wait(10s);
    EXPECT_EQ(r.status, 0) << r.output;  // a stopped server stopped cleanly
    size_t runs = 0;
    for (size_t at = 0; (at = r.output.find("end: failed: \"R3 INTERDIT: FOND\"", at)) != std::string::npos; ++at)
        ++runs;
    EXPECT_GE(runs, 2u) << r.output;
    EXPECT_LE(runs, 4u) << r.output;  // about one a second
}

namespace {

std::string last_line(const std::string& out) {
    const size_t end = out.find_last_not_of('\n');
    if (end == std::string::npos) return {};
    const size_t start = out.rfind('\n', end);
    return out.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

}  // namespace

// With --json the last line says how the run ended, whatever ended it: a
// refusal before any line opens, a peer that cannot be reached, no caller
// within --timeout, a signal. The log goes to a file, so the output is the
// JSON alone (and the one error line that ends razu).
TEST(Failure, JsonRunEndsWithAnEndEvent) {
    Scratch s;
    write_file(s / "f.txt", "data");
    const std::string log = (s / "razu.log").string();
    const testhost::RefusingPort nobody;
    const std::string closed = "tcp:127.0.0.1:" + std::to_string(nobody.port());
    const std::string listen = "tcp-listen:127.0.0.1:" + std::to_string(free_tcp_port());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string end;  // the start of the last line
    };
    const Case cases[] = {
        {{"send", "/nonexistent", "--line", "tcp:127.0.0.1:1"}, 2,
         R"({"event":"end","channel":0,"result":"refused","reason":"/nonexistent: No such file or directory","exit":2})"},
        {{"send", "f.txt", "--line", closed}, 3, R"({"event":"end","channel":0,"result":"unreachable","reason":"channel 1: cannot connect)"},
        {{"--timeout", "1", "receive", "in", "--line", listen}, 1,
         R"({"event":"end","channel":0,"result":"failed")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"--json", "--log", log};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = razu(args, s.path(), 20s);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_EQ(last_line(r.output).rfind(c.end, 0), 0u) << r.output;
    }
    // The receive that had no caller says so in its command's end.
    EXPECT_NE(read_file(log).find("no caller came in 1 s (--timeout)"), std::string::npos) << read_file(log);

    // The demo's run end comes after its checks of the files.
    const Result demo = run("env", {"TMPDIR=" + s.path().string(), razu_binary(), "--json", "--log", log, "demo", "--baud", "1000000"},
                            s.path(), 60s);
    EXPECT_EQ(demo.status, 0) << demo.output;
    EXPECT_EQ(last_line(demo.output), R"({"event":"end","channel":0,"result":"completed","reason":"","exit":0})")
        << demo.output;
    EXPECT_EQ(demo.output.find(R"("channel":0)"), demo.output.rfind(R"("channel":0)")) << "one run end";

    Process waiting(razu_binary(), {"--json", "--log", log, "receive", "in", "--line", listen}, s.path());
    ASSERT_TRUE(wait_for([&] { return waiting.output_so_far().find("waiting for a caller") != std::string::npos; }, 10s));
    waiting.interrupt();
    const Result r = waiting.wait(10s);
    EXPECT_EQ(r.status, 130) << r.output;
    EXPECT_EQ(last_line(r.output),
              R"j({"event":"end","channel":0,"result":"interrupted","reason":"stopped by SIGINT (Ctrl-C)","exit":130})j")
        << r.output;
}

// A server whose job names a file that is not there yet starts anyway: the
// other channel serves, the job waits (said once) and sends the file once
// it is there.
TEST(Failure, ServeStartsWithTheJobsThatCanServe) {
    Scratch s;
    const std::string in_port = std::to_string(free_tcp_port()), out_port = std::to_string(free_tcp_port());
    write_file(s / "srv/zodida.cfg", "NOMBRE=2\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + in_port +
                                         "\r\nVOIE=2 TCP 2\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + out_port + "\r\n");
    write_file(s / "srv/jobs.txt", "1 shunt receive in repeat\n2 shunt send outbox/LATER.TXT repeat\n");
    fs::create_directories(s / "srv/outbox");
    Process server(razu_binary(), {"--plain", "serve", "--jobs", "jobs.txt"}, s / "srv");
    ASSERT_TRUE(wait_for([&] { return server.output_so_far().find("waiting for a caller") != std::string::npos; }, 10s))
        << server.output_so_far();

    write_file(s / "out/up.txt", "to the channel that serves\r\n");
    const Result up = razu({"--plain", "send", "up.txt", "--line", "tcp:127.0.0.1:" + in_port}, s / "out", 30s);
    EXPECT_EQ(up.status, 0) << up.output << server.output_so_far();

    write_file(s / "srv/outbox/LATER.TXT", "there now\r\n");
    fs::create_directories(s / "got");
    const Result down = razu({"--plain", "receive", "--line", "tcp:127.0.0.1:" + out_port}, s / "got", 30s);
    EXPECT_EQ(down.status, 0) << down.output << server.output_so_far();
    EXPECT_EQ(read_file(find_file(s / "got", "LATER.TXT")), "there now\r\n");
    server.interrupt();
    const Result r = server.wait(10s);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string missing = "channel 2 (jobs.txt): outbox/LATER.TXT: No such file or directory; the job waits for it";
    EXPECT_NE(r.output.find(missing), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find(missing), r.output.rfind(missing)) << r.output;  // once, not at each look
    EXPECT_EQ(read_file(find_file(s / "srv/in", "up.txt")), "to the channel that serves\r\n");
}

// A server in s/srv: channel 1 takes uploads on a tcp-listen line,
// channel 2 sends NOTICE.TXT to a peer on loopback, with the connect limit
// given.
Process serve_with_an_outgoing_line(const Scratch& s, const std::string& in_port, const std::string& peer_port,
                                    const std::string& connect_timeout) {
    write_file(s / "srv/zodida.cfg", "NOMBRE=2\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + in_port +
                                         "\r\nVOIE=2 TCP 2\r\nDATA=8\r\nLIGNE=tcp:127.0.0.1:" + peer_port + "\r\n");
    write_file(s / "srv/jobs.txt", "1 shunt receive in repeat\n2 shunt send NOTICE.TXT\n");
    write_file(s / "srv/NOTICE.TXT", "for the peer\r\n");
    return Process(razu_binary(), {"--plain", "--connect-timeout", connect_timeout, "serve", "--jobs", "jobs.txt"},
                   s / "srv");
}

// A server channel whose peer does not answer is that channel's failure
// alone: the server starts, its other channel takes a file meanwhile, the
// refusal is logged once however often it is tried again, and once the
// peer is there the channel sends its file.
TEST(Failure, ServeKeepsTryingAnUnreachablePeerWithoutStopping) {
    Scratch s;
    testhost::RefusingPort peer_place;
    const std::string in_port = std::to_string(free_tcp_port()), peer_port = std::to_string(peer_place.port());
    Process server = serve_with_an_outgoing_line(s, in_port, peer_port, "1");
    ASSERT_TRUE(wait_for([&] { return server.output_so_far().find("waiting for a caller") != std::string::npos; }, 10s))
        << server.output_so_far();

    write_file(s / "out/up.txt", "to the channel that serves\r\n");
    const auto t0 = std::chrono::steady_clock::now();
    const Result up = razu({"--plain", "send", "up.txt", "--line", "tcp:127.0.0.1:" + in_port}, s / "out", 30s);
    EXPECT_EQ(up.status, 0) << up.output << server.output_so_far();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    const std::string refused = "channel 2: cannot connect to tcp:127.0.0.1:" + peer_port;
    EXPECT_TRUE(wait_for([&] { return server.output_so_far().find(refused) != std::string::npos; }, 10s))
        << server.output_so_far();
    std::this_thread::sleep_for(3500ms);  // tried again meanwhile, after 1 s and 2 s
    const std::string so_far = server.output_so_far();
    EXPECT_EQ(so_far.find(refused), so_far.rfind(refused)) << so_far;

    fs::create_directories(s / "peer");
    peer_place.release();
    Process peer(razu_binary(), {"--plain", "receive", "--line", "tcp-listen:127.0.0.1:" + peer_port}, s / "peer");
    EXPECT_TRUE(wait_for([&] { return peer.output_so_far().find("end: completed") != std::string::npos; }, 30s))
        << peer.output_so_far() << server.output_so_far();
    EXPECT_EQ(read_file(find_file(s / "peer", "NOTICE.TXT")), "for the peer\r\n");
    server.interrupt();  // the server's hang-up ends the receiver, which would wait a while for another session
    EXPECT_EQ(server.wait(10s).status, 0);
    EXPECT_EQ(peer.wait(10s).status, 0);
}

// A peer that never answers a server's outgoing line holds up nothing but
// that channel: however long the connect limit, the server's listener
// takes a caller's file at once, and a stop ends the server at once.
TEST(Failure, ServeIsNotHeldByAPeerThatNeverAnswers) {
    Scratch s;
    const testhost::SilentListener hole(true);
    const std::string in_port = std::to_string(free_tcp_port());
    Process server = serve_with_an_outgoing_line(s, in_port, std::to_string(hole.port()), "60");
    ASSERT_TRUE(wait_for([&] { return server.output_so_far().find("waiting for a caller") != std::string::npos; }, 10s))
        << server.output_so_far();

    write_file(s / "out/up.txt", "while the other channel connects\r\n");
    const Result up = razu({"--plain", "send", "up.txt", "--line", "tcp:127.0.0.1:" + in_port}, s / "out", 20s);
    EXPECT_EQ(up.status, 0) << up.output << server.output_so_far();
    EXPECT_EQ(read_file(find_file(s / "srv/in", "up.txt")), "while the other channel connects\r\n");
    EXPECT_NE(server.output_so_far().find("channel 2: connecting to tcp:"), std::string::npos) << server.output_so_far();
    const auto t0 = std::chrono::steady_clock::now();
    server.interrupt();
    EXPECT_EQ(server.wait(10s).status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
}
