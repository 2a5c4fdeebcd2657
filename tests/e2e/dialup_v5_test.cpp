// The dial-up variant at version "5" on 8-bit lines: against itself and
// the line-shunt variant both ways, over an incomplete copy, onto a full
// disk, beside a complete file of the same name, and against peers that
// know only older versions. What travels is read back from the
// host's tap of the sender's line.
#include <gtest/gtest.h>

#include "platform/dosfile.h"
#include "platform/faults.h"
#include "protocol/v5_wire.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scripted_peers.h"

namespace e2e {
namespace {

namespace v5 = protocol::v5;
namespace dos = platform::dos;

constexpr size_t block = 1680;
const std::string DC3A = "\x13" "A";
const std::string opening5 = "\x1B%VD5.0" + DC3A;
const std::string answer5 = "Razu-RIZ5.0" + v5::window_field(v5::default_window) + DC3A;

// The version 5 messages of a stretch of the line.
struct Traffic {
    uint64_t blocks = 0, checks = 0, digests = 0, junk = 0;
    bool ends_with_session_end = false;
};

Traffic traffic_of(std::string_view line) {
    Traffic t;
    for (v5::Message m = v5::next_message(line); m.kind != v5::Message::Kind::none; m = v5::next_message(line)) {
        t.blocks += m.kind == v5::Message::Kind::block && m.check_ok;
        t.checks += m.kind == v5::Message::Kind::check;
        t.digests += m.kind == v5::Message::Kind::digest;
        t.junk += m.kind == v5::Message::Kind::junk;
        t.ends_with_session_end = m.kind == v5::Message::Kind::session_end;
        line.remove_prefix(m.length);
    }
    return t;
}

bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// A sender on channel 1 and a receiver on channel 2, both on 8-bit lines.
class V5Link : public E2E, public Roles {
protected:
    V5Link(Side tx_side, Side rx_side) : Roles{tx_side, rx_side} {
        testhost::write_config(testhost::channels_on_own_ports({8, 8}));
        tx = add(tx_side, 1, pair->a());
        rx = add(rx_side, 2, pair->b());
    }
    int add(Side s, uint8_t voie, std::shared_ptr<platform::Line> line) {
        return s == Side::lineshunt ? host->add_lineshunt(voie, std::move(line), voie - 1)
                                    : host->add_dialup(voie, std::move(line), 8);
    }
    void run(const Source& src) {
        host->tap(tx).set_recording(true);
        host->start(rx, 'R', rx_side == Side::lineshunt ? "DST" : "");
        host->start(tx, 'E', src.dos_path);
        ASSERT_TRUE(host->run().finished) << history_of(host->report(tx)) << " / " << history_of(host->report(rx));
    }
    // What the sender sent after its opening and version 5 file header,
    // checking both.
    std::string after_header(const Source& src) {
        const char type = tx_side == Side::dialup ? '@' : 'C';
        const std::string head =
            opening5 + v5::file_header(src.name, type, true, src.data.size(), source_date());
        const std::string& sent = host->tap(tx).sent();
        EXPECT_TRUE(starts_with(sent, head)) << "sender began " << testing::PrintToString(sent.substr(0, 60));
        return sent.substr(std::min(head.size(), sent.size()));
    }
    void expect_complete(const Source& src) {
        EXPECT_EQ(host->report(tx).text, sent_text(src.name)) << history_of(host->report(tx));
        EXPECT_EQ(host->report(rx).text, received_text(src.name)) << history_of(host->report(rx));
        EXPECT_TRUE(same_bytes(testhost::read_file(received_path(src.name)), src.data));
        EXPECT_EQ(testhost::dos_attributes(received_dos(src.name)), 0) << "not marked complete";
    }

