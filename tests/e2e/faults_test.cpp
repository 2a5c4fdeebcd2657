// Broken transfers and their resumption, noisy lines, a full or failing
// disk, and the operator's Escape, through the real plug-ins.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "platform/faults.h"
#include "platform/fossil.h"
#include "platform/keyboard.h"
#include "platform/regs.h"
#include "platform/screen.h"
#include "platform/vectors.h"
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testhost::Host;

constexpr size_t block = 1680;

class Faults : public E2E {
protected:
    void SetUp() override { testhost::write_config(testhost::channels_on_own_ports({7, 7})); }
};

// Flips one byte of a file in place, keeping its attributes.
void damage(const std::string& path, size_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.get(c);
    f.seekp(static_cast<std::streamoff>(offset));
    f.put(static_cast<char>(c ^ 0x5A));
}

// Reads every character waiting at a driver port through int 14h, as the
// host does; the last one, or -1 when none. A shunted port answers every
// read with a zero character, so the reading is bounded by the ring size.
int read_port(uint16_t port) {
    int last = -1;
    for (size_t i = 0; i <= platform::fossil::ring_size; ++i) {
        platform::Regs r;
        r.ax = 0x2000;
        r.dx = port;
        platform::intr(platform::int_fossil, r);
        if (r.ah() != 0) return last;
        last = r.al();
    }
    return -2;
}

// A host call on a port reaches the line again once the plug-in gave the
// port back: a byte sent through int 14h on one port arrives on the other.
bool ports_given_back() {
    read_port(1);
    platform::Regs send;
    send.ax = 0x0100 | 'Z';
    send.dx = 0;
    platform::intr(platform::int_fossil, send);
    platform::fossil::pump();
    platform::fossil::pump();
    return read_port(1) == 'Z';
}

struct ResumeCase {
    Side tx, rx;
    bool damaged;
    friend void PrintTo(const ResumeCase& c, std::ostream* os) {
        *os << side_name(c.tx) << " to " << side_name(c.rx) << (c.damaged ? ", damaged copy" : "");
    }
};

class Resume : public Faults, public ::testing::WithParamInterface<ResumeCase> {};

// The line drops in the middle of 1 MiB; the receiver keeps an incomplete
// copy; sent again, the copy is checked block by block, only the rest
// travels, and the result is identical. A damaged block in the copy stops
// the check there.
TEST_P(Resume, BrokenTransferResumesByBlockCheck) {
    const ResumeCase c = GetParam();
    Source src = make_source("BIG.BIN", MiB, 99);
    Link link(*host, c.tx, c.rx);
    link.start(*host, src);
    bool hung = false;
    auto first = host->run({}, [&](Host& h) {
        if (!hung && h.tap(link.rx).bytes_in() > 500000) {
            h.tap(link.tx).hangup();
            hung = true;
        }
    });
    ASSERT_TRUE(hung);
    ASSERT_TRUE(first.finished) << history_of(host->report(link.tx)) << " / " << history_of(host->report(link.rx));
    EXPECT_NE(host->report(link.rx).text, link.received_text("BIG.BIN")) << history_of(host->report(link.rx));
    if (c.tx == Side::lineshunt) {
        EXPECT_EQ(host->report(link.tx).text, "DECONNECTE");
    }

    const std::string partial_path = link.received_path("BIG.BIN");
    ASSERT_TRUE(testhost::exists(partial_path));
    const size_t partial = fs::file_size(partial_path);
    ASSERT_GT(partial, 100 * block);
    ASSERT_LT(partial, MiB);
    if (c.rx == Side::lineshunt) {
        EXPECT_NE(testhost::dos_attributes(link.received_dos("BIG.BIN")), 0);
    }
    if (c.damaged) damage(partial_path, 4 * block + 100);
    const int first_resent = c.damaged ? 5 : static_cast<int>(partial / block) + 1;

    link.pair->raise_carrier();
    const uint64_t sent_before = host->tap(link.tx).bytes_out();
    link.start(*host, src);
    auto second = host->run();

    ASSERT_TRUE(second.finished);
    auto rx = host->report(link.rx);
    EXPECT_EQ(rx.text, link.received_text("BIG.BIN")) << history_of(rx);
    EXPECT_TRUE(saw(rx, link.verify_text())) << history_of(rx);
    EXPECT_TRUE(saw(rx, link.resume_text(first_resent))) << history_of(rx);
    EXPECT_EQ(host->report(link.tx).text, link.sent_text("BIG.BIN")) << history_of(host->report(link.tx));
    // Only the blocks from the first one that differs travel again (7-bit
    // encoding: 8 units per 7 bytes, plus headers and the block checks).
    const uint64_t rest = MiB - static_cast<uint64_t>(first_resent - 1) * block;
    const uint64_t sent = host->tap(link.tx).bytes_out() - sent_before;
    EXPECT_LT(sent, rest * 6 / 5 + 20 * (MiB / block) + 4096);
    EXPECT_GT(sent, rest);
    if (c.rx == Side::lineshunt) {
        EXPECT_TRUE(received_complete(partial_path, link.received_dos("BIG.BIN"), src.data));
    } else {
        EXPECT_TRUE(same_bytes(testhost::read_file(partial_path), src.data));
    }
}

