// Session opening: the sending side's request and the receiving side's
// answer, which settles the protocol version of the transfer.
#include "protocol/blocks.h"
#include "protocol/framing.h"
#include "engine/steps.h"
#include "engine/v5_transfer.h"
#include "engine/steps_util.h"

namespace engine {

using namespace protocol;

void EMHEADERDEBUT(Ctx& c) {
    empty_output(c);
    empty_input(c);  // nothing received before the request may pass for its answer
    append(c, std::string("\x1B%") + NomProto + version_offered(c) + ".0" + Envoi);
    c.v.msg = engine::st_emis_header;
}

bool AKHEADERDEBUT(Ctx& c) {
    if (c.v.offered == '5') {
        if (!take_opening_answer(c, cut_through_key(c))) return false;
    } else {
        if (!cut(c, std::string(11, '?') + Envoi)) return false;
        take_opening_answer(c, c.g.chaine);
    }
    empty_input(c);
    return true;
}

bool REHEADERDEBUT(Ctx& c) {
    if (!cut(c, "VD???" + Envoi)) return false;
    empty_input(c);
    empty_output(c);
    append(c, opening_answer(c, c.g.chaine[2]));
    c.v.repe = 4;
    return true;
}

}  // namespace engine
