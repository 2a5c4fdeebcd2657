// RAZU: one call of a transfer command on one channel, and the transfer
// state machine that runs inside it.
#include <algorithm>

#include "engine/library_state.h"
#include "engine/steps.h"
#include "engine/v5_transfer.h"
#include "protocol/framing.h"

namespace engine {

namespace {

using namespace protocol;

// What a state asks of the loop once it has run.
enum class Flow { Continue, Return, End };

// A step that met a file error left its status in msg: the transfer ends.
bool take_fault(Variable& v) {
    // The flag is cleared as it is read, so one error ends one transfer. States test it before
    // they look at the step's answer, because a step may fail and still return an ordinary value.
    if (!v.fault) return false;
    v.fault = false;
    return true;
}

// Replaces whatever status the step left. A state that returns a bare Flow::End does so to keep
// the step's own status in msg.
Flow end_with(Variable& v, uint8_t code) {
    v.msg = code;
    return Flow::End;
}

// By default the call ends here and the next state runs at the host's next call, once the output
// has been sent and new input read. Continue is for a next state that can work at once.
Flow go(Variable& v, State next, Flow f = Flow::Return) {
    v.state = next;
    return f;
}

// How long each wait lasts and how many times it may run out.
struct Wait {
    // One byte holds at most 255 s, about 4641 ticks at 18.2 per second, far below the 65536 at
    // which the 16-bit clock wraps.
    uint8_t seconds;
    int8_t tries;
};
// Receiving.
constexpr Wait for_opening{30, 1};       // the session opening, each file header
constexpr Wait after_asking_again{10, 1};
constexpr Wait for_block{15, 3};         // each block header and block
constexpr Wait for_block_check{15, 1};   // each check of the partial copy
constexpr Wait for_message{5, 1};
// Sending.
constexpr Wait for_answer{10, 3};        // the session acknowledgement, the file-header answer
constexpr Wait for_ack{10, 5};           // block acknowledgements
constexpr Wait for_new_session{10, 5};   // the session opened again once the header's tries ran out
constexpr Wait for_resume_number{20, 9};
constexpr Wait for_check_answer{5, 5};   // each check of a block the peer holds
constexpr Wait for_the_end{3, 1};        // once the last block is out
// Version "5": the silence that ends a file's exchange, and the stay after
// the last file for a sender that missed its end.
constexpr Wait for_v5_data{30, 1};
constexpr Wait for_v5_linger{3, 1};
// A receiver that says nothing through three of these waits is gone,
// however the sender's own resends stretch on a slow line.
constexpr Wait for_v5_answers{45, 3};

void arm(Ctx& c, Wait w) { ARMEDELAI(c, w.seconds, w.tries); }

// The step's answer under its name; values without one fall in the
// states' "else" rows, as 0 does.
template <typename Verdict>
Verdict verdict(uint8_t r) {
    return static_cast<Verdict>(r);
}

// Receiving.

// The sender opens its next session as soon as it has ended this one, and
// that opening can come in the same read as the end: this command takes
// it, since the next command would start with empty buffers. Only a whole
// opening counts, so neither a stray byte nor a false start keeps a
// command that completed waiting for a session that never comes.
bool take_next_session(Ctx& c) {
    Variable& v = c.v;
    if (v.lin <= v.pin ||
        !protocol::holds_opening({reinterpret_cast<const char*>(v.Inbuffer) + v.pin, size_t{v.lin} - v.pin}))
        return false;
    arm(c, for_opening);
    v.state = State::wait_session;
    return true;
}

Flow state_start_receiving(Ctx& c) {
    c.v.msg = st_scan_header;
    // The wait is armed on the way into wait_session, not inside it: that state runs again at each
    // call and would keep restarting its own timer.
    arm(c, for_opening);
    return go(c.v, State::wait_session, Flow::Continue);
}

Flow state_wait_session(Ctx& c) {
    const bool opened = REHEADERDEBUT(c);
    if (take_fault(c.v)) return Flow::End;
    if (opened) {
        arm(c, for_opening);
        return go(c.v, State::wait_file_header);
    }
    // The opening has a single try, so the first expiry ends the command and PLUSDESSAIS is not
    // consulted.
    if (DEPASSDELAI(c)) return end_with(c.v, st_timeout);
    return Flow::Return;
}

Flow state_wait_file_header(Ctx& c) {
    Variable& v = c.v;
    if (speaks_v5(v) && V5LATE(c)) return Flow::End;
    const auto r = verdict<FileHeaderVerdict>(REACKDEB(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case FileHeaderVerdict::asked_again:
        if (v.repe > 0) --v.repe;
        if (v.repe == 0) return end_with(v, st_timeout);
        arm(c, after_asking_again);
        return Flow::Return;
    case FileHeaderVerdict::accepted:
        arm(c, for_block);
        return go(v, State::wait_block_header);
    case FileHeaderVerdict::check_partial_copy:
        arm(c, for_block_check);
        return go(v, State::check_partial_copy);
    case FileHeaderVerdict::empty_file_last:
        return Flow::End;
    case FileHeaderVerdict::empty_file_more_follow:
        arm(c, for_opening);
        return go(v, State::wait_file_header);
    case FileHeaderVerdict::refused:
        return Flow::End;
    case FileHeaderVerdict::v5_exchange:
        arm(c, for_v5_data);
        return go(v, State::v5_receive);
    default:
        if (DEPASSDELAI(c)) return end_with(v, st_timeout);
        return Flow::Return;
    }
}

Flow state_wait_block_header(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<BlockHeaderVerdict>(REHEADBLOC(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case BlockHeaderVerdict::unreadable:
        DEPASSDELAI(c);  // a firing still uses a try
        return Flow::Return;
    case BlockHeaderVerdict::message_follows:
        arm(c, for_message);
        return go(v, State::wait_message);
    case BlockHeaderVerdict::complete:
        arm(c, for_block);
        return go(v, State::wait_block);
    default:
        // The tries are tested before the timer, so the expiry that uses the last one still gets
        // its DEPASS20. The transfer then ends at a later call, if that call brings no header
        // either.
        if (PLUSDESSAIS(c)) return end_with(v, st_inter_transfert);
        if (DEPASSDELAI(c)) {
            v.msg = st_defaut_liaison1;
            DEPASS20(c);
            // DEPASS20 can meet a file error of its own, so the fault is tested a second time.
            if (take_fault(v)) return Flow::End;
        }
        return Flow::Return;
    }
}

Flow state_wait_block(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<BlockVerdict>(REBLOC(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case BlockVerdict::taken:
        arm(c, for_block);
        return go(v, State::wait_block_header);
    case BlockVerdict::last_file_done_or_fatal:
        return Flow::End;
    case BlockVerdict::file_done_more_follow:
        arm(c, for_opening);
        return go(v, State::wait_file_header);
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
            // The block is given up and its header awaited again, with all three tries restored.
            arm(c, for_block);
            return go(v, State::wait_block_header);
        }
        return Flow::Return;
    }
}

Flow state_check_partial_copy(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<PartialCopyVerdict>(RRECONST(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case PartialCopyVerdict::check_answered:
        arm(c, for_block_check);
        return Flow::Return;
    case PartialCopyVerdict::block_differs:
        arm(c, for_block);
        return go(v, State::wait_block_header);
    case PartialCopyVerdict::all_checked:
        // The sender goes on with the rest of its batch in a new session.
        v.msg = st_fichier_parfait_r;
        return take_next_session(c) ? Flow::Return : Flow::End;
    default:
        if (DEPASSDELAI(c)) return end_with(v, st_timeout);
        return Flow::Return;
    }
}

Flow state_v5_receive(Ctx& c) {
    Variable& v = c.v;
    switch (V5RECEIVE(c)) {
    case 1:
        arm(c, for_opening);
        return go(v, State::wait_file_header);
    case 2:
        arm(c, for_v5_linger);
        return go(v, State::v5_linger);
    case 3:
        return Flow::End;
    default:
        if (c.g.arrived) arm(c, for_v5_data);
        if (DEPASSDELAI(c)) return end_with(v, st_timeout);
        return Flow::Return;
    }
}

Flow state_v5_linger(Ctx& c) {
    Variable& v = c.v;
    const bool over = V5LATE(c);
    if (c.g.arrived) arm(c, for_v5_linger);
    if (!over && !DEPASSDELAI(c)) return Flow::Return;
    v.msg1 = msg1_none;  // the last file's end, shown now
    // A sender of several lists opens the next list's session.
    return over && take_next_session(c) ? Flow::Return : Flow::End;
}

Flow state_wait_message(Ctx& c) {
    const bool taken = REMESSAGE(c);
    if (take_fault(c.v)) return Flow::End;
    if (taken) {
        arm(c, for_block);
        return go(c.v, State::wait_block_header);
    }
    if (DEPASSDELAI(c)) return end_with(c.v, st_timeout);
    return Flow::Return;
}

// Sending.

Flow state_check_file(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<FileCheckVerdict>(EMFICHVERIF(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case FileCheckVerdict::first_file_ready:
        arm(c, for_answer);
        return go(v, State::open_session, Flow::Continue);
    // A later file of a batch uses the session already open and goes straight to its header.
    case FileCheckVerdict::batch_file_ready:
        arm(c, for_answer);
        return go(v, State::send_file_header, Flow::Continue);
    case FileCheckVerdict::take_next_name:
        return go(v, State::next_of_batch, Flow::Continue);
    default:
        return end_with(v, st_fichier_inconnu);
    }
}

Flow state_open_session(Ctx& c) {
    EMHEADERDEBUT(c);
    if (take_fault(c.v)) return Flow::End;
    // No timer is armed here. The caller armed it, and repeated requests must draw on the same
    // count of tries, or a silent peer would be called without end.
    return go(c.v, State::wait_session_ack);
}

Flow state_wait_session_ack(Ctx& c) {
    Variable& v = c.v;
    const bool acked = AKHEADERDEBUT(c);
    if (take_fault(v)) return Flow::End;
    if (acked) {
        arm(c, for_answer);
        return go(v, State::send_file_header);
    }
    if (PLUSDESSAIS(c)) return end_with(v, st_timeout);
    // An expiry sends the request again at the next call. EMHEADERDEBUT empties the input first,
    // so a late fragment cannot pass for the new answer.
    if (DEPASSDELAI(c)) return go(v, State::open_session);
    return Flow::Return;
}

Flow state_next_of_batch(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<BatchVerdict>(EMLOT(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case BatchVerdict::list_read:
        // The state is unchanged, so EMLOT runs again within this call, now with the list in
        // memory.
        return Flow::Continue;
    case BatchVerdict::next_name_given:
        return go(v, State::check_file);
    default:
        return end_with(v, st_pb_teleliste);
    }
}

Flow state_send_file_header(Ctx& c) {
    EMHEADERFICH(c);
    if (take_fault(c.v)) return Flow::End;
    RAZBLOC(c);
    if (take_fault(c.v)) return Flow::End;
    return go(c.v, State::wait_file_answer);
}

Flow state_wait_file_answer(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<FileAnswerVerdict>(AKHEADERFICH(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case FileAnswerVerdict::accepted:
        return go(v, State::send_block, Flow::Continue);
    case FileAnswerVerdict::send_again:
        DECESSAIS(c);
        if (PLUSDESSAIS(c)) {
            arm(c, for_new_session);
            return go(v, State::open_session);
        }
        return go(v, State::send_file_header);
    case FileAnswerVerdict::refused:
        return end_with(v, st_fichier_refuse);
    case FileAnswerVerdict::check_blocks:
        arm(c, for_check_answer);
        return go(v, State::send_block_check);
    case FileAnswerVerdict::resume_numbered:
        arm(c, for_resume_number);
        return go(v, State::wait_resume_number);
    case FileAnswerVerdict::v5_exchange:
        arm(c, for_v5_answers);
        return go(v, State::v5_send, Flow::Continue);
    default:
        if (PLUSDESSAIS(c)) {
            arm(c, for_new_session);
            v.state = State::open_session;
        }
        if (DEPASSDELAI(c)) v.state = State::send_file_header;
        return Flow::Return;
    }
}

Flow state_send_block(Ctx& c) {
    // Armed at each entry, so the acknowledgement wait counts from the latest block and callers
    // need not arm it.
    arm(c, for_ack);
    const auto r = verdict<SendBlockVerdict>(EMBLOCK(c));
    if (take_fault(c.v)) return Flow::End;
    // The state stays send_block, so the next call can send another block without waiting for an
    // acknowledgement. One block per call also lets RAZU empty Outbuffer in between.
    if (r == SendBlockVerdict::block_went_out) return Flow::Return;
    return go(c.v, State::wait_block_ack, Flow::Continue);
}

Flow state_wait_block_ack(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<BlockAckVerdict>(AKBLOCK(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    case BlockAckVerdict::none:
        // With flagfin set, silence counts as success and gives st_emis; before that it is a
        // timeout.
        if (PLUSDESSAIS(c)) return end_with(v, v.flagfin ? st_emis : st_timeout);
        // The result is not needed: an expiry only uses up a try, and silence does not cause a
        // block to be sent again.
        DEPASSDELAI(c);
        return Flow::Return;
    case BlockAckVerdict::go_on:
        return go(v, State::send_block);
    case BlockAckVerdict::file_done_batch_goes_on:
        return go(v, State::next_of_batch);
    case BlockAckVerdict::file_done_command_over:
        return Flow::End;
    case BlockAckVerdict::last_block_out:
        // Stays in this state with one short wait of 3 s, replacing the five of 10 s.
        arm(c, for_the_end);
        return Flow::Return;
    default:  // unreadable_number: the step set status 18
        return Flow::Return;
    }
}

Flow state_v5_send(Ctx& c) {
    if (c.g.arrived) arm(c, for_v5_answers);
    switch (V5SEND(c)) {
    case 1: return go(c.v, State::next_of_batch);
    case 2:
    case 3: return Flow::End;
    default:
        DEPASSDELAI(c);
        if (PLUSDESSAIS(c)) return end_with(c.v, st_timeout);
        return Flow::Return;
    }
}

Flow state_wait_resume_number(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<ResumeNumberVerdict>(AKRSS(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    // AKRSS has already put st_err_rrs in msg.
    case ResumeNumberVerdict::unreadable:
        return Flow::End;
    case ResumeNumberVerdict::received:
        return go(v, State::send_block);
    default:
        if (PLUSDESSAIS(c)) return end_with(v, st_timeout);
        DEPASSDELAI(c);
        return Flow::Return;
    }
}

Flow state_send_block_check(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<BlockCheckVerdict>(EMRDD(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    // EMRDD has queued the closing message and set the status. RAZU sends that output before it
    // releases the buffers.
    case BlockCheckVerdict::none_left_last_file:
        return Flow::End;
    case BlockCheckVerdict::check_sent:
        return go(v, State::wait_check_answer);
    case BlockCheckVerdict::none_left_batch_goes_on:
        return go(v, State::next_of_batch);
    default:
        return Flow::Return;
    }
}

Flow state_wait_check_answer(Ctx& c) {
    Variable& v = c.v;
    const auto r = verdict<CheckAnswerVerdict>(AKRDD(c));
    if (take_fault(v)) return Flow::End;
    switch (r) {
    // AKRDD gives the same answer for "matches" and "again"; DernierCorrect makes the difference.
    // From 4, T_Sui raises it to 5 and the next check reads at block_offset(5), while T_Rep leaves
    // it at 4 and the same block is checked again.
    case CheckAnswerVerdict::matches_or_again:
        arm(c, for_check_answer);
        return go(v, State::send_block_check, Flow::Continue);
    case CheckAnswerVerdict::differs:
        return go(v, State::send_block);
    default:
        if (PLUSDESSAIS(c)) return end_with(v, st_timeout);
        // The check is repeated without arming again, so the remaining tries keep running down.
        if (DEPASSDELAI(c)) return go(v, State::send_block_check, Flow::Continue);
        return Flow::Return;
    }
}

Flow run_state(Ctx& c) {
    switch (c.v.state) {
    case State::start_receiving: return state_start_receiving(c);
    case State::wait_session: return state_wait_session(c);
    case State::wait_file_header: return state_wait_file_header(c);
    case State::wait_block_header: return state_wait_block_header(c);
    case State::wait_block: return state_wait_block(c);
    case State::check_partial_copy: return state_check_partial_copy(c);
    case State::wait_message: return state_wait_message(c);
    case State::v5_receive: return state_v5_receive(c);
    case State::v5_linger: return state_v5_linger(c);
    case State::v5_send: return state_v5_send(c);
    case State::check_file: return state_check_file(c);
    case State::open_session: return state_open_session(c);
    case State::wait_session_ack: return state_wait_session_ack(c);
    case State::next_of_batch: return state_next_of_batch(c);
    case State::send_file_header: return state_send_file_header(c);
    case State::wait_file_answer: return state_wait_file_answer(c);
    case State::send_block: return state_send_block(c);
    case State::wait_block_ack: return state_wait_block_ack(c);
    case State::wait_resume_number: return state_wait_resume_number(c);
    case State::send_block_check: return state_send_block_check(c);
    case State::wait_check_answer: return state_wait_check_answer(c);
    case State::ended: return Flow::End;
    }
    return Flow::End;  // a state that cannot arise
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
    // The bound was reached without a verdict: the transfer is still alive and resumes from the
    // stored state at the next call.
    return false;
}

void first_call(Ctx& c) {
    Variable& v = c.v;
    // No code is shown until this command sets one, so a stale code of the
    // previous command never reaches RegistreA.
    v.msg1 = msg1_none;
    v.msg = msg1_none;
    // The work area is shared by all channels, so the flag may still hold another channel's value.
    c.g.arrived = false;
    // PREMENTREE allocates the buffers, so has_buffers means something only after it. Both
    // refusals go through the ended state and so through the normal clean-up.
    if (!PREMENTREE(c)) {
        v.state = State::ended;
        v.msg = st_interdit_fond;
    } else if (!has_buffers(v)) {
        v.state = State::ended;
        v.msg = st_no_memory;
    } else {
        v.state = v.mode == 'R' ? State::start_receiving : State::check_file;
    }
}

void later_call(Ctx& c) {
    Variable& v = c.v;
    if (line_port().abort_requested(c.voie)) {
        v.state = State::ended;
        v.msg = st_arret_service;
    }
    // Must come before the lines below, which write through Outbuffer and Inbuffer.
    if (!has_buffers(v)) {
        v.state = State::ended;  // no command is running on this channel
        return;
    }
    // RAZU sent the previous call's output before returning; without this reset it would go out
    // twice.
    v.pout = v.lout = v.dout = 0;
    v.Outbuffer[0] = 0;
    const uint16_t held = v.lin;
    line_port().receive(c.voie, v.Inbuffer, InbufferSize, v.lin);
    // Receiving only appends, so a changed count means new bytes: 120 held and 30 waiting gives
    // 150 and true. A full buffer takes nothing and gives false, even with bytes still waiting.
    c.g.arrived = v.lin != held;
}

// Everything a transfer held goes, after its last output has been sent.
void end_of_transfer(Ctx& c) {
    Variable& v = c.v;
    v.v5.reset();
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

// The host calls this repeatedly for one command: first with Etat_entree at Initial, then again
// for as long as Etat_Sortie comes back as Reviens. Sors means the command is over. What must
// survive between calls lives in the channel's VR record.
extern "C" void RAZU(PPar p) {
    using namespace engine;
    if (p == nullptr) return;
    const uint8_t voie = p->NumVoie;
    // Checked before VR is indexed, since entry 0 is unused and max_channels is the last valid
    // one.
    if (voie < 1 || voie > max_channels || !has_line_port()) {
        p->Etat_Sortie = Sors;
        return;
    }
    Ctx c{VR[voie], G, *p, voie};
    // Stays 0 between the calls of a running transfer; end_of_transfer sets it back to 1.
    p->ES_actives = 0;
    if (p->Etat_entree == Initial)
        first_call(c);
    else
        later_call(c);
    const bool ended = run_state_machine(c);
    // The buffer is absent when the command was refused or none is running. Sending must come
    // before end_of_transfer, which frees it.
    if (c.v.Outbuffer != nullptr)
        line_port().send(voie, c.v.Outbuffer, std::min(c.v.pout, OutbufferSize));
    // The status is shown before the clean-up, so the finished mark from end_of_transfer comes
    // last.
    messag(c);
    if (ended)
        end_of_transfer(c);
    else
        p->Etat_Sortie = Reviens;
}
