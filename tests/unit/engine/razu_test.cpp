// RAZU's contract with the host: first call, mode letters, time-outs, the
// end of a transfer, refusals, operator abort and interleaved channels.
#include <fstream>

#include "protocol/naming.h"
#include "tests/unit/engine/channel_fixture.h"

namespace enginetest {
namespace {

using engine::VR;

// Drives RAZU as the host does, one call at a time on a virtual clock, and checks the exit state,
// the text left in RegistreA and the engine's own channel record. A test wires a channel to a null
// modem, builds a first-call record with make_tpar and repeats call, which marks the later calls
// as returns. Time moves only through advance_s, so limits such as 30 s are tested exactly.
// RazuWithPeerTest adds a peer that reads and writes the far end of the line, while StandInLine
// replaces the line altogether.
class RazuTest : public ChannelTest {
protected:
    // The cell of a channel as five characters read from the screen.
    static std::string cell_text(uint8_t voie) {
        const auto pos = engine::cell_position(voie);
        std::string s;
        for (int i = 0; i < 5; ++i) s += static_cast<char>(platform::screen::cell(pos.row, pos.col + i).ch);
        return s;
    }
    // The low byte of com is the port number and the high byte carries flags, so a port is given
    // back once the high byte is clear.
    static bool given_back(uint8_t voie) { return (lineshunt::com[voie] & 0xFF00) == 0; }
};

// Five characters, the same length that cell_text reads.
const std::string finished_cell = " **\x09\x09";

TEST_F(RazuTest, LastParameterChoosesTheMode) {
    struct Case {
        std::vector<std::string> params;
        // Only the first letter of the last parameter counts, in either case, so Receive gives R
        // and the pair l, e gives E.
        char mode;
    } const cases[] = {
        {{"e", "r"}, 'R'}, {{"l", "e"}, 'E'}, {{"r"}, 'R'}, {{"Receive"}, 'R'}, {{"L"}, 'L'},
    };
    // Each case takes a fresh channel and port, so no mode is carried over from the case before.
    uint8_t voie = 1;
    for (const auto& k : cases) {
        SCOPED_TRACE(voie);
        wire(voie, voie);
        auto p = make_tpar(voie, "LISTE.TXT", k.params);
        call(*p);
        EXPECT_EQ(VR[voie].mode, k.mode);
        if (k.mode != 'L') {
            EXPECT_TRUE(VR[voie].ficlot.name.empty());
        }
        ++voie;
    }
}

TEST_F(RazuTest, NoParameterKeepsThePreviousMode) {
    wire(2, 2);
    // Stands for an earlier reception on this channel; with no parameter, the new command must
    // wait for a session as a receiver.
    VR[2].mode = 'R';
    auto p = make_tpar(2, "", {});
    call(*p);
    EXPECT_EQ(VR[2].mode, 'R');
    EXPECT_EQ(VR[2].state, engine::State::wait_session);
}

// A channel's first command without a known mode letter names no file, so
// it sends nothing, even when RegistreA names a file that exists.
TEST_F(RazuTest, FirstCommandWithoutAModeSendsNothing) {
    testhost::Workdir dir;
    std::ofstream("DATA.BIN") << "payload";
    const std::vector<std::string> no_mode[] = {{}, {"x"}};
    uint8_t voie = 3;
    for (const auto& params : no_mode) {
        SCOPED_TRACE(voie);
        auto line = wire(voie, voie);
        auto p = make_tpar(voie, "DATA.BIN", params);
        call(*p);
        EXPECT_EQ(p->Etat_Sortie, Sors);
        EXPECT_EQ(VR[voie].msg, engine::st_fichier_inconnu);
        // Bytes cross the null modem only when pumped; without this the read below could find
        // nothing even if something had been sent.
        platform::fossil::pump();
        uint8_t byte = 0;
        EXPECT_EQ(line->b()->read(&byte, 1), 0u);
        ++voie;
    }
}

TEST_F(RazuTest, FirstCallOfAReceptionWaitsForTheSessionWithoutReadingTheLine) {
    auto line = wire(6, 5);
    // The peer's bytes are on the line before the first call. That call takes the port but leaves
    // lin at 0; the second call reads all 3.
    line->b()->write(reinterpret_cast<const uint8_t*>("xyz"), 3);
    platform::fossil::pump();
    auto p = make_tpar(6, "", {"R"});
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Reviens);
    EXPECT_EQ(p->ES_actives, 0);
    EXPECT_EQ(registre(*p), "R3 scan header");
    EXPECT_EQ(VR[6].state, engine::State::wait_session);
    EXPECT_EQ(VR[6].lin, 0);
    EXPECT_NE(lineshunt::com[6] & lineshunt::com_shunted, 0);
    call(*p);
    EXPECT_EQ(VR[6].lin, 3);
}

TEST_F(RazuTest, EightDataBitsGiveVersionFour) {
    wire(9, 9);
    lineshunt::ndata[9] = 8;
    auto p = make_tpar(9, "", {"R"});
    call(*p);
    EXPECT_EQ(registre(*p), "R4 scan header");
}

TEST_F(RazuTest, SilentPeerEndsTheReceptionAfterThirtySeconds) {
    for (bool carrier : {true, false}) {
        SCOPED_TRACE(carrier);
        auto line = wire(3, 2);
        auto p = make_tpar(3, "", {"R"});
        call(*p);
        // Losing the carrier does not shorten the wait. It only changes the final text, at 30.1 s,
        // from TIME-OUT to DECONNECTE.
        if (!carrier) line->b()->hangup();
        advance_s(29.9);
        call(*p);
        ASSERT_EQ(p->Etat_Sortie, Reviens);
        advance_s(0.2);
        call(*p);
        EXPECT_EQ(p->Etat_Sortie, Sors);
        EXPECT_EQ(p->ES_actives, 1);
        EXPECT_EQ(registre(*p), carrier ? "TIME-OUT" : "DECONNECTE");
        EXPECT_EQ(cell_text(3), finished_cell);
        EXPECT_TRUE(given_back(3));
        EXPECT_FALSE(engine::has_buffers(VR[3]));
    }
}

TEST_F(RazuTest, BackgroundChannelIsRefusedOnItsFirstCallEveryTime) {
    wire(12, 4);
    // Zero data bits mark a background channel. The second command runs on what the first refusal
    // left behind, and must be refused in the same way.
    lineshunt::ndata[12] = 0;
    for (int command = 0; command < 2; ++command) {
        auto p = make_tpar(12, "HOST TEXT", {"R"});
        call(*p);
        EXPECT_EQ(p->Etat_Sortie, Sors);
        EXPECT_EQ(p->ES_actives, 1);
        EXPECT_EQ(registre(*p), "R3 INTERDIT: FOND");
        EXPECT_FALSE(engine::has_buffers(VR[12]));
        EXPECT_TRUE(given_back(12));
    }
}

TEST_F(RazuTest, ChannelOutsideTheTableIsRefusedUntouched) {
    for (uint8_t voie : {0, 33, 255}) {
        auto p = make_tpar(voie, "KEEP", {"R"});
        // The 7 and the text KEEP are markers: only Etat_Sortie may change, so that the host stops
        // calling.
        p->ES_actives = 7;
        RAZU(p.get());
        EXPECT_EQ(p->Etat_Sortie, Sors);
        EXPECT_EQ(p->ES_actives, 7);
        EXPECT_EQ(registre(*p), "KEEP");
    }
}

TEST_F(RazuTest, BufferShortageEndsTheCommandWithNothingLeftAllocated) {
    // The failure point moves through four settings, one for each buffer checked below, so buffers
    // obtained before the failure must be released too.
    for (unsigned failing = 1; failing <= 4; ++failing) {
        SCOPED_TRACE(failing);
        wire(7, 6);
        engine::fail_buffer_allocations_after(failing);
        auto p = make_tpar(7, "", {"R"});
        call(*p);
        // Zero turns the forced failures off again, as in SetUp.
        engine::fail_buffer_allocations_after(0);
        EXPECT_EQ(p->Etat_Sortie, Sors);
        EXPECT_EQ(registre(*p), "R3 FATAL");
        EXPECT_EQ(VR[7].Inbuffer, nullptr);
        EXPECT_EQ(VR[7].Outbuffer, nullptr);
        EXPECT_EQ(VR[7].Blocs[1].Data, nullptr);
        EXPECT_EQ(VR[7].Blocs[2].Data, nullptr);
        EXPECT_TRUE(given_back(7));
    }
}

TEST_F(RazuTest, AbortDuringAWaitEndsAtTheNextCallAndGivesThePortBack) {
    wire(8, 7);
    auto p = make_tpar(8, "", {"R"});
    call(*p);
    advance_s(5);
    call(*p);
    lineshunt::com[8] |= lineshunt::com_abort;
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Sors);
    EXPECT_EQ(registre(*p), "R3 ARRET SERVICE");
    // The port number stands alone again: both the abort request and the taken mark are gone.
    EXPECT_EQ(lineshunt::com[8], 7);
}

