// What a user sees of a transfer: the closing summary, the pace of the
// JSON events, rates counted from the first byte.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <thread>

#include "process.h"

using namespace e2e;

namespace {

size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

std::vector<std::string> lines_with(const std::string& text, const std::string& part) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(part) != std::string::npos) out.push_back(line);
    return out;
}

// The number of a JSON member in an event line ("seconds":0.412).
double number_in(const std::string& event, const std::string& member) {
    std::smatch m;
    if (!std::regex_search(event, m, std::regex("\"" + member + "\":([0-9.]+)"))) return -1;
    return std::stod(m[1]);
}

}  // namespace

// A fast transfer moves its percent a hundred times within a second: the
// JSON stream carries the first record of the file and then at most two a
// second, every other text at once, and no empty event.
TEST(JsonEvents, ProgressIsPacedAndNoEventIsEmpty) {
    Scratch s;
    write_file(s / "out/big.bin", random_bytes(8'000'000, 5));
    fs::create_directories(s / "in");
    const auto port = std::to_string(free_tcp_port());
    Process receiver(razu_binary(), {"--json", "receive", "--line", "tcp-listen:127.0.0.1:" + port}, s / "in");
    const auto t0 = std::chrono::steady_clock::now();
    const Result sent = razu({"--json", "send", "big.bin", "--line", "tcp:127.0.0.1:" + port}, s / "out", 120s);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const Result got = receiver.wait(30s);
    ASSERT_EQ(sent.status, 0) << sent.output;
    ASSERT_EQ(got.status, 0) << got.output;
    for (const Result* r : {&sent, &got}) {
        const auto records = lines_with(r->output, "BIG.BIN");
        size_t percents = 0;
        for (const auto& l : records)
            if (l.find(R"("event":"status")") != std::string::npos && l.find("%\"}") != std::string::npos) ++percents;
        EXPECT_LE(percents, static_cast<size_t>(2 + 2 * elapsed)) << elapsed << " s\n" << r->output;
        EXPECT_LE(count_of(r->output, R"("event":"progress")"), static_cast<size_t>(2 + elapsed)) << r->output;
        EXPECT_EQ(count_of(r->output, R"("text":"")"), 0u) << r->output;
        // The status texts that are no progress record all go out.
        EXPECT_EQ(count_of(r->output, R"("event":"status","channel":1,"text":" BIG.BIN )"), 1u) << r->output;
    }
}

// A batch whose second file the receiver stores under another name (a
// complete one of that name is there already): the closing summary of the
// receiver names every file, as sent and as stored, with its full path.
TEST(ClosingSummary, NamesEveryFileWhereItIsStoredAndUnderWhatName) {
    Scratch s;
    write_file(s / "out/first.txt", "first\r\n");
    write_file(s / "out/mid.dat", random_bytes(50'000, 2));
    write_file(s / "in/MID.DAT", "complete already");
    const auto port = std::to_string(free_tcp_port());
    Process receiver(razu_binary(), {"--plain", "receive", "--line", "tcp-listen:127.0.0.1:" + port}, s / "in");
    const Result sent = razu({"--plain", "send", "first.txt", "mid.dat", "--line", "tcp:127.0.0.1:" + port},
                             s / "out", 120s);
    const Result got = receiver.wait(30s);
    ASSERT_EQ(sent.status, 0) << sent.output;
    ASSERT_EQ(got.status, 0) << got.output;
    const std::string in = fs::canonical(s / "in").string();
    EXPECT_EQ(lines_with(got.output, "summary: FIRST.TXT: 7 B, stored as " + in + "/FIRST.TXT, new").size(), 1u)
        << got.output;
    EXPECT_EQ(lines_with(got.output, "summary: MID.DAT: 50.0 kB, stored as " + in +
                                         "/MID____1.DAT (under another name, MID____1.DAT), new")
                  .size(),
              1u)
        << got.output;
    EXPECT_EQ(lines_with(got.output, "summary: 2 of 2 files received, 50.0 kB in ").size(), 1u) << got.output;
    const std::string out = fs::canonical(s / "out").string();
    // Version 5 tells the sender the other name.
    EXPECT_EQ(lines_with(sent.output, "summary: MID.DAT: 50.0 kB, from " + out +
                                          "/mid.dat (stored by the receiver as MID____1.DAT), new")
                  .size(),
              1u)
        << sent.output;
    EXPECT_EQ(read_file(s / "in/MID.DAT"), "complete already");
}

// A receiver on a pty whose far end is held open long before the sender
// starts: its command runs meanwhile, but its seconds and rate count from
// the first byte, as the sender's do.
TEST(Rates, CountFromTheFirstByteNotTheWaitForTheCaller) {
    Scratch s;
    write_file(s / "out/data.bin", random_bytes(2'000'000, 9));
    fs::create_directories(s / "in");
    Process receiver(razu_binary(), {"--json", "receive", "--line", "pty:" + (s / "rx").string()}, s / "in");
    ASSERT_TRUE(wait_for([&] { return fs::exists(fs::symlink_status(s / "rx")); }, 10s));
    Process socat("socat", {(s / "rx").string() + ",raw,echo=0", "pty,raw,echo=0,link=" + (s / "tx").string()},
                  s.path());
    ASSERT_TRUE(wait_for([&] { return fs::exists(s / "tx"); }, 10s));
    ASSERT_TRUE(wait_for([&] { return receiver.output_so_far().find(R"("event":"start")") != std::string::npos; }, 10s))
        << receiver.output_so_far();
    std::this_thread::sleep_for(4s);
    const Result sent = razu({"--json", "--ignore-dcd", "send", "data.bin", "--line",
                              "serial:" + (s / "tx").string() + ",115200,8N1"},
                             s / "out", 120s);
    const Result got = receiver.wait(30s);
    ASSERT_EQ(sent.status, 0) << sent.output;
    ASSERT_EQ(got.status, 0) << got.output;
    const auto sent_end = lines_with(sent.output, R"("event":"end","channel":1)");
    const auto got_end = lines_with(got.output, R"("event":"end","channel":1)");
    ASSERT_EQ(sent_end.size(), 1u) << sent.output;
    ASSERT_EQ(got_end.size(), 1u) << got.output;
    const double tx_seconds = number_in(sent_end[0], "seconds"), rx_seconds = number_in(got_end[0], "seconds");
    EXPECT_LT(rx_seconds, tx_seconds + 2) << got_end[0] << "\n" << sent_end[0];
    const auto sent_summary = lines_with(sent.output, R"("event":"summary")");
    const auto got_summary = lines_with(got.output, R"("event":"summary")");
    ASSERT_EQ(sent_summary.size(), 1u) << sent.output;
    ASSERT_EQ(got_summary.size(), 1u) << got.output;
    const double tx_rate = number_in(sent_summary[0], "rate"), rx_rate = number_in(got_summary[0], "rate");
    EXPECT_GT(rx_rate, tx_rate / 2) << got_summary[0] << "\n" << sent_summary[0];
    EXPECT_GT(tx_rate, 0) << sent_summary[0];
}
