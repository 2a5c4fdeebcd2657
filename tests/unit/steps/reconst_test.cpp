/*
 * Compares an incomplete copy with the sender's file block by block, so that only what is missing
 * travels. meet() brings both sides to the point where the copy has been found, and check_round()
 * then passes one check across and its answer back. DernierCorrect counts the blocks that agreed
 * and fixes where sending resumes. The SenderAnswers tests need no file: they set the record by
 * hand.
 */
#include "steps_fixture.h"

namespace stepstest {
namespace {

using protocol::Guide;
using protocol::HexW;
using protocol::Repetition;
using protocol::Suite;

// A sender and a receiver that meet over an incomplete copy: the receiver
// holds `held`, the sender `data`.
class Reconstruction : public TempDirTest {
protected:
    void meet(const std::string& data, const std::string& held) {
        fs::create_directory("SRC");
        write_file("SRC/F.BIN", data);
        write_file("F.BIN", held);
        // The attribute marks the copy as unfinished, where a complete file has 0. REACKDEB then
        // returns 3 instead of the 2 of a new file, and AKHEADERFICH reads its answer as 4.
        ASSERT_EQ(dos::set_attributes("F.BIN", dos::attr_archive), dos::ok);

        protocol::filenom(tx.v.fichier, "SRC\\F.BIN");
        tx.v.nbfic = tx.v.nufic = 1;
        tx.v.verproto = '3';
        ASSERT_EQ(engine::EMFICHVERIF(tx.c()), 1);
        engine::EMHEADERFICH(tx.c());
        engine::RAZBLOC(tx.c());
        rx.feed(tx.take_output());

        prepare_receiver(rx, '3');
        ASSERT_EQ(engine::REACKDEB(rx.c()), 3);
        tx.feed(rx.take_output());
        ASSERT_EQ(engine::AKHEADERFICH(tx.c()), 4);
    }

    // One check exchange: EMRDD's offer, RRECONST's answer, AKRDD's reading.
    struct Round {
        uint8_t offered, answered, read;
    };
    Round check_round() {
        Round r{};
        r.offered = engine::EMRDD(tx.c());
        rx.feed(tx.take_output());
        r.answered = engine::RRECONST(rx.c());
        tx.feed(rx.take_output());
        // Only an offer of 2 is followed by an answer to read; otherwise `read` stays 0.
        r.read = r.offered == 2 ? engine::AKRDD(tx.c()) : 0;
        return r;
    }

