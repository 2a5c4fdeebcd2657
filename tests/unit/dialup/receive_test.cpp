// The receiving engine: opening, file header, blocks, verification, the
// text message of block 0, and its waits and tries.
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "dialup_fixture.h"
#include "dialup/texts.h"
#include "wire.h"

namespace dialup::test {
namespace {

// A std::string, so that it can be joined with +. Literals that go on with B, C, D or E are split
// after \x13 because those letters are hexadecimal digits and would be read into the escape; H is
// not one.
const std::string DC3 = "\x13";

class ReceiveTest : public DialupTest {
protected:
    // One channel serves a whole test. Tests that loop over cases begin each with start("R")
    // again, directly or through announce.
    Chan rx{3};

    // Opens a session at `version` and announces a file; returns the answer.
    std::string announce(const std::string& name, uint32_t size, char version = '3') {
        rx.start("R");
        rx.call(opening(version));
        // The answer to the opening is thrown away here, so the string returned holds only the
        // answer to the file header.
        rx.output();
        rx.feed(file_header(name, size, version >= '3'));
        return rx.output();
    }
};

TEST_F(ReceiveTest, OpeningKeepsTheLowerVersion) {
    struct Case {
        std::string request, answer;
    };
    // A version 4 request is answered with 3, the highest answer given, and a version 2 request
    // with 2. The third case finds the request between other bytes.
    const Case cases[] = {
        {opening('2'), answer('2')},
        {opening('4'), answer('3')},
        {"noise" + opening('3') + "more bytes", answer('3')},
    };
    for (const Case& k : cases) {
        rx.start("R");
        EXPECT_EQ(rx.output(), "");
        rx.call(k.request);
        EXPECT_EQ(rx.output(), k.answer);
        EXPECT_EQ(rx.table().held, 0) << "bytes after the request are dropped";
        EXPECT_EQ(rx.P->Etat_Sortie, Affiche_et_reviens);
    }
}

TEST_F(ReceiveTest, WaitsForTheOpeningWithoutLimit) {
    rx.start("R");
    std::vector<double> scans;
    // 240 calls of 250 ms make 60 seconds of silence, twice the wait that ends a receive once its
    // opening has come.
    for (int step = 1; step <= 240; ++step) {
        platform::clock::advance_ms(250);
        rx.call();
        if (rx.status() == texts::ScanHeader) scans.push_back(step / 4.0);
        else EXPECT_EQ(rx.status(), "");
    }
    EXPECT_FALSE(rx.over());
    // At the widest gap allowed below, 6.25 seconds, nine scans take up 56.25 of the 60 seconds.
    ASSERT_GE(scans.size(), 9u);
    for (size_t i = 1; i < scans.size(); ++i) {
        EXPECT_GT(scans[i] - scans[i - 1], 5.0);
        EXPECT_LE(scans[i] - scans[i - 1], 6.25);
    }
}

TEST_F(ReceiveTest, FileHeaderAnswers) {
    struct Case {
        std::string local;  // existing local REPORT.TXT, "" for none
        bool incomplete;
        char version;
        std::string answer, status;
        int state;
    };
    // The second copy holds whole blocks of 1680 bytes and is verified. The third, 1000 bytes, has
    // no whole block to verify, and in the fourth a version 2 session does not verify; both start
    // again from an empty file. The "B" in front of the answer is absent at version 2.
    const Case cases[] = {
        {"", false, '3', "B\x13H", "", 20},
        {std::string(5000, 'x'), true, '3', "C\x13" "D", texts::ReconstructionFiable, 40},
        {std::string(1000, 'x'), true, '3', "B\x13H", "", 20},
        {std::string(5000, 'x'), true, '2', "\x13H", "", 20},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.answer + k.status);
        fs::remove("REPORT.TXT");
        if (!k.local.empty()) {
            write_file("REPORT.TXT", k.local);
            // The archive attribute marks the local copy as incomplete; without it the file would
            // count as complete and be kept under its name.
            platform::dos::set_attributes("REPORT.TXT", platform::dos::attr_archive);
        }
        // The announced name carries a drive and a directory, and only its last part is used, as
        // nomfic shows below.
        EXPECT_EQ(announce("C:\\DATA\\REPORT.TXT", 1000, k.version), k.answer);
        EXPECT_EQ(rx.status(), k.status);
        EXPECT_EQ(static_cast<int>(rx.table().state), k.state);
        EXPECT_EQ(rx.table().nomfic, "REPORT.TXT");
        // Verification leaves the 5000 bytes in place for checking, while state 20 begins with a
        // file of no bytes.
        EXPECT_EQ(fs::file_size("REPORT.TXT"), k.state == 40 ? 5000u : 0u);
    }
}

TEST_F(ReceiveTest, UnreadableSizeAskedAgainThreeTimesThenFatal) {
    rx.start("R");
    rx.call(opening('3'));
    rx.output();
    // Only the size field, 0000XYZ1, is unreadable; the date after it is eight good digits, so the
    // refusal is due to the size.
    const std::string bad = "\x01" "A.TXT\x04" "CA0000XYZ1" + hex8(0) + DC3A;
    for (int i = 0; i < 3; ++i) {
        rx.call(bad);
        EXPECT_EQ(rx.output(), "B\x13" "C");
        EXPECT_FALSE(rx.over());
    }
    // The fourth bad header gets no further request: the receive ends and sends nothing.
    rx.call(bad);
    EXPECT_EQ(rx.output(), "");
    EXPECT_EQ(rx.status(), texts::Fatal);
    EXPECT_TRUE(rx.over());
}

TEST_F(ReceiveTest, RefusedFiles) {
    struct Case {
        std::string name;
        uint64_t free_space;
        std::string status;
    };
    fs::create_directory("SUB");
    const Case cases[] = {
        {"BIG.TXT", 999, texts::EspaceInsuffisant},
        {"..", 1 << 30, texts::ProblemeDisque},
        {"C:\\DIR\\", 1 << 30, texts::ProblemeDisque},
        {"X\x02Y.TXT", 1 << 30, texts::ProblemeDisque},
        {".razu-attributes", 1 << 30, texts::ProblemeDisque},  // the DOS layer's own records
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        platform::dos::report_free_space(k.free_space);
        EXPECT_EQ(announce(k.name, 1000), "B\x13" "E");
        EXPECT_EQ(rx.status(), k.status);
        EXPECT_TRUE(rx.over());
    }
    EXPECT_FALSE(fs::exists("BIG.TXT"));
    EXPECT_TRUE(fs::is_directory("SUB"));
}

// A name that is not free to take costs the received file that name, not
// the transfer: a read-only file (complete or not), a link (dangling, to a
// file outside, to an incomplete copy), a FIFO, a directory, and a copy
// another channel holds. None of them is written through or changed.
TEST_F(ReceiveTest, NameNotFreeToTakeGivesTheNextName) {
    namespace dos = platform::dos;
    fs::create_directory("OUT");
    write_file("OUT/INCOMPLETE.BIN", std::string(5000, 'o'));
    // Marked incomplete and longer than a block, the target looks like a copy to resume, which
    // tempts the receiver to follow the link.
    ASSERT_EQ(dos::set_attributes("OUT\\INCOMPLETE.BIN", dos::attr_archive), dos::ok);
    // Declared outside the cases so that the exclusive open made by the last one lasts through
    // announce.
    dos::Handle holder = dos::no_handle;
    struct Case {
        std::string what;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"read-only", [] { write_file("DATA.BIN", "kept");
                           ASSERT_EQ(dos::set_attributes("DATA.BIN", dos::attr_readonly), dos::ok); }},
        {"read-only incomplete", [] { write_file("DATA.BIN", std::string(5000, 'k'));
                           ASSERT_EQ(dos::set_attributes("DATA.BIN", dos::attr_readonly | dos::attr_archive), dos::ok); }},
        {"dangling link", [] { fs::create_symlink("OUT/NOWHERE.BIN", "DATA.BIN"); }},
        {"link to an incomplete file", [] { fs::create_symlink("OUT/INCOMPLETE.BIN", "DATA.BIN"); }},
        {"fifo", [] { ASSERT_EQ(::mkfifo("DATA.BIN", 0666), 0); }},
        {"directory", [] { fs::create_directory("DATA.BIN"); }},
        {"held incomplete copy", [&] {
             write_file("DATA.BIN", std::string(5000, 'h'));
             ASSERT_EQ(dos::open("DATA.BIN", dos::OpenMode::read_write, holder, dos::Share::exclusive), dos::ok); }},
    };
    // Version 3 could verify an incomplete copy and version 2 would start it afresh, so both ways
    // of taking a local file are tried.
    for (const char version : {'3', '2'}) {
        for (const auto& k : cases) {
            SCOPED_TRACE(k.what + " " + version);
            std::error_code ec;
            // In the first round there is no DATA.BIN, and later it may be a dangling link, so a
            // failure goes into ec and is ignored.
            fs::permissions("DATA.BIN", fs::perms::owner_write, fs::perm_options::add, ec);
            // For a link this removes the link and not its target, which the checks after the loop
            // still need.
            fs::remove_all("DATA.BIN");
            fs::remove("DATA___1.BIN");
            k.make();
            EXPECT_EQ(announce("DATA.BIN", 6000, version), (version == '3' ? "B" : "") + std::string("\x13H"));
            EXPECT_FALSE(rx.over());
            EXPECT_TRUE(fs::is_regular_file("DATA___1.BIN"));
            // Closed before the next round, which has to replace DATA.BIN and may open it
            // exclusively again.
            if (holder != dos::no_handle) {
                dos::close(holder);
                holder = dos::no_handle;
            }
        }
    }
    // Writing through one of the links would have changed this file or created the one checked
    // next.
    EXPECT_EQ(read_file("OUT/INCOMPLETE.BIN"), std::string(5000, 'o'));
    EXPECT_FALSE(fs::exists("OUT/NOWHERE.BIN"));
}

