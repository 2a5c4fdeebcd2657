// razu on real paths: long directories, checks before the line opens, whole
// batches, version.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#include "process.h"
#include "tests/support/sockets.h"

using namespace e2e;

namespace {

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

// A copy left incomplete by a broken transfer carries the archive bit.
void mark_incomplete(const fs::path& p) { ASSERT_EQ(::setxattr(p.c_str(), "user.DOSATTRIB", "0x20", 4, 0), 0); }

}  // namespace

TEST(Paths, LongDirectoriesOnBothSidesKeepEveryName) {
    struct Case {
        const char* variant;
        std::vector<std::string> names;  // several: a batch
    };
    const Case cases[] = {
        {"shunt", {"RANDOM_256K.BIN", "second-file-with-a-longer-name.data"}},
        {"dial", {"RANDOM_256K.BIN"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        Scratch s;
        // Both directories are far longer than the 79 characters a plug-in keeps.
        const fs::path deep = s / (std::string(60, 'o') + "/" + std::string(60, 'u') + "/2026");
        const fs::path inbox = s / (std::string(70, 'i') + "/" + std::string(70, 'n'));
        std::vector<std::string> args = {"--plain", "send"};
        for (size_t i = 0; i < c.names.size(); ++i) {
            write_file(deep / c.names[i], random_bytes(3000 + 1000 * i, static_cast<unsigned>(i)));
            args.push_back((deep / c.names[i]).string());
        }
        const auto port = std::to_string(free_tcp_port());
        Process receiver(razu_binary(),
                         {"--json", "receive", inbox.string(), "--line", "tcp-listen:127.0.0.1:" + port, "--variant",
                          c.variant},
                         s.path());
        args.insert(args.end(), {"--line", "tcp:127.0.0.1:" + port, "--variant", c.variant});
        const Result sent = razu(args, s.path(), 60s);
        const Result got = receiver.wait(30s);
        EXPECT_EQ(sent.status, 0) << sent.output;
        EXPECT_EQ(got.status, 0) << got.output;
        for (const auto& name : c.names) {
            const fs::path f = find_file(inbox, name);
            ASSERT_FALSE(f.empty()) << name << "\n" << got.output;
            EXPECT_EQ(read_file(f), read_file(deep / name)) << name;
            // The end event names the file and where it is.
            EXPECT_NE(got.output.find("\"path\":\"" + f.string() + "\""), std::string::npos) << got.output;
        }
        EXPECT_EQ(count_of(got.output, "\"event\":\"end\",\"channel\":1,"), c.names.size()) << got.output;
    }
}

TEST(Checks, BadItemsAreRefusedBeforeTheLineOpens) {
    Scratch s;
    write_file(s / "ok.txt", "fine");
    write_file(s / "empty.txt", "");
    write_file(s / "mixed/report.txt", "lower");
    write_file(s / "mixed/REPORT.TXT", "upper");
    write_file(s / "ro.txt", "read-only");
    fs::permissions(s / "ro.txt", fs::perms::owner_read | fs::perms::group_read);
    write_file(s / "a file.txt", "blank");
    write_file(s / (std::string(77, 'n') + ".t"), "long");
    write_file(s / "list.txt", "ok.txt\nabsent.txt\n-\n.\n.\n");
    write_file(s / "drive.txt", "ok.txt\n-\nC:\\OUT\n");
    write_file(s / "plainfile", "x");
    fs::create_directories(s / "adir");
    {
        // One byte past the 65535 blocks a transfer can number.
        std::ofstream(s / "huge.bin").close();
        fs::resize_file(s / "huge.bin", 65535ull * 1680 + 1);
    }
    // Nothing listens there: a command that opened the line would fail with exit 1.
    const testhost::RefusingPort nobody;
    const std::string line = "tcp:127.0.0.1:" + std::to_string(nobody.port());
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> needles;
    };
    const Case cases[] = {
        {{"send", "absent.txt"}, {"absent.txt: No such file or directory"}},
        {{"send", "adir"}, {"adir: not a regular file"}},
        {{"send", "empty.txt"}, {"empty.txt: empty"}},
        {{"send", "huge.bin", "--max-version", "4"},
         {"huge.bin: 110098801 bytes: larger than the 110098800 bytes (65535 blocks)"}},
        {{"send", "huge.bin", "--data-bits", "7"}, {"huge.bin: 110098801 bytes"}},
        {{"send", "huge.bin", "--variant", "dial", "--data-bits", "7"}, {"huge.bin: 110098801 bytes"}},
        {{"send", "mixed/report.txt"}, {"would send REPORT.TXT"}},
        {{"send", "ro.txt", "--variant", "dial"}, {"ro.txt: read-only"}},
        {{"send", "a file.txt"}, {"blank"}},
        {{"send", std::string(77, 'n') + ".t"}, {"longer than the 76 characters"}},
        // Every bad file of a batch, in one refusal.
        {{"send", "ok.txt", "absent.txt", "empty.txt", "adir"},
         {"3 problems", "absent.txt: No such", "empty.txt: empty", "adir: not a regular"}},
        {{"batch", "list.txt"}, {"./absent.txt: No such file"}},
        {{"batch", "drive.txt"}, {"DOS drive"}},
        {{"batch", "missing-list.txt"}, {"list missing-list.txt: No such file"}},
        {{"receive", "plainfile/in"}, {"receiving directory plainfile/in: cannot be made"}},
        {{"receive", "plainfile"}, {"receiving directory plainfile: not a directory"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = {"--plain"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"--line", line});
        const Result r = razu(args, s.path(), 20s);
        EXPECT_EQ(r.status, 2) << r.output;
        for (const auto& n : c.needles) EXPECT_NE(r.output.find(n), std::string::npos) << n << "\n" << r.output;
    }
}

// Version 5 carries any size: a channel that offers it, of either
// plug-in, lets the file past the checks, and the command goes on to its
// line.
TEST(Checks, FileBeyondVersionFourGoesOnALineOfferingFive) {
    Scratch s;
    {
        std::ofstream(s / "huge.bin").close();
        fs::resize_file(s / "huge.bin", 65535ull * 1680 + 1);
    }
    const testhost::RefusingPort nobody;
    for (const char* variant : {"shunt", "dial"}) {
        SCOPED_TRACE(variant);
        const Result r = razu({"--plain", "--connect-timeout", "1", "send", "huge.bin", "--variant", variant, "--line",
                               "tcp:127.0.0.1:" + std::to_string(nobody.port())},
                              s.path(), 30s);
        EXPECT_EQ(r.status, 3) << r.output;  // past the checks, to the unreachable peer
        EXPECT_EQ(r.output.find("larger than"), std::string::npos) << r.output;
    }
}

TEST(Checks, UnreachablePeerFailsTheCommandNotItsUsage) {
    Scratch s;
    write_file(s / "ok.txt", "fine");
    const testhost::RefusingPort nobody;
    const std::string line = "tcp:127.0.0.1:" + std::to_string(nobody.port());
    const Result r = razu({"--plain", "send", "ok.txt", "--line", line}, s.path(), 30s);
    EXPECT_EQ(r.status, 3) << r.output;
    EXPECT_NE(r.output.find(line.substr(4)), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("refused"), std::string::npos) << r.output;
}

TEST(Checks, FileLeftOutOfABatchIsNamedAndFailsTheCommand) {
    Scratch s;
    // Large enough to be still on the line when the second file goes.
    write_file(s / "out/first.bin", random_bytes(24 * 1024 * 1024, 1));
    write_file(s / "out/second.bin", random_bytes(2000, 2));
    write_file(s / "out/third.bin", random_bytes(2000, 3));
    fs::create_directories(s / "in");
    const auto port = std::to_string(free_tcp_port());
    Process receiver(razu_binary(), {"--plain", "receive", "--line", "tcp-listen:127.0.0.1:" + port}, s / "in");
    Process sender(razu_binary(),
                   {"--json", "send", "first.bin", "second.bin", "third.bin", "--line", "tcp:127.0.0.1:" + port},
                   s / "out");
    // The second file goes while the first is on the line: the plug-in
    // skips it when its turn comes.
    ASSERT_TRUE(wait_for([&] { return !find_file(s / "in", "first.bin").empty(); }, 30s)) << receiver.output_so_far();
    fs::remove(s / "out/second.bin");
    const Result r = sender.wait(120s);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(R"("result":"skipped","file":"second.bin")"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("missing or empty when its turn came"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(R"("result":"failed","line":"tcp:127.0.0.1:)" + port + R"(","left_out":1)"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(R"("result":"completed","file":"THIRD.BIN")"), std::string::npos) << r.output;
    EXPECT_EQ(read_file(find_file(s / "in", "third.bin")), read_file(s / "out/third.bin"));
}

// The receiver holds an identical incomplete copy of the batch's second
// file: the block check finds it whole, the plug-ins end their commands and
// the sender opens a new session for the third file, which razu receives on
// the same line.
TEST(WholeBatch, FileFoundWholeMidBatchThenTheRestArrives) {
    for (const bool serve : {false, true}) {
        SCOPED_TRACE(serve ? "serve" : "receive");
        Scratch s;
        const std::vector<std::pair<std::string, std::string>> files = {
            {"A.BIN", random_bytes(5000, 1)}, {"B.BIN", random_bytes(12000, 2)}, {"C.BIN", random_bytes(3000, 3)}};
        for (const auto& [name, bytes] : files) write_file(s / "out" / name, bytes);
        write_file(s / "in/B.BIN", files[1].second);
        mark_incomplete(s / "in/B.BIN");
        const auto port = std::to_string(free_tcp_port());
        std::unique_ptr<Process> receiver;
        if (serve) {
            write_file(s / "in/zodida.cfg",
                       "NOMBRE=1\r\nVOIE=1 TCP 1\r\nDATA=8\r\nLIGNE=tcp-listen:127.0.0.1:" + port + "\r\n");
            write_file(s / "in/jobs.txt", "1 shunt receive - repeat\n");
            receiver = std::make_unique<Process>(razu_binary(), std::vector<std::string>{"--json", "serve", "--jobs", "jobs.txt"},
                                                 s / "in");
        } else {
            receiver = std::make_unique<Process>(
                razu_binary(), std::vector<std::string>{"--json", "receive", "--line", "tcp-listen:127.0.0.1:" + port},
                s / "in");
        }
        // Version "4" says "fichier parfait" of a copy found whole; version
        // "5" always sends the last block, so the sender keeps to "4" here.
        const Result sent = razu({"--plain", "--max-version", "4", "send", "A.BIN", "B.BIN", "C.BIN", "--line",
                                  "tcp:127.0.0.1:" + port},
                                 s / "out", 60s);
        EXPECT_EQ(sent.status, 0) << sent.output;
        EXPECT_NE(sent.output.find("fichier parfait"), std::string::npos) << sent.output;
        std::string got;
        if (serve) {
            EXPECT_TRUE(wait_for([&] { return read_file(s / "in/C.BIN") == files[2].second; }, 10s));
            receiver->interrupt();
        }
        const Result r = receiver->wait(30s);
        got = r.output;
        if (!serve) {
            EXPECT_EQ(r.status, 0) << got;
        }
        for (const auto& [name, bytes] : files) {
            EXPECT_EQ(read_file(s / "in" / name), bytes) << name;
            EXPECT_NE(got.find(R"("result":"completed","file":")" + name + "\""), std::string::npos) << name << got;
        }
        EXPECT_EQ(count_of(got, "\"event\":\"end\",\"channel\":1,"), 3u) << got;
    }
}

// More files than one list holds: the sender runs list after list on the
// same connection, the receiver takes each list's sessions until the
// sender hangs up, and each side ends once.
TEST(WholeBatch, TwoHundredFilesInOneSend) {
    Scratch s;
    std::vector<std::string> args = {"--plain", "send"};
    for (int i = 0; i < 200; ++i) {
        const std::string name = "F" + std::to_string(i) + ".BIN";
        write_file(s / "out" / name, random_bytes(1024, static_cast<unsigned>(i)));
        args.push_back(name);
    }
    const auto port = std::to_string(free_tcp_port());
    args.insert(args.end(), {"--line", "tcp:127.0.0.1:" + port});
    Process receiver(razu_binary(), {"--plain", "receive", "inbox", "--line", "tcp-listen:127.0.0.1:" + port},
                     s.path());
    const Result sent = razu(args, s / "out", 120s);
    const Result got = receiver.wait(30s);
    EXPECT_EQ(sent.status, 0) << sent.output;
    EXPECT_EQ(got.status, 0) << got.output;
    EXPECT_EQ(count_of(sent.output, "] end: "), 1u) << sent.output;
    EXPECT_EQ(count_of(sent.output, " sent from "), 200u) << sent.output;
    for (int i = 0; i < 200; ++i) {
        const std::string name = "F" + std::to_string(i) + ".BIN";
        SCOPED_TRACE(name);
        const fs::path copy = s / "inbox" / name;
        EXPECT_TRUE(read_file(copy) == read_file(s / "out" / name)) << "missing or different";
        char mark[8] = {};
        EXPECT_LT(::getxattr(copy.c_str(), "user.DOSATTRIB", mark, sizeof mark), 0) << "still marked incomplete";
    }
}

TEST(Version, NamesRazuAndBothPlugins) {
    Scratch s;
    const Result r = razu({"--version"}, s.path(), 20s);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* needle : {"razu 3.10\n", "libvavudeda.so (line shunt) 3.10", "libvededevu.so (dial-up) 1.0"})
        EXPECT_NE(r.output.find(needle), std::string::npos) << needle << "\n" << r.output;
    const Result missing = razu({"--plugins", s.path().string(), "--version"}, s.path(), 20s);
    EXPECT_EQ(missing.status, 1) << missing.output;
    EXPECT_NE(missing.output.find("libvededevu.so"), std::string::npos) << missing.output;
}