    Channel tx, rx;
};

TEST_F(Reconstruction, CopyIsCutAtTheFirstBlockThatDiffers) {
    const std::string data = random_bytes(5000, 31);
    meet(data, data.substr(0, 3400));
    for (int k = 1; k <= 2; ++k) {
        const Round r = check_round();
        EXPECT_EQ(r.answered, 1);
        EXPECT_EQ(r.read, 1);
        EXPECT_EQ(tx.v.msg, engine::st_reconst_dyn_e);
    }
    // The copy's 3400 bytes are two full blocks and 40 bytes of the third, which has 1640 at the
    // sender. Block 3 cannot match, so the copy is cut to 2 * 1680 = 3360.
    const Round r = check_round();
    EXPECT_EQ(r.answered, 2);
    EXPECT_EQ(r.read, 2);
    EXPECT_EQ(rx.v.msg, engine::st_reprise_bloc);
    EXPECT_EQ(rx.v.DernierCorrect, 2);
    EXPECT_EQ(fs::file_size("F.BIN"), 3360u);
    EXPECT_EQ(tx.v.Numbloc, 2);

    // Block 3 then travels as usual.
    EXPECT_EQ(engine::EMBLOCK(tx.c()), 2);
    // The first call took block 3 from the file; this one queues it.
    EXPECT_EQ(engine::EMBLOCK(tx.c()), 2);
    rx.feed(tx.take_output());
    EXPECT_EQ(engine::REHEADBLOC(rx.c()), 3);
    EXPECT_EQ(rx.v.BlocEnCours, 3);
    EXPECT_EQ(engine::REBLOC(rx.c()), 2);
    EXPECT_EQ(read_file("F.BIN"), data);
    EXPECT_EQ(attributes("F.BIN"), 0);
}

// A copy whose blocks all match becomes the received file: cut to the
// announced size, dated and marked complete.
TEST_F(Reconstruction, CopyHoldingEveryBlockEndsComplete) {
    const std::string data = random_bytes(3360, 32);
    meet(data, data + "tail beyond the announced size");
    check_round();
    check_round();
    // Both blocks are checked, so EMRDD sends its closing message and returns 1, on which RRECONST
    // finishes the file.
    const Round r = check_round();
    EXPECT_EQ(r.offered, 1);
    EXPECT_EQ(tx.v.msg, engine::st_fichier_parfait_e);
    EXPECT_EQ(r.answered, 3);
    EXPECT_FALSE(rx.v.fault);
    EXPECT_FALSE(rx.v.fichier.is_open());
    EXPECT_EQ(read_file("F.BIN"), data);
    EXPECT_EQ(attributes("F.BIN"), 0);
}

TEST_F(Reconstruction, LostAnswerAndUnreadableChecks) {
    const std::string data = random_bytes(5000, 33);
    meet(data, data);
    engine::EMRDD(tx.c());
    const std::string offer = tx.take_output();
    for (int i = 0; i < 2; ++i) {  // the first "H" was lost: the same offer again
        rx.feed(offer);
        // The repeated offer is confirmed again but counted once, hence 1 block and 1680 bytes
        // below.
        EXPECT_EQ(engine::RRECONST(rx.c()), 1);
        EXPECT_EQ(rx.take_output(), Suite);
    }
    EXPECT_EQ(rx.v.DernierCorrect, 1);
    EXPECT_EQ(rx.v.TailleTotale, 1680);
    for (const std::string bad : {"0002XYZW", "00G2ABCD"}) {
        rx.feed(bad + protocol::Envoi);
        EXPECT_EQ(engine::RRECONST(rx.c()), 1);
        EXPECT_EQ(rx.take_output(), Repetition);
        EXPECT_EQ(rx.v.DernierCorrect, 1);
    }
}

// After the last block checks out, a batch goes on with a new session,
// since the receiver ends its command.
TEST(SenderAnswers, EveryBlockCheckedInABatch) {
    // 3361 bytes make 3 blocks, all checked. With 3 files left, nbfic goes from 5 to 2, the number
    // still to send in the new session; with 1 left it stays 5.
    for (const uint8_t left : {1, 3}) {
        Channel ch;
        ch.v.TailleFic = 3361;
        ch.v.DernierCorrect = 3;
        ch.v.nbfic = 5;
        ch.v.nufic = left;
        EXPECT_EQ(engine::EMRDD(ch.c()), left == 1 ? 1 : 3);
        EXPECT_EQ(ch.take_output(), "00000000" + protocol::Envoi);
        EXPECT_EQ(ch.v.msg, engine::st_fichier_parfait_e);
        EXPECT_EQ(ch.v.nufic, left - 1);
        EXPECT_EQ(ch.v.nbfic, left == 1 ? 5 : 2);
    }
}

TEST(SenderAnswers, CheckAnswersAndResumeNumbers) {
    const std::pair<std::string, uint8_t> answers[] = {
        {Repetition, 1}, {Suite, 1}, {Guide, 2}, {protocol::Annulation, 0}};
    for (const auto& [answer, result] : answers) {
        Channel ch;
        ch.v.DernierCorrect = 4;
        ch.feed(answer);
        EXPECT_EQ(engine::AKRDD(ch.c()), result);
        // Suite alone moves the count, from 4 to 5; after Repetition the same block is still the
        // one to check.
        EXPECT_EQ(ch.v.DernierCorrect, answer == Suite ? 5 : 4);
    }
    // 000A is 10, equal to Blocfin, so the limit itself is already refused.
    for (const std::string number : {"00G3", "000A"}) {  // unreadable, or more blocks than the file has
        Channel ch;
        ch.v.Blocfin = 10;
        ch.feed(number + Guide);
        EXPECT_EQ(engine::AKRSS(ch.c()), 1);
        EXPECT_EQ(ch.v.msg, engine::st_err_rrs);
    }
}

}  // namespace
}  // namespace stepstest
