// Line-shunt variant to line-shunt variant through the real libvavudeda.so:
// channel 1 sends, channel 2 receives, over the in-process null modem.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "host/plugin.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scripted_peers.h"

namespace e2e {
namespace {

using testhost::Host;

// The line width also decides the protocol version expected: 8 bits give "4", 7 bits give "3".
struct Case {
    int data_bits;
    size_t size;
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.data_bits << " bits, " << c.size << " bytes"; }
};

class LineShuntTransfer : public E2E, public ::testing::WithParamInterface<Case> {};

TEST_P(LineShuntTransfer, FileArrivesIdenticalWithDateAndNoAttribute) {
    const Case c = GetParam();
    const char version = c.data_bits == 8 ? '4' : '3';
    testhost::write_config(testhost::channels_on_own_ports({c.data_bits, c.data_bits}));
    Source src = make_source("DATA.BIN", c.size, c.size * 31 + c.data_bits);
    auto pair = lines::make_loop_pair();
    int tx = host->add_lineshunt(1, pair->a(), 0);
    int rx = host->add_lineshunt(2, pair->b(), 1);
    host->tap(tx).set_recording(true);
    host->start(rx, 'R', "DST");
    host->start(tx, 'E', src.dos_path);

    auto result = host->run();

    ASSERT_TRUE(result.finished) << history_of(host->report(tx)) << " / " << history_of(host->report(rx));
    EXPECT_EQ(host->report(tx).text, " DATA.BIN émis") << history_of(host->report(tx));
    EXPECT_EQ(host->report(rx).text, " DATA.BIN reçu") << history_of(host->report(rx));
    EXPECT_TRUE(saw(host->report(tx), std::string("E") + version + " emis. header")) << history_of(host->report(tx));
    EXPECT_TRUE(received_complete("DST/DATA.BIN", "DST\\DATA.BIN", src.data));
    if (c.data_bits == 7) {
        EXPECT_TRUE(seven_bit(host->tap(tx).sent())) << "sender";
        EXPECT_TRUE(seven_bit(host->tap(tx).received())) << "receiver";
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LineShuntTransfer,
                         ::testing::Values(Case{7, 1}, Case{7, 1679}, Case{7, 1680}, Case{7, 1681}, Case{7, 3361},
                                           Case{7, 200000}, Case{7, MiB}, Case{8, 1}, Case{8, 1679}, Case{8, 1680},
                                           Case{8, 1681}, Case{8, 3361}, Case{8, 200000}, Case{8, MiB}),
                         [](const auto& info) {
                             // Test names show the version rather than the width: 8 bits and 1680
                             // bytes become "v4_1680".
                             return "v" + std::to_string(info.param.data_bits == 8 ? 4 : 3) + "_" +
                                    std::to_string(info.param.size);
                         });

// A channel capped at version 3 (VERSION=3) on an 8-bit line: as sender it
// offers "3", as receiver it answers "3" to an offer of "4"; the transfer
// then runs at 3, 7-bit both ways.
struct CapCase {
    int tx_cap, rx_cap;
    std::string offer;
    friend void PrintTo(const CapCase& c, std::ostream* os) { *os << "caps " << c.tx_cap << " / " << c.rx_cap; }
};

class VersionCap : public E2E, public ::testing::WithParamInterface<CapCase> {};

TEST_P(VersionCap, HoldsTheOfferAndTheAnswerAndTheFileArrives) {
    const CapCase c = GetParam();
    testhost::write_config({{1, 8, c.tx_cap}, {2, 8, c.rx_cap}});
    Source src = make_source("CAPPED.BIN", 5000, 11);
    Link link(*host, Side::lineshunt, Side::lineshunt);
    host->tap(link.tx).set_recording(true);
    link.start(*host, src);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(link.tx)) << " / "
                                      << history_of(host->report(link.rx));

    const std::string answer = "Razu-RIZ3.0\x13" "A";
    EXPECT_EQ(host->tap(link.tx).sent().substr(0, c.offer.size()), c.offer);
    EXPECT_EQ(host->tap(link.tx).received().substr(0, answer.size()), answer);
    EXPECT_EQ(host->report(link.rx).text, " CAPPED.BIN reçu") << history_of(host->report(link.rx));
    EXPECT_TRUE(received_complete("DST/CAPPED.BIN", "DST\\CAPPED.BIN", src.data));
    EXPECT_TRUE(seven_bit(host->tap(link.tx).sent())) << "sender";
    EXPECT_TRUE(seven_bit(host->tap(link.tx).received())) << "receiver";
}

INSTANTIATE_TEST_SUITE_P(SenderOrReceiver, VersionCap,
                         ::testing::Values(CapCase{3, 0, "\x1B%VD3.0\x13" "A"}, CapCase{0, 3, "\x1B%VD5.0\x13" "A"}),
                         [](const auto& info) { return info.param.tx_cap != 0 ? "sender_capped" : "receiver_capped"; });

// A peer that leaves an offer of "5" unanswered gets the opening again,
// offering "4", once the wait for the answer runs out, and the file goes.
TEST_F(E2E, UnansweredOfferOfFiveIsMadeAgainAsFour) {
    testhost::write_config(testhost::channels_on_own_ports({8, 8}));
    auto pair = lines::make_loop_pair();
    const Source src = make_source("T.BIN", 5000, 3);
    const int id = host->add_lineshunt(1, pair->a(), 0);
    auto peer = std::make_shared<testhost::ScriptedReceiver>('4');
    peer->ignore_offers_from('5');
    host->add_scripted(peer, pair->b());
    host->tap(id).set_recording(true);
    host->start(id, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(id));

    EXPECT_EQ(peer->openings_ignored(), 1);
    const std::string& sent = host->tap(id).sent();
    EXPECT_EQ(sent.substr(0, 9), "\x1B%VD5.0\x13" "A");
    EXPECT_NE(sent.find("\x1B%VD4.0\x13" "A"), std::string::npos);
    EXPECT_TRUE(peer->done());
    EXPECT_EQ(peer->data(), src.data);
    EXPECT_EQ(host->report(id).text, " T.BIN \xC3\xA9mis") << history_of(host->report(id));
}

// The receiver's end of a line with some delay: from the first `end` on,
// what comes is held until the opening of the sender's next session has
// followed, and both are handed over in one read.
class EndAndOpeningInOneRead : public testhost::TapLine {
public:
    EndAndOpeningInOneRead(std::shared_ptr<platform::Line> inner, std::string end)
        : TapLine(std::move(inner)), end_(std::move(end)) {}