INSTANTIATE_TEST_SUITE_P(Pairs, Resume,
                         ::testing::Values(ResumeCase{Side::lineshunt, Side::lineshunt, false},
                                           ResumeCase{Side::lineshunt, Side::lineshunt, true},
                                           ResumeCase{Side::lineshunt, Side::dialup, false},
                                           ResumeCase{Side::dialup, Side::lineshunt, false},
                                           ResumeCase{Side::dialup, Side::lineshunt, true}),
                         [](const auto& info) {
                             return std::string(side_name(info.param.tx)) + "_to_" + side_name(info.param.rx) +
                                    (info.param.damaged ? "_damaged" : "_intact");
                         });

struct CopyCase {
    Side rx;
    size_t extra;  // bytes the incomplete copy holds beyond the file
    friend void PrintTo(const CopyCase& c, std::ostream* os) { *os << side_name(c.rx) << ", " << c.extra << " extra"; }
};

class WholeCopy : public Faults, public ::testing::WithParamInterface<CopyCase> {};

// An incomplete copy that already holds every block: the check finds them
// all identical and nothing but the checks travels (a copy longer than a
// file of whole blocks matches too). The line-shunt receiver
// then marks the copy complete, cut to the announced size, with the
// sender's date, so that a later different file of that name is not
// "resumed" over it.
TEST_P(WholeCopy, IdenticalCopyIsCheckedAndMarkedComplete) {
    const CopyCase c = GetParam();
    Source src = make_source("WHOLE.BIN", 60 * block, 8);  // whole blocks: the extra bytes lie beyond the last
    Link link(*host, Side::lineshunt, c.rx);
    const std::string path = link.received_path("WHOLE.BIN");
    testhost::write_file(path, src.data + testhost::random_bytes(c.extra, 9));
    ASSERT_EQ(platform::dos::set_attributes(link.received_dos("WHOLE.BIN"), platform::dos::attr_archive),
              platform::dos::ok);
    link.start(*host, src);

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(host->report(link.tx).text, "E3 fichier parfait") << history_of(host->report(link.tx));
    EXPECT_LT(host->tap(link.tx).bytes_out(), src.data.size() / 50);
    if (c.rx == Side::lineshunt) {
        EXPECT_EQ(host->report(link.rx).text, "R3 fichier parfait") << history_of(host->report(link.rx));
        EXPECT_TRUE(received_complete(path, link.received_dos("WHOLE.BIN"), src.data));
    } else {
        EXPECT_EQ(host->report(link.rx).text, "Fichier parfaitement intègre") << history_of(host->report(link.rx));
        EXPECT_EQ(testhost::read_file(path).substr(0, src.data.size()), src.data);
    }
}

INSTANTIATE_TEST_SUITE_P(Copies, WholeCopy,
                         ::testing::Values(CopyCase{Side::lineshunt, 0}, CopyCase{Side::lineshunt, 1000},
                                           CopyCase{Side::dialup, 0}),
                         [](const auto& info) {
                             return std::string(side_name(info.param.rx)) + "_" + std::to_string(info.param.extra) +
                                    "_extra";
                         });

struct NoiseCase {
    Side tx, rx;
    int data_bits;
    friend void PrintTo(const NoiseCase& c, std::ostream* os) {
        *os << side_name(c.tx) << " to " << side_name(c.rx) << ", " << c.data_bits << " bits";
    }
};