TEST_F(RazuTest, AbortBitIsNotCheckedOnTheFirstCall) {
    wire(8, 7);
    lineshunt::com[8] |= lineshunt::com_abort;
    auto p = make_tpar(8, "", {"R"});
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Reviens);
    // The bit set before the first call is still there, so the second call acts on it.
    call(*p);
    EXPECT_EQ(registre(*p), "R3 ARRET SERVICE");
}

TEST_F(RazuTest, UnknownStateEndsTheTransfer) {
    wire(10, 8);
    auto p = make_tpar(10, "", {"R"});
    call(*p);
    // A number that matches no state must end the transfer and free the port, not leave the host
    // calling for ever.
    VR[10].state = static_cast<engine::State>(777);
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Sors);
    EXPECT_TRUE(given_back(10));
}

TEST_F(RazuTest, InterleavedChannelsKeepTheirOwnStateAndText) {
    auto line3 = wire(3, 1);
    auto line20 = wire(20, 2);
    lineshunt::ndata[20] = 8;
    auto p3 = make_tpar(3, "", {"R"});
    auto p20 = make_tpar(20, "", {"R"});
    call(*p3);
    advance_s(10);
    call(*p20);
    line20->b()->write(reinterpret_cast<const uint8_t*>("abc"), 3);
    platform::fossil::pump();
    // Channel 3 starts at 0 s and channel 20 at 10 s. After 21 cycles the clock stands at 31 s:
    // past the limit for the first, but only 21 s into the wait of the second.
    for (int cycle = 0; cycle < 21; ++cycle) {
        advance_s(1);
        // A finished channel is not called again, so the text it ended with can still be checked
        // below.
        if (p3->Etat_Sortie != Sors) call(*p3);
        call(*p20);
    }
    // 31 s after its start channel 3 has timed out; channel 20 started 10 s
    // later and is still waiting with the bytes it read.
    EXPECT_EQ(p3->Etat_Sortie, Sors);
    EXPECT_EQ(registre(*p3), "TIME-OUT");
    EXPECT_EQ(p20->Etat_Sortie, Reviens);
    EXPECT_EQ(registre(*p20), "R4 scan header");
    EXPECT_EQ(VR[20].lin, 3);
    EXPECT_TRUE(given_back(3));
    EXPECT_FALSE(given_back(20));
    line20->b()->hangup();
    // Brings channel 20 to 31 s of waiting; with the carrier gone it ends as disconnected.
    advance_s(10);
    call(*p20);
    EXPECT_EQ(p20->Etat_Sortie, Sors);
    EXPECT_EQ(registre(*p20), "DECONNECTE");
}

