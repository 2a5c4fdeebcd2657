// Whole exchanges of versions "1" to "4", byte for byte as the remote
// programs in the field meet them: both directions of a plug-in's line,
// kept as digests. Both plug-ins as sender and receiver, old peers of
// versions "1" to "4", files of 1 byte to 3 MiB, a batch, a resume by
// block checks and restarts on a noisy line. Any byte of any of them that
// changes fails here: a change of the engines must leave these exchanges
// as they are.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/dosfile.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scripted_peers.h"

namespace e2e {
namespace {

using testhost::ScriptedReceiver;
using testhost::ScriptedSender;

// FNV-1a, 64 bits: a digest of a recorded direction.
uint64_t digest(const std::string& bytes) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// Sets up one exchange on a fresh host; returns the channel whose line is
// recorded.
using Setup = std::function<int(testhost::Host&)>;

struct Transcript {
    const char* name;
    int data_bits;
    Setup setup;
    uint64_t sent, received;  // digests of what the recorded channel sent and received
};

void PrintTo(const Transcript& t, std::ostream* os) { *os << t.name; }

// A file sent by one plug-in to the other on a null modem.
Setup plugins(Side tx, Side rx, size_t size, const lines::LoopOptions& opts = {}, const char* name = "T.BIN",
              uint64_t seed = 0) {
    return [=](testhost::Host& host) {
        const Source src = make_source(name, size, seed != 0 ? seed : size + 7);
        const Link link(host, tx, rx, opts);
        host.tap(link.tx).set_recording(true);
        link.start(host, src);
        return link.tx;
    };
}

// An old peer's file received by a plug-in.
Setup from_peer(char version, Side rx, size_t size) {
    return [=](testhost::Host& host) {
        auto pair = lines::make_loop_pair();
        auto peer = std::make_shared<ScriptedSender>(version, "OLD.BIN", testhost::random_bytes(size, size + 3),
                                                     source_date());
        const int id = rx == Side::lineshunt ? host.add_lineshunt(2, pair->b(), 1) : host.add_dialup(2, pair->b());
        host.add_scripted(peer, pair->a());
        host.tap(id).set_recording(true);
        host.start(id, 'R', rx == Side::lineshunt ? "DST" : "");
        return id;
    };
}

// A plug-in's file sent to an old peer that answers `version` (and resumes
// after `resume_after` blocks it holds).
Setup to_peer(char version, Side tx, size_t size, uint16_t resume_after = 0) {
    return [=](testhost::Host& host) {
        auto pair = lines::make_loop_pair();
        const Source src = make_source("T.BIN", size, size + 5);
        const int id = tx == Side::lineshunt ? host.add_lineshunt(1, pair->a(), 0) : host.add_dialup(1, pair->a());
        host.add_scripted(std::make_shared<ScriptedReceiver>(version, false, resume_after), pair->b());
        host.tap(id).set_recording(true);
        host.start(id, 'E', src.dos_path);
        return id;
    };
}

// Three files of a list from the line shunt to the line shunt (the
// dial-up receiver takes one file a command).
Setup batch() {
    const Side rx = Side::lineshunt;
    return [=](testhost::Host& host) {
        std::string list;
        for (size_t i = 1; i <= 3; ++i) {
            const std::string name = "B" + std::to_string(i) + ".BIN";
            make_source(name, i * 2000, 60 + i);
            list += name + "\r\n";
        }
        testhost::write_file("LISTE.TXT", list + "-\r\nSRC\r\nSRC\r\nSRC\r\n");
        const Link link(host, Side::lineshunt, rx);
        host.tap(link.tx).set_recording(true);
        host.start(link.rx, 'R', rx == Side::lineshunt ? "DST" : "");
        host.start(link.tx, 'L', "LISTE.TXT");
        return link.tx;
    };
}

// An incomplete copy of 60 blocks, the 40th of them damaged, checked block
// by block and completed.
Setup resume(Side tx, Side rx) {
    return [=](testhost::Host& host) {
        const Source src = make_source("R.BIN", 100 * 1680 + 99, 71);
        const Link link(host, tx, rx);
        std::string copy = src.data.substr(0, 60 * 1680);
        copy[39 * 1680 + 5] = static_cast<char>(copy[39 * 1680 + 5] ^ 0x20);
        testhost::write_file(link.received_path("R.BIN"), copy);
        platform::dos::set_attributes(link.received_dos("R.BIN"), platform::dos::attr_archive);
        host.tap(link.tx).set_recording(true);
        link.start(host, src);
        return link.tx;
    };
}

lines::LoopOptions noisy(uint64_t seed) {
    lines::LoopOptions opts;
    for (auto* f : {&opts.faults_a_to_b, &opts.faults_b_to_a}) f->corrupt_rate = f->drop_rate = 1.0 / 4000;
    opts.faults_a_to_b.seed = seed;
    opts.faults_b_to_a.seed = seed + 1;
    return opts;
}

class Transcripts : public E2E, public ::testing::WithParamInterface<Transcript> {};

TEST_P(Transcripts, ExchangeIsByteForByteUnchanged) {
    const Transcript& t = GetParam();
    // On 8-bit lines the plug-ins offer version "5" first: these exchanges
    // are those of channels capped at "4", which then offer "4" as before.
    auto lines = testhost::channels_on_own_ports({t.data_bits, t.data_bits});
    for (auto& line : lines) line.max_version = t.data_bits == 8 ? 4 : 0;
    testhost::write_config(lines);
    const int id = t.setup(*host);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(id));