class Noise : public Faults, public ::testing::WithParamInterface<NoiseCase> {};

// Corrupted, dropped and inserted bytes, one fault in 2000 bytes in each
// direction: repeats and restarts still deliver 1 MiB identical.
TEST_P(Noise, OneMebibyteArrivesIdenticalThroughFaults) {
    const NoiseCase c = GetParam();
    testhost::write_config(testhost::channels_on_own_ports({c.data_bits, c.data_bits}));
    lines::LoopOptions opts;
    for (auto* f : {&opts.faults_a_to_b, &opts.faults_b_to_a}) {
        f->corrupt_rate = f->drop_rate = f->insert_rate = 1.0 / 6000;
    }
    opts.faults_a_to_b.seed = 2000 + c.data_bits;
    opts.faults_b_to_a.seed = 3000 + c.data_bits;
    Source src = make_source("NOISY.BIN", MiB, 5);
    Link link(*host, c.tx, c.rx, opts);
    link.start(*host, src);

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(host->report(link.rx).text, link.received_text("NOISY.BIN")) << history_of(host->report(link.rx));
    EXPECT_EQ(host->report(link.tx).text, link.sent_text("NOISY.BIN")) << history_of(host->report(link.tx));
    EXPECT_TRUE(same_bytes(testhost::read_file(link.received_path("NOISY.BIN")), src.data));
}


class NumberNoise : public Faults, public ::testing::WithParamInterface<std::tuple<NoiseCase, int>> {};

// Noise on block numbers only: one header in twenty reaches the receiver
// with a digit of its number changed, so its block arrives under another
// block's number with a check that matches its data. Whatever the seed,
// the copy is the source.
TEST_P(NumberNoise, EveryCopyIsTheSource) {
    const auto [c, seed] = GetParam();
    testhost::write_config(testhost::channels_on_own_ports({c.data_bits, c.data_bits}));
    lines::LoopOptions opts;
    opts.faults_a_to_b.renumber_rate = 1.0 / 20;
    opts.faults_a_to_b.seed = static_cast<uint64_t>(seed);
    Source src = make_source("NUMBERS.BIN", 256 * 1024, static_cast<uint64_t>(seed));
    Link link(*host, c.tx, c.rx, opts);
    link.start(*host, src);

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(host->report(link.rx).text, link.received_text("NUMBERS.BIN")) << history_of(host->report(link.rx)) << " / " << history_of(host->report(link.tx));
    EXPECT_TRUE(same_bytes(testhost::read_file(link.received_path("NUMBERS.BIN")), src.data));
}

const NoiseCase noise_pairs[] = {
    NoiseCase{Side::lineshunt, Side::lineshunt, 7}, NoiseCase{Side::lineshunt, Side::lineshunt, 8},
    NoiseCase{Side::lineshunt, Side::dialup, 7},    NoiseCase{Side::dialup, Side::lineshunt, 7},
    NoiseCase{Side::dialup, Side::dialup, 7},
};

std::string noise_name(const NoiseCase& c) {
    return std::string(side_name(c.tx)) + "_to_" + side_name(c.rx) + "_" + std::to_string(c.data_bits) + "bits";
}

INSTANTIATE_TEST_SUITE_P(Pairs, Noise, ::testing::ValuesIn(noise_pairs),
                         [](const auto& info) { return noise_name(info.param); });

INSTANTIATE_TEST_SUITE_P(Seeds, NumberNoise, ::testing::Combine(::testing::ValuesIn(noise_pairs), ::testing::Range(1, 17)),
                         [](const auto& info) {
                             return noise_name(std::get<0>(info.param)) + "_seed_" +
                                    std::to_string(std::get<1>(info.param));
                         });

struct SlowCase {
    uint32_t baud;
    Side tx, rx;
    friend void PrintTo(const SlowCase& c, std::ostream* os) {
        *os << side_name(c.tx) << " to " << side_name(c.rx) << " at " << c.baud << " baud";
    }
};

class SlowLine : public Faults, public ::testing::WithParamInterface<SlowCase> {};

