// The RAZU entry of the dial-up plug-in: set-up of a command, one run of
// the state loop per call, status text, clean-up.
#include <algorithm>
#include <new>

#include "contract/entries.h"
#include "dialup/engine.h"
#include "dialup/texts.h"
#include "dialup/transport.h"
#include "dialup/v5.h"

namespace dialup {

namespace dos = platform::dos;

namespace {

std::array<Channel, max_voie + 1> channels;

// A state loop that neither returns nor ends consumes input on every
// pass; this bound only keeps a damaged state from holding the host.
constexpr int max_passes = 1000;

bool allocate_buffers(Channel& c) {
    c.Inbuffer.reset(new (std::nothrow) uint8_t[InbufferSize]);
    for (int k = 1; k <= 2; ++k) {
        c.bloc_data[k - 1].reset(new (std::nothrow) uint8_t[BufT2]);
        c.Blocs[k].Data = c.bloc_data[k - 1].get();
        c.Blocs[k].BlocS = 0;
    }
    return c.Inbuffer && c.Blocs[1].Data && c.Blocs[2].Data;
}

// The mode is a whole parameter "R" or "E" (the last one wins); "DATA=8"
// says the channel's line carries 8 bits, as "DATA=" of a channel in
// zodida.cfg does; "VERSION=N" caps the version offered and answered at
// N, 1 to 5. Any other parameter changes nothing, so hosts that pass the
// mode alone go on as before: 7 bits, no cap.
void read_parameters(const TPar& P, Channel& c) {
    const std::string cap = "VERSION=";
    c.version_cap = '9';  // above every version
    const int count = P.ParCount < 10 ? P.ParCount : 10;
    for (int k = 0; k < count; ++k) {
        const std::string p = P.ParStr[k].str();
        if (p == "R") c.mode = 'R';
        if (p == "E") c.mode = 'E';
        if (p.rfind("DATA=", 0) == 0) c.ndata = p == "DATA=8" ? 8 : 7;
        if (p.size() == cap.size() + 1 && p.compare(0, cap.size(), cap) == 0 && p.back() >= '1' && p.back() <= '5')
            c.version_cap = p.back();
    }
}

void open_file_to_send(Ctx& x) {
    Channel& c = x.c;
    const std::string name = x.P.RegistreA.str();
    // A read-only file is not sent, as when it was opened for writing too;
    // it is only read, so a link to it serves.
    uint16_t attr = 0;
    if (!file_usable(name) || dos::get_attributes(name, attr) != dos::ok || (attr & dos::attr_readonly) ||
        dos::open(name, dos::OpenMode::read, c.fichier) != dos::ok) {
        c.fichier = dos::no_handle;
        x.status = texts::FichierIntrouvable;
        x.end = true;
        return;
    }
    c.nomfic = name;
}

}  // namespace

std::array<uint8_t, TailleBuf> Buf;
std::array<uint8_t, TailleBuf> bp;
std::array<uint8_t, BufT2> units;

Channel& channel(uint8_t voie) { return channels[voie <= max_voie ? voie : 0]; }

Channel* channel_of_call(TPar* P) {
    if (!P) return nullptr;
    if (P->NumVoie < 1 || P->NumVoie > max_voie) {
        P->Etat_Sortie = Affiche_et_sors;
        P->ES_actives = true;
        return nullptr;
    }
    return &channel(P->NumVoie);
}

void set_up(Ctx& x) {
    Channel& c = x.c;
    c.Recode0d = true;
    c.ndata = 7;
    c.reconst = 2;
    read_parameters(x.P, c);
    // Below version "5" it speaks as it always has, on any line: "3".
    c.verproto = std::min('3', c.version_cap);
    c.offer5 = may_speak_v5(c);
    x.P.ES_actives = false;
    if (c.mode != 'R') open_file_to_send(x);
}

void clean_up(Channel& c) {
    c.v5.reset();
    c.Inbuffer.reset();
    c.held = 0;
    for (int k = 1; k <= 2; ++k) {
        c.bloc_data[k - 1].reset();
        c.Blocs[k].Data = nullptr;
        c.Blocs[k].BlocS = 0;
    }
    if (c.fichier != dos::no_handle) dos::close(c.fichier);
    c.fichier = dos::no_handle;
}

namespace {

// Runs the state loop; false when the channel has no command running.
bool run_call(Ctx& x) {
    TPar& P = x.P;
    Channel& c = x.c;
    if (P.Etat_entree == Initial) {
        c.hanging_up = false;  // a transfer command replaces a hang-up left running
        clean_up(c);
        set_up(x);
        if (!allocate_buffers(c)) {
            x.status = texts::MemoireInsuffisante;
            x.end = true;
            return false;
        }
        c.relance = true;
        empty_input(c);
        P.I_Buffer[0] = 0;
        P.O_Buffer[0] = 0;
        c.state = c.mode == 'R' ? State::opening : State::start_sending;
    } else {
        if (!c.Inbuffer) {
            x.end = true;
            return false;
        }
        x.arrived = P.I_Buffer[0] != 0;
        take_input(c, P);
    }
    int passes = 0;
    do {
        run_state(x);
    } while (!x.end && !x.ret && ++passes < max_passes);
    return true;
}

}  // namespace

}  // namespace dialup

extern "C" void RAZU(PPar P) {
    using namespace dialup;
    Channel* const chan = channel_of_call(P);
    if (!chan) return;
    Channel& c = *chan;
    Ctx x{*P, c, {}};
    run_call(x);
    P->RegistreA.assign(x.status);
    if (x.end) {
        clean_up(c);
        P->Etat_Sortie = Affiche_et_sors;
        P->ES_actives = true;
    } else {
        P->Etat_Sortie = Affiche_et_reviens;
    }
}