    const auto& tap = host->tap(id);
    EXPECT_EQ(digest(tap.sent()), t.sent) << tap.sent().size() << " bytes sent";
    EXPECT_EQ(digest(tap.received()), t.received) << tap.received().size() << " bytes received";
}

const Transcript transcripts[] = {
    // The first five were taken before the receivers learnt to doubt block
    // numbers, and show that a clean line saw no change from it.
    {"LS_to_LS_v3_20000", 7, plugins(Side::lineshunt, Side::lineshunt, 20000, {}, "WIRE.BIN", 41),
     11523689939302647576ull, 7700984827793359090ull},
    {"LS_to_LS_v4_20000", 8, plugins(Side::lineshunt, Side::lineshunt, 20000, {}, "WIRE.BIN", 41),
     16383879756547020947ull, 6520169678992005689ull},
    {"LS_to_DU_v3_20000", 7, plugins(Side::lineshunt, Side::dialup, 20000, {}, "WIRE.BIN", 41),
     11523689939302647576ull, 7700984827793359090ull},
    {"DU_to_LS_v3_20000", 7, plugins(Side::dialup, Side::lineshunt, 20000, {}, "WIRE.BIN", 41),
     18004675198984091501ull, 7700984827793359090ull},
    {"DU_to_DU_v3_20000", 7, plugins(Side::dialup, Side::dialup, 20000, {}, "WIRE.BIN", 41),
     18004675198984091501ull, 7700984827793359090ull},
    {"LS_to_LS_v3_1", 7, plugins(Side::lineshunt, Side::lineshunt, 1),
     12881863024276694850ull, 3969922850127434533ull},
    {"LS_to_LS_v3_1680", 7, plugins(Side::lineshunt, Side::lineshunt, 1680),
     9286265237077150012ull, 3969922850127434533ull},
    {"LS_to_LS_v3_1681", 7, plugins(Side::lineshunt, Side::lineshunt, 1681),
     16736095130488894124ull, 3388464799867288340ull},
    {"LS_to_LS_v3_3MiB", 7, plugins(Side::lineshunt, Side::lineshunt, 3 * MiB),
     14011239307030375400ull, 11444624051240472739ull},
    {"LS_to_LS_v4_1", 8, plugins(Side::lineshunt, Side::lineshunt, 1),
     3351280504970983024ull, 18358214250923674430ull},
    {"LS_to_LS_v4_1681", 8, plugins(Side::lineshunt, Side::lineshunt, 1681),
     17611166499346895053ull, 12196261880745057531ull},
    {"LS_to_LS_v4_3MiB", 8, plugins(Side::lineshunt, Side::lineshunt, 3 * MiB),
     14666638755359961001ull, 1660207802808095740ull},
    {"LS_to_DU_v3_1681", 7, plugins(Side::lineshunt, Side::dialup, 1681),
     16736095130488894124ull, 3388464799867288340ull},
    {"LS_to_DU_v3_3MiB", 7, plugins(Side::lineshunt, Side::dialup, 3 * MiB),
     14011239307030375400ull, 11444624051240472739ull},
    {"DU_to_LS_v3_1681", 7, plugins(Side::dialup, Side::lineshunt, 1681),
     2366162910196040105ull, 3388464799867288340ull},
    {"DU_to_LS_v3_3MiB", 7, plugins(Side::dialup, Side::lineshunt, 3 * MiB),
     3453214021039621099ull, 11444624051240472739ull},
    {"DU_to_DU_v3_1681", 7, plugins(Side::dialup, Side::dialup, 1681),
     2366162910196040105ull, 3388464799867288340ull},
    {"v1_peer_to_LS", 7, from_peer('1', Side::lineshunt, 100000),
     215006996319235419ull, 11986774633605078540ull},
    {"v1_peer_to_DU", 7, from_peer('1', Side::dialup, 100000),
     215006996319235419ull, 11986774633605078540ull},
    {"v2_peer_to_LS", 7, from_peer('2', Side::lineshunt, 5000),
     8269183255340304503ull, 12128324638802192427ull},
    {"v2_peer_to_DU", 7, from_peer('2', Side::dialup, 5000),
     8269183255340304503ull, 12128324638802192427ull},
    {"v4_peer_to_LS", 8, from_peer('4', Side::lineshunt, 5000),
     16609266624122760045ull, 17028851072045783735ull},
    {"LS_to_v2_peer", 7, to_peer('2', Side::lineshunt, 5000),
     7692227406422566852ull, 8269183255340304503ull},
    {"DU_to_v2_peer", 7, to_peer('2', Side::dialup, 5000),
     11548704555374972027ull, 8269183255340304503ull},
    {"LS_batch_to_LS", 7, batch(),
     12119857592790109591ull, 5759504779132479399ull},
    {"LS_resume_to_LS", 7, resume(Side::lineshunt, Side::lineshunt),
     167039697142921260ull, 1782948468543645429ull},
    {"LS_resume_to_DU", 7, resume(Side::lineshunt, Side::dialup),
     167039697142921260ull, 1782948468543645429ull},
    {"DU_resume_to_LS", 7, resume(Side::dialup, Side::lineshunt),
     9620268606898696723ull, 1782948468543645429ull},
    {"LS_to_LS_noisy", 7, plugins(Side::lineshunt, Side::lineshunt, 200000, noisy(5)),
     2126715564114056549ull, 11443638887770416717ull},
    {"LS_to_LS_v4_1680", 8, plugins(Side::lineshunt, Side::lineshunt, 1680),
     9952740876188272272ull, 18358214250923674430ull},
    {"LS_to_v4_peer", 8, to_peer('4', Side::lineshunt, 5000),
     4622141088474474322ull, 16609266624122760045ull},
    {"LS_to_v3_peer_resumed", 7, to_peer('3', Side::lineshunt, 100 * 1680 + 99, 30),
     3346653789160575240ull, 9897314283384438047ull},
    {"LS_to_v4_peer_resumed", 8, to_peer('4', Side::lineshunt, 100 * 1680 + 99, 30),
     4805039324803851672ull, 11361796548508355560ull},
    {"DU_to_v3_peer_resumed", 7, to_peer('3', Side::dialup, 100 * 1680 + 99, 30),
     18002730430636415133ull, 9897314283384438047ull},
    {"LS_resume_to_LS_v4", 8, resume(Side::lineshunt, Side::lineshunt),
     3152954402800516747ull, 4692794241942102558ull},
    {"LS_to_LS_v4_noisy", 8, plugins(Side::lineshunt, Side::lineshunt, 200000, noisy(9)),
     17604919148480993792ull, 8173271694717933878ull},
    {"DU_to_DU_noisy", 7, plugins(Side::dialup, Side::dialup, 200000, noisy(7)),
     16360378044564841435ull, 3736333102062363376ull},
};

// A peer of version "4" meets a channel that is not capped: the opening
// offers "5", the peer answers "4", and from there on every byte is the one
// of a channel capped at "4".
TEST_F(E2E, OldPeerSeesOnlyTheOfferLetterChange) {
    testhost::write_config(testhost::channels_on_own_ports({8, 8}));
    const int id = to_peer('4', Side::lineshunt, 5000)(*host);
    ASSERT_TRUE(host->run().finished) << history_of(host->report(id));
    std::string sent = host->tap(id).sent();
    const size_t offer = sent.find("\x1B%VD5.0");
    ASSERT_NE(offer, std::string::npos);
    sent[offer + 4] = '4';
    EXPECT_EQ(digest(sent), 4622141088474474322ull);
    EXPECT_EQ(digest(host->tap(id).received()), 16609266624122760045ull);
}

INSTANTIATE_TEST_SUITE_P(Exchanges, Transcripts, ::testing::ValuesIn(transcripts),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
