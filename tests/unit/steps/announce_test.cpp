#include <sys/stat.h>

#include <functional>

#include "steps_fixture.h"
#include "protocol/v5_wire.h"

namespace stepstest {
namespace {

using protocol::Annulation;
using protocol::Guide;
using protocol::Repetition;
using protocol::Suite;

class Announce : public TempDirTest {};

TEST_F(Announce, FileCheckCountsMissingAndEmptyFiles) {
    write_file("DATA.BIN", "x");
    write_file("EMPTY.BIN", "");
    struct Case {
        std::string name;
        uint8_t nbfic, nufic;
        // Results 1 and 2 leave the file open. A missing or empty file takes one off both
        // counters, so 3 and 3 become 2 and 2 with result 3, and 1 and 1 become 0 and 0 with
        // result 0. An nbfic of 255 marks a list not yet read, and the counters then stay as they
        // are.
        uint8_t result, nbfic_after, nufic_after;
    };
    const Case cases[] = {
        {"DATA.BIN", 1, 1, 1, 1, 1},     // first file: the session opens
        {"DATA.BIN", 3, 2, 2, 3, 2},     // a later file of a batch
        {"MISSING.BIN", 1, 1, 0, 0, 0},  // nothing left to send
        {"EMPTY.BIN", 1, 1, 0, 0, 0},
        {"MISSING.BIN", 3, 3, 3, 2, 2},  // the batch goes on
        {"DATA.BIN", 255, 1, 3, 255, 1}, // the list is still to be read
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name + " " + std::to_string(k.nbfic));
        Channel ch;
        protocol::filenom(ch.v.fichier, k.name);
        ch.v.nbfic = k.nbfic;
        ch.v.nufic = k.nufic;
        // A value other than 0, so the check below proves that the step resets it.
        ch.v.DernierCorrect = 9;
        EXPECT_EQ(engine::EMFICHVERIF(ch.c()), k.result);
        EXPECT_EQ(ch.v.nbfic, k.nbfic_after);
        EXPECT_EQ(ch.v.nufic, k.nufic_after);
        EXPECT_EQ(ch.v.fichier.is_open(), k.result == 1 || k.result == 2);
        EXPECT_EQ(ch.v.DernierCorrect, 0);
        EXPECT_EQ(ch.v.mbloc, 15);
        EXPECT_FALSE(ch.v.fault);
    }
}

// Blocks hold 1680 bytes, so 65535 of them cover 110,098,800 bytes. One byte more would need block
// 65536, which a 16-bit number cannot hold, and the file is dropped as a missing one would be.
TEST_F(Announce, FileOfMoreThan65535BlocksIsLeftOut) {
    {
        std::ofstream("HUGE.BIN");
    }
    fs::resize_file("HUGE.BIN", 65535ull * 1680 + 1);  // sparse: no disk is used
    Channel ch;
    name_file_to_send(ch, "HUGE.BIN");
    EXPECT_EQ(engine::EMFICHVERIF(ch.c()), 0);
    EXPECT_EQ(ch.v.msg, engine::st_fichier_inconnu);
    EXPECT_FALSE(ch.v.fichier.is_open());
    EXPECT_EQ(ch.take_output(), "");
}

TEST_F(Announce, HeaderCarriesNameSizeDateAndLastFlag) {
    fs::create_directory("OUT");
    write_file("OUT/REPORT.TXT", std::string(1000, 'r'));
    struct Case {
        char version;
        uint8_t nufic;
        // The second letter after EOT is A when nufic is 1, the last file, and @ otherwise. The
        // size 1000 appears as 000003E8, and version "2" carries no date. The literals are split
        // after \x04 because the C that follows is a hex digit and would join the escape.
        std::string expected;
    };
    // HexW writes 16 bits, so the 32-bit date goes out as two words, high half first.
    const std::string date = protocol::HexW(a_date >> 16) + protocol::HexW(a_date & 0xFFFF);
    const Case cases[] = {
        {'3', 1, "\x01REPORT.TXT\x04" "CA000003E8" + date + protocol::Envoi},
        {'4', 2, "\x01REPORT.TXT\x04" "C@000003E8" + date + protocol::Envoi},
        {'2', 1, "\x01REPORT.TXT\x04" "CA000003E8" + protocol::Envoi},
    };
    for (const auto& k : cases) {
        Channel ch;
        ch.v.verproto = k.version;
        protocol::filenom(ch.v.fichier, "out\\report.txt");
        ch.v.nbfic = 3;
        ch.v.nufic = k.nufic;
        ASSERT_EQ(engine::EMFICHVERIF(ch.c()), 2);
        // Has to stand between the two steps: before EMFICHVERIF there is no handle to set the
        // date on, and EMHEADERFICH already puts it in the header.
        ASSERT_EQ(dos::set_file_datetime(ch.v.fichier.h, a_date), dos::ok);
        engine::EMHEADERFICH(ch.c());
        EXPECT_EQ(ch.take_output(), k.expected);
        EXPECT_EQ(ch.v.TailleFic, 1000);
        EXPECT_EQ(ch.v.Blocfin, 1);
        EXPECT_EQ(ch.v.DernFic, k.nufic == 1);
    }
}

TEST_F(Announce, BlockCountRoundsUp) {
    // 3360 bytes are exactly two blocks of 1680, and 3361 need a third.
    for (const auto& [size, blocks] : {std::pair{3361, 3}, {3360, 2}, {1, 1}}) {
        write_file("F.BIN", std::string(size, 'f'));
        Channel ch;
        name_file_to_send(ch, "F.BIN");
        ASSERT_EQ(engine::EMFICHVERIF(ch.c()), 1);
        engine::EMHEADERFICH(ch.c());
        EXPECT_EQ(ch.v.Blocfin, blocks) << size;
    }
}

// From version "3" a flag letter comes before the answer. Its bit 1 sets Recode0d, clear in @
// (0x40) and set in B (0x42). Its bit 0, set in C (0x43), turns the result for Guide from 5 into
// 4. An answer that matches none of the known ones gives 0.
TEST(AnswerToHeader, LetterAndFlagByteDecide) {
    struct Case {
        char version;
        std::string answer;
        uint8_t result;
        bool recode0d;
    };
    const Case cases[] = {
        {'3', "@" + Suite, 1, false},
        {'3', "B" + Suite, 1, true},
        {'3', "B" + Repetition, 2, true},
        {'3', "B" + Annulation, 3, true},
        {'3', "C" + Guide, 4, true},
        {'3', "B" + Guide, 5, true},
        {'3', "B\x13" "F", 0, true},
        {'2', Suite, 1, false},
        {'2', Guide, 5, false},  // no flag byte below "3": its bits count as clear
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.answer);
        Channel ch;
        ch.v.verproto = k.version;
        // Starts as the opposite of the expected flag, so a step that leaves it alone fails.
        // Results 0, 2 and 3 are not compared, which leaves the flag open for them.
        ch.v.Recode0d = !k.recode0d;
        ch.v.DernierCorrect = 5;
        ch.feed(k.answer);
        EXPECT_EQ(engine::AKHEADERFICH(ch.c()), k.result);
        if (k.result == 1 || k.result >= 4) {
            EXPECT_EQ(ch.v.Recode0d, k.recode0d);
        }
        if (k.result == 4) {
            EXPECT_EQ(ch.v.msg, engine::st_reconstruction);
            EXPECT_EQ(ch.v.DernierCorrect, 0);
        }
    }
}

