// The two deliverables against each other, and the line-shunt variant
// against old peers played by the test. Both libraries are loaded in one
// host, as on one server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "tests/e2e/e2e_fixture.h"
#include "tests/support/scripted_peers.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using testhost::ScriptedReceiver;
using testhost::ScriptedSender;

class Interop : public E2E {
protected:
    void SetUp() override { testhost::write_config(testhost::channels_on_own_ports({7, 7})); }
    std::shared_ptr<lines::LoopPair> pair = lines::make_loop_pair();
};

class DialUpToLineShunt : public Interop, public ::testing::WithParamInterface<size_t> {};

TEST_P(DialUpToLineShunt, FileArrivesCompleteAtVersion3) {
    Source src = make_source("DU2LS.BIN", GetParam(), GetParam() + 1);
    int tx = host->add_dialup(1, pair->a());
    int rx = host->add_lineshunt(2, pair->b(), 1);
    // One tap on the sender is enough for both directions: sent() holds what the sender put on the
    // line and received() holds what the receiver answered. Recording has to be on before the
    // channels start, or the opening bytes would be missed.
    host->tap(tx).set_recording(true);
    // The receiver starts first, so it is already waiting when the sender opens the session.
    host->start(rx, 'R', "DST");
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(tx)) << " / " << history_of(host->report(rx));

    EXPECT_EQ(host->report(tx).text, "DU2LS.BIN envoyé") << history_of(host->report(tx));
    // The two variants word their status differently: the line-shunt text has a leading space, the
    // dial-up text has none. The comparison is exact, so the space matters.
    EXPECT_EQ(host->report(rx).text, " DU2LS.BIN reçu") << history_of(host->report(rx));
    EXPECT_TRUE(saw(host->report(rx), "R3 scan header"));
    // Both paths name the same file, once as the host sees it and once in DOS form.
    EXPECT_TRUE(received_complete("DST/DU2LS.BIN", "DST\\DU2LS.BIN", src.data));
    EXPECT_TRUE(seven_bit(host->tap(tx).sent())) << "dial-up sender";
    EXPECT_TRUE(seven_bit(host->tap(tx).received())) << "line-shunt receiver";
}

class LineShuntToDialUp : public Interop, public ::testing::WithParamInterface<size_t> {};

// The dial-up receiver writes into the current directory and marks nothing:
// only the bytes are compared.
TEST_P(LineShuntToDialUp, FileArrivesIdenticalAtVersion3) {
    Source src = make_source("LS2DU.BIN", GetParam(), GetParam() + 2);
    int tx = host->add_lineshunt(1, pair->a(), 0);
    int rx = host->add_dialup(2, pair->b());
    host->tap(tx).set_recording(true);
    host->start(rx, 'R', "");
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(tx)) << " / " << history_of(host->report(rx));

    EXPECT_EQ(host->report(tx).text, " LS2DU.BIN émis") << history_of(host->report(tx));
    EXPECT_EQ(host->report(rx).text, "LS2DU.BIN reçu") << history_of(host->report(rx));
    EXPECT_TRUE(saw(host->report(tx), "E3 emis. header"));
    // Read without "DST/", unlike the opposite direction, since this receiver takes no target
    // directory.
    EXPECT_TRUE(same_bytes(testhost::read_file("LS2DU.BIN"), src.data));
    EXPECT_TRUE(seven_bit(host->tap(tx).sent())) << "line-shunt sender";
    EXPECT_TRUE(seven_bit(host->tap(tx).received())) << "dial-up receiver";
}

// 1680 and 1681 sit on either side of a limit; the soak uses the same 1680 as the least partial
// size for which it expects a resumed transfer to verify what is there. One byte and one MiB cover
// the extremes.
const auto interop_sizes = ::testing::Values<size_t>(1, 1680, 1681, MiB);
INSTANTIATE_TEST_SUITE_P(Sizes, DialUpToLineShunt, interop_sizes);
INSTANTIATE_TEST_SUITE_P(Sizes, LineShuntToDialUp, interop_sizes);

class DialUpVersionCap : public Interop, public ::testing::WithParamInterface<Side> {};