    size_t read(uint8_t* buf, size_t n) override {
        uint8_t chunk[4096];
        while (size_t got = TapLine::read(chunk, sizeof chunk)) held_.append(reinterpret_cast<char*>(chunk), got);
        if (!handed_over_) {
            const size_t at = held_.find(end_);
            if (at != std::string::npos) {
                if (held_.find("\x1B%VD", at) == std::string::npos) return 0;
                handed_over_ = true;
            }
        }
        const size_t k = std::min(n, held_.size());
        std::memcpy(buf, held_.data(), k);
        held_.erase(0, k);
        return k;
    }
    bool handed_over() const { return handed_over_; }

private:
    std::string end_, held_;
    bool handed_over_ = false;
};

// The version letter of every session opening in a sender's stream.
std::string offers(const std::string& sent) {
    std::string letters;
    for (size_t at = sent.find("\x1B%VD"); at != std::string::npos && at + 4 < sent.size();
         at = sent.find("\x1B%VD", at + 1))
        letters += sent[at + 4];
    return letters;
}

// A sender that ends a session and opens the next one at once.
struct NextSessionCase {
    const char* name;
    int data_bits;
    std::string end;                 // what ends the first session
    std::vector<std::string> lists;  // the batch's lists, a session each
    bool first_copy_whole;           // the receiver holds an incomplete copy of FIRST.BIN with every block
    std::string first_text;          // the receiver's text for FIRST.BIN
    std::string offers;              // one opening per session
    bool dialup_receiver = false;
    friend void PrintTo(const NextSessionCase& c, std::ostream* os) { *os << c.name; }
};

class NextSession : public E2E, public ::testing::WithParamInterface<NextSessionCase> {};

// The first session's end and the second's opening come in one read to a
// receiver that goes on on the same caller, as razu's does. The receiver
// answers that opening, so the sender opens once per session instead of
// again after its 10 s wait (as "4" after a "5").
TEST_P(NextSession, OpeningInTheReadOfTheLastEndIsAnswered) {
    const NextSessionCase c = GetParam();
    testhost::write_config(testhost::channels_on_own_ports({c.data_bits, c.data_bits}));
    const Source first = make_source("FIRST.BIN", 3 * 1680, 5);
    const Source second = make_source("SECOND.BIN", 7000, 6);
    std::vector<std::string> lists;
    for (const std::string& text : c.lists) {
        lists.push_back("LIST" + std::to_string(lists.size() + 1) + ".TXT");
        testhost::write_file(lists.back(), text);
    }
    if (c.first_copy_whole) {
        testhost::write_file("DST/FIRST.BIN", first.data);
        ASSERT_EQ(platform::dos::set_attributes("DST\\FIRST.BIN", platform::dos::attr_archive), platform::dos::ok);
    }
    auto pair = lines::make_loop_pair();
    auto rx_line = std::make_shared<EndAndOpeningInOneRead>(pair->b(), c.end);
    const int tx = host->add_lineshunt(1, pair->a(), 0);
    const int rx = c.dialup_receiver ? host->add_dialup(2, rx_line, c.data_bits) : host->add_lineshunt(2, rx_line, 1);
    host->keep_caller(rx);
    host->tap(tx).set_recording(true);
    // The dial-up receiver takes files into its current directory.
    const std::string dir = c.dialup_receiver ? "" : "DST";
    const auto linux_path = [&](const std::string& name) { return dir.empty() ? name : dir + "/" + name; };
    const auto dos_path = [&](const std::string& name) { return dir.empty() ? name : dir + "\\" + name; };
    host->start(rx, 'R', dir);
    host->start_batch(tx, lists);
    std::optional<uint64_t> handed_over_at, sent_at;
    auto result = host->run({}, [&](Host& h) {
        if (!handed_over_at && rx_line->handed_over()) handed_over_at = h.now_ms();
        if (!sent_at && !h.running(tx)) sent_at = h.now_ms();
    });

    ASSERT_TRUE(result.finished) << history_of(host->report(rx));
    ASSERT_TRUE(handed_over_at) << "the line never held the first session's end";
    EXPECT_EQ(offers(host->tap(tx).sent()), c.offers);
    EXPECT_EQ(host->report(tx).text, " SECOND.BIN \xC3\xA9mis") << history_of(host->report(tx));
    ASSERT_TRUE(sent_at);
    EXPECT_LT(*sent_at - *handed_over_at, 5000u) << "the second session waited for a new opening";
    for (const Source* src : {&first, &second}) {
        if (!c.dialup_receiver) {
            EXPECT_TRUE(received_complete(linux_path(src->name), dos_path(src->name), src->data));
        } else {  // the dial-up receiver dates a file by its own clock
            EXPECT_TRUE(same_bytes(testhost::read_file(linux_path(src->name)), src->data));
            EXPECT_EQ(testhost::dos_attributes(dos_path(src->name)), 0) << src->name << " not marked complete";
        }
    }
    EXPECT_TRUE(saw(host->report(rx), c.first_text)) << history_of(host->report(rx));
    EXPECT_EQ(host->report(rx).text, std::string(c.dialup_receiver ? "" : " ") + "SECOND.BIN re\xC3\xA7u")
        << history_of(host->report(rx));
}

INSTANTIATE_TEST_SUITE_P(
    Ends, NextSession,
    ::testing::Values(
        // Version "5": a batch of two lists; "Q" ends the first.
        NextSessionCase{"v5_next_list", 8, "Q\x13" "A",
                        {"FIRST.BIN\r\n-\r\nSRC\r\n", "SECOND.BIN\r\n-\r\nSRC\r\n"}, false,
                        " FIRST.BIN re\xC3\xA7u", "55"},
        // Version "3": one list, whose first file the block check finds
        // whole; the receiver ends on the check's end, and the sender opens
        // a new session for the rest of the list.
        NextSessionCase{"v3_after_whole_copy", 7, "00000000\x13" "A",
                        {"FIRST.BIN\r\nSECOND.BIN\r\n-\r\nSRC\r\nSRC\r\n"}, true,
                        "R3 fichier parfait", "33"},
        // Version "5" to the dial-up receiver.
        NextSessionCase{"v5_next_list_dialup", 8, "Q\x13" "A",
                        {"FIRST.BIN\r\n-\r\nSRC\r\n", "SECOND.BIN\r\n-\r\nSRC\r\n"}, false,
                        "FIRST.BIN re\xC3\xA7u", "55", true}),
    [](const auto& info) { return std::string(info.param.name); });

// A line that brings stray bytes at the end of the read holding `end`.
class StrayByteAfter : public testhost::TapLine {
public:
    StrayByteAfter(std::shared_ptr<platform::Line> inner, std::string end, std::string stray)
        : TapLine(std::move(inner)), end_(std::move(end)), stray_(std::move(stray)) {}