    std::shared_ptr<lines::LoopPair> pair = lines::make_loop_pair();
    int tx = -1, rx = -1;
};

struct SizeCase {
    Side tx, rx;
    size_t size;
};

std::string size_case_name(const testing::TestParamInfo<SizeCase>& i) {
    return std::string(side_name(i.param.tx)) + "_to_" + side_name(i.param.rx) + "_" + std::to_string(i.param.size);
}

class V5Sizes : public V5Link, public ::testing::WithParamInterface<SizeCase> {
protected:
    V5Sizes() : V5Link(GetParam().tx, GetParam().rx) {}
};

// Each block once in the 8-bit blocks of version 5, the digest, the
// session's end; the receiver answered the offer with its window.
TEST_P(V5Sizes, FileTravelsInVersion5Blocks) {
    const size_t size = GetParam().size;
    Source src = make_source("V5.BIN", size, size + 5);
    run(src);

    expect_complete(src);
    const Traffic t = traffic_of(after_header(src));
    EXPECT_EQ(t.blocks, v5::blocks_of(size));
    EXPECT_EQ(t.digests, 1u);
    EXPECT_EQ(t.junk, 0u);
    EXPECT_TRUE(t.ends_with_session_end);
    EXPECT_TRUE(starts_with(host->tap(tx).received(), answer5 + v5::go_ahead(0)));
}

INSTANTIATE_TEST_SUITE_P(Pairs, V5Sizes,
                         ::testing::Values(SizeCase{Side::dialup, Side::dialup, 1},
                                           SizeCase{Side::dialup, Side::dialup, 1681},
                                           SizeCase{Side::dialup, Side::dialup, 3 * MiB},
                                           SizeCase{Side::dialup, Side::lineshunt, 1681},
                                           SizeCase{Side::dialup, Side::lineshunt, 3 * MiB},
                                           SizeCase{Side::lineshunt, Side::dialup, 1681},
                                           SizeCase{Side::lineshunt, Side::dialup, 3 * MiB}),
                         size_case_name);

struct CopyCase {
    const char* name;
    Side tx, rx;
    size_t size, copied;
    size_t damaged_at;  // a byte of the copy that differs from the source; 0: none
    uint64_t held;      // whole blocks the receiver keeps to check
    uint64_t blocks;    // blocks that travel
};

class V5Resume : public V5Link, public ::testing::WithParamInterface<CopyCase> {
protected:
    V5Resume() : V5Link(GetParam().tx, GetParam().rx) {}
};

// An incomplete copy is checked block by block; only the blocks from the
// first that differs (or after those kept) travel, and the copy ends whole
// and complete.
TEST_P(V5Resume, IncompleteCopyIsCheckedThenCompleted) {
    const CopyCase c = GetParam();
    Source src = make_source("PART.BIN", c.size, 17);
    std::string copy = src.data.substr(0, c.copied);
    if (c.damaged_at) copy[c.damaged_at] ^= 0x20;
    testhost::write_file(received_path("PART.BIN"), copy);
    ASSERT_EQ(dos::set_attributes(received_dos("PART.BIN"), dos::attr_archive), dos::ok);
    run(src);

    expect_complete(src);
    EXPECT_TRUE(saw(host->report(rx), verify_text('5'))) << history_of(host->report(rx));
    EXPECT_TRUE(starts_with(host->tap(tx).received(), answer5 + v5::verify_request(c.held)));
    const Traffic t = traffic_of(after_header(src));
    EXPECT_EQ(t.blocks, c.blocks);
    EXPECT_LE(t.checks, c.held);
    EXPECT_GE(t.checks, c.damaged_at ? c.damaged_at / block + 1 : c.held);
}

INSTANTIATE_TEST_SUITE_P(
    Copies, V5Resume,
    ::testing::Values(CopyCase{"DU_to_DU_intact", Side::dialup, Side::dialup, 100 * block + 99, 60 * block + 700, 0,
                               60, 41},
                      CopyCase{"DU_to_DU_damaged", Side::dialup, Side::dialup, 100 * block + 99, 60 * block + 700,
                               39 * block + 5, 60, 62},
                      // The last block always travels: its answer waits for the digest.
                      CopyCase{"DU_to_DU_whole", Side::dialup, Side::dialup, 60 * block, 60 * block, 0, 59, 1},
                      CopyCase{"DU_to_LS_damaged", Side::dialup, Side::lineshunt, 100 * block + 99, 60 * block + 700,
                               39 * block + 5, 60, 62},
                      CopyCase{"LS_to_DU_damaged", Side::lineshunt, Side::dialup, 100 * block + 99, 60 * block + 700,
                               39 * block + 5, 60, 62},
                      CopyCase{"LS_to_DU_whole", Side::lineshunt, Side::dialup, 60 * block, 60 * block + 9, 0, 59, 1}),
    [](const auto& info) { return std::string(info.param.name); });

std::string pair_name(const testing::TestParamInfo<Roles>& i) {
    return std::string(side_name(i.param.tx_side)) + "_to_" + side_name(i.param.rx_side);
}

const auto every_pair = ::testing::Values(Roles{Side::dialup, Side::dialup}, Roles{Side::dialup, Side::lineshunt},
                                          Roles{Side::lineshunt, Side::dialup},
                                          Roles{Side::lineshunt, Side::lineshunt});

class V5DiskFull : public V5Link, public ::testing::WithParamInterface<Roles> {
protected:
    V5DiskFull() : V5Link(GetParam().tx_side, GetParam().rx_side) {}
    static std::string full_text(Side s, char mode) {
        return s == Side::lineshunt ? std::string(1, mode) + "5 DISQUE PLEIN" : "Espace disque insuffisant";
    }
};

// Too little space: the receiver refuses with its reason, and the sender
// shows the full disk in its own variant's words, not a plain refusal.
TEST_P(V5DiskFull, BothEndsShowTheFullDisk) {
    Source src = make_source("FULL.BIN", 100000, 3);
    platform::dos::report_free_space(50000);
    run(src);

    EXPECT_TRUE(starts_with(host->tap(tx).received(), answer5 + v5::refusal(v5::Refusal::full)));
    EXPECT_EQ(host->report(tx).text, full_text(tx_side, 'E')) << history_of(host->report(tx));
    EXPECT_EQ(host->report(rx).text, full_text(rx_side, 'R')) << history_of(host->report(rx));
    EXPECT_FALSE(testhost::exists(received_path("FULL.BIN")));
}

INSTANTIATE_TEST_SUITE_P(Pairs, V5DiskFull, every_pair, pair_name);

class V5OtherName : public V5Link, public ::testing::WithParamInterface<Roles> {
protected:
    V5OtherName() : V5Link(GetParam().tx_side, GetParam().rx_side) {}
    std::string other_name_text(const std::string& name) const {
        return (tx_side == Side::lineshunt ? "E5 enregistré sous " : "Fichier enregistré sous ") + name;
    }
};

// A complete file of the announced name stays as it is; the copy takes
// the next free name, which the receiver's answer names and the sender
// shows.
TEST_P(V5OtherName, SenderShowsTheNameTheCopyTook) {
    Source src = make_source("OTHER.BIN", 5000, 9);
    testhost::write_file(received_path("OTHER.BIN"), "complete");
    run(src);

    EXPECT_TRUE(starts_with(host->tap(tx).received(), answer5 + v5::go_ahead(0, "OTHER__1.BIN")))
        << testing::PrintToString(host->tap(tx).received().substr(0, 40));
    EXPECT_TRUE(saw(host->report(tx), other_name_text("OTHER__1.BIN"))) << history_of(host->report(tx));
    EXPECT_EQ(host->report(tx).text, sent_text("OTHER.BIN"));
    EXPECT_EQ(host->report(rx).text, received_text("OTHER__1.BIN"));
    EXPECT_EQ(testhost::read_file(received_path("OTHER.BIN")), "complete");
    EXPECT_TRUE(same_bytes(testhost::read_file(received_path("OTHER__1.BIN")), src.data));
}

INSTANTIATE_TEST_SUITE_P(Pairs, V5OtherName, every_pair, pair_name);

struct SlowLineCase {
    const char* name;
    uint32_t baud;
    double faults;    // per byte each way: as many dropped as damaged
    double at_most;   // bytes sent over the file's size
};

class DialUpV5SlowLine : public V5Link, public ::testing::WithParamInterface<SlowLineCase> {
protected:
    DialUpV5SlowLine() : V5Link(Side::dialup, Side::dialup) {}
};

// The host takes all a call gives, whatever the line carries: on a slow
// line the sender keeps to what the receiver confirms, so the file goes
// through within the host's limit of no progress, each block about once.
TEST_P(DialUpV5SlowLine, SenderKeepsToTheLine) {
    const SlowLineCase c = GetParam();
    lines::LoopOptions opts;
    opts.baud = c.baud;
    for (auto* f : {&opts.faults_a_to_b, &opts.faults_b_to_a}) f->corrupt_rate = f->drop_rate = c.faults;
    opts.faults_b_to_a.seed = 2;
    pair = lines::make_loop_pair(opts);
    host->set_line(tx, pair->a());
    host->set_line(rx, pair->b());
    Source src = make_source("SLOW.BIN", 200000, 3);
    run(src);

    expect_complete(src);
    EXPECT_LE(static_cast<double>(pair->bytes_a_to_b()), c.at_most * 200000) << "sent " << pair->bytes_a_to_b();
}

INSTANTIATE_TEST_SUITE_P(Lines, DialUpV5SlowLine,
                         ::testing::Values(SlowLineCase{"clean_1200", 1200, 0, 1.05},
                                           SlowLineCase{"clean_9600", 9600, 0, 1.05},
                                           SlowLineCase{"noisy_115200", 115200, 1.0 / 40000, 1.75}),
                         [](const auto& info) { return std::string(info.param.name); });

class DialUpV5ToOlderPeer : public E2E, public ::testing::WithParamInterface<char> {};

// A receiver that answers the "5" offer with an older letter gets that
// version, as before: "4" the 8-bit blocks with a key each, "3" the 7-bit ones.
TEST_P(DialUpV5ToOlderPeer, SpeaksTheVersionAnswered) {
    const char version = GetParam();
    Source src = make_source("PEER.BIN", 200000, 3);
    auto pair = lines::make_loop_pair();
    auto peer = std::make_shared<testhost::ScriptedReceiver>(version);
    const int tx = host->add_dialup(1, pair->a(), 8);
    host->add_scripted(peer, pair->b());
    host->tap(tx).set_recording(true);
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(tx));

    EXPECT_EQ(host->report(tx).text, "PEER.BIN envoyé") << history_of(host->report(tx));
    EXPECT_EQ(peer->offered_version(), '5');
    EXPECT_TRUE(peer->done());
    EXPECT_EQ(peer->bad_checks(), 0);
    EXPECT_FALSE(peer->key_fields().empty());
    EXPECT_TRUE(same_bytes(peer->data(), src.data));
    EXPECT_EQ(seven_bit(host->tap(tx).sent()), version == '3');
}

INSTANTIATE_TEST_SUITE_P(Versions, DialUpV5ToOlderPeer, ::testing::Values('4', '3'),
                         [](const auto& info) { return std::string("v") + info.param; });

}  // namespace
}  // namespace e2e
