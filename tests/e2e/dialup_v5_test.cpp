// The dial-up variant at version "5" on 8-bit lines: against itself, over
// an incomplete copy, and against peers that know only older versions.
// What travels is read back from the host's tap of the sender's line.
#include <gtest/gtest.h>

#include "platform/dosfile.h"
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

class DialUpV5 : public E2E {
protected:
    std::shared_ptr<platform::LoopPair> pair = platform::make_loop_pair();
    int tx = host->add_dialup(1, pair->a(), 8);
    int rx = host->add_dialup(2, pair->b(), 8);

    void run(const Source& src) {
        host->tap(tx).set_recording(true);
        host->start(rx, 'R', "");
        host->start(tx, 'E', src.dos_path);
        ASSERT_TRUE(host->run().finished) << history_of(host->report(tx)) << " / " << history_of(host->report(rx));
    }
    // What the sender sent after its opening and file header, checking both.
    std::string after_header(const Source& src) {
        const std::string head =
            opening5 + v5::file_header(src.name, '@', true, src.data.size(), source_date());
        const std::string& sent = host->tap(tx).sent();
        EXPECT_TRUE(starts_with(sent, head)) << "sender began " << testing::PrintToString(sent.substr(0, 60));
        return sent.substr(std::min(head.size(), sent.size()));
    }
    void expect_complete(const Source& src) {
        EXPECT_EQ(host->report(tx).text, src.name + " envoyé") << history_of(host->report(tx));
        EXPECT_EQ(host->report(rx).text, src.name + " reçu") << history_of(host->report(rx));
        EXPECT_TRUE(same_bytes(testhost::read_file(src.name), src.data));
        EXPECT_EQ(testhost::dos_attributes(src.name), 0) << "not marked complete";
    }
};

class DialUpV5Sizes : public DialUpV5, public ::testing::WithParamInterface<size_t> {};

// Each block once in the 8-bit blocks of version 5, the digest, the
// session's end; the receiver answered the offer with its window.
TEST_P(DialUpV5Sizes, FileTravelsInVersion5Blocks) {
    const size_t size = GetParam();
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

INSTANTIATE_TEST_SUITE_P(Sizes, DialUpV5Sizes, ::testing::Values<size_t>(1, 1681, 3 * MiB));

struct CopyCase {
    const char* name;
    bool damaged;       // a byte of block 40 differs from the source
    uint64_t blocks;    // blocks that travel
};

class DialUpV5Resume : public DialUpV5, public ::testing::WithParamInterface<CopyCase> {};

// An incomplete copy of 60 blocks and part of the 61st is checked block by
// block; only the blocks from the first that differs (or after the copy)
// travel, and the copy ends whole and complete.
TEST_P(DialUpV5Resume, IncompleteCopyIsCheckedThenCompleted) {
    const CopyCase c = GetParam();
    Source src = make_source("PART.BIN", 100 * block + 99, 17);
    std::string copy = src.data.substr(0, 60 * block + 700);
    if (c.damaged) copy[39 * block + 5] ^= 0x20;
    testhost::write_file("PART.BIN", copy);
    ASSERT_EQ(dos::set_attributes("PART.BIN", dos::attr_archive), dos::ok);
    run(src);

    expect_complete(src);
    EXPECT_TRUE(saw(host->report(rx), "Reconstruction fiable")) << history_of(host->report(rx));
    EXPECT_EQ(saw(host->report(rx), "Reprise au bloc "), c.damaged) << history_of(host->report(rx));
    EXPECT_TRUE(starts_with(host->tap(tx).received(), answer5 + v5::verify_request(60)));
    const Traffic t = traffic_of(after_header(src));
    EXPECT_EQ(t.blocks, c.blocks);
    EXPECT_LE(t.checks, 60u);
    EXPECT_GE(t.checks, c.damaged ? 40u : 60u);
}

INSTANTIATE_TEST_SUITE_P(Copies, DialUpV5Resume,
                         ::testing::Values(CopyCase{"intact", false, 41}, CopyCase{"damaged", true, 62}),
                         [](const auto& info) { return std::string(info.param.name); });

class DialUpV5ToOlderPeer : public E2E, public ::testing::WithParamInterface<char> {};

// A receiver that answers the "5" offer with an older letter gets that
// version, as before: "4" the 8-bit blocks with a key each, "3" the 7-bit ones.
TEST_P(DialUpV5ToOlderPeer, SpeaksTheVersionAnswered) {
    const char version = GetParam();
    Source src = make_source("PEER.BIN", 200000, 3);
    auto pair = platform::make_loop_pair();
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