TEST(AnswerToHeader, ResumeAnswerKeepsItsBlockNumberForTheNextStep) {
    Channel ch;
    ch.v.verproto = '3';
    ch.v.Blocfin = 10;
    // Both messages are waiting at once, so AKHEADERFICH must stop after its own Guide or AKRSS
    // would miss the 0003. Three blocks of 1680 bytes then give the 5040 below.
    ch.feed("B" + Guide + "0003" + Guide);
    EXPECT_EQ(engine::AKHEADERFICH(ch.c()), 5);
    EXPECT_EQ(engine::AKRSS(ch.c()), 2);
    EXPECT_EQ(ch.v.DernierCorrect, 3);
    EXPECT_EQ(ch.v.Numbloc, 3);
    EXPECT_EQ(ch.v.TailleTotale, 5040);
    EXPECT_EQ(ch.v.msg, engine::st_reconst_stat_e);
}

// At version 5 the receiver's acknowledgements of the previous file's
// blocks, sent again late, may come in the same read as its answer to the
// next header: they are passed over and the answer is taken.
TEST(AnswerToHeader, VersionFiveAnswerBehindLateAcknowledgementsIsTaken) {
    namespace v5 = protocol::v5;
    const std::string late = v5::answer(v5::Answer::taken, 7) + v5::answer(v5::Answer::taken, 7);
    const struct {
        std::string input;
        uint8_t result;
    } cases[] = {
        {v5::header_again(), 2},
        {late + v5::header_again(), 2},
        {late + v5::refusal(v5::Refusal::disk), 3},
        {late, 0},
    };
    for (const auto& k : cases) {
        Channel ch;
        ch.v.verproto = v5::version;
        ch.feed(k.input);
        EXPECT_EQ(engine::AKHEADERFICH(ch.c()), k.result) << k.input;
    }
}