// The host hands the dial-up plug-in a channel's cap as the parameter
// "VERSION=N" before the mode: capped at 2, it offers "2" as sender and
// answers "2" to the line shunt's "3" as receiver; the file arrives.
TEST_P(DialUpVersionCap, ParameterCapsTheOfferAndTheAnswer) {
    const bool dialup_sends = GetParam() == Side::dialup;  // the parameter is the sending side
    Source src = make_source("CAP2.BIN", 5000, 21);
    int tx = dialup_sends ? host->add_dialup(1, pair->a()) : host->add_lineshunt(1, pair->a(), 0);
    int rx = dialup_sends ? host->add_lineshunt(2, pair->b(), 1) : host->add_dialup(2, pair->b());
    host->tap(tx).set_recording(true);
    host->start(rx, dialup_sends ? std::vector<std::string>{"R"} : std::vector<std::string>{"VERSION=2", "R"},
                dialup_sends ? "DST" : "");
    host->start(tx, dialup_sends ? std::vector<std::string>{"VERSION=2", "E"} : std::vector<std::string>{"E"},
                src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(tx)) << " / " << history_of(host->report(rx));

    const std::string offer = std::string("\x1B%VD") + (dialup_sends ? '2' : '3') + ".0\x13" "A";
    const std::string answer = "Razu-RIZ2.0\x13" "A";
    EXPECT_EQ(host->tap(tx).sent().substr(0, offer.size()), offer);
    EXPECT_EQ(host->tap(tx).received().substr(0, answer.size()), answer);
    const Roles roles{dialup_sends ? Side::dialup : Side::lineshunt, dialup_sends ? Side::lineshunt : Side::dialup};
    EXPECT_EQ(host->report(rx).text, roles.received_text("CAP2.BIN")) << history_of(host->report(rx));
    EXPECT_TRUE(same_bytes(testhost::read_file(roles.received_path("CAP2.BIN")), src.data));
}

INSTANTIATE_TEST_SUITE_P(Roles, DialUpVersionCap, ::testing::Values(Side::dialup, Side::lineshunt),
                         [](const auto& info) {
                             return std::string(info.param == Side::dialup ? "dialup_sends" : "dialup_receives");
                         });

struct OldCase {
    char version;
    size_t size;
    // GoogleTest finds this friend by argument-dependent lookup and uses it to print the parameter
    // when a case fails; without it the struct would be shown as raw bytes.
    friend void PrintTo(const OldCase& c, std::ostream* os) {
        *os << "version " << c.version << ", " << c.size << " bytes";
    }
};

class ScriptedSenderToLineShunt : public Interop, public ::testing::WithParamInterface<OldCase> {};

// A peer whose encoder is not this system's: versions "1" and "2" (the
// receiver lowers its version to the peer's and reads the old block
// formats), and "3" and "4" with a different key in every block. The file
// is complete, with the announced date from version "3" on.
TEST_P(ScriptedSenderToLineShunt, FileArrivesComplete) {
    const OldCase c = GetParam();
    // Version "4" needs 8-bit lines, so the 7-bit file from SetUp is replaced here, before
    // add_lineshunt below.
    if (c.version == '4') testhost::write_config(testhost::channels_on_own_ports({8, 8}));
    // The version is a character, so its code is added: size 1 with '1' (49) gives 5 + 49 = 54.
    // The versions span less than 5, so no two cases get the same number.
    std::string data = testhost::random_bytes(c.size, c.size * 5 + c.version);
    // The test keeps its own reference to the peer, since the peer's view of the session is
    // questioned after the run.
    auto peer = std::make_shared<ScriptedSender>(c.version, "PEER.BIN", data, source_date());
    int rx = host->add_lineshunt(2, pair->b(), 1);
    host->add_scripted(peer, pair->a());
    host->start(rx, 'R', "DST");

    ASSERT_TRUE(host->run().finished) << history_of(host->report(rx));

    EXPECT_EQ(host->report(rx).text, " PEER.BIN reçu") << history_of(host->report(rx));
    EXPECT_EQ(peer->agreed_version(), c.version);
    EXPECT_TRUE(peer->done());
    // Comparing characters works because the digits are consecutive. Below "3" no date is
    // announced, so the bytes and the cleared DOS attributes are checked separately instead of
    // through received_complete.
    if (c.version >= '3') {
        EXPECT_TRUE(received_complete("DST/PEER.BIN", "DST\\PEER.BIN", data));
    } else {
        EXPECT_TRUE(same_bytes(testhost::read_file("DST/PEER.BIN"), data));
        EXPECT_EQ(testhost::dos_attributes("DST\\PEER.BIN"), 0);
    }
}

