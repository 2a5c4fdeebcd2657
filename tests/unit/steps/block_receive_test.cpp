#include <vector>

#include "block_messages.h"
#include "steps_fixture.h"

namespace stepstest {
namespace {

using protocol::Annulation;
using protocol::HexW;
using protocol::Suite;

class BlockReceive : public TempDirTest {
protected:
    // A receiver that accepted "R.BIN" of `size` bytes at `version`.
    void accept(Channel& ch, char version, uint32_t size, bool last = true) {
        prepare_receiver(ch, version);
        ch.feed(file_header(version, "R.BIN", size, a_date, last));
        ASSERT_EQ(engine::REACKDEB(ch.c()), 2);
        // Drops REACKDEB's answer, so that a later take_output holds block answers alone.
        ch.take_output();
    }

    // A block message cut in two: header, then the rest; REBLOC's result.
    uint8_t receive(Channel& ch, const std::string& message, size_t header = 12) {
        // At versions 3 and 4 the header is 12 bytes: a control byte, four digits of block number,
        // a separator, two digits of remainder, two of key, a two-byte terminator. Version 1 has a
        // one-byte remainder and no key, hence 9.
        ch.feed(message.substr(0, header));
        EXPECT_EQ(engine::REHEADBLOC(ch.c()), 3);
        ch.feed(message.substr(header));
        return engine::REBLOC(ch.c());
    }
};

// The file "abc" as block 1: 12 header bytes, 4 of payload, the check "1EE4" at offsets 16 to 19
// and a two-byte terminator.
const std::string abc_v3 = bytes({0x0C, 0x30, 0x30, 0x30, 0x31, 0x20, 0x30, 0x33, 0x30, 0x31, 0x13, 0x41, 0x60,
                                  0x45, 0x0C, 0x02, 0x31, 0x45, 0x45, 0x34, 0x13, 0x44});

TEST_F(BlockReceive, LastBlockCompletesTheFile) {
    // REBLOC gives 2 when the header announced the last file and 3 when others follow; the file is
    // finished the same way in both.
    for (const bool last : {true, false}) {
        Channel ch;
        accept(ch, '3', 3, last);
        ch.feed(abc_v3.substr(0, 12));
        ASSERT_EQ(engine::REHEADBLOC(ch.c()), 3);
        EXPECT_EQ(ch.v.BlocEnCours, 1);
        EXPECT_EQ(ch.v.Blocs[1].vXor, 0x01);
        ch.feed(abc_v3.substr(12));
        EXPECT_EQ(engine::REBLOC(ch.c()), last ? 2 : 3);
        EXPECT_EQ(ch.take_output(), "0001" + Suite);
        EXPECT_EQ(ch.v.msg, engine::st_recu);
        EXPECT_FALSE(ch.v.fichier.is_open());
        EXPECT_EQ(read_file("R.BIN"), "abc");
        EXPECT_EQ(attributes("R.BIN"), 0);
        dos::Handle h;
        uint32_t date = 0;
        ASSERT_EQ(dos::open("R.BIN", dos::OpenMode::read, h), dos::ok);
        dos::get_file_datetime(h, date);
        dos::close(h);
        EXPECT_EQ(date, a_date);
        fs::remove("R.BIN");
    }
}

TEST_F(BlockReceive, BadChecksAndBadSizesAreAskedAgain) {
    std::string lower = abc_v3;
    lower.replace(17, 3, "ee4");
    const std::string good_header = abc_v3.substr(0, 12);
    const std::pair<std::string, std::string> cases[] = {
        {"lower-case check", lower.substr(12)},
        {"wrong check", std::string("\x60\x45\x0C\x03") + "1EE4" + protocol::Guide},
        {"empty payload", "1EE4" + protocol::Guide},
        {"more than 2048 units", std::string(2100, 'x') + "1EE4" + protocol::Guide},
        {"longer than the block buffer", std::string(7900, 'x') + "1EE4" + protocol::Guide},
    };
    for (const auto& [what, rest] : cases) {
        SCOPED_TRACE(what);
        Channel ch;
        accept(ch, '3', 3);
        // The header is good in each case, so the refusal is REBLOC's. Slot and input are emptied
        // and nothing is written, leaving block 1 still due.
        ch.feed(good_header);
        ASSERT_EQ(engine::REHEADBLOC(ch.c()), 3);
        ch.feed(rest);
        EXPECT_EQ(engine::REBLOC(ch.c()), 1);
        EXPECT_EQ(ch.take_output(), "0001" + Annulation);
        EXPECT_EQ(ch.v.msg, engine::st_err_checksum);
        EXPECT_EQ(ch.v.Blocs[1].BlocS, 0);
        EXPECT_EQ(ch.v.lin, 0);
        EXPECT_EQ(fs::file_size("R.BIN"), 0u);
        EXPECT_EQ(ch.v.DernierCorrect, 0);
    }
}

TEST_F(BlockReceive, UnreadableHeaderFields) {
    // The literals are split after \x0C because a hex escape takes in every hex digit behind it. A
    // bad block number drops the whole input; a bad remainder or key removes the header and leaves
    // the 4 bytes of "rest".
    const std::pair<std::string, uint16_t> cases[] = {
        {"\x0C" "00G1 0301" + protocol::Envoi + "rest", 0},  // block number: input emptied
        {"\x0C" "0001 0Z01" + protocol::Envoi + "rest", 4},  // remainder
        {"\x0C" "0001 03X1" + protocol::Envoi + "rest", 4},  // key
    };
    for (const auto& [header, left] : cases) {
        Channel ch;
        ch.v.verproto = '3';
        ch.feed(header);
        EXPECT_EQ(engine::REHEADBLOC(ch.c()), 1);
        EXPECT_EQ(ch.v.msg, engine::st_err_head_bloc);
        EXPECT_EQ(ch.v.lin, left);
    }
}

TEST_F(BlockReceive, InBandMessageIsTakenBetweenBlocks) {
    Channel ch;
    accept(ch, '3', 3);
    // Block number 0000 announces a text. The x's in the remainder and key fields are not hex
    // digits, yet the header passes. REMESSAGE returns false until the closing Envoi is in.
    ch.feed("\x0C" "0000xxxxx" + protocol::Envoi + "Hello from the peer");
    EXPECT_EQ(engine::REHEADBLOC(ch.c()), 2);
    EXPECT_FALSE(engine::REMESSAGE(ch.c()));
    ch.feed(protocol::Envoi);
    EXPECT_TRUE(engine::REMESSAGE(ch.c()));
    EXPECT_EQ(ch.v.lin, 0);
    ch.feed("\x0C" "0000xxxxx" + protocol::Envoi + std::string(7900, 't') + protocol::Envoi);
    EXPECT_EQ(engine::REHEADBLOC(ch.c()), 2);
    EXPECT_TRUE(engine::REMESSAGE(ch.c()));  // longer than the buffer: dropped
    EXPECT_EQ(ch.v.lin, 0);
    EXPECT_EQ(receive(ch, abc_v3), 2);
    EXPECT_EQ(read_file("R.BIN"), "abc");
}

// A block whose number reads as 0 looks like a text, but it ends with
// DC3 "D": the "text" ends there, the block counts as missing, and the
// next block header, already in the input, is read.
TEST_F(BlockReceive, BlockUnderNumberZeroEndsAtItsOwnEnd) {
    Channel ch;
    accept(ch, '3', 3);
    std::string zero = abc_v3;
    zero.replace(1, 4, "0000");
    ch.feed(zero + abc_v3);
    EXPECT_EQ(engine::REHEADBLOC(ch.c()), 2);
    EXPECT_TRUE(engine::REMESSAGE(ch.c()));
    EXPECT_TRUE(ch.v.loss_seen);
    EXPECT_EQ(engine::REHEADBLOC(ch.c()), 3);
    EXPECT_EQ(engine::REBLOC(ch.c()), 2);
    EXPECT_EQ(read_file("R.BIN"), "abc");
}

// The same message with one payload byte changed: its check fails.
std::string damaged(std::string m, size_t header = 12) {
    m[header + 1] = static_cast<char>(m[header + 1] ^ 0x01);
    return m;
}

// Block 2 arriving after a block 1 that failed its check may come from a
// sender with two blocks in flight: it is kept unanswered until block 1
// arrives, and both are then written and acknowledged in order.
TEST_F(BlockReceive, BlockAheadAfterALossIsKeptUntilItsTurn) {
    const std::string data = random_bytes(3361, 21);
    Channel ch;
    accept(ch, '4', 3361);
    EXPECT_EQ(receive(ch, damaged(block_v4(1, data.substr(0, 1680)))), 1);
    EXPECT_EQ(ch.take_output(), "0001" + Annulation);
    EXPECT_EQ(receive(ch, block_v4(2, data.substr(1680, 1680))), 1);
    EXPECT_EQ(ch.take_output(), "");
    EXPECT_EQ(ch.v.Actbloc, 2);
    EXPECT_EQ(ch.v.Blocs[1].BlocN, 2);
    EXPECT_NE(ch.v.Blocs[1].BlocS, 0);
    EXPECT_EQ(receive(ch, block_v4(2, data.substr(1680, 1680))), 1) << "the same copy again";
    EXPECT_EQ(ch.take_output(), "");
    EXPECT_EQ(receive(ch, block_v4(1, data.substr(0, 1680))), 1);
    EXPECT_EQ(ch.take_output(), "0001" + Suite + "0002" + Suite);
    EXPECT_EQ(ch.v.DernierCorrect, 2);
    EXPECT_EQ(ch.v.Blocs[1].BlocS + ch.v.Blocs[2].BlocS, 0);
    EXPECT_EQ(receive(ch, block_v4(3, data.substr(3360))), 2);
    EXPECT_EQ(read_file("R.BIN"), data);
}

// A block's number is not covered by its check. A copy that contradicts a
// block held or written, or a number that does not fit where the transfer
// stands, puts the blocks from the first in doubt on aside: the copy is
// cut there and the sender asked to restart; its blocks then complete the
// file with the right data.
TEST_F(BlockReceive, NumberInDoubtRestartsFromTheFirstBlockInDoubt) {
    const std::string data = random_bytes(4 * 1680, 22);
    auto blk = [&](uint16_t number, int of_block) {
        return block_v4(number, data.substr(static_cast<size_t>(of_block - 1) * 1680, 1680));
    };
    struct Case {
        const char* what;
        std::vector<std::string> before;  // what arrives first, its answers dropped
        std::string in_doubt;
        uint16_t trusted;  // blocks kept, named by the restart request
    } cases[] = {
        {"block 2 under the next number, nothing lost", {blk(1, 1)}, blk(3, 2), 1},
        {"a number two ahead, nothing lost", {}, blk(2, 1), 0},
        {"a number three ahead after a loss", {damaged(blk(1, 1))}, blk(3, 3), 0},
        {"a copy that contradicts the block held", {damaged(blk(1, 1)), blk(2, 2)}, blk(2, 3), 0},
        {"block 3 under the number of the last one written", {blk(1, 1), blk(2, 2)}, blk(2, 3), 1},
        {"block 3 under the number of the one before", {blk(1, 1), blk(2, 2)}, blk(1, 3), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Channel ch;
        accept(ch, '4', static_cast<uint32_t>(data.size()));
        for (const auto& m : c.before) receive(ch, m);
        ch.take_output();
        EXPECT_EQ(receive(ch, c.in_doubt), 1);
        EXPECT_EQ(ch.take_output(), HexW(c.trusted) + protocol::Retour);
        EXPECT_EQ(ch.v.msg, engine::st_bloc_perdu);
        EXPECT_EQ(ch.v.DernierCorrect, c.trusted);
        EXPECT_EQ(ch.v.Blocs[1].BlocS + ch.v.Blocs[2].BlocS, 0);
        EXPECT_EQ(fs::file_size("R.BIN"), c.trusted * 1680u);
        for (int k = c.trusted + 1; k <= 4; ++k) receive(ch, blk(static_cast<uint16_t>(k), k));
        EXPECT_EQ(ch.v.msg, engine::st_recu);
        EXPECT_EQ(read_file("R.BIN"), data);
        fs::remove("R.BIN");
    }
}

// A peer that keeps sending two blocks under one number: the transfer
// ends with the copy incomplete, holding only blocks not in doubt.
TEST_F(BlockReceive, PeerThatKeepsContradictingItselfEndsTheTransfer) {
    const std::string data = random_bytes(3 * 1680, 24);
    Channel ch;
    accept(ch, '4', 3 * 1680);
    uint8_t r = 1;
    for (int i = 0; i < 20 && r == 1; ++i) {
        receive(ch, block_v4(1, data.substr(0, 1680)));
        r = receive(ch, block_v4(1, data.substr(1680, 1680)));
    }
    EXPECT_EQ(r, 2);
    EXPECT_TRUE(ch.v.fault);
    EXPECT_EQ(ch.v.msg, engine::st_fatal);
    EXPECT_EQ(fs::file_size("R.BIN"), 0u);
    EXPECT_NE(attributes("R.BIN"), 0);
}

// Repeats of blocks already written, the last one included, are confirmed
// and dropped; the transfer goes on.
TEST_F(BlockReceive, RepeatedBlocksAreDropped) {
    const std::string data = random_bytes(5040, 23);
    Channel ch;
    accept(ch, '4', 5040);
    receive(ch, block_v4(1, data.substr(0, 1680)));
    receive(ch, block_v4(2, data.substr(1680, 1680)));
    ch.take_output();
    for (uint16_t k : {1, 2}) {
        EXPECT_EQ(receive(ch, block_v4(k, data.substr((k - 1) * 1680, 1680))), 1);
        EXPECT_EQ(ch.take_output(), HexW(k) + Suite);
        EXPECT_EQ(ch.v.Blocs[1].BlocS + ch.v.Blocs[2].BlocS, 0);
    }
    EXPECT_EQ(fs::file_size("R.BIN"), 3360u);
    EXPECT_EQ(receive(ch, block_v4(3, data.substr(3360))), 2);
    EXPECT_EQ(ch.v.msg, engine::st_recu);
    EXPECT_EQ(read_file("R.BIN"), data);
}

TEST_F(BlockReceive, RestartRequestGivesUpKeptBlocks) {
    Channel ch;
    ch.v.DernierCorrect = 7;
    ch.v.Blocs[1].BlocS = 40;
    ch.v.Blocs[1].BlocN = 9;
    ch.feed("partial block");
    engine::DEPASS20(ch.c());
    EXPECT_EQ(ch.take_output(), "0007" + protocol::Retour);
    EXPECT_EQ(ch.v.Blocs[1].BlocS + ch.v.Blocs[1].BlocN, 0);
    EXPECT_EQ(ch.v.lin, 0);
}

TEST_F(BlockReceive, WriteFailureEndsWithDiskProblem) {
    Channel ch;
    accept(ch, '3', 3);
    // Armed after accept, so that creating the file is not affected. A good end also returns 2;
    // fault and msg tell the two apart.
    dos::fail_writes_after(1);
    EXPECT_EQ(receive(ch, abc_v3), 2);
    EXPECT_TRUE(ch.v.fault);
    EXPECT_EQ(ch.v.msg, engine::st_pb_disque);
    EXPECT_NE(attributes("R.BIN"), 0);
}

TEST_F(BlockReceive, VersionOneBlocks) {
    Channel ch;
    ch.v.verproto = '1';
    ch.feed(bytes({0x0C, '0', '0', '0', '1', 0x20, 0x23, 0x13, 'A', 0x61, 0x29, 0x76, 0x38}) + "7BCA" + protocol::Guide);
    ASSERT_EQ(engine::REHEADBLOC(ch.c()), 3);
    ch.v.TailleFic = 3;
    ch.v.DernFic = true;
    ASSERT_EQ(dos::create("ONE.BIN", ch.v.fichier.h), dos::ok);
    protocol::filenom(ch.v.fichier, "ONE.BIN");
    EXPECT_EQ(engine::REBLOC(ch.c()), 2);
    EXPECT_EQ(read_file("ONE.BIN"), "abc");

    // A last block whose length is not a multiple of three, kept while
    // block 1 is asked for again.
    const std::string data = random_bytes(1700, 25);
    Channel two;
    accept(two, '1', 1700);
    EXPECT_EQ(receive(two, damaged(block_v1(1, data.substr(0, 1680)), 9), 9), 1);
    EXPECT_EQ(two.take_output(), "0001" + Annulation);
    EXPECT_EQ(receive(two, block_v1(2, data.substr(1680)), 9), 1);
    EXPECT_EQ(receive(two, block_v1(1, data.substr(0, 1680)), 9), 2);
    EXPECT_EQ(two.take_output(), "0001" + Suite + "0002" + Suite);
    EXPECT_EQ(read_file("R.BIN"), data);
}

}  // namespace
}  // namespace stepstest