class Acceptance : public TempDirTest {
protected:
    uint8_t receive_header(Channel& ch, const std::string& header) {
        ch.feed(header);
        return engine::REACKDEB(ch.c());
    }
};

TEST_F(Acceptance, NewFileIsCreatedAndAccepted) {
    Channel ch;
    prepare_receiver(ch, '3');
    EXPECT_EQ(receive_header(ch, file_header('3', "REPORT.TXT", 1000, a_date, false)), 2);
    EXPECT_EQ(ch.take_output(), "B" + Suite);
    EXPECT_EQ(ch.v.TailleFic, 1000);
    EXPECT_EQ(ch.v.DateFicr, static_cast<int32_t>(a_date));
    EXPECT_FALSE(ch.v.DernFic);
    EXPECT_EQ(ch.v.fichier.name, "REPORT.TXT");
    EXPECT_TRUE(ch.v.fichier.is_open());
    EXPECT_TRUE(fs::exists("REPORT.TXT"));
    EXPECT_EQ(ch.v.Actbloc, 1);
}

TEST_F(Acceptance, CompleteFileIsNeverOverwritten) {
    fs::create_directory("IN");
    write_file("IN/REPORT.TXT", "complete one");   // no attribute: complete
    write_file("IN/REPORT_1.TXT", "complete two");
    write_file("IN/REPORT_2.TXT", "");  // complete and empty
    Channel ch;
    prepare_receiver(ch, '3');
    protocol::filenom(ch.v.fichier, "IN\\");
    EXPECT_EQ(receive_header(ch, file_header('3', "REPORT.TXT", 1000, a_date)), 2);
    EXPECT_EQ(ch.v.fichier.name, "IN\\REPORT_3.TXT");
    EXPECT_TRUE(fs::exists("IN/REPORT_3.TXT"));
    EXPECT_EQ(read_file("IN/REPORT.TXT"), "complete one");
    EXPECT_EQ(read_file("IN/REPORT_1.TXT"), "complete two");
    uint16_t attr = 1;
    EXPECT_EQ(dos::get_attributes("IN\\REPORT_2.TXT", attr), dos::ok);
    EXPECT_EQ(attr, 0);
}

// Incomplete copies (an attribute set) are verified from one block up at
// version "3", replaced otherwise; resumed ones keep their whole blocks,
// never the announced file's last one.
TEST_F(Acceptance, IncompleteCopyIsVerifiedOrReplaced) {
    struct Case {
        char version;
        size_t held;
        uint8_t result;
        std::string answer;
        size_t size_after;
        uint8_t reconst = 2;
    };
    const Case cases[] = {
        {'3', 5000, 3, "C" + Guide, 5000},
        {'3', 1680, 3, "C" + Guide, 1680},
        {'3', 1000, 2, "B" + Suite, 0},
        {'2', 5000, 2, Suite, 0},
        {'3', 5000, 2, "B" + Guide + "0002" + Guide, 3360, 1},
        {'3', 9000, 2, "B" + Guide + "0003" + Guide, 5040, 1},  // larger than announced
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.held) + k.version);
        write_file("REPORT.TXT", std::string(k.held, 'p'));
        ASSERT_EQ(dos::set_attributes("REPORT.TXT", dos::attr_archive), dos::ok);
        Channel ch;
        prepare_receiver(ch, k.version);
        ch.v.reconst = k.reconst;
        EXPECT_EQ(receive_header(ch, file_header(k.version, "REPORT.TXT", 6000, a_date)), k.result);
        EXPECT_EQ(ch.take_output(), k.answer);
        EXPECT_EQ(ch.v.fichier.name, "REPORT.TXT");
        EXPECT_EQ(fs::file_size("REPORT.TXT"), k.size_after);
        if (k.result == 3) {
            EXPECT_EQ(ch.v.msg, engine::st_reconst_dyn_r);
        }
    }
}