// On a throttled line a full 7-bit block takes 10 bits per byte of its
// ~1950 bytes: 2 s at 9600 baud, 8 s at 2400, 16 s at 1200, longer than
// the 15 s wait for block data, which therefore counts silence only.
TEST_P(SlowLine, TransferCompletesEvenWhenABlockOutlastsTheWait) {
    const SlowCase c = GetParam();
    lines::LoopOptions opts;
    opts.baud = c.baud;
    Source src = make_source("SLOW.BIN", 12 * block, c.baud);
    Link link(*host, c.tx, c.rx, opts);
    link.start(*host, src);
    testhost::RunLimits limits;
    limits.max_virtual_ms = 20 * 60 * 1000;

    auto result = host->run(limits);

    ASSERT_TRUE(result.finished) << "still running after " << result.virtual_ms / 1000
                                 << " s: " << history_of(host->report(link.tx)) << " / "
                                 << history_of(host->report(link.rx));
    EXPECT_EQ(host->report(link.rx).text, link.received_text("SLOW.BIN")) << history_of(host->report(link.rx));
    EXPECT_EQ(host->report(link.tx).text, link.sent_text("SLOW.BIN")) << history_of(host->report(link.tx));
    EXPECT_TRUE(same_bytes(testhost::read_file(link.received_path("SLOW.BIN")), src.data));
}

INSTANTIATE_TEST_SUITE_P(
    Bauds, SlowLine,
    ::testing::Values(SlowCase{9600, Side::lineshunt, Side::lineshunt}, SlowCase{2400, Side::lineshunt, Side::dialup},
                      SlowCase{2400, Side::dialup, Side::lineshunt}, SlowCase{1200, Side::lineshunt, Side::lineshunt},
                      SlowCase{1200, Side::lineshunt, Side::dialup}, SlowCase{1200, Side::dialup, Side::lineshunt},
                      SlowCase{1200, Side::dialup, Side::dialup}),
    [](const auto& info) {
        return std::string(side_name(info.param.tx)) + "_to_" + side_name(info.param.rx) + "_" +
               std::to_string(info.param.baud);
    });

struct DiskCase {
    Side tx, rx;
    uint64_t failing_write;  // the receiver's write (one a block) that fails; 0: too little space
    std::string rx_text;
    friend void PrintTo(const DiskCase& c, std::ostream* os) {
        *os << side_name(c.tx) << " to " << side_name(c.rx) << ", write " << c.failing_write << " fails";
    }
};

class DiskFull : public Faults, public ::testing::WithParamInterface<DiskCase> {};

constexpr uint64_t blocks_of_full = 60;  // 100000 bytes

// Too little space: refused before anything is written. A write failing,
// in the middle or the last one: no acknowledgement of that block goes
// out, the transfer ends with the disk status, the part received is never
// marked complete, and the sender fails too instead of reporting success.
TEST_P(DiskFull, ReceiverRefusesOrStopsWithoutACompleteFile) {
    const DiskCase c = GetParam();
    Source src = make_source("FULL.BIN", 100000, 3);
    if (c.failing_write == 0) {
        platform::dos::report_free_space(50000);
    } else {
        platform::dos::fail_writes_after(c.failing_write);
    }
    Link link(*host, c.tx, c.rx);
    host->tap(link.rx).set_recording(true);
    link.start(*host, src);

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(host->report(link.rx).text, c.rx_text) << history_of(host->report(link.rx));
    const std::string path = link.received_path("FULL.BIN");
    char ack[8];
    std::snprintf(ack, sizeof ack, "%04llX\x13H", static_cast<unsigned long long>(c.failing_write));
    EXPECT_EQ(host->tap(link.rx).sent().find(ack), std::string::npos) << "the failed block was acknowledged";
    if (c.failing_write == 0) {
        EXPECT_EQ(host->report(link.tx).text, c.tx == Side::lineshunt ? "E3 FICHIER REFUSE" : "Fichier refusé");
        EXPECT_FALSE(testhost::exists(path));
    } else {
        const auto tx = host->report(link.tx);
        EXPECT_FALSE(tx.text.empty());
        EXPECT_NE(tx.text, link.sent_text("FULL.BIN")) << history_of(tx);
        ASSERT_TRUE(testhost::exists(path));
        EXPECT_LT(fs::file_size(path), src.data.size());
        EXPECT_NE(testhost::dos_attributes(link.received_dos("FULL.BIN")), 0);
    }
}