    size_t read(uint8_t* buf, size_t n) override {
        if (added_ || n <= stray_.size()) return TapLine::read(buf, n);
        size_t got = TapLine::read(buf, n - stray_.size());
        if (std::string_view(reinterpret_cast<char*>(buf), got).find(end_) != std::string_view::npos) {
            std::memcpy(buf + got, stray_.data(), stray_.size());
            got += stray_.size();
            added_ = true;
        }
        return got;
    }
    bool added() const { return added_; }

private:
    std::string end_, stray_;
    bool added_ = false;
};

struct LastEndCase {
    const char* name;
    int data_bits;
    std::string end;   // what ends the session
    bool copy_whole;   // the receiver holds an incomplete copy with every block
    std::string text;  // the receiver's last text
    std::string stray = "\r";  // what follows the end in its read: a stray byte, an opening begun and dropped
    bool dialup_receiver = false;  // it takes files into its current directory, dated by its own clock
    friend void PrintTo(const LastEndCase& c, std::ostream* os) { *os << c.name; }
};

class StrayByteAfterTheEnd : public E2E, public ::testing::WithParamInterface<LastEndCase> {};

// A stray byte after a session's end is no next session: the receiver
// ends at once, completed, instead of waiting 30 s for an opening and
// ending with "TIME-OUT".
TEST_P(StrayByteAfterTheEnd, ReceiverEndsCompletedAtOnce) {
    const LastEndCase c = GetParam();
    testhost::write_config(testhost::channels_on_own_ports({c.data_bits, c.data_bits}));
    const Source src = make_source("ONLY.BIN", 3 * 1680, 7);
    if (c.copy_whole) {
        testhost::write_file("DST/ONLY.BIN", src.data);
        ASSERT_EQ(platform::dos::set_attributes("DST\\ONLY.BIN", platform::dos::attr_archive), platform::dos::ok);
    }
    auto pair = lines::make_loop_pair();
    auto rx_line = std::make_shared<StrayByteAfter>(pair->b(), c.end, c.stray);
    const int tx = host->add_lineshunt(1, pair->a(), 0);
    const int rx = c.dialup_receiver ? host->add_dialup(2, rx_line, c.data_bits) : host->add_lineshunt(2, rx_line, 1);
    host->start(rx, 'R', c.dialup_receiver ? "" : "DST");
    host->start(tx, 'E', src.dos_path);

    auto result = host->run();

    ASSERT_TRUE(result.finished) << history_of(host->report(rx));
    ASSERT_TRUE(rx_line->added()) << "no read held the session's end";
    EXPECT_EQ(host->report(rx).text, c.text) << history_of(host->report(rx));
    EXPECT_LT(result.virtual_ms, 10000u);
    if (c.dialup_receiver) {
        EXPECT_TRUE(same_bytes(testhost::read_file("ONLY.BIN"), src.data));
        EXPECT_EQ(testhost::dos_attributes("ONLY.BIN"), 0) << "not marked complete";
    } else {
        EXPECT_TRUE(received_complete("DST/ONLY.BIN", "DST\\ONLY.BIN", src.data));
    }
}

INSTANTIATE_TEST_SUITE_P(Ends, StrayByteAfterTheEnd,
                         ::testing::Values(LastEndCase{"v5_session_end", 8, "Q\x13" "A", false, " ONLY.BIN re\xC3\xA7u"},
                                           LastEndCase{"v3_whole_copy", 7, "00000000\x13" "A", true,
                                                       "R3 fichier parfait"},
                                           LastEndCase{"v5_false_start", 8, "Q\x13" "A", false,
                                                       " ONLY.BIN re\xC3\xA7u", "\x1B%VD"},
                                           LastEndCase{"v3_false_start", 7, "00000000\x13" "A", true,
                                                       "R3 fichier parfait", "\x1B%VD"},
                                           LastEndCase{"v5_false_start_dialup", 8, "Q\x13" "A", false,
                                                       "ONLY.BIN re\xC3\xA7u", "\x1B%VD", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(E2E, EmptyFileIsRefusedAsUnknownWithoutTouchingTheLine) {
    testhost::write_config(testhost::channels_on_own_ports({7, 7}));
    Source src = make_source("EMPTY.BIN", 0, 1);
    auto pair = lines::make_loop_pair();
    int tx = host->add_lineshunt(1, pair->a(), 0);

    host->start(tx, 'E', src.dos_path);
    auto result = host->run();

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(host->report(tx).calls, 1u);
    EXPECT_EQ(host->report(tx).text, "E3 FICHIER INCONNU");
    EXPECT_EQ(host->tap(tx).bytes_out(), 0u);
}

TEST_F(E2E, ReceivedCompleteFileIsNeverOverwrittenTheNewOneTakesTheNextName) {
    testhost::write_config(testhost::channels_on_own_ports({7, 7}));
    Source src = make_source("REPORT.TXT", 5000, 7);
    const std::string decoy = "an older complete copy";
    testhost::write_file("DST/REPORT.TXT", decoy);
    auto pair = lines::make_loop_pair();
    int tx = host->add_lineshunt(1, pair->a(), 0);
    int rx = host->add_lineshunt(2, pair->b(), 1);
    host->start(rx, 'R', "DST");
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished);

    EXPECT_EQ(testhost::read_file("DST/REPORT.TXT"), decoy);
    EXPECT_EQ(host->report(rx).text, " REPORT_1.TXT reçu");
    EXPECT_TRUE(received_complete("DST/REPORT_1.TXT", "DST\\REPORT_1.TXT", src.data));
}

// A receiver whose peer never opens a session ends after its 30-second
// wait: "TIME-OUT" while the carrier is up, "DECONNECTE" once it is gone.
class SilentPeer : public E2E, public ::testing::WithParamInterface<bool> {};

TEST_P(SilentPeer, ReceiverEndsAfterThirtySeconds) {
    const bool hung_up = GetParam();
    testhost::write_config(testhost::channels_on_own_ports({7, 7}));
    auto pair = lines::make_loop_pair();
    int rx = host->add_lineshunt(2, pair->b(), 1);
    if (hung_up) pair->a()->hangup();
    host->start(rx, 'R', "DST");

    auto result = host->run();

    ASSERT_TRUE(result.finished);
    EXPECT_EQ(host->report(rx).text, hung_up ? "DECONNECTE" : "TIME-OUT");
    EXPECT_GE(result.virtual_ms, 30000u);
    EXPECT_LE(result.virtual_ms, 32000u);
}

INSTANTIATE_TEST_SUITE_P(Carrier, SilentPeer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "hung_up" : "carrier_up"; });

// On a line a caller comes to, the receiver is not started before its
// caller: one that comes 70 s later, well past the plug-in's opening wait of
// 30 s, still delivers its file.
TEST_F(E2E, ReceiverWaitsForALateCallerBeyondItsOpeningWait) {
    testhost::write_config(testhost::channels_on_own_ports({7, 7}));
    Source src = make_source("LATE.BIN", 5000, 3);
    Link link(*host, Side::lineshunt, Side::lineshunt);
    host->wait_for_caller(link.rx);
    link.pair->a()->hangup();  // nobody on the line yet
    host->start(link.rx, 'R', "DST");
    bool called = false;
    uint64_t calls_before_caller = 0;
    auto result = host->run({}, [&](Host& h) {
        if (called || h.now_ms() < 70000) return;
        called = true;
        calls_before_caller = h.report(link.rx).calls;
        link.pair->raise_carrier();
        h.start(link.tx, 'E', src.dos_path);
    });

    ASSERT_TRUE(result.finished) << history_of(host->report(link.rx));
    EXPECT_EQ(calls_before_caller, 0u);
    EXPECT_EQ(host->report(link.rx).text, " LATE.BIN reçu") << history_of(host->report(link.rx));
    EXPECT_TRUE(received_complete("DST/LATE.BIN", "DST\\LATE.BIN", src.data));
}

// The library reads "zodida.cfg" from the current directory as it loads.
TEST(LineShuntLoad, MissingConfigurationStopsTheProcessWithCode5) {
    // A fresh work directory without a configuration file. This is a plain TEST since the E2E
    // fixture is not needed to load the library by hand.
    testhost::Workdir dir;
    const std::string path = host::default_plugin_directory() + "/" + host::plugin_file(host::Variant::shunt);
    // EXPECT_EXIT runs the dlopen in a child process, so the exit with code 5 ends the child and
    // not the test program. If the load returned normally, the check would fail. The message is
    // matched against the child's standard error.
    EXPECT_EXIT({ ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }, ::testing::ExitedWithCode(5),
                "ZODIDA.CFG introuvable");
}

}  // namespace
}  // namespace e2e
