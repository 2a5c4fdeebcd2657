/*
 * Runs razu as child processes in scratch directories and judges them by exit status, printed
 * output and the bytes that end up on disk. A transfer test starts the listening end first, runs
 * the calling end to completion and only then collects the listener's result. Where razu has no
 * razu to talk to, or two ptys must be joined, socat stands at the other end. Child output goes to
 * a file, so a listener cannot stall on a full pipe while the test waits for the sender.
 */
#include <gtest/gtest.h>

#include "process.h"

using namespace e2e;

namespace {

enum class Transport { tcp, pty };

struct Case {
    Transport transport;
    const char* sender;
    const char* receiver;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.transport == Transport::tcp ? "tcp " : "pty ") << c.sender << " -> " << c.receiver;
}

// Test names may hold only letters, digits and underscores, so the arrow and spaces of PrintTo
// cannot be used here. Case{pty, "dial", "shunt"} becomes pty_dial_to_shunt; two equal cases would
// clash.
std::string name_of(const testing::TestParamInfo<Case>& i) {
    return std::string(i.param.transport == Transport::tcp ? "tcp_" : "pty_") + i.param.sender + "_to_" +
           i.param.receiver;
}

// The escapes are the two UTF-8 bytes of an e with acute accent. A hex escape runs on through any
// hex digit, so a letter from a to f straight after one would be swallowed.
const char* sent_word(const std::string& variant) { return variant == "shunt" ? "\xC3\xA9mis" : "envoy\xC3\xA9"; }

class Transfer : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(Transfer, FileArrivesByteIdentical) {
    const Case c = GetParam();
    Scratch s;
    const std::string data = random_bytes(40000, 7);
    write_file(s / "out/data.bin", data);
    fs::create_directories(s / "in");

    std::string rx_line, tx_line;
    std::unique_ptr<Process> socat;
    std::vector<std::string> rx_extra, tx_extra;
    if (c.transport == Transport::tcp) {
        const auto port = std::to_string(free_tcp_port());
        rx_line = "tcp-listen:127.0.0.1:" + port;
        tx_line = "tcp:127.0.0.1:" + port;
    } else {
        // The receiver makes a pty; socat joins it to a second pty that
        // the sender drives as a serial device.
        rx_line = "pty:" + (s / "rx").string();
        tx_line = "serial:" + (s / "tx").string() + ",38400,8N1";
        // A pty has no carrier-detect signal for the sender to watch.
        tx_extra = {"--ignore-dcd"};
    }
    // Only in is created beforehand; inbox is relative to the receiver's working directory, which
    // is why the file is looked for in in/inbox.
    std::vector<std::string> rx_args = {"--plain", "receive", "inbox", "--line", rx_line, "--variant", c.receiver};
    Process receiver(razu_binary(), rx_args, s / "in");
    if (c.transport == Transport::pty) {
        // symlink_status looks at the link itself, not at what it points to. socat opens rx by
        // name, so the link has to be there before socat starts.
        ASSERT_TRUE(wait_for([&] { return fs::exists(fs::symlink_status(s / "rx")); }, 10s));
        // raw and echo=0 on both ptys keep the terminal layer from translating carriage returns or
        // sending bytes back to their writer.
        socat = std::make_unique<Process>(
            "socat", std::vector<std::string>{(s / "rx").string() + ",raw,echo=0",
                                              "pty,raw,echo=0,link=" + (s / "tx").string()},
            s.path());
        ASSERT_TRUE(wait_for([&] { return fs::exists(s / "tx"); }, 10s));
    }
    // tx_extra comes first because it holds a global option, which has to stand before the send
    // command.
    std::vector<std::string> tx_args = tx_extra;
    for (const char* a : {"--plain", "send", "data.bin", "--line"}) tx_args.push_back(a);
    tx_args.insert(tx_args.end(), {tx_line, "--variant", c.sender});
    const Result sent = razu(tx_args, s / "out", 180s);
    const Result got = receiver.wait(30s);

    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_NE(sent.output.find(sent_word(c.sender)), std::string::npos) << sent.output;
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_NE(got.output.find("re\xC3\xA7u"), std::string::npos) << got.output;
    const fs::path file = find_file(s / "in/inbox", "data.bin");
    // Stops here when nothing arrived, so that the comparison below has a real path to read.
    ASSERT_FALSE(file.empty()) << got.output;
    EXPECT_TRUE(read_file(file) == data) << "received file differs";
}

INSTANTIATE_TEST_SUITE_P(BothVariantsBothRoles, Transfer,
                         testing::Values(Case{Transport::tcp, "shunt", "shunt"}, Case{Transport::tcp, "shunt", "dial"},
                                         Case{Transport::tcp, "dial", "shunt"}, Case{Transport::tcp, "dial", "dial"},
                                         Case{Transport::pty, "shunt", "shunt"}, Case{Transport::pty, "shunt", "dial"},
                                         Case{Transport::pty, "dial", "shunt"}, Case{Transport::pty, "dial", "dial"}),
                         name_of);

