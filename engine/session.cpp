// Session opening: the sending side's request and the receiving side's
// answer, which settles the protocol version of the transfer.
#include "protocol/blocks.h"
#include "protocol/framing.h"
#include "engine/steps.h"
#include "engine/steps_util.h"

namespace engine {

using namespace protocol;

void EMHEADERDEBUT(Ctx& c) {
    empty_output(c);
    empty_input(c);  // nothing received before the request may pass for its answer
    append(c, std::string("\x1B%") + NomProto + c.v.verproto + ".0" + Envoi);
    c.v.msg = engine::st_emis_header;
}

bool AKHEADERDEBUT(Ctx& c) {
    if (!cut(c, std::string(11, '?') + Envoi)) return false;
    c.v.verproto = answered_version(c.g.chaine[8]);
    empty_input(c);
    return true;
}

bool REHEADERDEBUT(Ctx& c) {
    if (!cut(c, "VD???" + Envoi)) return false;
    empty_input(c);
    empty_output(c);
    const char theirs = c.g.chaine[2];
    if (!at_least(theirs, c.v.verproto)) c.v.verproto = theirs;
    append(c, NomProg + c.v.verproto + ".0" + Envoi);
    c.v.repe = 4;
    return true;
}

}  // namespace engine
