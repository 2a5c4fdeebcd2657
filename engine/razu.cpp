// RAZU: one call of a transfer command on one channel, and the transfer
// state machine that runs inside it.
#include <algorithm>

#include "engine/library_state.h"
#include "protocol/steps.h"

namespace engine {

namespace {

using namespace protocol;

// What a state asks of the loop once it has run.
enum class Flow { Continue, Return, End };

// A step that met a file error left its status in msg: the transfer ends.
bool take_fault(Variable& v) {
    if (!v.fault) return false;
    v.fault = false;
    return true;
}

Flow end_with(Variable& v, uint8_t code) {
    v.msg = code;
    return Flow::End;
}

Flow go(Variable& v, uint16_t next, Flow f = Flow::Return) {
    v.state = next;
    return f;
}

// Receiving.

Flow state_start_receiving(Ctx& c) {
    c.v.msg = st_scan_header;
    ARMEDELAI(c, 30, 1);
    return go(c.v, 5, Flow::Continue);
}

Flow state_wait_session(Ctx& c) {
    const bool opened = REHEADERDEBUT(c);
    if (take_fault(c.v)) return Flow::End;
    if (opened) {
        ARMEDELAI(c, 30, 1);
        return go(c.v, 10);
    }
    if (DEPASSDELAI(c)) return end_with(c.v, st_timeout);
    return Flow::Return;
}

Flow state_wait_file_header(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = REACKDEB(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        if (v.repe > 0) --v.repe;
        if (v.repe == 0) return end_with(v, st_timeout);
        ARMEDELAI(c, 10, 1);
        return Flow::Return;
    case 2:
        ARMEDELAI(c, 15, 3);
        return go(v, 20);
    case 3:
        ARMEDELAI(c, 15, 1);
        return go(v, 40);
    case 4:
        return Flow::End;
    case 5:
        ARMEDELAI(c, 30, 1);
        return go(v, 10);
    case 255:
        return Flow::End;
    default:
        if (DEPASSDELAI(c)) return end_with(v, st_timeout);
        return Flow::Return;
    }
}

Flow state_wait_block_header(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = REHEADBLOC(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        DEPASSDELAI(c);  // a firing still uses a try
        return Flow::Return;
    case 2:
        ARMEDELAI(c, 5, 1);
        return go(v, 50);
    case 3:
        ARMEDELAI(c, 15, 3);
        return go(v, 30);
    default:
        if (PLUSDESSAIS(c)) return end_with(v, st_inter_transfert);
        if (DEPASSDELAI(c)) {
            v.msg = st_defaut_liaison1;
            DEPASS20(c);
            if (take_fault(v)) return Flow::End;
        }
        return Flow::Return;
    }
}

Flow state_wait_block(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = REBLOC(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        ARMEDELAI(c, 15, 3);
        return go(v, 20);
    case 2:
        return Flow::End;
    case 3:
        ARMEDELAI(c, 30, 1);
        return go(v, 10);
    default:
        // The wait for block data measures silence: while the block is still
        // arriving the timer starts again, so a block that takes longer than
        // the wait on a slow line is not asked for again and again.
        if (c.g.arrived) v.delai = clockpulse();
        if (PLUSDESSAIS(c)) return end_with(v, st_inter_transfert);
        if (DEPASSDELAI(c)) {
            v.msg = st_defaut_liaison2;
            DEPASS20(c);
            if (take_fault(v)) return Flow::End;
            ARMEDELAI(c, 15, 3);
            return go(v, 20);
        }
        return Flow::Return;
    }
}

Flow state_check_partial_copy(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = RRECONST(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        ARMEDELAI(c, 15, 1);
        return Flow::Return;
    case 2:
        ARMEDELAI(c, 15, 3);
        return go(v, 20);
    case 3:
        return end_with(v, st_fichier_parfait_r);
    default:
        if (DEPASSDELAI(c)) return end_with(v, st_timeout);
        return Flow::Return;
    }
}

Flow state_wait_message(Ctx& c) {
    const bool taken = REMESSAGE(c);
    if (take_fault(c.v)) return Flow::End;
    if (taken) {
        ARMEDELAI(c, 15, 3);
        return go(c.v, 20);
    }
    if (DEPASSDELAI(c)) return end_with(c.v, st_timeout);
    return Flow::Return;
}

// Sending.

Flow state_check_file(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = EMFICHVERIF(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        ARMEDELAI(c, 10, 3);
        return go(v, 110, Flow::Continue);
    case 2:
        ARMEDELAI(c, 10, 3);
        return go(v, 130, Flow::Continue);
    case 3:
        return go(v, 128, Flow::Continue);
    default:
        return end_with(v, st_fichier_inconnu);
    }
}

Flow state_open_session(Ctx& c) {
    EMHEADERDEBUT(c);
    if (take_fault(c.v)) return Flow::End;
    return go(c.v, 120);
}

Flow state_wait_session_ack(Ctx& c) {
    Variable& v = c.v;
    const bool acked = AKHEADERDEBUT(c);
    if (take_fault(v)) return Flow::End;
    if (acked) {
        ARMEDELAI(c, 10, 3);
        return go(v, 130);
    }
    if (PLUSDESSAIS(c)) return end_with(v, st_timeout);
    if (DEPASSDELAI(c)) return go(v, 110);
    return Flow::Return;
}

Flow state_next_of_batch(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = EMLOT(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        return Flow::Continue;
    case 2:
        return go(v, 100);
    default:
        return end_with(v, st_pb_teleliste);
    }
}

Flow state_send_file_header(Ctx& c) {
    EMHEADERFICH(c);
    if (take_fault(c.v)) return Flow::End;
    RAZBLOC(c);
    if (take_fault(c.v)) return Flow::End;
    return go(c.v, 140);
}

Flow state_wait_file_answer(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = AKHEADERFICH(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        return go(v, 150, Flow::Continue);
    case 2:
        DECESSAIS(c);
        if (PLUSDESSAIS(c)) {
            ARMEDELAI(c, 10, 5);
            return go(v, 110);
        }
        return go(v, 130);
    case 3:
        return end_with(v, st_fichier_refuse);
    case 4:
        ARMEDELAI(c, 5, 5);
        return go(v, 185);
    case 5:
        ARMEDELAI(c, 20, 9);
        return go(v, 170);
    default:
        if (PLUSDESSAIS(c)) {
            ARMEDELAI(c, 10, 5);
            v.state = 110;
        }
        if (DEPASSDELAI(c)) v.state = 130;
        return Flow::Return;
    }
}

Flow state_send_block(Ctx& c) {
    ARMEDELAI(c, 10, 5);
    const uint8_t r = EMBLOCK(c);
    if (take_fault(c.v)) return Flow::End;
    if (r == 2) return Flow::Return;
    return go(c.v, 160, Flow::Continue);
}

Flow state_wait_block_ack(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = AKBLOCK(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 0:
        if (PLUSDESSAIS(c)) return end_with(v, v.flagfin ? st_emis : st_timeout);
        DEPASSDELAI(c);
        return Flow::Return;
    case 2:
        return go(v, 150);
    case 3:
        return go(v, 128);
    case 4:
        return Flow::End;
    case 5:
        ARMEDELAI(c, 3, 1);
        return Flow::Return;
    default:
        return Flow::Return;
    }
}

Flow state_wait_resume_number(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = AKRSS(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        return Flow::End;
    case 2:
        return go(v, 150);
    default:
        if (PLUSDESSAIS(c)) return end_with(v, st_timeout);
        DEPASSDELAI(c);
        return Flow::Return;
    }
}

Flow state_send_block_check(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = EMRDD(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        return Flow::End;
    case 2:
        return go(v, 190);
    case 3:
        return go(v, 128);
    default:
        return Flow::Return;
    }
}

Flow state_wait_check_answer(Ctx& c) {
    Variable& v = c.v;
    const uint8_t r = AKRDD(c);
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case 1:
        ARMEDELAI(c, 5, 5);
        return go(v, 185, Flow::Continue);
    case 2:
        return go(v, 150);
    default:
        if (PLUSDESSAIS(c)) return end_with(v, st_timeout);
        if (DEPASSDELAI(c)) return go(v, 185, Flow::Continue);
        return Flow::Return;
    }
}

Flow run_state(Ctx& c) {
    switch (c.v.state) {
    case 0: return state_start_receiving(c);
    case 5: return state_wait_session(c);
    case 10: return state_wait_file_header(c);
    case 20: return state_wait_block_header(c);
    case 30: return state_wait_block(c);
    case 40: return state_check_partial_copy(c);
    case 50: return state_wait_message(c);
    case 100: return state_check_file(c);
    case 110: return state_open_session(c);
    case 120: return state_wait_session_ack(c);
    case 128: return state_next_of_batch(c);
    case 130: return state_send_file_header(c);
    case 140: return state_wait_file_answer(c);
    case 150: return state_send_block(c);
    case 160: return state_wait_block_ack(c);
    case 170: return state_wait_resume_number(c);
    case 185: return state_send_block_check(c);
    case 190: return state_wait_check_answer(c);
    default: return Flow::End;  // 1000, or a state that cannot arise
    }
}

// The states that go on without input chain a handful of times at most; the
// bound only keeps a misbehaving step from holding the host's cycle.
constexpr int max_states_per_call = 64;

// True when the transfer has ended.
bool run_state_machine(Ctx& c) {
    for (int n = 0; n < max_states_per_call; ++n) {
        const Flow f = run_state(c);
        if (f == Flow::End) return true;
        if (f == Flow::Return) return false;
    }
    return false;
}

void first_call(Ctx& c) {
    Variable& v = c.v;
    // No code is shown until this command sets one, so a stale code of the
    // previous command never reaches RegistreA.
    v.msg1 = msg1_none;
    v.msg = msg1_none;
    c.g.arrived = false;
    if (!PREMENTREE(c)) {
        v.state = 1000;
        v.msg = st_interdit_fond;
    } else if (!has_buffers(v)) {
        v.state = 1000;
        v.msg = st_no_memory;
    } else {
        v.state = v.mode == 'R' ? 0 : 100;
    }
}

void later_call(Ctx& c) {
    Variable& v = c.v;
    if (line_port().abort_requested(c.voie)) {
        v.state = 1000;
        v.msg = st_arret_service;
    }
    if (!has_buffers(v)) {
        v.state = 1000;  // no command is running on this channel
        return;
    }
    v.pout = v.lout = v.dout = 0;
    v.Outbuffer[0] = 0;
    const uint16_t held = v.lin;
    line_port().receive(c.voie, v.Inbuffer, InbufferSize, v.lin);
    c.g.arrived = v.lin != held;
}

// Everything a transfer held goes, after its last output has been sent.
void end_of_transfer(Ctx& c) {
    Variable& v = c.v;
    release_channel(v);
    protocol::close_quietly(v.fichier);
    protocol::close_quietly(v.ficlot);
    c.p.Etat_Sortie = Sors;
    affi(c.voie, affi_finished, v.mode);
    line_port().give_back(c.voie);
    c.p.ES_actives = 1;
}

}  // namespace

}  // namespace engine

extern "C" void RAZU(PPar p) {
    using namespace engine;
    if (p == nullptr) return;
    const uint8_t voie = p->NumVoie;
    if (voie < 1 || voie > max_channels || !has_line_port()) {
        p->Etat_Sortie = Sors;
        return;
    }
    Ctx c{VR[voie], G, *p, voie};
    p->ES_actives = 0;
    if (p->Etat_entree == Initial)
        first_call(c);
    else
        later_call(c);
    const bool ended = run_state_machine(c);
    if (c.v.Outbuffer != nullptr)
        line_port().send(voie, c.v.Outbuffer, std::min(c.v.pout, OutbufferSize));
    messag(c);
    if (ended)
        end_of_transfer(c);
    else
        p->Etat_Sortie = Reviens;
}