// A name that is not free to take costs the received file that name, not
// the transfer: a read-only file (complete or not), a link (dangling, to a
// file outside, to an incomplete copy), a FIFO, a directory, and a copy
// another channel holds. None of them is written through or changed.
TEST_F(Acceptance, NameNotFreeToTakeGivesTheNextName) {
    // Large enough and marked incomplete, so it would qualify for verification if the link to it
    // were followed. Its content is compared after the loops.
    write_file("OUTSIDE.BIN", std::string(5000, 'o'));
    ASSERT_EQ(dos::set_attributes("OUTSIDE.BIN", dos::attr_archive), dos::ok);
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    // Set by the two "held" cases through their reference capture, and left open while REACKDEB
    // runs so that the copy is really in use.
    dos::Handle holder = dos::no_handle;
    const Case cases[] = {
        {"read-only", [] { write_file("IN/DATA.BIN", "kept");
                           ASSERT_EQ(dos::set_attributes("IN\\DATA.BIN", dos::attr_readonly), dos::ok); }},
        {"read-only incomplete", [] { write_file("IN/DATA.BIN", std::string(5000, 'k'));
                           ASSERT_EQ(dos::set_attributes("IN\\DATA.BIN", dos::attr_readonly | dos::attr_archive), dos::ok); }},
        {"dangling link", [] { fs::create_symlink("../NOWHERE.BIN", "IN/DATA.BIN"); }},
        {"link to an incomplete file", [] { fs::create_symlink("../OUTSIDE.BIN", "IN/DATA.BIN"); }},
        {"fifo", [] { ASSERT_EQ(::mkfifo("IN/DATA.BIN", 0666), 0); }},
        {"directory", [] { fs::create_directory("IN/DATA.BIN"); }},
        {"held incomplete copy", [&] {
             write_file("IN/DATA.BIN", std::string(5000, 'h'));
             ASSERT_EQ(dos::open("IN\\DATA.BIN", dos::OpenMode::read_write, holder, dos::Share::exclusive), dos::ok); }},
        {"held empty copy", [&] {
             ASSERT_EQ(dos::create("IN\\DATA.BIN", holder, dos::Share::exclusive), dos::ok); }},
    };
    // Both versions are needed because an incomplete copy is verified at "3" and replaced at "2",
    // and each of these ways must leave a taken name alone.
    for (const char version : {'3', '2'}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(k.what + " " + version);
            // Also removes the DATA___1.BIN of the pass before, which would otherwise stand in the
            // way of the name expected below.
            fs::remove_all("IN");
            fs::create_directory("IN");
            k.make();
            Channel ch;
            prepare_receiver(ch, version);
            protocol::filenom(ch.v.fichier, "IN\\");
            EXPECT_EQ(receive_header(ch, file_header(version, "DATA.BIN", 6000, a_date)), 2);
            EXPECT_EQ(ch.take_output(), (version == '3' ? "B" : "") + Suite);
            EXPECT_EQ(ch.v.fichier.name, "IN\\DATA___1.BIN");
            EXPECT_TRUE(fs::is_regular_file("IN/DATA___1.BIN"));
            protocol::close_quietly(ch.v.fichier);
            if (holder != dos::no_handle) {
                dos::close(holder);
                // Reset so that the following cases, which hold nothing, do not close an old
                // handle again.
                holder = dos::no_handle;
            }
            std::error_code ec;
            // Restores the write permission that a read-only case may have taken away. The error
            // code is there for names such as the dangling link, whose missing target would
            // otherwise make this throw.
            fs::permissions("IN/DATA.BIN", fs::perms::owner_write, fs::perm_options::add, ec);
        }
    }
    EXPECT_EQ(read_file("OUTSIDE.BIN"), std::string(5000, 'o'));
    EXPECT_FALSE(fs::exists("NOWHERE.BIN"));
}