// The engine reaches its line only through the line port it was handed: a
// stand-in line, with no driver behind it, carries a reception's opening,
// the abort request and the port's return.
class StandInLine final : public engine::LinePort {
public:
    std::string waiting;  // what the peer sent, not read yet
    std::string sent;
    bool taken = false;
    bool abort = false;
    uint8_t data_bits(uint8_t) const override { return 7; }
    char max_version(uint8_t) const override { return '9'; }
    void take(uint8_t) override { taken = true; }
    void give_back(uint8_t) override { taken = abort = false; }
    bool abort_requested(uint8_t) const override { return abort; }
    void receive(uint8_t, uint8_t* buf, uint16_t capacity, uint16_t& count) override {
        while (!waiting.empty() && count + 1 < capacity) {
            buf[count++] = static_cast<uint8_t>(waiting.front());
            waiting.erase(0, 1);
        }
        buf[count] = 0;
    }
    void send(uint8_t, const uint8_t* buf, uint16_t count) override {
        sent.append(reinterpret_cast<const char*>(buf), count);
    }
    uint16_t room(uint8_t) override { return UINT16_MAX; }
    bool carrier(uint8_t) override { return true; }
};

TEST_F(RazuTest, TheEngineDrivesAnyLineHandedToIt) {
    StandInLine stand_in;
    // Replaces the port set by SetUp, which puts the fossil one back before the next test.
    engine::set_line_port(&stand_in);
    auto p = make_tpar(6, "", {"R"});
    call(*p);
    EXPECT_TRUE(stand_in.taken);
    // Set only after the first call, because a reception does not read its line before the second.
    stand_in.waiting = "\x1B%VD3.0\x13" "A";
    call(*p);
    EXPECT_EQ(stand_in.sent, "Razu-RIZ3.0\x13" "A");
    EXPECT_EQ(VR[6].state, engine::State::wait_file_header);
    stand_in.abort = true;
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Sors);
    EXPECT_EQ(registre(*p), "R3 ARRET SERVICE");
    EXPECT_FALSE(stand_in.taken);
}