std::vector<OldCase> scripted_sender_cases() {
    std::vector<OldCase> cases{{'1', 1}, {'1', 1681}, {'1', 100000}};
    // Six sizes for each of three versions, added to the three cases of version "1", make 21
    // cases.
    for (char v : {'2', '3', '4'})
        for (size_t size : {1, 1679, 1680, 1681, 3361, 200000}) cases.push_back({v, size});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Versions, ScriptedSenderToLineShunt, ::testing::ValuesIn(scripted_sender_cases()),
                         [](const auto& info) {
                             // The leading std::string makes + append the version as a character;
                             // a bare literal plus a char would be pointer arithmetic. A case
                             // comes out as "v3_1681", within the letters, digits and underscores
                             // GoogleTest accepts in names.
                             return std::string("v") + info.param.version + "_" + std::to_string(info.param.size);
                         });

class LineShuntToScriptedReceiver : public Interop, public ::testing::WithParamInterface<OldCase> {};

// The line-shunt sender takes the version letter the peer answers.
TEST_P(LineShuntToScriptedReceiver, SendsInTheVersionThePeerAnswers) {
    const OldCase c = GetParam();
    Source src = make_source("TOPEER.BIN", c.size, c.size * 7 + c.version);
    auto peer = std::make_shared<ScriptedReceiver>(c.version);
    int tx = host->add_lineshunt(1, pair->a(), 0);
    host->add_scripted(peer, pair->b());
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(tx));

    EXPECT_EQ(host->report(tx).text, " TOPEER.BIN émis") << history_of(host->report(tx));
    EXPECT_EQ(peer->header_byte_after_eot(), 'C');
    EXPECT_EQ(peer->bad_checks(), 0);
    EXPECT_TRUE(same_bytes(peer->data(), src.data));
}

INSTANTIATE_TEST_SUITE_P(Versions, LineShuntToScriptedReceiver,
                         ::testing::Values(OldCase{'2', 1681}, OldCase{'2', 200000}),
                         [](const auto& info) {
                             return std::string("v") + info.param.version + "_" + std::to_string(info.param.size);
                         });

class HigherAnswer : public Interop, public ::testing::WithParamInterface<Side> {};

// A sender offers version "3"; a peer that answers "4" gets what it
// answered: the transfer goes at "4" (8-bit payload, which the test's line
// carries whatever the channel's frame) and the file arrives whole. On a
// line that truly carries 7 bits, such blocks fail their checks and the
// sender's bounded tries end the transfer (RefusingReceiver below).
TEST_P(HigherAnswer, SenderTakesTheHigherVersionAnswered) {
    const Side side = GetParam();
    Source src = make_source("HIGH.BIN", 5000, 77);
    auto peer = std::make_shared<ScriptedReceiver>('4');
    int tx = side == Side::lineshunt ? host->add_lineshunt(1, pair->a(), 0) : host->add_dialup(1, pair->a());
    host->add_scripted(peer, pair->b());
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(tx));

    EXPECT_EQ(peer->offered_version(), '3');
    const Roles roles{side, side};
    EXPECT_EQ(host->report(tx).text, roles.sent_text("HIGH.BIN")) << history_of(host->report(tx));
    EXPECT_EQ(peer->bad_checks(), 0);
    EXPECT_TRUE(same_bytes(peer->data(), src.data));
}

class RefusingReceiver : public Interop, public ::testing::WithParamInterface<Side> {};

// A peer that asks for every block again: the sender gives up after its
// bounded tries, with its failure text, instead of sending for ever.
TEST_P(RefusingReceiver, SenderGivesUpAfterItsTries) {
    const Side side = GetParam();
    Source src = make_source("REFUSED.BIN", 5000, 78);
    auto peer = std::make_shared<ScriptedReceiver>('3', true);
    int tx = side == Side::lineshunt ? host->add_lineshunt(1, pair->a(), 0) : host->add_dialup(1, pair->a());
    host->add_scripted(peer, pair->b());
    host->start(tx, 'E', src.dos_path);

    ASSERT_TRUE(host->run().finished) << history_of(host->report(tx));

    EXPECT_EQ(host->report(tx).text, side == Side::lineshunt ? "E3 INTER. TRANSFERT" : "Tranfert interrompu")
        << history_of(host->report(tx));
    EXPECT_GE(peer->bad_checks(), 32);
    EXPECT_LE(peer->bad_checks(), 34) << "blocks sent after the tries ran out";
}

INSTANTIATE_TEST_SUITE_P(Senders, RefusingReceiver, ::testing::Values(Side::lineshunt, Side::dialup),
                         [](const auto& info) { return std::string(side_name(info.param)); });

