// The RACC entry: hangs up the channel's modem with "+++" and then "ATH0",
// each after a guard time of two to three seconds of silence.
#include "dialup/racc.h"

#include "contract/entries.h"
#include "dialup/transport.h"

namespace dialup {

void start_guard(Channel& c) { c.garde = static_cast<uint8_t>((current_seconds() + 2) % 60); }

bool guard_passed(uint8_t garde, uint8_t seconds) {
    const int started = (garde + 58) % 60;
    return (seconds - started + 60) % 60 > 2;
}

}  // namespace dialup

extern "C" void RACC(PPar P) {
    using namespace dialup;
    Channel* const chan = channel_of_call(P);
    if (!chan) return;
    Channel& c = *chan;
    if (P->Etat_entree == Initial) {
        P->ES_actives = false;
        start_guard(c);
        c.hangup = Hangup::guard_before_escape;
        c.hanging_up = true;
        P->Etat_Sortie = Reviens;
        return;
    }
    // Without this command's initial call, or once a transfer took the
    // channel over, there is nothing to hang up.
    if (!c.hanging_up) {
        P->Etat_Sortie = Affiche_et_sors;
        P->ES_actives = true;
        return;
    }
    const bool guard_over = guard_passed(c.garde, current_seconds());
    switch (c.hangup) {
        case Hangup::guard_before_escape:
            P->Etat_Sortie = Affiche_et_reviens;
            if (guard_over) {
                append_text(*P, "+++");
                start_guard(c);
                c.hangup = Hangup::guard_before_command;
            }
            break;
        case Hangup::guard_before_command:
            if (guard_over) {
                append_text(*P, "ATH0");
                c.hanging_up = false;
                P->Etat_Sortie = Affiche_et_sors;
                P->ES_actives = true;
            } else {
                P->Etat_Sortie = Reviens;
            }
            break;
    }
}