TEST_F(RazuTest, WithoutALineEveryCommandEndsAtOnce) {
    engine::set_line_port(nullptr);
    auto p = make_tpar(6, "", {"R"});
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Sors);
    // The command must stop before it obtains buffers, or give them back.
    EXPECT_FALSE(engine::has_buffers(VR[6]));
}


// The engine over the real protocol steps, with the test playing a peer that
// opens or answers nothing more.
class RazuWithPeerTest : public RazuTest {
protected:
    testhost::Workdir cwd;
    std::shared_ptr<lines::LoopPair> line;

    std::string peer_reads() {
        // Pumping first brings over what the engine has just sent; the string is then shortened to
        // the count really read, so silence gives an empty string.
        platform::fossil::pump();
        std::string got(4096, '\0');
        got.resize(line->b()->read(reinterpret_cast<uint8_t*>(got.data()), got.size()));
        return got;
    }
    void peer_sends(const std::string& bytes) {
        line->b()->write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        platform::fossil::pump();
    }
};

TEST_F(RazuWithPeerTest, UnansweredSenderOpensTheSessionFourTimesTenSecondsApart) {
    std::ofstream(cwd.path() / "DATA.BIN", std::ios::binary) << std::string(100, 'd');
    line = wire(2, 1);
    auto p = make_tpar(2, "DATA.BIN", {"E"});
    const std::string request = "\x1B%VD3.0\x13" "A";
    std::vector<double> sent_at;
    double t = 0;
    for (; t < 60 && p->Etat_Sortie != Sors; t += 0.1) {
        call(*p);
        // Only an exact opening is counted, so two run together or any other message would spoil
        // the count of four.
        if (peer_reads() == request) sent_at.push_back(t);
        if (t < 1) {
            EXPECT_EQ(registre(*p), "E3 emis. header");
        }
        advance_s(0.1);
    }
    ASSERT_EQ(sent_at.size(), 4u);
    for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(sent_at[k], 10.0 * k, 0.5) << k;
    // The openings go out near 0, 10, 20 and 30 s, and the end comes about one second after the
    // fourth, without another full wait.
    EXPECT_NEAR(t, 31, 1.0);
    EXPECT_EQ(registre(*p), "TIME-OUT");
}

TEST_F(RazuWithPeerTest, ReceiverAnswersTheOpeningAtTheLowerVersionThenWaitsForTheFile) {
    line = wire(4, 3);
    // Eight data bits make this receiver a version 4, but the peer opens at 3.0, so the answer
    // must come down to 3.0.
    lineshunt::ndata[4] = 8;
    auto p = make_tpar(4, "", {"R"});
    call(*p);
    peer_sends("\x1B%VD3.0\x13" "A");
    call(*p);
    EXPECT_EQ(peer_reads(), "Razu-RIZ3.0\x13" "A");
    EXPECT_EQ(VR[4].state, engine::State::wait_file_header);
    // The wait for the file header has the same 30 s limit: still running at 29 s, over at 31 s.
    advance_s(29);
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Reviens);
    advance_s(2);
    call(*p);
    EXPECT_EQ(p->Etat_Sortie, Sors);
    EXPECT_EQ(registre(*p), "TIME-OUT");
}

