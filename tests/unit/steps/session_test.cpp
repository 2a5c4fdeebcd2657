#include <tuple>

#include "steps_fixture.h"

namespace stepstest {
namespace {

using protocol::Envoi;

TEST(Session, RequestReplacesQueuedOutputAndDropsOldInput) {
    Channel ch;
    ch.v.verproto = '4';
    ch.feed("stale");
    protocol::strpcon(ch.v.Outbuffer, engine::OutbufferSize, "queued", ch.v.pout);
    engine::EMHEADERDEBUT(ch.c());
    EXPECT_EQ(ch.take_output(), "\x1B%VD4.0" + Envoi);
    EXPECT_EQ(ch.v.lin, 0);
    EXPECT_EQ(ch.v.msg, engine::st_emis_header);
}

struct Opening {
    char ours;
    std::string input;
    bool answered;
    std::string answer;
    char version;
};

// The receiving side keeps the lower version; bytes behind the request go.
TEST(Session, ReceiverAnswersWithTheLowerVersion) {
    // The second request lacks the two leading bytes and is still understood. The last two do not
    // end in a full Envoi, so nothing is queued and the version stays.
    const Opening cases[] = {
        {'4', "\x1B%VD3.0" + Envoi, true, "Razu-RIZ3.0" + Envoi, '3'},
        {'3', "VD4.0" + Envoi, true, "Razu-RIZ3.0" + Envoi, '3'},
        {'3', "\x1B%VD2.0" + Envoi + "more bytes", true, "Razu-RIZ2.0" + Envoi, '2'},
        {'3', "\x1B%VD3.0" + protocol::Annulation, false, "", '3'},
        {'3', "\x1B%VD3.0\x13", false, "", '3'},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.input);
        Channel ch;
        ch.v.verproto = k.ours;
        ch.feed(k.input);
        EXPECT_EQ(engine::REHEADERDEBUT(ch.c()), k.answered);
        EXPECT_EQ(ch.take_output(), k.answer);
        EXPECT_EQ(ch.v.verproto, k.version);
        if (k.answered) {
            EXPECT_EQ(ch.v.lin, 0);
            EXPECT_EQ(ch.v.repe, 4);
        }
    }
}

// A lower answer is taken whatever the peer's name; a higher one is not:
// a sender that offered "3" on a 7-bit line keeps to it.
// The sender takes the version answered, a higher one than it offered
// included; a letter above "4" is taken as "4".
TEST(Session, SenderTakesTheVersionAnsweredUpToFour) {
    const std::tuple<char, std::string, char> cases[] = {
        {'3', "Razu-RIZ4.0" + Envoi, '4'},
        {'4', "Razu-RIZ4.0" + Envoi, '4'},
        {'4', "XXXXXXXX3.0" + Envoi, '3'},
        {'3', "garbageRazu-RIZ2.0" + Envoi + "tail", '2'},
        {'3', "Razu-RIZ5.0" + Envoi, '4'},
        {'4', "Razu-RIZz.0" + Envoi, '4'},
    };
    for (const auto& [offered, answer, version] : cases) {
        Channel ch;
        ch.v.verproto = offered;
        ch.feed(answer);
        EXPECT_TRUE(engine::AKHEADERDEBUT(ch.c()));
        EXPECT_EQ(ch.v.verproto, version);
        EXPECT_EQ(ch.v.lin, 0);
    }
    Channel ch;
    ch.feed("Razu-RIZ4.0");
    EXPECT_FALSE(engine::AKHEADERDEBUT(ch.c()));
    EXPECT_EQ(ch.v.verproto, '3');
}

}  // namespace
}  // namespace stepstest