std::vector<DiskCase> disk_cases() {
    std::vector<DiskCase> cases{{Side::lineshunt, Side::lineshunt, 0, "R3 DISQUE PLEIN"},
                                {Side::dialup, Side::dialup, 0, "Espace disque insuffisant"}};
    for (Side tx : {Side::lineshunt, Side::dialup})
        for (Side rx : {Side::lineshunt, Side::dialup})
            for (uint64_t write : {uint64_t{10}, blocks_of_full})
                cases.push_back({tx, rx, write, rx == Side::lineshunt ? "R3 PB DISQUE" : "Problème disque. "});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Receivers, DiskFull, ::testing::ValuesIn(disk_cases()), [](const auto& info) {
    const DiskCase& c = info.param;
    return std::string(side_name(c.tx)) + "_to_" + side_name(c.rx) +
           (c.failing_write == 0 ? std::string("_space_short") : "_write_" + std::to_string(c.failing_write) + "_fails");
});

// Unloading the library in the middle of a transfer closes the files, so
// the part received stays as an incomplete copy, and gives the ports back;
// loaded again, the transfer resumes from that copy.
TEST_F(Faults, UnloadDuringATransferKeepsAResumableCopy) {
    Source src = make_source("UNLOAD.BIN", 300000, 17);
    Link link(*host, Side::lineshunt, Side::lineshunt);
    link.start(*host, src);
    host->run({}, [&](Host& h) {
        if (h.running(link.rx) && h.tap(link.rx).bytes_in() > 150000) h.unload(testhost::Variant::lineshunt);
    });

    ASSERT_TRUE(testhost::exists("DST/UNLOAD.BIN"));
    EXPECT_NE(testhost::dos_attributes("DST\\UNLOAD.BIN"), 0);
    ASSERT_GE(fs::file_size("DST/UNLOAD.BIN"), 50 * block);
    EXPECT_TRUE(ports_given_back());

    host->load(testhost::Variant::lineshunt);
    link.start(*host, src);
    ASSERT_TRUE(host->run().finished);
    EXPECT_TRUE(saw(host->report(link.rx), "R3 reconst. dyn.")) << history_of(host->report(link.rx));
    EXPECT_TRUE(received_complete("DST/UNLOAD.BIN", "DST\\UNLOAD.BIN", src.data));
}

// A list of 11 files in 23 counted lines: names, one unused line, their
// directories.
std::vector<Source> write_batch(size_t count) {
    std::vector<Source> files;
    std::string list;
    for (size_t i = 1; i <= count; ++i) {
        std::string name = (i < 10 ? "F0" : "F") + std::to_string(i) + ".BIN";
        files.push_back(make_source(name, 1000 + i * 9973, 40 + i));
        list += (i % 2 ? name : "  " + name + "\tversion " + std::to_string(i)) + "\r\n";
    }
    list += "-\r\n";
    for (size_t i = 1; i <= count; ++i) list += (i % 2 ? "SRC" : "SRC\\") + std::string("\r\n");
    testhost::write_file("LISTE.TXT", list);
    return files;
}

// Last-file flags of the file headers (EOT "C" flag, size and date in 16
// hexadecimal digits, DC3 "A", after the name) in a recorded stream.
std::string last_file_flags(const std::string& stream) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    std::string flags;
    for (size_t eot = stream.find('\x04'); eot != std::string::npos; eot = stream.find('\x04', eot + 1)) {
        if (eot + 21 > stream.size()) break;
        bool header = stream[eot + 1] == 'C' && stream.compare(eot + 19, 2,
                                                               "\x13"
                                                               "A") == 0;
        for (size_t i = eot + 3; header && i < eot + 19; ++i) header = hex(stream[i]);
        if (header) flags += stream[eot + 2];
    }
    return flags;
}