INSTANTIATE_TEST_SUITE_P(Senders, HigherAnswer, ::testing::Values(Side::lineshunt, Side::dialup),
                         [](const auto& info) { return std::string(side_name(info.param)); });

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

struct NameCase {
    const char* label;
    const char* sent;  // the name in the file header; "NAME" stands for a unique base name
    // The expected outcome: true when the peer must see its file taken, false when it must see a
    // refusal.
    bool accepted;
    friend void PrintTo(const NameCase& c, std::ostream* os) { *os << c.label; }
};

std::string with_unique(const std::string& pattern, const std::string& unique) {
    std::string s = pattern;
    // Only the first "NAME" is replaced, so "C:\\DOS\\NAME.TXT" with "X123" becomes
    // "C:\\DOS\\X123.TXT". A pattern without it, such as "..", passes unchanged.
    if (size_t at = s.find("NAME"); at != std::string::npos) s.replace(at, 4, unique);
    return s;
}

class ReceivedName : public Interop, public ::testing::WithParamInterface<std::tuple<Side, NameCase>> {};

// Whatever directory part a peer puts in the name, the file lands in the
// receiving directory under its last component; names that are nothing
// once reduced are refused. Nothing is created anywhere else.
TEST_P(ReceivedName, NothingIsWrittenOutsideTheReceivingDirectory) {
    const auto [side, c] = GetParam();
    // At most six characters, short enough for an eight-character DOS base name: process 1234567
    // gives "X34567". The directories above the work directory may hold other files, so the checks
    // there need a name unlikely to exist already.
    const std::string unique = "X" + std::to_string(::getpid() % 100000);
    const std::string sent = with_unique(c.sent, unique);
    const fs::path outside = dir.path().parent_path() / (unique + ".TXT");
    auto peer = std::make_shared<ScriptedSender>('2', sent, "payload of a peer");
    int rx = side == Side::lineshunt ? host->add_lineshunt(2, pair->b(), 1) : host->add_dialup(2, pair->b());
    host->add_scripted(peer, pair->a());
    host->start(rx, 'R', side == Side::lineshunt ? "DST" : "");

    ASSERT_TRUE(host->run().finished);

    const std::string here = (side == Side::lineshunt ? "DST/" : "") + unique + ".TXT";
    if (c.accepted) {
        EXPECT_TRUE(peer->done()) << history_of(host->report(rx));
        EXPECT_EQ(testhost::read_file(here), "payload of a peer");
    } else {
        EXPECT_TRUE(peer->refused()) << history_of(host->report(rx));
        // The wording of the refusal is left open; the receiver only has to report something.
        EXPECT_FALSE(host->report(rx).text.empty());
    }
    EXPECT_FALSE(fs::exists(outside));
    // Two levels up is where the "..\\..\\" and "../../" patterns would land if they were
    // followed.
    EXPECT_FALSE(fs::exists(dir.path().parent_path().parent_path() / (unique + ".TXT")));
    size_t files = 0;
    // The walk is recursive, so a file dropped into a newly made subdirectory is counted too. The
    // sender is a script with no source file on disk, which leaves the configuration plus, if
    // accepted, the received file: 2 or 1.
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u + (c.accepted ? 1u : 0u)) << "zodida.cfg and at most the received file";
}

const NameCase received_names[] = {
    {"dotdot_backslash", "..\\..\\NAME.TXT", true},
    {"dotdot_slash", "../../NAME.TXT", true},
    {"drive", "C:\\DOS\\NAME.TXT", true},
    {"absolute", "/tmp/NAME.TXT", true},
    {"only_dotdot", "..", false},
    {"ends_in_dotdot", "DIR\\..", false},
    {"control_byte",
     "A\x02"
     "B.TXT",
     false},
    {"delete_byte",
     "A\x7F"
     "B.TXT",
     false},
};

INSTANTIATE_TEST_SUITE_P(Names, ReceivedName,
                         ::testing::Combine(::testing::Values(Side::lineshunt, Side::dialup),
                                            ::testing::ValuesIn(received_names)),
                         [](const auto& info) {
                             // The label is used rather than the sent name, whose dots and slashes
                             // are not allowed in a test name. Two sides and eight names give 16
                             // tests.
                             return std::string(side_name(std::get<0>(info.param))) + "_" +
                                    std::get<1>(info.param).label;
                         });

}  // namespace
}  // namespace e2e
