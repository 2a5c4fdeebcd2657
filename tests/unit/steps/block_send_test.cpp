#include "steps_fixture.h"

namespace stepstest {
namespace {

using protocol::HexW;

class BlockSend : public TempDirTest {
protected:
    // A sender with `data` announced and accepted, at `version`.
    void start(Channel& ch, const std::string& data, char version, uint8_t files = 1) {
        write_file("SEND.BIN", data);
        protocol::filenom(ch.v.fichier, "SEND.BIN");
        ch.v.nbfic = ch.v.nufic = files;
        ch.v.verproto = version;
        ch.v.Recode0d = true;
        ASSERT_NE(engine::EMFICHVERIF(ch.c()), 0);
        engine::EMHEADERFICH(ch.c());
        engine::RAZBLOC(ch.c());
        ch.take_output();
    }

    // EMBLOCK calls until one queues a block message; its bytes.
    std::string next_block_message(Channel& ch) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(engine::EMBLOCK(ch.c()), 2);
            const std::string out = ch.take_output();
            if (!out.empty()) return out;
        }
        ADD_FAILURE() << "no block message";
        return {};
    }

    // EMBLOCK as state 150 runs it, once per call until it has nothing to
    // do; the numbers of the blocks it sent.
    std::vector<uint16_t> pump(Channel& ch) {
        std::vector<uint16_t> sent;
        for (int i = 0; i < 6 && engine::EMBLOCK(ch.c()) == 2; ++i) {
            const std::string out = ch.take_output();
            if (!out.empty()) sent.push_back(number_of(out));
        }
        return sent;
    }

    static uint16_t number_of(const std::string& message) {
        int16_t err = 0;
        return static_cast<uint16_t>(protocol::readhex(message.substr(1, 4), err));
    }

    uint8_t ack(Channel& ch, uint16_t n, char letter) {
        ch.feed(HexW(n) + "\x13" + letter);
        return engine::AKBLOCK(ch.c());
    }
};

TEST_F(BlockSend, AbcBlockMessageAtEachVersion) {
    const std::pair<char, std::string> cases[] = {
        {'3', bytes({0x0C, 0x30, 0x30, 0x30, 0x31, 0x20, 0x30, 0x33, 0x30, 0x31, 0x13, 0x41, 0x60, 0x45, 0x0C,
                     0x02, 0x31, 0x45, 0x45, 0x34, 0x13, 0x44})},
        {'4', bytes({0x0C, 0x30, 0x30, 0x30, 0x31, 0x20, 0x30, 0x33, 0x35, 0x44, 0x13, 0x41, 0x3C, 0x3F, 0x3E,
                     0x31, 0x45, 0x45, 0x34, 0x13, 0x44})},
        {'2', bytes({0x0C, 0x30, 0x30, 0x30, 0x31, 0x20, 0x30, 0x33, 0x13, 0x41, 0x3C, 0x19, 0x50, 0x5E, 0x37,
                     0x42, 0x43, 0x41, 0x13, 0x44})},
    };
    for (const auto& [version, expected] : cases) {
        SCOPED_TRACE(version);
        Channel ch;
        start(ch, "abc", version);
        EXPECT_EQ(engine::EMBLOCK(ch.c()), 2);  // block 1 taken
        EXPECT_EQ(ch.take_output(), "");
        EXPECT_EQ(engine::EMBLOCK(ch.c()), 2);  // and sent
        EXPECT_EQ(ch.take_output(), expected);
        EXPECT_TRUE(ch.v.Nomore);
        EXPECT_EQ(engine::EMBLOCK(ch.c()), 0);  // nothing more to take
    }
}

TEST_F(BlockSend, FullBlockFileEndsWithItsOnlyAcknowledgement) {
    for (const uint8_t files : {1, 2}) {
        Channel ch;
        start(ch, random_bytes(1680, 7), '3', files);
        const std::string m = next_block_message(ch);
        EXPECT_EQ(m.substr(5, 3), "/00");  // 15 packets, remainder 0
        EXPECT_TRUE(ch.v.Nomore);
        EXPECT_EQ(ack(ch, 1, 'H'), files == 1 ? 4 : 3);
        EXPECT_EQ(ch.v.msg, engine::st_emis);
        EXPECT_FALSE(ch.v.fichier.is_open());
        EXPECT_EQ(ch.v.nufic, files - 1);
    }
}

// Three blocks of 1680, 1680 and 1 bytes; block 3 waits for block 1's
// confirmation, and an early "H" for block 2 is held until block 1's.
TEST_F(BlockSend, WindowOfTwoWithEarlyConfirmation) {
    Channel ch;
    const std::string data = random_bytes(3361, 8);
    start(ch, data, '4');
    EXPECT_EQ(ch.v.Blocfin, 3);
    EXPECT_EQ(number_of(next_block_message(ch)), 1);
    EXPECT_EQ(number_of(next_block_message(ch)), 2);
    EXPECT_EQ(engine::EMBLOCK(ch.c()), 0);  // two in flight: block 3 waits
    EXPECT_EQ(ack(ch, 2, 'H'), 2);
    EXPECT_EQ(ch.v.DernierCorrect, 0);
    EXPECT_TRUE(ch.v.BEC[2].Ack);
    EXPECT_EQ(engine::EMBLOCK(ch.c()), 0);
    EXPECT_EQ(ack(ch, 1, 'H'), 2);
    EXPECT_EQ(ch.v.DernierCorrect, 2);
    EXPECT_EQ(ch.v.BEC[1].Num + ch.v.BEC[2].Num, 0);
    EXPECT_EQ(ch.v.TailleTotale, 3360);
    const std::string third = next_block_message(ch);
    EXPECT_EQ(number_of(third), 3);
    EXPECT_EQ(third.substr(5, 3), " 01");
    EXPECT_EQ(ack(ch, 3, 'H'), 4);
}

