// The hang-up entry: "+++" and "ATH0" after guard times, across the
// minute's end too.
#include <functional>

#include "dialup_fixture.h"

namespace dialup::test {
namespace {

// The times stay at -1 when a string does not go out as a whole in one call, and the lower bounds
// in the tests then fail.
struct Hangup {
    uint8_t garde = 0;
    double plus_at = -1, ath_at = -1;  // seconds after the initial call
    std::vector<uint8_t> states;       // Etat_Sortie of every later call
    std::string sent;
};

// Runs RACC every 100 ms from the initial call until it ends.
Hangup hang_up(unsigned start_second, unsigned start_ms) {
    set_clock(start_second, start_ms);
    Chan ch(5);
    fill_first_call(*ch.P, 5, "", {"H"});
    ch.P->ES_actives = true;
    RACC(ch.P.get());
    EXPECT_EQ(ch.P->Etat_Sortie, Reviens);
    // The initial call clears ES_actives, and the check after the loop expects it set again once
    // the hang-up has ended.
    EXPECT_FALSE(ch.P->ES_actives);
    Hangup h;
    // Read before any later call, so this is the guard second set by the initial call.
    h.garde = ch.table().garde;
    ch.P->Etat_entree = Retour;
    // At 100 ms a step the bound is 19.9 seconds, which stops a hang-up that never ends.
    for (int step = 1; step < 200 && ch.P->Etat_Sortie != Affiche_et_sors; ++step) {
        platform::clock::advance_ms(100);
        RACC(ch.P.get());
        h.states.push_back(ch.P->Etat_Sortie);
        const std::string out = ch.output();
        if (out == "+++") h.plus_at = step / 10.0;
        if (out == "ATH0") h.ath_at = step / 10.0;
        h.sent += out;
    }
    EXPECT_TRUE(ch.P->ES_actives);
    return h;
}

TEST(Racc, GuardsEndAcrossTheMinute) {
    struct Case {
        unsigned start;
        uint8_t garde;
    };
    // The guard is the start second plus two, modulo 60: 57 gives 59, but 58 gives 0 and 59 gives
    // 1.
    const Case cases[] = {{10, 12}, {55, 57}, {56, 58}, {57, 59}, {58, 0}, {59, 1}};
    for (const Case& k : cases) {
        for (unsigned ms : {0u, 500u, 900u}) {
            SCOPED_TRACE(testing::Message() << k.start << "." << ms);
            const Hangup h = hang_up(k.start, ms);
            EXPECT_EQ(h.garde, k.garde);
            EXPECT_EQ(h.sent, "+++ATH0");
            // With a start at 10.0 and a guard of 12, "+++" may go out from 12.1 to 13.0; with a
            // start at 10.9, from 13.0 to 13.9. Sending at the first call after second 12 is over
            // meets both.
            EXPECT_GT(h.plus_at, 2.0);
            EXPECT_LE(h.plus_at, 3.0);
            EXPECT_GT(h.ath_at - h.plus_at, 2.0);
            EXPECT_LE(h.ath_at - h.plus_at, 3.0);
        }
    }
}

TEST(Racc, OutputStatesOfEachStep) {
    const Hangup h = hang_up(10, 0);
    // Step n is stored at index n - 1, so a "+++" after 3.0 seconds is at index 29.
    const size_t plus = static_cast<size_t>(h.plus_at * 10) - 1;
    for (size_t i = 0; i <= plus; ++i) EXPECT_EQ(h.states[i], Affiche_et_reviens) << i;
    // The last state is left out here because it is the one that ends the hang-up.
    for (size_t i = plus + 1; i + 1 < h.states.size(); ++i) EXPECT_EQ(h.states[i], Reviens) << i;
    EXPECT_EQ(h.states.back(), Affiche_et_sors);
}

// Whatever state the channel's last command left behind, a later call
// without the initial call sends nothing to the modem.
TEST(Racc, WithoutItsInitialCallEndsAtOnce) {
    struct Case {
        const char* left_by;
        std::function<void(Chan&)> run;
    };
    const Case cases[] = {
        {"a send", [](Chan& ch) { ch.table().state = dialup::State::acknowledgements; }},
        {"a finished hang-up",
         [](Chan& ch) {
             // This hang-up runs to its end, so what it leaves in the channel's table is there for
             // the late call.
             fill_first_call(*ch.P, ch.P->NumVoie, "", {"H"});
             RACC(ch.P.get());
             ch.P->Etat_entree = Retour;
             for (int i = 0; i < 100 && ch.P->Etat_Sortie != Affiche_et_sors; ++i) {
                 platform::clock::advance_ms(100);
                 RACC(ch.P.get());
             }
         }},
        {"a receive waiting for its file header",
         [](Chan& ch) {
             ch.start("R");
             ch.call(opening('3'));
             // 200 calls of 250 ms make 50 seconds, longer than the 30 a receive waits for its
             // file header.
             for (int i = 0; i < 200 && !ch.over(); ++i) {
                 platform::clock::advance_ms(250);
                 ch.call();
             }
         }},
        {"a receive waiting for the opening", [](Chan& ch) { ch.start("R"); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.left_by);
        set_clock(20);
        Chan ch(6);
        k.run(ch);
        // Drops what the case itself sent, so the last check sees only the output of the late
        // call.
        ch.output();
        // Ten seconds is longer than any guard time, so a guard left over would have run out and
        // could let "+++" go.
        platform::clock::advance_ms(10000);
        ch.P->Etat_entree = Retour;
        // Set to another value first, so that Affiche_et_sors below can only come from this call.
        ch.P->Etat_Sortie = Reviens;
        RACC(ch.P.get());
        EXPECT_EQ(ch.P->Etat_Sortie, Affiche_et_sors);
        EXPECT_EQ(ch.output(), "");
    }
}

}  // namespace
}  // namespace dialup::test