TEST_F(Acceptance, UnusableHeadersAskForRepetition) {
    const std::string good = file_header('3', "A.TXT", 10, a_date);
    // The headers fail in different places: a size that is not hexadecimal, an empty name, too
    // great a length, and no SOH at all. Index 9 in the first is where the size starts, after SOH,
    // five characters of name, EOT and two letters.
    const std::string cases[] = {
        file_header('3', "A.TXT", 0, a_date).replace(9, 8, "0000XYZ1"),
        bytes({protocol::SOH, protocol::EOT}) + "CA0000000A" + protocol::HexW(1) + protocol::HexW(2) + protocol::Envoi,
        file_header('3', std::string(240, 'N'), 10, a_date),  // longer than 255 bytes
        std::string(12, '0') + protocol::Envoi,
    };
    for (const auto& h : cases) {
        SCOPED_TRACE(h.size());
        Channel ch;
        prepare_receiver(ch, '3');
        EXPECT_EQ(receive_header(ch, h), 1);
        EXPECT_EQ(ch.take_output(), "B" + Repetition);
        EXPECT_FALSE(ch.v.fichier.is_open());
    }
    Channel ch;
    prepare_receiver(ch, '2');
    EXPECT_EQ(receive_header(ch, "junk" + file_header('2', "A.TXT", 10, 0)), 2);  // junk before SOH dropped
    EXPECT_EQ(ch.take_output(), Suite);
    EXPECT_EQ(ch.v.fichier.name, "A.TXT");
    EXPECT_TRUE(ch.v.DernFic);
}

TEST_F(Acceptance, RefusalsEndTheTransfer) {
    struct Case {
        std::string name;
        uint32_t size;
        uint64_t free;
        uint8_t status;
    };
    // The 1ull << 40 bytes reported free rule out a full disk, so in those cases the status comes
    // from the size or the name. The first case is one byte short.
    const Case cases[] = {
        {"BIG.BIN", 1000, 999, engine::st_disque_plein},
        {"HUGE.BIN", 65535u * 1680 + 1, 1ull << 40, engine::st_pb_disque},  // beyond 16-bit block numbers
        {"..", 10, 1ull << 40, engine::st_pb_disque},
        {"A\\..", 10, 1ull << 40, engine::st_pb_disque},
        {"X\x02Y", 10, 1ull << 40, engine::st_pb_disque},
        {".RAZU-ATTRIBUTES", 10, 1ull << 40, engine::st_pb_disque},  // the DOS layer's own records
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        dos::report_free_space(k.free);
        Channel ch;
        prepare_receiver(ch, '3');
        ch.feed(file_header('3', k.name, k.size, a_date));
        EXPECT_EQ(engine::REACKDEB(ch.c()), 255);
        EXPECT_EQ(ch.take_output(), "B" + Annulation);
        EXPECT_EQ(ch.v.msg, k.status);
        // A refusal has to come before anything is created, so not even an empty file may remain.
        EXPECT_TRUE(fs::is_empty(dir_.path()));
    }
}

TEST_F(Acceptance, ReceivedPathsStayInTheReceivingDirectory) {
    fs::create_directory("IN");
    for (const std::string name : {"..\\X.TXT", "../../ETC/X.TXT", "C:X.TXT"}) {
        SCOPED_TRACE(name);
        // Without this the check for X.TXT could pass on the file left by the name before.
        fs::remove("IN/X.TXT");
        Channel ch;
        prepare_receiver(ch, '3');
        protocol::filenom(ch.v.fichier, "IN\\");
        ch.feed(file_header('3', name, 10, a_date));
        EXPECT_EQ(engine::REACKDEB(ch.c()), 2);
        EXPECT_EQ(ch.v.fichier.name, "IN\\X.TXT");
        EXPECT_TRUE(fs::exists("IN/X.TXT"));
    }
    // IN is the only entry, so no name placed a file one level up.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace stepstest
