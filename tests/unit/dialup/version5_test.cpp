// Version "5" in the dial-up engine: what the host's "DATA=8" makes of the
// session opening on both sides, the offer after an opening nobody
// answered, and the answers a version 5 receiver gives a file header.
#include <fstream>

#include "dialup_fixture.h"
#include "dialup/texts.h"
#include "platform/faults.h"
#include "protocol/v5_digests.h"
#include "protocol/v5_wire.h"
#include "wire.h"

namespace dialup::test {
namespace {

namespace v5 = protocol::v5;

const std::vector<std::string> eight_bits = {"DATA=8", "E"};

std::string answer5(const std::string& window) { return "Razu-RIZ5.0" + window + DC3A; }

class Version5Test : public DialupTest {
protected:
    Chan ch{6};
    void SetUp() override {
        DialupTest::SetUp();
        write_file("abc.txt", "abc");
    }
};

// A cap below "5" keeps the opening of older versions.
TEST_F(Version5Test, SenderOffersFiveOnlyWhenTheHostSaysEightBits) {
    const std::pair<std::vector<std::string>, char> cases[] = {
        {{"E"}, '3'},
        {{"DATA=7", "E"}, '3'},
        {{"DATA=8", "E"}, '5'},
        {{"E", "DATA=8"}, '5'},
        {{"DATA=9", "E"}, '3'},
        {{"DATA=8", "VERSION=5", "E"}, '5'},
        {{"DATA=8", "VERSION=4", "E"}, '3'},
        {{"DATA=8", "VERSION=2", "E"}, '2'},
    };
    for (const auto& [params, offer] : cases) {
        SCOPED_TRACE(testing::PrintToString(params));
        ch.start(params, "abc.txt");
        EXPECT_EQ(ch.output(), opening(offer));
        EXPECT_EQ(ch.table().mode, 'E');
    }
}

// "5" with a window of at least two blocks opens version 5 with the lower
// window; "5" without one, and any lower letter, are taken as before.
TEST_F(Version5Test, SenderTakesTheAnswersVersionAndWindow) {
    struct Case {
        std::string answer;
        char version;
        uint16_t window;
    };
    const Case cases[] = {
        {answer5("1000"), '5', 4096},
        {answer5("0040"), '5', 64},
        {answer5("ffff"), '5', 4096},
        {"noise" + answer5("0002"), '5', 2},
        {answer5("0001"), '4', 0},
        {answer5("00X0"), '4', 0},
        {answer('5'), '4', 0},
        {answer('4'), '4', 0},
        {answer('3'), '3', 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer);
        ch.start(eight_bits, "abc.txt");
        ch.output();
        ch.table().window5 = 0;
        ch.call(k.answer);
        EXPECT_EQ(ch.table().verproto, k.version);
        EXPECT_EQ(ch.table().window5, k.window);
        const std::string header = ch.output();
        const std::string size = k.version == '5' ? v5::hex(3, 16) : "00000003";
        EXPECT_EQ(header.substr(0, 11 + size.size()), "\x01" "abc.txt\x04" "@A" + size);
    }
}

// The receiver's late acknowledgements of the previous file's blocks may
// come in the same read as its answer to the next header: that answer is
// taken, not lost with them.
TEST_F(Version5Test, SenderTakesTheHeaderAnswerBehindLateAcknowledgements) {
    const std::string late = v5::answer(v5::Answer::taken, 7) + v5::answer(v5::Answer::taken, 7);
    ch.start(eight_bits, "abc.txt");
    ch.call(answer5("1000"));
    ch.output();
    ch.call(late + v5::go_ahead(0));
    EXPECT_EQ(ch.output().substr(0, 13), "\x0C" + v5::hex(1, 12)) << "the first block";
}

// Block numbers of 12 digits: a file beyond 65535 blocks goes in version
// 5 only (a sparse file, never read here).
TEST_F(Version5Test, SenderAnnouncesFilesBeyond65535BlocksOnlyInVersion5) {
    const uint64_t size = uint64_t{65535} * 1680 + 1;
    { std::ofstream("big.bin"); }
    fs::resize_file("big.bin", size);
    for (const bool five : {true, false}) {
        SCOPED_TRACE(five);
        ch.start(eight_bits, "big.bin");
        ch.output();
        ch.call(five ? answer5("1000") : answer('4'));
        const std::string header = ch.output();
        if (!five) {
            EXPECT_EQ(header, "");
            EXPECT_EQ(ch.status(), texts::FichierIntrouvable);
            EXPECT_TRUE(ch.over());
        } else {
            EXPECT_EQ(header.substr(0, 27), "\x01" "big.bin\x04" "@A" + v5::hex(size, 16));
            EXPECT_FALSE(ch.over());
        }
    }
}

// A receiver that falls silent after the header's answer: the block goes
// again on the sender's timer, and three waits of 45 s without a byte end
// it.
TEST_F(Version5Test, SenderEndsWhenTheReceiverFallsSilent) {
    ch.start(eight_bits, "abc.txt");
    ch.call(answer5("1000"));
    ch.output();
    ch.call(v5::go_ahead(0));
    const std::string block = ch.output();
    ASSERT_EQ(block.substr(0, 13), "\x0C" + v5::hex(1, 12));
    double ended = 0;
    const auto heard = silence(ch, 300, ended);
    EXPECT_GT(ended, 134);
    EXPECT_LT(ended, 140);
    EXPECT_EQ(ch.status(), texts::TimeOut);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.front().bytes.substr(0, block.size()), block) << "the block again";
}

TEST_F(Version5Test, OpeningLeftUnansweredIsOfferedAgainAsThree) {
    ch.start(eight_bits, "abc.txt");
    EXPECT_EQ(ch.output(), opening('5'));
    double ended = 0;
    const auto heard = silence(ch, 25, ended);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[0].bytes, opening('3'));
    EXPECT_EQ(heard[1].bytes, opening('3'));
    ch.start(eight_bits, "abc.txt");
    EXPECT_EQ(ch.output(), opening('5')) << "a new command offers it again";
}