TEST_F(BlockSend, RepeatAndRestartRequests) {
    Channel ch;
    start(ch, random_bytes(5 * 1680, 9), '3');
    using Sent = std::vector<uint16_t>;
    EXPECT_EQ(pump(ch), (Sent{1, 2}));
    EXPECT_EQ(ack(ch, 1, 'H'), 2);
    EXPECT_EQ(pump(ch), (Sent{3}));
    EXPECT_EQ(ack(ch, 3, 'E'), 2);  // block 3 goes out again
    EXPECT_EQ(ch.v.msg, 0);
    EXPECT_EQ(pump(ch), (Sent{3}));
    ack(ch, 2, 'H');
    EXPECT_EQ(pump(ch), (Sent{4}));
    ack(ch, 3, 'H');
    EXPECT_EQ(pump(ch), (Sent{5}));
    EXPECT_TRUE(ch.v.Nomore);
    EXPECT_EQ(ack(ch, 3, 'B'), 2);  // restart after block 3, although the end was read
    EXPECT_EQ(ch.v.msg, engine::st_reprise);
    EXPECT_EQ(ch.v.DernierCorrect, 3);
    EXPECT_EQ(ch.v.Numbloc, 3);
    EXPECT_FALSE(ch.v.Nomore);
    EXPECT_EQ(pump(ch), (Sent{4, 5}));
    EXPECT_EQ(ack(ch, 4, 'H'), 0);  // the end of the file was read again: nothing more to send
    EXPECT_EQ(ack(ch, 5, 'H'), 4);
}

TEST_F(BlockSend, AcknowledgementsThatChangeNothing) {
    Channel ch;
    start(ch, random_bytes(4000, 10), '3');
    next_block_message(ch);
    ch.feed("00G1\x13H");
    EXPECT_EQ(engine::AKBLOCK(ch.c()), 1);
    EXPECT_EQ(ch.v.msg, engine::st_err_num_bloc);
    EXPECT_EQ(ch.v.BEC[1].Num, 1);
    EXPECT_EQ(ack(ch, 7, 'H'), 0);  // in neither slot
    EXPECT_EQ(ack(ch, 0, 'H'), 0);  // no block 0 is ever in flight
    EXPECT_EQ(ch.v.DernierCorrect, 0);
}

TEST_F(BlockSend, TwoAcknowledgementsInOneReadAreBothTaken) {
    Channel ch;
    start(ch, random_bytes(4000, 10), '3');
    next_block_message(ch);
    next_block_message(ch);
    ch.feed("0001\x13H0002\x13H");
    EXPECT_EQ(engine::AKBLOCK(ch.c()), 2);
    EXPECT_EQ(ch.v.DernierCorrect, 1);
    EXPECT_EQ(ch.v.lin, 6);  // the second acknowledgement is kept
    EXPECT_EQ(engine::AKBLOCK(ch.c()), 2);
    EXPECT_EQ(ch.v.DernierCorrect, 2);
    EXPECT_EQ(ch.v.lin, 0);
}

// Once the file is done, a late repeat of an acknowledgement is not kept:
// it would read as the answer to the next file's header.
TEST_F(BlockSend, NothingIsKeptAfterTheLastAcknowledgement) {
    Channel ch;
    start(ch, random_bytes(100, 12), '3');
    next_block_message(ch);
    ch.feed("0001\x13H0001\x13H");
    EXPECT_EQ(engine::AKBLOCK(ch.c()), 4);
    EXPECT_EQ(ch.v.lin, 0);
}

TEST_F(BlockSend, EndWaitStartsOnceWithFiveBytesPending) {
    Channel ch;
    start(ch, random_bytes(2000, 11), '3');
    next_block_message(ch);
    next_block_message(ch);
    ack(ch, 1, 'H');
    ch.feed("0002\x13");
    EXPECT_EQ(engine::AKBLOCK(ch.c()), 5);
    EXPECT_TRUE(ch.v.flagfin);
    EXPECT_EQ(engine::AKBLOCK(ch.c()), 0);  // set once only
    ch.feed("H");
    EXPECT_EQ(engine::AKBLOCK(ch.c()), 4);
}

TEST_F(BlockSend, UnreadableFileEndsTheTransfer) {
    Channel ch;
    start(ch, "abc", '3');
    engine::EMBLOCK(ch.c());
    protocol::close_quietly(ch.v.fichier);
    EXPECT_EQ(engine::EMBLOCK(ch.c()), 0);
    EXPECT_TRUE(ch.v.fault);
    EXPECT_EQ(ch.v.msg, engine::st_fichier_inconnu);
}

}  // namespace
}  // namespace stepstest