TEST_F(Faults, BatchOfElevenFilesArrivesInOneSessionTheLastOneFlagged) {
    auto files = write_batch(11);
    Link link(*host, Side::lineshunt, Side::lineshunt);
    host->tap(link.tx).set_recording(true);
    host->start(link.rx, 'R', "DST");
    host->start(link.tx, 'L', "LISTE.TXT");

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(host->report(link.rx).text, " F11.BIN reçu") << history_of(host->report(link.rx));
    EXPECT_EQ(host->report(link.tx).text, " F11.BIN émis") << history_of(host->report(link.tx));
    EXPECT_EQ(last_file_flags(host->tap(link.tx).sent()), "@@@@@@@@@@A");
    EXPECT_FALSE(saw(host->report(link.tx), "TIME-OUT")) << "a clean batch reported a time-out";
    for (const auto& f : files) EXPECT_TRUE(received_complete("DST/" + f.name, "DST\\" + f.name, f.data)) << f.name;
}

// F7 aborts the one channel whose number the host shows at row 0, columns
// 64-65; the other pair is left alone.
TEST_F(Faults, F7EndsOnlyTheChannelShownOnTheScreen) {
    testhost::write_config(testhost::channels_on_own_ports({7, 7, 7, 7}));
    Source a = make_source("KEEP.BIN", 300000, 61);
    Source b = make_source("STOP.BIN", 300000, 62);
    Link kept(*host, Side::lineshunt, Side::lineshunt);
    auto pair = lines::make_loop_pair();
    int tx = host->add_lineshunt(3, pair->a(), 2);
    int rx = host->add_lineshunt(4, pair->b(), 3);
    fs::create_directory("DST4");
    kept.start(*host, a);
    host->start(rx, 'R', "DST4");
    host->start(tx, 'E', b.dos_path);
    platform::screen::put(0, 64, '0');
    platform::screen::put(0, 65, '4');
    bool pressed = false;
    auto result = host->run({}, [&](Host& h) {
        if (!pressed && h.tap(rx).bytes_in() > 100000) {
            platform::keyboard::push(platform::keyboard::scan_f7, 0);
            pressed = true;
        }
    });

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(host->report(rx).text, "R3 ARRET SERVICE");
    EXPECT_NE(host->report(tx).text, " STOP.BIN émis");
    EXPECT_TRUE(host->host_keys().empty()) << "the F7 reached the host";
    EXPECT_NE(testhost::dos_attributes("DST4\\STOP.BIN"), 0);
    EXPECT_EQ(host->report(kept.rx).text, " KEEP.BIN reçu");
    EXPECT_TRUE(received_complete("DST/KEEP.BIN", "DST\\KEEP.BIN", a.data));
}

TEST_F(Faults, EscapeEndsBothChannelsAndLeavesTheFileResumable) {
    auto files = write_batch(11);
    Link link(*host, Side::lineshunt, Side::lineshunt);
    host->start(link.rx, 'R', "DST");
    host->start(link.tx, 'L', "LISTE.TXT");
    bool pressed = false;
    auto result = host->run({}, [&](Host& h) {
        if (!pressed && h.tap(link.rx).bytes_in() > 200000) {
            platform::keyboard::push(0, platform::keyboard::char_escape);
            pressed = true;
        }
    });

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(host->report(link.tx).text, "L3 ARRET SERVICE");
    EXPECT_EQ(host->report(link.rx).text, "R3 ARRET SERVICE");
    EXPECT_TRUE(host->host_keys().empty()) << "the Escape reached the host";
    EXPECT_TRUE(ports_given_back());

    const Source* partial = nullptr;
    for (const auto& f : files) {
        if (!testhost::exists("DST/" + f.name)) continue;
        if (testhost::dos_attributes("DST\\" + f.name) == 0) {
            EXPECT_TRUE(received_complete("DST/" + f.name, "DST\\" + f.name, f.data)) << f.name;
        } else {
            EXPECT_EQ(partial, nullptr) << "two incomplete files";
            partial = &f;
        }
    }
    ASSERT_NE(partial, nullptr);
    ASSERT_GE(fs::file_size("DST/" + partial->name), block) << "too little received to resume";

    host->start(link.rx, 'R', "DST");
    host->start(link.tx, 'E', partial->dos_path);
    ASSERT_TRUE(host->run().finished);
    EXPECT_TRUE(saw(host->report(link.rx), "R3 reconst. dyn.")) << history_of(host->report(link.rx));
    EXPECT_TRUE(received_complete("DST/" + partial->name, "DST\\" + partial->name, partial->data));
}

}  // namespace
}  // namespace e2e
