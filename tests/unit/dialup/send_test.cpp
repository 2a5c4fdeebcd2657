// The sending engine: first call, file header, block messages of each
// version, acknowledgements, resume and verification, waits and tries.
#include <sys/stat.h>

#include "dialup_fixture.h"
#include "dialup/texts.h"
#include "wire.h"

namespace dialup::test {
namespace {

// Plays the receiving side against a sending channel and checks the messages it writes, the status
// it shows and the state it waits in. open_session writes the source file, starts the command and
// answers the opening, so a test begins with the file header just sent. The test then feeds
// answers through tx.call and takes what was sent with tx.output. Expected blocks are rebuilt from
// the same file by block, or spelled out as bytes where the encoding itself is tested. The last
// two tests answer nothing and let the clock run out the waits.
const std::string DC3 = "\x13";
const std::string Opening3 = opening('3');

class SendTest : public DialupTest {
protected:
    Chan tx{4};

    void SetUp() override {
        DialupTest::SetUp();
        fs::create_directory("src");
    }
    // Starts sending `bytes` as src/abc.txt and opens the session at
    // `version`; returns the file header sent.
    std::string open_session(const std::string& bytes, char version = '3') {
        write_file("src/abc.txt", bytes);
        tx.start("E", "src/abc.txt");
        EXPECT_EQ(tx.output(), Opening3);
        tx.call(answer(version));
        return tx.output();
    }
    // Blocks count from 1, so block 3 starts at byte 2 * 1680 = 3360. A size reaching past the end
    // of the file is cut short by substr, but a start past the end throws.
    std::string block(uint16_t k, size_t size) {
        const std::string data = read_file("src/abc.txt").substr((k - 1) * 1680u, size);
        return block_message(k, data);
    }
};

TEST_F(SendTest, FirstCall) {
    struct Case {
        std::string name, content, output, status;
        uint8_t state;
    };
    write_file("empty.txt", "");
    write_file("abc.txt", "abc");
    fs::create_symlink("abc.txt", "link.txt");
    // An empty file gets the same refusal as a missing one, while a symbolic link is followed to
    // its target. The cases share one channel, so a refused command must leave it able to start
    // the next.
    const Case cases[] = {
        {"empty.txt", "", "", texts::FichierIntrouvable, Affiche_et_sors},
        {"missing.txt", "", "", texts::FichierIntrouvable, Affiche_et_sors},
        {"abc.txt", "abc", Opening3, texts::EnvoiHeader, Affiche_et_reviens},
        {"link.txt", "abc", Opening3, texts::EnvoiHeader, Affiche_et_reviens},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        tx.start("E", k.name);
        EXPECT_EQ(tx.output(), k.output);
        EXPECT_EQ(tx.status(), k.status);
        EXPECT_EQ(tx.P->Etat_Sortie, k.state);
        EXPECT_EQ(tx.table().Inbuffer == nullptr, k.state == Affiche_et_sors) << "buffers released at the end";
    }
}

TEST_F(SendTest, ReadOnlyFileIsNotFound) {
    write_file("ro.txt", "abc");
    chmod("ro.txt", 0444);
    tx.start("E", "ro.txt");
    EXPECT_EQ(tx.status(), texts::FichierIntrouvable);
    EXPECT_TRUE(tx.over());
}

TEST_F(SendTest, ModeFromWholeParameters) {
    write_file("abc.txt", "abc");
    Chan fresh(21);
    // The record is filled by hand because this case needs two parameters; state 0 instead of the
    // sender's 120 shows that R was taken.
    fill_first_call(*fresh.P, 21, "", {"E", "R"});
    RAZU(fresh.P.get());
    EXPECT_EQ(static_cast<int>(fresh.table().state), 0) << "the last parameter wins";

    Chan never(22);
    never.start("r", "abc.txt");
    EXPECT_EQ(static_cast<int>(never.table().state), 120) << "«r» sets no mode: a fresh channel sends";
    // A parameter counts only as a whole, so Rx is not read as R and the channel still opens as a
    // sender.
    never.start("Rx", "abc.txt");
    EXPECT_EQ(never.output(), Opening3);
}

TEST_F(SendTest, FileHeader) {
    const std::string header = open_session("abc");
    ASSERT_EQ(header.size(), 1 + 7 + 3 + 16 + 2u);
    // The literals are split because a hex escape takes every hex digit that follows: the a of
    // abc.txt would otherwise become part of the first escape.
    EXPECT_EQ(header.substr(0, 11), "\x01" "abc.txt\x04" "@A");
    EXPECT_EQ(header.substr(11, 8), "00000003");
    // The size and the date take eight characters each after the first 11, so the closing DC3 A
    // starts at 11 + 16 = 27.
    EXPECT_EQ(header.substr(27), DC3A);
    EXPECT_EQ(tx.table().nomfic, "abc.txt");

    tx.start("E", "src/abc.txt");
    // Takes the opening away, so that the next output holds the file header alone.
    tx.output();
    tx.call(answer('2'));
    EXPECT_EQ(tx.output(), "\x01" "abc.txt\x04" "@A00000003" + DC3A) << "no date below version 3";
}

TEST_F(SendTest, BlockMessageOfEachVersion) {
    struct Case {
        char version;
        std::string header_answer, block;
    };
    const Case cases[] = {
        {'2', DC3 + "H", "\x0C" "0001 03" + DC3A + "\x3C\x19\x50\x5E" "7BCA" + DC3 + "D"},
        {'3', "B" + DC3 + "H", "\x0C" "0001 0301" + DC3A + "\x60\x45\x0C\x02" "1EE4" + DC3 + "D"},
        // A "4" answer is taken: 8-bit payload, here with key 00.
        {'4', "B" + DC3 + "H", "\x0C" "0001 0300" + DC3A + "abc" "1EE4" + DC3 + "D"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.version);
        open_session("abc", k.version);
        tx.call(k.header_answer);
        EXPECT_EQ(tx.output(), k.block);
        tx.call("0001" + DC3 + "H");
        EXPECT_EQ(tx.status(), std::string("abc.txt") + texts::Envoye);
        EXPECT_TRUE(tx.over());
    }
}

TEST_F(SendTest, HeaderAnswers) {
    struct Case {
        std::string answer;
        int state;
        std::string status;
        bool over;
    };
    const Case cases[] = {
        {"E" + DC3 + "E", 140, texts::FichierRefuse, true},
        {"B" + DC3 + "C", 140, "", false},  // header sent again
        {"B" + DC3 + "F", 140, "", false},  // ignored
        {"C" + DC3 + "D", 190, texts::Reconstruction, false},
        {"B" + DC3 + "D", 170, "", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer);
        const std::string header = open_session("abc");
        tx.call(k.answer);
        EXPECT_EQ(tx.status(), k.status);
        EXPECT_EQ(tx.over(), k.over);
        // A refused transfer is over, so the state given in its row is not compared.
        if (!k.over) {
            EXPECT_EQ(static_cast<int>(tx.table().state), k.state);
        }
        // Index 2 is the letter after DC3. The row that begins with C has D there and is rightly
        // passed over.
        if (k.answer[2] == 'C') {
            EXPECT_EQ(tx.output(), header);
        }
    }
}

TEST_F(SendTest, UnreadableAcknowledgementIsReported) {
    open_session("abc");
    tx.call("B" + DC3 + "H");
    tx.output();
    // G is not a hex digit. The bad answer is shown back in the status but costs nothing: block 1
    // stays pending and the next good acknowledgement completes the file.
    tx.call("00G1" + DC3 + "H");
    EXPECT_EQ(tx.status(), std::string(texts::NumeroIncomprehensible) + "00G1" + DC3 + "H");
    EXPECT_FALSE(tx.over());
    tx.call("0001" + DC3 + "H");
    EXPECT_TRUE(tx.over());
}

TEST_F(SendTest, RestartRequestSendsTheBlocksAfterIt) {
    // 8390 bytes make four full blocks and a fifth of 1670.
    open_session(std::string(5 * 1680 - 10, 'q'));
    tx.call("B" + DC3 + "H");
    std::vector<std::string> blocks{tx.output()};
    for (int k = 1; k <= 3; ++k) {
        tx.call();
        blocks.push_back(tx.output());
        tx.call(protocol::HexW(static_cast<uint16_t>(k)) + DC3 + "H");
        blocks.push_back(tx.output());
    }
    tx.call();
    blocks.push_back(tx.output());
    // Only blocks 1 to 3 are acknowledged here, yet Nomore is already set, so the restart has to
    // go back from the end of the file.
    ASSERT_TRUE(tx.table().Nomore);
    tx.call("0003" + DC3 + "B");
    EXPECT_EQ(tx.status(), texts::RepriseApresErreur);
    std::string again = tx.output();
    // The blocks sent again may be spread over several calls, so their output is joined before
    // comparing.
    tx.call();
    again += tx.output();
    tx.call();
    again += tx.output();
    EXPECT_EQ(again, block(4, 1680) + block(5, 1670));
}

TEST_F(SendTest, ResumeAnswerInOnePieceKeepsItsNumber) {
    open_session(std::string(4000, 'r'));
    // Both answers arrive in one call, so cutting the first must leave 0002 in the buffer. With
    // two blocks held, sending resumes at block 3, the last 4000 - 3360 = 640 bytes.
    tx.call("B" + DC3 + "D0002" + DC3 + "D");
    EXPECT_EQ(tx.status(), texts::ReconstRapide);
    std::string out = tx.output();
    tx.call();
    out += tx.output();
    EXPECT_EQ(out, block(3, 640));
}

// A file of 4000 bytes has 3 blocks: the receiver can hold 2 of them whole.
TEST_F(SendTest, UnreadableOrImpossibleResumeNumberEnds) {
    for (const char* number : {"00X2", "0003", "FFFF"}) {
        SCOPED_TRACE(number);
        open_session(std::string(4000, 'r'));
        tx.call("B" + DC3 + "D");
        tx.call(number + DC3 + "D");
        EXPECT_EQ(tx.status(), texts::RRSIncomprehensible);
        EXPECT_TRUE(tx.over());
    }
}

TEST_F(SendTest, WaitsAndTries) {
    struct Case {
        const char* name;
        std::string to_reach;  // answers that bring the sender to the wait
        int waits;
        double wait;
        std::string status;
        size_t resent;  // messages sent again during the silence
    };
    const std::string C = DC3;
    const Case cases[] = {
        {"opening answer", "", 5, 10, texts::TimeOut, 4},
        {"acknowledgement", answer('3') + "B" + C + "H", 3, 10, texts::TimeOut, 0},
        {"resume number", answer('3') + "B" + C + "D", 9, 20, texts::TimeOut, 0},
        {"check answer", answer('3') + "C" + C + "D", 5, 5, texts::timeOut, 4},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        write_file("src/abc.txt", "abc");
        tx.start("E", "src/abc.txt");
        std::string first = tx.output();
        if (!k.to_reach.empty()) {
            // The first 13 bytes are the session answer and bring out the file header, which is
            // dropped; the rest answers that header and leads to the wait under test.
            tx.call(k.to_reach.substr(0, 13));
            tx.output();
            tx.call(k.to_reach.substr(13));
            first = tx.output();
        }
        double ended = 0;
        const auto heard = silence(tx, 250, ended);
        // A deadline passes only in the second after it, and calls come every 250 ms, so each wait
        // may run up to 1.25 s long. Five waits of 10 s must end after 50 s and by 56.25 s. A
        // sender that never ended would leave -1 and fail here.
        EXPECT_GT(ended, k.waits * k.wait);
        EXPECT_LE(ended, k.waits * (k.wait + 1.25));
        EXPECT_EQ(tx.status(), k.status);
        ASSERT_EQ(heard.size(), k.resent);
        for (const auto& h : heard) EXPECT_EQ(h.bytes, first);
    }
}

TEST_F(SendTest, UnansweredHeadersReopenTheSession) {
    const std::string header = open_session("abc");
    double ended = 0;
    // Three waits at their longest, 33.75 s: the first two bring the header again, the third a new
    // session opening.
    const auto heard = silence(tx, 3 * 11.25, ended);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[0].bytes, header);
    EXPECT_EQ(heard[1].bytes, header);
    EXPECT_EQ(heard[2].bytes, Opening3);
    EXPECT_GT(heard[2].at, 30.0);
    EXPECT_FALSE(tx.over());
}

}  // namespace
}  // namespace dialup::test
