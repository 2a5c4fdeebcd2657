// A sending and a receiving channel of the plug-in wired to each other
// through their O_Buffer and I_Buffer, at most 254 bytes per call.
#include <random>

#include "dialup_fixture.h"
#include "dialup/texts.h"

namespace dialup::test {
namespace {

struct Transfer {
    std::string sender_status, receiver_status;
    size_t sent_by_sender = 0;
};

class LoopTest : public DialupTest {
protected:
    // Runs both channels until both have ended (or a generous bound).
    Transfer run(const std::string& source) {
        Chan sender(1), receiver(2);
        std::string to_receiver, to_sender;
        Transfer t;
        receiver.start("R");
        to_sender += receiver.output();
        sender.start("E", source);
        to_receiver += sender.output();
        t.sent_by_sender = to_receiver.size();
        for (int i = 0; i < 200000 && !(sender.over() && receiver.over()); ++i) {
            platform::clock::advance_ms(1);
            if (!receiver.over()) {
                const size_t n = std::min<size_t>(to_receiver.size(), 254);
                receiver.call(to_receiver.substr(0, n));
                to_receiver.erase(0, n);
                to_sender += receiver.output();
            }
            if (!sender.over()) {
                const size_t n = std::min<size_t>(to_sender.size(), 254);
                sender.call(to_sender.substr(0, n));
                to_sender.erase(0, n);
                const std::string out = sender.output();
                t.sent_by_sender += out.size();
                to_receiver += out;
            }
        }
        t.sender_status = sender.status();
        t.receiver_status = receiver.status();
        return t;
    }

    static std::string random_bytes(size_t n, unsigned seed) {
        std::mt19937 gen(seed);
        std::string s(n, '\0');
        for (auto& ch : s) ch = static_cast<char>(gen());
        return s;
    }

    void SetUp() override {
        DialupTest::SetUp();
        fs::create_directory("src");
    }
};

TEST_F(LoopTest, FilesArriveByteIdentical) {
    for (const size_t size : {size_t{1}, size_t{1680}, size_t{1681}, size_t{1} << 20}) {
        SCOPED_TRACE(size);
        const std::string data = random_bytes(size, static_cast<unsigned>(size));
        write_file("src/data.bin", data);
        const Transfer t = run("src/data.bin");
        EXPECT_EQ(t.sender_status, std::string("data.bin") + texts::Envoye);
        EXPECT_EQ(t.receiver_status, std::string("data.bin") + texts::Recu);
        EXPECT_TRUE(read_file("data.bin") == data);
        uint16_t attr = 0xFF;
        EXPECT_EQ(platform::dos::get_attributes("data.bin", attr), platform::dos::ok);
        EXPECT_EQ(attr, 0) << "a complete file is marked complete";
        fs::remove("data.bin");
    }
}

// The receiver holds part of the file, marked incomplete: the blocks it has
// are verified, the rest is sent.
TEST_F(LoopTest, ResumeByVerification) {
    const std::string data = random_bytes(20000, 7);
    write_file("src/data.bin", data);
    const Transfer full = run("src/data.bin");
    ASSERT_EQ(read_file("data.bin"), data);

    const std::string partial = data.substr(0, 8000) + "damaged tail";
    write_file("data.bin", partial);
    platform::dos::set_attributes("data.bin", platform::dos::attr_archive);
    const Transfer resumed = run("src/data.bin");
    EXPECT_EQ(resumed.receiver_status, std::string("data.bin") + texts::Recu);
    EXPECT_EQ(resumed.sender_status, std::string("data.bin") + texts::Envoye);
    EXPECT_TRUE(read_file("data.bin") == data);
    EXPECT_LT(resumed.sent_by_sender, full.sent_by_sender * 3 / 4) << "four blocks were not sent again";
}

// A copy holding every block (here with a tail past the last whole block)
// ends perfect: cut to the announced size and marked complete, so no later
// transfer of the same name resumes over it.
TEST_F(LoopTest, VerificationOfAWholeCopyEndsPerfect) {
    const std::string data = random_bytes(2 * 1680, 9);
    write_file("src/data.bin", data);
    write_file("data.bin", data + "stale tail");
    platform::dos::set_attributes("data.bin", platform::dos::attr_archive);
    const Transfer t = run("src/data.bin");
    EXPECT_EQ(t.sender_status, texts::ParfaitEnvoye);
    EXPECT_EQ(t.receiver_status, texts::ParfaitRecu);
    EXPECT_EQ(read_file("data.bin"), data);
    uint16_t attr = 0xFFFF;
    ASSERT_EQ(platform::dos::get_attributes("data.bin", attr), platform::dos::ok);
    EXPECT_EQ(attr, 0);
}

// A complete file of the same name is never overwritten: the received one
// takes the next free name.
TEST_F(LoopTest, CompleteFileIsKept) {
    write_file("src/data.bin", random_bytes(3000, 3));
    write_file("data.bin", "complete local file");
    const Transfer t = run("src/data.bin");
    EXPECT_EQ(read_file("data.bin"), "complete local file");
    EXPECT_EQ(t.receiver_status, std::string("DATA___1.BIN") + texts::Recu);
    EXPECT_EQ(read_file("DATA___1.BIN"), read_file("src/data.bin"));
}

// Line noise made of protocol bytes, fed to channels at every stage of a
// transfer: every call answers the host properly and nothing is written
// past a buffer (the sanitizer build checks the latter).
TEST_F(LoopTest, NoiseOnTheLine) {
    const std::string alphabet = std::string("\x0C\x13\x7F\x01\x04") + "ABCDEH0123456789F?%VD.";
    std::mt19937 gen(11);
    write_file("src/data.bin", random_bytes(5000, 5));
    for (int round = 0; round < 40; ++round) {
        Chan ch(static_cast<uint8_t>(10 + round % 2));
        ch.start(round % 2 ? "E" : "R", "src/data.bin");
        std::string lead = round % 2 ? answer('0' + static_cast<char>(round % 5)) + "B\x13H"
                                     : opening('1' + static_cast<char>(round % 3)) + file_header("N.BIN", 5000);
        for (int call = 0; call < 400 && !ch.over(); ++call) {
            std::string noise = lead;
            lead.clear();
            const size_t n = gen() % 60;
            for (size_t i = 0; i < n; ++i)
                noise += gen() % 4 ? alphabet[gen() % alphabet.size()] : static_cast<char>(1 + gen() % 255);
            platform::clock::advance_ms(gen() % 3000);
            ch.call(noise);
            ASSERT_TRUE(ch.P->Etat_Sortie == Affiche_et_reviens || ch.P->Etat_Sortie == Affiche_et_sors);
            ASSERT_LT(strnlen(ch.P->O_Buffer, sizeof ch.P->O_Buffer), sizeof ch.P->O_Buffer);
            ch.output();
        }
    }
}

}  // namespace
}  // namespace dialup::test
