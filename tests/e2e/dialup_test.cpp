// The dial-up variant through the real libvededevu.so, against peers played
// by the test (the versions a real peer of this system never offers) and
// against itself.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scripted_peers.h"

namespace e2e {
namespace {

using testhost::ScriptedReceiver;
using testhost::ScriptedSender;

class DialUp : public E2E {
protected:
    std::shared_ptr<lines::LoopPair> pair = lines::make_loop_pair();
};

struct PeerCase {
    char version;
    size_t size;
    friend void PrintTo(const PeerCase& c, std::ostream* os) {
        *os << "version " << c.version << ", " << c.size << " bytes";
    }
};

class DialUpToScriptedReceiver : public DialUp, public ::testing::WithParamInterface<PeerCase> {};

// The sender takes the version the peer answers: "2" gives the old
// checksum and fixed key, "4" (above the "3" it offered) the 8-bit payload.
TEST_P(DialUpToScriptedReceiver, SendsInTheVersionThePeerAnswers) {
    const PeerCase c = GetParam();
    Source src = make_source("PEER.BIN", c.size, c.size + c.version);
    auto peer = std::make_shared<ScriptedReceiver>(c.version);
    int tx = host->add_dialup(1, pair->a());
    host->add_scripted(peer, pair->b());
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(tx));

    EXPECT_EQ(host->report(tx).text, "PEER.BIN envoyé") << history_of(host->report(tx));
    EXPECT_TRUE(peer->done());
    EXPECT_EQ(peer->offered_version(), '3');
    EXPECT_EQ(peer->name(), "PEER.BIN");
    EXPECT_EQ(peer->header_byte_after_eot(), '@');
    EXPECT_EQ(peer->bad_checks(), 0);
    EXPECT_TRUE(same_bytes(peer->data(), src.data));
    if (c.version < '3') {
        EXPECT_TRUE(peer->key_fields().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Versions, DialUpToScriptedReceiver,
                         ::testing::Values(PeerCase{'2', 1681}, PeerCase{'2', 200000}, PeerCase{'4', 1},
                                           PeerCase{'4', 1681}, PeerCase{'4', MiB}),
                         [](const auto& info) {
                             return std::string("v") + info.param.version + "_" + std::to_string(info.param.size);
                         });

TEST_F(DialUp, TwoChannelsOfTheSameLibrarySendAndReceive) {
    Source src = make_source("SELF.BIN", 250000, 11);
    int tx = host->add_dialup(1, pair->a());
    int rx = host->add_dialup(2, pair->b());
    host->start(rx, 'R', "");
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(host->report(tx).text, "SELF.BIN envoyé") << history_of(host->report(tx));
    EXPECT_EQ(host->report(rx).text, "SELF.BIN reçu") << history_of(host->report(rx));
    EXPECT_TRUE(same_bytes(testhost::read_file("SELF.BIN"), src.data));
}

TEST_F(DialUp, HangUpCommandSendsEscapeThenHangUpAfterTheGuardTimes) {
    int ch = host->add_dialup(3, pair->a());
    int modem = host->add_scripted(std::make_shared<ScriptedReceiver>('3'), pair->b());
    host->tap(modem).set_recording(true);
    host->start(ch, {}, "", testhost::Entry::racc);

    auto result = host->run();

    ASSERT_TRUE(result.finished);
    // The host ends the plug-in's "ATH0" with a carriage return.
    EXPECT_EQ(host->tap(modem).received(), "+++ATH0\r");
    EXPECT_GE(result.virtual_ms, 4000u);
    EXPECT_LE(result.virtual_ms, 8000u);
}

}  // namespace
}  // namespace e2e