TEST_F(ReceiveTest, WriteFailureEndsWithDiskProblem) {
    EXPECT_EQ(announce("W.TXT", 3), "B\x13H");
    // Set only after the header was accepted, so the failure hits the writing of the block and not
    // the creation of the file.
    platform::dos::fail_writes_after(1);
    rx.call(block_message(1, "abc"));
    EXPECT_EQ(rx.status(), texts::ProblemeDisque);
    EXPECT_TRUE(rx.over());
}

TEST_F(ReceiveTest, VersionOneBlocks) {
    struct Case {
        std::string payload, check, bytes;
    };
    // Each character carries six bits, lowest first. The first payload gives 0x21, 0x09, 0x36 and
    // 0x18, which join to 0x61, 0x62, 0x63. In the second each "!" is 1, which gives 0x41, 0x10,
    // 0x04. The check is taken over the decoded bytes, not the characters.
    const Case cases[] = {
        {"\x61\x29\x76\x38", "7BCA", "abc"},
        {"!!!!", protocol::HexW(protocol::chek0(reinterpret_cast<const uint8_t*>("\x41\x10\x04"), 3)),
         "\x41\x10\x04"},
    };
    for (const Case& k : cases) {
        // The first case leaves a complete V1.TXT, which would push the second to another name.
        fs::remove("V1.TXT");
        EXPECT_EQ(announce("V1.TXT", 3, '1'), "\x13H");
        // Count character: no packet, bit 6 clear; remainder character '#' = 3.
        rx.call("\x0C" "0001 #" + DC3A + k.payload + k.check + DC3 + "D");
        EXPECT_EQ(rx.output(), "0001\x13H");
        EXPECT_EQ(rx.status(), std::string("V1.TXT") + texts::Recu);
        EXPECT_TRUE(rx.over());
        EXPECT_EQ(read_file("V1.TXT"), k.bytes);
    }
}