TEST_F(RazuWithPeerTest, FourthUnreadableFileHeaderOfTheSessionEndsTheReception) {
    line = wire(4, 3);
    auto p = make_tpar(4, "", {"R"});
    call(*p);
    peer_sends("\x1B%VD3.0\x13" "A");
    call(*p);
    peer_reads();
    // The size field, 0000XYZ1, is not a hex number. The literal is split before CA because those
    // letters are hex digits and would join the escape.
    const std::string bad_size = "\x01" "REPORT.TXT\x04" "CA0000XYZ100000000\x13" "A";
    for (int k = 1; k <= 4; ++k) {
        SCOPED_TRACE(k);
        // Only 4 s go by in all, so it is the count of bad headers that ends the reception,
        // although the text is TIME-OUT.
        advance_s(1);
        peer_sends(bad_size);
        call(*p);
        if (k < 4) {
            EXPECT_EQ(p->Etat_Sortie, Reviens);
            const std::string answer = peer_reads();
            // Only the last two bytes are compared: DC3 C, which asks the sender for the header
            // again. The size test keeps substr from starting before an answer shorter than that.
            EXPECT_EQ(answer.substr(answer.size() >= 2 ? answer.size() - 2 : 0), "\x13" "C");
        }
    }
    EXPECT_EQ(p->Etat_Sortie, Sors);
    EXPECT_EQ(registre(*p), "TIME-OUT");
}

TEST_F(RazuWithPeerTest, ReceivingDirectoryIsKeptOnlyWhenItExists) {
    std::filesystem::create_directory(cwd.path() / "dst");
    struct Case {
        // Spaces are dropped, letters raised to capitals and a backslash added, so both spellings
        // of dst give the same directory. A name that does not exist leaves the field empty.
        std::string registre, directory;
    } const cases[] = {{"dst", "DST\\"}, {" d s t ", "DST\\"}, {"missing", ""}, {"", ""}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.registre);
        line = wire(5, 4);
        auto p = make_tpar(5, k.registre, {"R"});
        call(*p);
        EXPECT_EQ(VR[5].fichier.name, k.directory);
        EXPECT_EQ(protocol::eleseul1(VR[5].fichier, 1), k.directory);
        EXPECT_EQ(protocol::eleseul1(VR[5].fichier, 4), "");
    }
}

TEST_F(RazuWithPeerTest, RepeatedHeaderRequestsUseTheTriesThenReopenTheSession) {
    std::ofstream(cwd.path() / "DATA.BIN", std::ios::binary) << std::string(100, 'd');
    line = wire(2, 1);
    auto p = make_tpar(2, "DATA.BIN", {"E"});
    std::string kinds;  // S: session request, H: file header, in the order sent
    auto note_sent = [&] {
        const std::string out = peer_reads();
        // rfind with position 0 only tests whether the text begins so; an empty output adds no
        // letter.
        if (out.rfind("\x1B%VD", 0) == 0) kinds += 'S';
        if (out.rfind("\x01", 0) == 0) kinds += 'H';
    };
    call(*p);
    note_sent();
    peer_sends("Razu-RIZ3.0\x13" "A");
    call(*p);  // session acknowledged
    call(*p);  // file header
    note_sent();
    for (int k = 0; k < 3; ++k) {
        peer_sends("B\x13" "C");
        // The first call takes in the request and the second sends the reply, so the output is
        // noted after both.
        call(*p);
        call(*p);
        note_sent();
    }
    // The first header and two repeats use up the three tries; the third request brings a new
    // session opening instead.
    EXPECT_EQ(kinds, "SHHHS");
    EXPECT_EQ(p->Etat_Sortie, Reviens);
}

TEST_F(RazuWithPeerTest, SilenceAfterTheLastBlockStillReportsTheFileSent) {
    std::ofstream(cwd.path() / "DATA.BIN", std::ios::binary) << std::string(100, 'd');
    for (bool last_block_out : {true, false}) {
        SCOPED_TRACE(last_block_out);
        line = wire(2, 1);
        auto p = make_tpar(2, "DATA.BIN", {"E"});
        call(*p);
        auto& v = VR[2];
        // Puts the sender straight into the wait for a block's acknowledgement, with a 3 s delay
        // counted from now and one try, so silence ends it well within 20 s.
        v.state = engine::State::wait_block_ack;
        // This flag alone decides the outcome: with the last block out, silence still reports the
        // file as sent; otherwise it is a time-out.
        v.flagfin = last_block_out;
        v.delaisecond = 3;
        v.retry = 1;
        v.delai = engine::clockpulse();
        for (int s = 0; s < 20 && p->Etat_Sortie != Sors; ++s) {
            advance_s(1);
            call(*p);
        }
        EXPECT_EQ(p->Etat_Sortie, Sors);
        EXPECT_EQ(registre(*p), last_block_out ? " DATA.BIN \x82mis" : "TIME-OUT");
    }
}

}  // namespace
}  // namespace enginetest