// No variant is given on either side, so the start event expected below also pins the default to
// shunt.
TEST(Batch, SeveralFilesInOneSessionWithJsonEvents) {
    Scratch s;
    // The CR LF at the end of alpha.txt would show up any newline conversion; gamma.dat is a
    // single byte.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"alpha.txt", std::string(5000, 'a') + "\r\n"},
        {"beta.bin", random_bytes(12000, 3)},
        {"gamma.dat", random_bytes(1, 4)},
    };
    for (const auto& [name, bytes] : files) write_file(s / "out" / name, bytes);
    fs::create_directories(s / "in");
    const auto port = std::to_string(free_tcp_port());
    Process receiver(razu_binary(), {"--json", "receive", "--line", "tcp-listen:127.0.0.1:" + port}, s / "in");
    const Result sent = razu({"--plain", "send", "alpha.txt", "beta.bin", "gamma.dat", "--line",
                              "tcp:127.0.0.1:" + port},
                             s / "out", 180s);
    const Result got = receiver.wait(30s);

    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(got.status, 0) << got.output;
    for (const auto& [name, bytes] : files) {
        const fs::path f = find_file(s / "in", name);
        ASSERT_FALSE(f.empty()) << name << "\n" << got.output;
        EXPECT_TRUE(read_file(f) == bytes) << name << " differs";
    }
    // The text is matched literally, so the order of the fields counts. It stops before the
    // closing brace and leaves room for further fields.
    EXPECT_NE(got.output.find(R"({"event":"start","channel":1,"variant":"shunt","mode":"receive")"),
              std::string::npos)
        << got.output;
    EXPECT_NE(got.output.find(R"("event":"end","channel":1,"text":" GAMMA.DAT reçu","result":"completed")"),
              std::string::npos)
        << got.output;
}

TEST(Demo, RunsOnItsOwnAndChecksEveryFile) {
    Scratch s;
    const auto started = std::chrono::steady_clock::now();
    // The demo leaves its directory for the user to look at: keep it in ours.
    const Result r = run("env", {"TMPDIR=" + s.path().string(), razu_binary(), "--plain", "demo"}, s.path(), 60s);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r.status, 0) << r.output;
    size_t identical = 0;
    // Stepping one past each hit keeps find from returning the same place for ever.
    for (size_t at = 0; (at = r.output.find(" identical", at)) != std::string::npos; ++at) ++identical;
    EXPECT_EQ(identical, 4u) << r.output;
    // Tighter than the 60s limit of the run: a demo taking 40s still ends with its own status and
    // fails only here.
    EXPECT_LT(took, 30s);
}

TEST(Hangup, SendsTheModemEscapeThenTheHangUpCommand) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {{{}, "+++ATH0\r"}, {{"--no-cr"}, "+++ATH0"}};
    for (const auto& [extra, bytes] : cases) {
        // Traces the length, 8 with the carriage return and 7 without, rather than printing a raw
        // control character.
        SCOPED_TRACE(bytes.size());
        Scratch s;
        const auto port = std::to_string(free_tcp_port());
        // With -u, socat only copies from the socket to the file and never answers. Without fork
        // it takes a single connection, so probing the port for readiness would use up the call
        // meant for razu.
        Process modem("socat", {"-u", "TCP-LISTEN:" + port + ",bind=127.0.0.1,reuseaddr",
                                "CREATE:" + (s / "modem.txt").string()},
                      s.path());
        std::vector<std::string> args = {"--plain", "hangup", "--line", "tcp:127.0.0.1:" + port};
        args.insert(args.end(), extra.begin(), extra.end());
        const auto t0 = std::chrono::steady_clock::now();
        const Result r = razu(args, s.path(), 30s);
        EXPECT_EQ(r.status, 0) << r.output;
        // Two guard times of silence: before "+++" and between it and "ATH0".
        EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
        // socat may write the file a little after razu has exited, hence the polling. The whole
        // content is compared, so one stray byte fails the test.
        EXPECT_TRUE(wait_for([&] { return read_file(s / "modem.txt") == bytes; }, 5s)) << read_file(s / "modem.txt");
    }
}

TEST(Serve, ReceivingLineTakesUploadAfterUpload) {
    Scratch s;
    const auto port = std::to_string(free_tcp_port());
    write_file(s / "srv/zodida.cfg", "NOMBRE=1\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + port + "\r\n");
    // The server finds its configuration in its working directory, so the file must be written
    // first; uploads land there too. It is never waited for: the destructor kills it.
    Process server(razu_binary(), {"--plain", "serve"}, s / "srv");  // no jobs file: receive, again and again
    const std::pair<std::string, std::string> uploads[] = {{"first.bin", random_bytes(7000, 1)},
                                                           {"second.txt", "second upload\r\n"}};
    for (const auto& [name, bytes] : uploads) {
        write_file(s / "out" / name, bytes);
        // Blocks until this upload is over, so the second call reaches the same port only after
        // the first has ended and the server must be listening again.
        const Result sent = razu({"--plain", "send", name, "--line", "tcp:127.0.0.1:" + port}, s / "out", 60s);
        EXPECT_EQ(sent.status, 0) << sent.output << server.output_so_far();
    }
    for (const auto& [name, bytes] : uploads) {
        // A sender can finish before the server has completed its file, so the content is polled
        // until it matches.
        EXPECT_TRUE(wait_for([&] { return read_file(find_file(s / "srv", name)) == bytes; }, 10s))
            << name << "\n" << server.output_so_far();
    }
}