TEST_F(ReceiveTest, VersionOneRemainderBitAddsFortyEight) {
    std::string data(51, '\0');
    // Multiplying by 7 runs through low and high byte values, so all the bits of the packing are
    // used.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    std::string payload;
    for (size_t i = 0; i < data.size(); i += 3) {
        const auto b1 = static_cast<uint8_t>(data[i]), b2 = static_cast<uint8_t>(data[i + 1]),
                   b3 = static_cast<uint8_t>(data[i + 2]);
        // Three bytes make four values: the low six bits of the first, its top two with the low
        // four of the second, the second's top four with the low two of the third, and the third's
        // top six.
        const uint8_t x[4] = {static_cast<uint8_t>(b1 & 0x3F), static_cast<uint8_t>((b1 >> 6) | ((b2 & 0x0F) << 2)),
                              static_cast<uint8_t>((b2 >> 4) | ((b3 & 0x03) << 4)), static_cast<uint8_t>(b3 >> 2)};
        // Bit 5 moves up to bit 6 and 0x20 is always set, so no character falls below 0x20: 0x09
        // becomes 0x29 and 0x21 becomes 0x61.
        for (uint8_t v : x) payload += static_cast<char>(0x20 | (v & 0x1F) | ((v & 0x20) << 1));
    }
    const std::string check =
        protocol::HexW(protocol::chek0(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    EXPECT_EQ(announce("V1B.BIN", 51, '1'), "\x13H");
    // 0x60 differs from the plain count character, a space, by bit 6, which stands for 48 bytes;
    // "#" adds 3. The 51 bytes travel as 68 characters.
    rx.call("\x0C" "0001" "\x60" "#" + DC3A + payload + check + DC3 + "D");  // 48 + 3
    EXPECT_EQ(rx.output(), "0001\x13H");
    EXPECT_EQ(read_file("V1B.BIN"), data);
}

TEST_F(ReceiveTest, BlockZeroTextIsTakenAndDropped) {
    EXPECT_EQ(announce("T.TXT", 3), "B\x13H");
    rx.call("\x0C" "0000 00" "00" + DC3A + "hello, operator" + DC3A);
    // The text gets no answer, and the channel stays in state 20, ready for block 1.
    EXPECT_EQ(rx.output(), "");
    EXPECT_EQ(static_cast<int>(rx.table().state), 20);
    rx.call(block_message(1, "abc"));
    EXPECT_EQ(rx.output(), "0001\x13H");
    EXPECT_EQ(read_file("T.TXT"), "abc");
}

TEST_F(ReceiveTest, BlockZeroWithoutEndGivesUp) {
    EXPECT_EQ(announce("T.TXT", 3), "B\x13H");
    rx.call("\x0C" "0000 0000" + DC3A + "a text that never ends");
    double ended = 0;
    // Sixteen seconds outlast the 15-second wait; the channel then drops the text and waits for a
    // block header again.
    silence(rx, 16, ended);
    EXPECT_EQ(static_cast<int>(rx.table().state), 20);
    EXPECT_FALSE(rx.over());
}

TEST_F(ReceiveTest, OverlongDataMessageIsRefusedAndDropped) {
    EXPECT_EQ(announce("L.TXT", 3), "B\x13H");
    // Twelve characters are the header alone: form feed, nine characters for the number and
    // counts, DC3 and "A".
    rx.call(block_message(1, "abc").substr(0, 12));
    rx.feed(std::string(8000, 'x') + DC3 + "D");
    EXPECT_EQ(rx.output(), "0001\x13" "E");
    // Nothing of the long message may remain, or it would stand in front of the block sent next.
    EXPECT_EQ(rx.table().held, 0);
    rx.call(block_message(1, "abc"));
    EXPECT_EQ(rx.output(), "0001\x13H");
    EXPECT_EQ(read_file("L.TXT"), "abc");
}

// A data message too short to hold a payload and its check is asked for
// again; nothing is written.
TEST_F(ReceiveTest, ShortDataMessagesAreAskedAgain) {
    const std::string header = block_message(1, "abc").substr(0, 12);
    // In turn: nothing at all, half a check, a check without payload, and a check with a single
    // payload character.
    for (const std::string& data : {DC3 + "D", "12" + DC3 + "D", "1EE4" + DC3 + "D", "\x60" "1EE4" + DC3 + "D"}) {
        SCOPED_TRACE(data.size());
        EXPECT_EQ(announce("S.TXT", 3), "B\x13H");
        rx.call(header + data);
        EXPECT_EQ(rx.output(), "0001\x13" "E");
        EXPECT_EQ(read_file("S.TXT"), "");
        rx.call(block_message(1, "abc"));
        EXPECT_EQ(rx.output(), "0001\x13H");
        EXPECT_EQ(read_file("S.TXT"), "abc");
        // The finished file would otherwise keep its name, and the next round would receive under
        // another one.
        fs::remove("S.TXT");
    }
}

TEST_F(ReceiveTest, BadCheckAskedAgain) {
    EXPECT_EQ(announce("C.TXT", 3), "B\x13H");
    std::string damaged = block_message(1, "abc");
    // Counted from the end come "D", DC3 and the four check characters, so this changes the first
    // character of the check and leaves payload and framing whole.
    damaged[damaged.size() - 6] ^= 1;
    rx.call(damaged);
    EXPECT_EQ(rx.output(), "0001\x13" "E");
    rx.call(block_message(1, "abc"));
    EXPECT_EQ(rx.output(), "0001\x13H");
    EXPECT_TRUE(rx.over());
}

// The same message with one payload byte changed: its check fails.
std::string damaged(std::string m) {
    m[13] = static_cast<char>(m[13] ^ 0x01);
    return m;
}

TEST_F(ReceiveTest, BlocksOutOfOrder) {
    const std::string a(1680, 'a'), b(1680, 'b'), c(1680, 'c'), d(1680, 'd'), e(100, 'e');
    EXPECT_EQ(announce("O.BIN", 4 * 1680 + 100), "B\x13H");
    rx.feed(block_message(1, a));
    EXPECT_EQ(rx.output(), "0001\x13H");
    rx.feed(damaged(block_message(2, b)));
    EXPECT_EQ(rx.output(), "0002\x13" "E");
    rx.feed(block_message(3, c));
    EXPECT_EQ(rx.output(), "") << "kept until block 2 arrives";
    rx.feed(block_message(2, b));
    EXPECT_EQ(rx.output(), "0002\x13H0003\x13H");
    EXPECT_EQ(rx.table().DernierCorrect, 3);
    rx.feed(block_message(3, c));
    EXPECT_EQ(rx.output(), "0003\x13H") << "a repeat of the last block written is dropped";
    rx.feed(block_message(4, d));
    EXPECT_EQ(rx.output(), "0004\x13H");
    EXPECT_EQ(rx.status(), "");
    rx.feed(block_message(5, e));
    EXPECT_EQ(rx.output(), "0005\x13H");
    EXPECT_EQ(rx.status(), std::string("O.BIN") + texts::Recu);
    EXPECT_EQ(read_file("O.BIN"), a + b + c + d + e);
}

// A block ahead with nothing lost before it, or a copy that contradicts
// a block written: the copy is cut after the blocks still trusted, the
// sender asked to restart there, and its blocks complete the file.
TEST_F(ReceiveTest, NumberInDoubtAsksForARestart) {
    const std::string a(1680, 'a'), b(1680, 'b'), c(1680, 'c');
    struct Case {
        const char* what;
        std::vector<std::string> in;
        std::string restart;
    } cases[] = {
        {"block 2 under number 3", {block_message(1, a), block_message(3, b)}, "0001\x13" "B"},
        {"block 3 under number 2", {block_message(1, a), block_message(2, b), block_message(2, c)}, "0001\x13" "B"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(announce("G.BIN", 3 * 1680), "B\x13H");
        for (const auto& m : k.in) rx.feed(m);
        const std::string answers = rx.output();
        EXPECT_EQ(answers.substr(answers.size() - 6), k.restart) << answers;
        EXPECT_EQ(fs::file_size("G.BIN"), 1680u);
        rx.feed(block_message(2, b));
        rx.feed(block_message(3, c));
        EXPECT_EQ(rx.status(), std::string("G.BIN") + texts::Recu);
        EXPECT_EQ(read_file("G.BIN"), a + b + c);
        fs::remove("G.BIN");
    }
}

// A peer that keeps sending two blocks under one number: the transfer
// ends with the copy incomplete, holding no block in doubt.
TEST_F(ReceiveTest, PeerThatKeepsContradictingItselfEndsTheTransfer) {
    const std::string a(1680, 'a'), b(1680, 'b');
    EXPECT_EQ(announce("K.BIN", 3 * 1680), "B\x13H");
    for (int i = 0; i < 20 && !rx.over(); ++i) {
        rx.feed(block_message(1, a));
        rx.feed(block_message(1, b));
    }
    EXPECT_TRUE(rx.over());
    EXPECT_EQ(rx.status(), texts::Fatal);
    EXPECT_EQ(fs::file_size("K.BIN"), 0u);
}

// Block numbers are 16 bits: after the last one, 65535, the next number is
// 0. The blocks and checks around it are taken like any others. The
// exchange starts near the top instead of sending 65533 blocks first.
constexpr uint32_t top_file = 65535u * 1680u;

TEST_F(ReceiveTest, BlocksUpToTheLastNumberComplete) {
    const std::string a(1680, 'a'), b(1680, 'b');
    EXPECT_EQ(announce("TOP.BIN", top_file), "B\x13H");
    Channel& c = rx.table();
    c.DernierCorrect = 65533;
    c.TailleTotale = static_cast<int32_t>(65533u * 1680u);
    rx.feed(damaged(block_message(65534, a)));
    EXPECT_EQ(rx.output(), "FFFE\x13" "E");
    rx.feed(block_message(65535, b));
    EXPECT_EQ(rx.output(), "") << "the last block is kept ahead";
    rx.feed(block_message(65534, a));
    EXPECT_EQ(rx.output(), "FFFE\x13HFFFF\x13H");
    EXPECT_EQ(c.DernierCorrect, 65535);
    EXPECT_EQ(rx.status(), std::string("TOP.BIN") + texts::Recu);
    EXPECT_EQ(read_file("TOP.BIN"), a + b);
}

TEST_F(ReceiveTest, VerificationUpToTheLastNumberEndsPerfect) {
    {
        // The inner scope closes the new file before it is resized.
        std::ofstream copy("TOP.BIN", std::ios::binary);
    }
    fs::resize_file("TOP.BIN", top_file);  // sparse: zero bytes, no disk used
    platform::dos::set_attributes("TOP.BIN", platform::dos::attr_archive);
    EXPECT_EQ(announce("TOP.BIN", top_file), "C\x13" "D");
    Channel& c = rx.table();
    c.DernierCorrect = 65533;
    c.TailleTotale = static_cast<int32_t>(65533u * 1680u);
    const std::string zeros(1680, '\0');
    // The copy is all zero bytes, so one check value fits every block.
    const std::string check = protocol::HexW(protocol::chek1(reinterpret_cast<const uint8_t*>(zeros.data()), 1680));
    // The second FFFF is a repeat: it is answered like the first but must not carry DernierCorrect
    // past 65535 to 0.
    for (const char* k : {"FFFE", "FFFF", "FFFF"}) {
        rx.call(k + check + DC3A);
        EXPECT_EQ(rx.output(), "\x13H") << k << ": a check sent again still counts, once";
    }
    EXPECT_EQ(c.DernierCorrect, 65535);
    // Eight zeros in place of a block number and check end the verification.
    rx.call("00000000" + DC3A);
    EXPECT_EQ(rx.status(), texts::ParfaitRecu);
    uint16_t attr = 0xFFFF;
    ASSERT_EQ(platform::dos::get_attributes("TOP.BIN", attr), platform::dos::ok);
    EXPECT_EQ(attr, 0) << "marked complete";
}

// Every block check answered starts a fresh 15-second wait for the next.
TEST_F(ReceiveTest, VerificationWaitsForEachCheckAfresh) {
    const std::string local(3 * 1680, 'v');
    write_file("V.BIN", local);
    platform::dos::set_attributes("V.BIN", platform::dos::attr_archive);
    EXPECT_EQ(announce("V.BIN", 3 * 1680), "C\x13" "D");
    const auto* bytes = reinterpret_cast<const uint8_t*>(local.data());
    for (uint16_t k = 1; k <= 3; ++k) {
        double ended = 0;
        // Three silences of 10 seconds add up to 30, so a 15-second wait that was not renewed
        // would end the receive in the second round.
        silence(rx, 10, ended);
        ASSERT_FALSE(rx.over()) << k;
        rx.call(protocol::HexW(k) + protocol::HexW(protocol::chek1(bytes, 1680)) + DC3A);
        EXPECT_EQ(rx.output(), "\x13H");
    }
    rx.call("00000000" + DC3A);
    EXPECT_EQ(rx.status(), texts::ParfaitRecu);
    EXPECT_TRUE(rx.over());
}

TEST_F(ReceiveTest, WaitsAndTries) {
    struct Case {
        const char* name;
        std::function<void(Chan&)> reach;  // brings the channel to the wait
        // What the peer sends back on hearing a request; null means it stays silent. The block
        // data case repeats the header, so that the channel returns to waiting for the data.
        std::function<std::string(const std::string&)> reply;
        int waits;  // of `wait` seconds each, before the end
        double wait;
        std::string status;
        std::vector<std::string> sent;
    };
    const std::string header = block_message(1, std::string(10, 'z')).substr(0, 12);
    // The opening in the loop below already leads to the file header wait, so the first case has
    // nothing to do. Where three waits are allowed, the first two end in a request and the third
    // ends the receive, hence two strings sent.
    const Case cases[] = {
        {"file header", [](Chan&) {}, nullptr, 1, 30, texts::TimeOut, {}},
        {"block header", [&](Chan& c) { c.feed(file_header("W.BIN", 10)); c.output(); }, nullptr, 3, 15,
         texts::LiaisonDefectueuse, {"0000\x13" "B", "0000\x13" "B"}},
        {"block data",
         [&](Chan& c) { c.feed(file_header("W.BIN", 10)); c.output(); c.call(header); },
         [&](const std::string&) { return header; }, 3, 15, texts::TransfertInterrompu,
         {"0000\x13" "B", "0000\x13" "B"}},
        {"verification",
         [&](Chan& c) {
             // 2000 bytes hold one whole block, enough for the receiver to choose verification.
             write_file("V.BIN", std::string(2000, 'v'));
             platform::dos::set_attributes("V.BIN", platform::dos::attr_archive);
             c.feed(file_header("V.BIN", 2000));
             c.output();
         },
         nullptr, 1, 15, "", {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        rx.start("R");
        rx.call(opening('3'));
        rx.output();
        k.reach(rx);
        double ended = 0;
        const auto heard = silence(rx, 120, ended, k.reply);
        // Each wait ends in the second after it, at the next call.
        EXPECT_GT(ended, k.waits * k.wait);
        // The 1.25 seconds are allowed for each wait: three waits of 15 must end after 45 and by
        // 48.75 seconds, well within the 120 given to silence.
        EXPECT_LE(ended, k.waits * (k.wait + 1.25));
        EXPECT_EQ(rx.status(), k.status);
        std::vector<std::string> sent;
        for (const auto& h : heard) sent.push_back(h.bytes);
        EXPECT_EQ(sent, k.sent);
    }
}

}  // namespace
}  // namespace dialup::test
