// A received file is marked complete only on the receiver's own evidence:
// faulty and hostile senders played by the test against both receivers,
// and the edges of the file header an independent peer reaches.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scripted_peers.h"

namespace e2e {
namespace {

namespace dos = platform::dos;
using testhost::ScriptedSender;
using testhost::SenderFaults;

class Completion : public E2E {
protected:
    void SetUp() override { testhost::write_config(testhost::channels_on_own_ports({7, 7})); }

    // A receiver of the given variant on channel 2, fed by a scripted sender.
    int receive_from(Side side, const std::shared_ptr<ScriptedSender>& peer) {
        const int rx = side == Side::lineshunt ? host->add_lineshunt(2, pair->b(), 1) : host->add_dialup(2, pair->b());
        host->add_scripted(peer, pair->a());
        host->start(rx, 'R', side == Side::lineshunt ? "DST" : "");
        return rx;
    }

    std::shared_ptr<lines::LoopPair> pair = lines::make_loop_pair();
};

// The received file holds exactly `want` and is marked complete.
::testing::AssertionResult complete_copy(const Roles& roles, const std::string& name, const std::string& want) {
    if (roles.rx_side == Side::lineshunt)
        return received_complete(roles.received_path(name), roles.received_dos(name), want);
    auto same = same_bytes(testhost::read_file(roles.received_path(name)), want);
    if (!same) return same;
    if (testhost::dos_attributes(roles.received_dos(name)) != 0)
        return ::testing::AssertionFailure() << name << " still marked incomplete";
    return ::testing::AssertionSuccess();
}

std::string receivers(const ::testing::TestParamInfo<Side>& info) { return side_name(info.param); }

class PrematureEnd : public Completion, public ::testing::WithParamInterface<Side> {};

// An incomplete copy of 5000 bytes of a file announced at 100000: the
// sender ends the block-by-block check at once with "00000000", its word
// that every block matched. The receiver counted none: the copy stays as it
// was, marked incomplete, and the transfer fails.
TEST_P(PrematureEnd, CopyStaysIncompleteAndTheReceiverFails) {
    const Roles roles{Side::lineshunt, GetParam()};
    const std::string data = testhost::random_bytes(100000, 31);
    const std::string path = roles.received_path("DATA.BIN");
    testhost::write_file(path, data.substr(0, 5000));
    ASSERT_EQ(dos::set_attributes(roles.received_dos("DATA.BIN"), dos::attr_archive), dos::ok);
    SenderFaults hostile;
    hostile.end_check_at_once = true;
    auto peer = std::make_shared<ScriptedSender>('3', "DATA.BIN", data, source_date(), hostile);
    const int rx = receive_from(roles.rx_side, peer);

    ASSERT_TRUE(host->run().finished);

    EXPECT_TRUE(peer->done());
    EXPECT_EQ(host->report(rx).text,
              roles.rx_side == Side::lineshunt ? "R3 INTER. TRANSFERT" : "Tranfert interrompu")
        << history_of(host->report(rx));
    EXPECT_TRUE(same_bytes(testhost::read_file(path), data.substr(0, 5000)));
    EXPECT_NE(testhost::dos_attributes(roles.received_dos("DATA.BIN")), 0);
}

INSTANTIATE_TEST_SUITE_P(Receivers, PrematureEnd, ::testing::Values(Side::lineshunt, Side::dialup), receivers);

struct NumberCase {
    Side rx;
    int data_bits;  // 7: version "3", 8: version "4"
    size_t size;
    uint16_t block;  // sent once under its number plus `by`
    int by;
    friend void PrintTo(const NumberCase& c, std::ostream* os) {
        *os << side_name(c.rx) << ", " << c.data_bits << " bits, " << c.size << " bytes, block " << c.block
            << " under " << c.block + c.by;
    }
};

class Misnumbered : public Completion, public ::testing::WithParamInterface<NumberCase> {};

// One damaged digit in a block header puts a block under another block's
// number: the next one's, the last one written, or one written before.
// The check covers the data only, so the receiver must not trust the
// number where it contradicts what it holds or does not fit its place:
// sent again under its own number the block is taken, and the complete
// file is exactly the source, with blocks of full size as with a short
// last block whose length gives the damage away.
TEST_P(Misnumbered, BlockUnderAnotherNumberNeverMakesAWrongCompleteFile) {
    const NumberCase c = GetParam();
    testhost::write_config(testhost::channels_on_own_ports({c.data_bits, c.data_bits}));
    const Roles roles{Side::lineshunt, c.rx};
    const std::string data = testhost::random_bytes(c.size, 32);
    SenderFaults damaged;
    damaged.misnumbered_block = c.block;
    damaged.misnumber_by = c.by;
    auto peer = std::make_shared<ScriptedSender>(c.data_bits == 8 ? '4' : '3', "NUM.BIN", data, source_date(), damaged);
    const int rx = receive_from(c.rx, peer);

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(host->report(rx).text, roles.received_text("NUM.BIN")) << history_of(host->report(rx));
    EXPECT_TRUE(complete_copy(roles, "NUM.BIN", data));
}

std::vector<NumberCase> number_cases() {
    std::vector<NumberCase> cases;
    for (Side rx : {Side::lineshunt, Side::dialup}) {
        for (const NumberCase& c : {NumberCase{rx, 7, 5000, 2, 1}, NumberCase{rx, 7, 5000, 3, 1},
                                    NumberCase{rx, 7, 20000, 2, 1}, NumberCase{rx, 7, 20000, 5, -1},
                                    NumberCase{rx, 7, 20000, 5, -2}, NumberCase{rx, 8, 20000, 2, 1},
                                    NumberCase{rx, 8, 20000, 5, -1}, NumberCase{rx, 8, 20000, 5, -2}})
            cases.push_back(c);
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Receivers, Misnumbered, ::testing::ValuesIn(number_cases()), [](const auto& info) {
    const NumberCase& c = info.param;
    return std::string(side_name(c.rx)) + "_" + std::to_string(c.data_bits) + "bits_" + std::to_string(c.size) +
           "_block_" + std::to_string(c.block) + (c.by > 0 ? "_plus_" : "_minus_") + std::to_string(std::abs(c.by));
});

class JunkBeforeHeader : public Completion, public ::testing::WithParamInterface<Side> {};

// Bytes between the opening and the file header, in the header's frame
// (line noise, or a remote program's banner, a stray SOH among them): the
// header is read from its own SOH and the file arrives; nothing speaks of
// the disk.
TEST_P(JunkBeforeHeader, HeaderIsReadFromItsStartAndTheFileArrives) {
    const Roles roles{Side::lineshunt, GetParam()};
    const std::string data = testhost::random_bytes(5000, 34);
    SenderFaults noisy;
    noisy.before_header = std::string("Hello\r\n\x01\x7F\xFE", 10);
    auto peer = std::make_shared<ScriptedSender>('3', "JUNK.BIN", data, source_date(), noisy);
    const int rx = receive_from(roles.rx_side, peer);

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(host->report(rx).text, roles.received_text("JUNK.BIN")) << history_of(host->report(rx));
    EXPECT_TRUE(complete_copy(roles, "JUNK.BIN", data));
    for (const auto& text : host->report(rx).history)
        EXPECT_TRUE(text.find("DISQUE") == std::string::npos && text.find("disque") == std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Receivers, JunkBeforeHeader, ::testing::Values(Side::lineshunt, Side::dialup), receivers);

class EmptyFile : public Completion, public ::testing::WithParamInterface<Side> {};

// An announced size of 0 has no block to wait for: the empty file is
// complete at once, also over an incomplete copy of that name.
TEST_P(EmptyFile, CompletesAtOnce) {
    const Roles roles{Side::lineshunt, GetParam()};
    testhost::write_file(roles.received_path("OLD.BIN"), testhost::random_bytes(4000, 33));
    ASSERT_EQ(dos::set_attributes(roles.received_dos("OLD.BIN"), dos::attr_archive), dos::ok);
    for (const char* name : {"EMPTY.BIN", "OLD.BIN"}) {
        SCOPED_TRACE(name);
        auto peer = std::make_shared<ScriptedSender>('3', name, "", source_date());
        const int rx = receive_from(roles.rx_side, peer);

        const auto run = host->run();

        ASSERT_TRUE(run.finished);
        EXPECT_LT(run.virtual_ms, 5000u);
        EXPECT_EQ(host->report(rx).text, roles.received_text(name)) << history_of(host->report(rx));
        EXPECT_TRUE(complete_copy(roles, name, ""));
        pair = lines::make_loop_pair();
    }
}

INSTANTIATE_TEST_SUITE_P(Receivers, EmptyFile, ::testing::Values(Side::lineshunt, Side::dialup), receivers);

struct SizeCase {
    Side rx;
    uint32_t size;
    friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << side_name(c.rx) << ", " << c.size << " bytes"; }
};

class AnnouncedSize : public Completion, public ::testing::WithParamInterface<SizeCase> {};

// Sizes beyond 65535 blocks, and from 2^31 bytes on, are refused by both
// receivers with the file header's refusal; nothing is created.
TEST_P(AnnouncedSize, SizeBeyondTheBlockNumbersIsRefused) {
    const SizeCase c = GetParam();
    const Roles roles{Side::lineshunt, c.rx};
    SenderFaults oversized;
    oversized.announced_size = c.size;
    auto peer = std::make_shared<ScriptedSender>('3', "HUGE.BIN", "x", source_date(), oversized);
    const int rx = receive_from(c.rx, peer);

    ASSERT_TRUE(host->run().finished);

    EXPECT_TRUE(peer->refused()) << history_of(host->report(rx));
    EXPECT_EQ(host->report(rx).text, c.rx == Side::lineshunt ? "R3 PB DISQUE" : "Problème disque. ");
    EXPECT_FALSE(testhost::exists(roles.received_path("HUGE.BIN")));
}

// Version "5" numbers blocks on 48 bits: a file past the 65535 blocks of
// the older versions arrives whole between two 8-bit line shunts.
TEST_F(E2E, VersionFiveCarriesAFilePastTheOldBlockNumbers) {
    testhost::write_config(testhost::channels_on_own_ports({8, 8}));
    const Source src = make_source("WIDE.BIN", 65536ull * 1680 + 5, 77);
    const Link link(*host, Side::lineshunt, Side::lineshunt);
    link.start(*host, src);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(link.tx));

    EXPECT_EQ(host->report(link.tx).text, " WIDE.BIN \xC3\xA9mis") << history_of(host->report(link.tx));
    EXPECT_TRUE(received_complete(link.received_path("WIDE.BIN"), link.received_dos("WIDE.BIN"), src.data));
}

// An incomplete copy that already holds every block of a file of exact
// blocks: checked block by block, then the last block comes again.
TEST_F(E2E, VersionFiveCompletesACopyHoldingTheWholeFile) {
    testhost::write_config(testhost::channels_on_own_ports({8, 8}));
    const Source src = make_source("WHOLE.BIN", 60 * 1680, 78);
    const Link link(*host, Side::lineshunt, Side::lineshunt);
    testhost::write_file(link.received_path("WHOLE.BIN"), src.data);
    ASSERT_EQ(dos::set_attributes(link.received_dos("WHOLE.BIN"), dos::attr_archive), dos::ok);
    link.start(*host, src);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(link.rx));

    EXPECT_EQ(host->report(link.rx).text, " WHOLE.BIN re\xC3\xA7u") << history_of(host->report(link.rx));
    EXPECT_TRUE(received_complete(link.received_path("WHOLE.BIN"), link.received_dos("WHOLE.BIN"), src.data));
}

constexpr uint32_t past_last_block = 65535u * 1680u + 1u;

INSTANTIATE_TEST_SUITE_P(Receivers, AnnouncedSize,
                         ::testing::Values(SizeCase{Side::lineshunt, past_last_block},
                                           SizeCase{Side::lineshunt, 0x80000000u},
                                           SizeCase{Side::lineshunt, 0xFFFFFFFFu},
                                           SizeCase{Side::dialup, past_last_block},
                                           SizeCase{Side::dialup, 0x80000000u},
                                           SizeCase{Side::dialup, 0xFFFFFFFFu}),
                         [](const auto& info) {
                             return std::string(side_name(info.param.rx)) + "_" + std::to_string(info.param.size);
                         });

}  // namespace
}  // namespace e2e
