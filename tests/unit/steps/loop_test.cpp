// The sending steps' output fed to the receiving steps in memory, as two
// channels of this library would exchange it over a line.
#include "steps_fixture.h"

namespace stepstest {
namespace {

struct LoopCase {
    size_t size;
    char version;
};

class SendToReceive : public TempDirTest, public ::testing::WithParamInterface<LoopCase> {
protected:
    // Moves what one side queued to the other side's input.
    static void ship(Channel& from, Channel& to) { to.feed(from.take_output()); }

    // The sender offers its verproto, the receiver answers with the lower of the two, and both
    // must hold the same one before a file is announced.
    void open_session() {
        engine::EMHEADERDEBUT(tx.c());
        ship(tx, rx);
        ASSERT_TRUE(engine::REHEADERDEBUT(rx.c()));
        ship(rx, tx);
        ASSERT_TRUE(engine::AKHEADERDEBUT(tx.c()));
        ASSERT_EQ(tx.v.verproto, rx.v.verproto);
    }

    void announce() {
        engine::EMHEADERFICH(tx.c());
        engine::RAZBLOC(tx.c());
        ship(tx, rx);
        ASSERT_EQ(engine::REACKDEB(rx.c()), 2);
        ship(rx, tx);
        ASSERT_EQ(engine::AKHEADERFICH(tx.c()), 1);
    }

    // Runs both sides as their states 150/160 and 20/30 would, one step
    // each per round, until the sender's last block is confirmed.
    void transfer_blocks() {
        // The sender queues blocks while EMBLOCK returns 2, then reads acknowledgements until
        // AKBLOCK gives 2, back to sending, or 4, last block confirmed. The receiver switches
        // between header and block; 0 from REBLOC means the message is not all there yet. The
        // 20000 rounds stop a stalled exchange and are far above the 120 blocks of the largest
        // file.
        bool sending = true, header = true, done = false;
        for (int round = 0; round < 20000 && !done; ++round) {
            if (sending) {
                sending = engine::EMBLOCK(tx.c()) == 2;
            }
            if (!sending) {
                const uint8_t r = engine::AKBLOCK(tx.c());
                if (r == 2) sending = true;
                done = r == 4;
            }
            ASSERT_FALSE(tx.v.fault);
            ship(tx, rx);
            if (header) {
                const uint8_t r = engine::REHEADBLOC(rx.c());
                ASSERT_NE(r, 1);
                header = r != 3;
            } else {
                const uint8_t r = engine::REBLOC(rx.c());
                // 3 would mean that another file follows, and only one is announced.
                ASSERT_NE(r, 3);
                if (r != 0) header = true;
            }
            ASSERT_FALSE(rx.v.fault);
            ship(rx, tx);
        }
        ASSERT_TRUE(done);
    }

    Channel tx, rx;
};

TEST_P(SendToReceive, FileArrivesIdenticalDatedAndComplete) {
    const LoopCase k = GetParam();
    const std::string data = random_bytes(k.size, static_cast<uint32_t>(k.size));
    fs::create_directories("SRC");
    fs::create_directories("DST");
    write_file("SRC/DATA.BIN", data);

    name_file_to_send(tx, "SRC\\DATA.BIN");
    tx.v.verproto = k.version;
    tx.v.Recode0d = true;
    ASSERT_EQ(engine::EMFICHVERIF(tx.c()), 1);
    // Needs the handle EMFICHVERIF opened, and must come before announce() builds the header that
    // carries the date.
    ASSERT_EQ(dos::set_file_datetime(tx.v.fichier.h, a_date), dos::ok);
    prepare_receiver(rx, '4');
    // Must follow prepare_receiver, which sets an empty name. The separate directory keeps the
    // receiver from meeting the sender's own DATA.BIN.
    protocol::filenom(rx.v.fichier, "DST\\");

    open_session();
    announce();
    transfer_blocks();

    EXPECT_EQ(tx.v.msg, engine::st_emis);
    EXPECT_EQ(rx.v.msg, engine::st_recu);
    EXPECT_EQ(read_file("DST/DATA.BIN"), data);
    EXPECT_EQ(attributes("DST\\DATA.BIN"), 0);
    dos::Handle h;
    uint32_t date = 0;
    ASSERT_EQ(dos::open("DST\\DATA.BIN", dos::OpenMode::read, h), dos::ok);
    dos::get_file_datetime(h, date);
    dos::close(h);
    if (k.version >= '3') {
        EXPECT_EQ(date, a_date);
    } else {  // no date travels below version "3": the file keeps its writing time
        EXPECT_GT(date, dos::pack_datetime(2020, 1, 1, 0, 0, 0));
    }
}

std::vector<LoopCase> loop_cases() {
    std::vector<LoopCase> cases;
    // 1679, 1680 and 1681 lie around one full block; 3361 needs three blocks, one more than may be
    // in flight; 200000 gives 119 full blocks and one of 80 bytes.
    for (const size_t size : {1, 1679, 1680, 1681, 3361, 200000})
        for (const char version : {'2', '3', '4'}) cases.push_back({size, version});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(SizesAndVersions, SendToReceive, ::testing::ValuesIn(loop_cases()),
                         [](const auto& info) {
                             return "v" + std::string(1, info.param.version) + "_" +
                                    std::to_string(info.param.size);
                         });

}  // namespace
}  // namespace stepstest