TEST_F(Version5Test, ReceiverAnswersFiveOnlyToAFiveOnItsEightBitLine) {
    struct Case {
        std::vector<std::string> params;
        char offer;
        std::string answer;
    };
    const Case cases[] = {
        {{"DATA=8", "R"}, '5', answer5("1000")},
        {{"DATA=8", "R"}, '4', answer('3')},
        {{"DATA=8", "R"}, '2', answer('2')},
        {{"DATA=7", "R"}, '5', answer('3')},
        {{"R"}, '5', answer('3')},
        {{"DATA=8", "VERSION=4", "R"}, '5', answer('3')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::PrintToString(k.params) + " " + k.offer);
        ch.start(k.params, "");
        ch.call(opening(k.offer));
        EXPECT_EQ(ch.output(), k.answer);
    }
}

// A version 5 header is answered in version 5: sizes beyond 65535 blocks
// are taken, a full disk and an unreadable header have their own answers.
TEST_F(Version5Test, ReceiverAnswersTheHeaderInVersion5) {
    struct Case {
        const char* name;
        std::string header;
        uint64_t free_space;
        std::string answer, status;
        bool over;
    };
    const uint64_t big = uint64_t{3} << 32;
    const Case cases[] = {
        {"new", v5::file_header("NEW.BIN", '@', true, 5000, 0), 1 << 20, v5::go_ahead(0), "", false},
        {"beyond 65535 blocks", v5::file_header("BIG.BIN", '@', true, big, 0), big, v5::go_ahead(0), "", false},
        {"disk full", v5::file_header("FULL.BIN", '@', true, 5000, 0), 4999, v5::refusal(v5::Refusal::full),
         texts::EspaceInsuffisant, true},
        {"bad name", v5::file_header("..", '@', true, 5000, 0), 1 << 20, v5::refusal(v5::Refusal::disk),
         texts::ProblemeDisque, true},
        {"unreadable", "\x01" "X.BIN\x04" "@A" + std::string(16, 'G') + "00000000" + DC3A, 1 << 20,
         v5::header_again(), "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        platform::dos::report_free_space(k.free_space);
        ch.start(std::vector<std::string>{"DATA=8", "R"}, "");
        ch.call(opening('5'));
        ch.output();
        ch.call(k.header);
        EXPECT_EQ(ch.output(), k.answer);
        EXPECT_EQ(ch.status(), k.status);
        EXPECT_EQ(ch.over(), k.over);
    }
}

// After the copy is complete the receiver stays: a sender that missed the
// last answer gets it again, the session's end ends the command at once,
// and a silent line ends it after a few seconds. Before the end, a silent
// line gets the question again after 15 s, twice, and the third silence
// ends the transfer, as in older versions.
TEST_F(Version5Test, ReceiverStaysForALateSenderThenEnds) {
    const std::string data = "x";
    v5::FileDigest d;
    d.add(reinterpret_cast<const uint8_t*>(data.data()), 1);
    const std::string end = v5::block_message(1, reinterpret_cast<const uint8_t*>(data.data()), 1, 0x5D) +
                            v5::digest_message(d.value());
    enum class Then { session_end, silence, nothing_sent };
    for (Then then : {Then::session_end, Then::silence, Then::nothing_sent}) {
        SCOPED_TRACE(static_cast<int>(then));
        fs::remove("ONE.BIN");
        ch.start(std::vector<std::string>{"DATA=8", "R"}, "");
        ch.call(opening('5'));
        ch.call(v5::file_header("ONE.BIN", '@', true, 1, 0));
        ch.output();
        double ended = 0;
        if (then == Then::nothing_sent) {
            const auto heard = silence(ch, 60, ended);
            EXPECT_GT(ended, 44);
            EXPECT_LT(ended, 50);
            EXPECT_EQ(ch.status(), texts::TimeOut);
            ASSERT_EQ(heard.size(), 2u);
            for (const auto& h : heard) EXPECT_EQ(h.bytes, v5::answer(v5::Answer::go_back, 0));
            continue;
        }
        ch.call(end);
        EXPECT_EQ(ch.output(), v5::answer(v5::Answer::taken, 1));
        EXPECT_FALSE(ch.over());
        ch.call(end);
        EXPECT_EQ(ch.output(), v5::answer(v5::Answer::taken, 1)) << "the end again, answered again";
        if (then == Then::session_end) {
            ch.call(v5::session_end());
            EXPECT_TRUE(ch.over());
        } else {
            silence(ch, 10, ended);
            EXPECT_GT(ended, 1.5);
            EXPECT_LT(ended, 5);
        }
        EXPECT_EQ(ch.status(), std::string("ONE.BIN") + texts::Recu);
        EXPECT_EQ(read_file("ONE.BIN"), data);
    }
}

}  // namespace
}  // namespace dialup::test
