// The per-channel transfer record of the line-shunt variant and the state
// shared by every channel of the library.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "contract/tpar.h"
#include "engine/states.h"
#include "protocol/blocks.h"
#include "protocol/naming.h"

namespace engine {

inline constexpr int max_channels = 32;

inline constexpr uint16_t InbufferSize = 8192;
inline constexpr uint16_t OutbufferSize = 4096;
using protocol::BlocDataSize;
using protocol::Oct8PBloc_2;
using protocol::PtempSize;
using protocol::TailleBuf;
using protocol::TailleP8_2;
inline constexpr uint16_t PPB = 15;

using protocol::BECT;
using protocol::CleverBloc;

struct telelist {
    std::string telNam;  // at most 80 characters
    telelist* p = nullptr;
};
using Ptelelist = telelist*;

// The block exchange's fields (TailleFic, TailleTotale, DernierCorrect, the
// slots BEC, Numbloc, Nomore, the buffers Blocs, Actbloc, BlocEnCours,
// Asauver) are the shared core's.
struct V5Transfer;

struct Variable : protocol::BlockState {
    char verproto = '3';
    uint8_t* Inbuffer = nullptr;
    uint16_t lin = 0, pin = 0, din = 0;
    uint8_t* Outbuffer = nullptr;
    uint16_t lout = 0, pout = 0, dout = 0;
    uint8_t delaisecond = 0;
    uint16_t delai = 0;
    int8_t retry = 0;
    State state = State::start_receiving;
    protocol::FileHandle fichier;
    protocol::FileHandle ficlot;
    bool Recode0d = true;
    uint16_t NbPaquets = 0;
    uint16_t BadBlocs = 0;
    uint16_t Blocfin = 0;
    bool flagfin = false;
    bool okay = false;
    uint8_t nbfic = 0;
    uint8_t nufic = 0;
    Ptelelist Ptelfic = nullptr;
    char mode = 0;  // none until a command gives a mode letter
    uint8_t reconst = 2;
    uint8_t repe = 0;
    int32_t DateFicr = 0;
    uint8_t NbOct = 0;
    bool DernFic = false;
    uint8_t msg = 0;
    uint8_t msg1 = 0;
    char pourc[2] = {'0', '0'};
    uint16_t mbloc = 0;
    // A file operation failed inside a step: the engine ends the transfer
    // at once with the status the step left in msg.
    bool fault = false;
    // Version "5": offered at the next opening; the letter offered last;
    // the window the receiver gave; the file's size; the most room the
    // line's output showed (it is empty then); the file's exchange.
    bool offer5 = false;
    char offered = 0;
    uint16_t window5 = 0;
    uint64_t size5 = 0;
    uint64_t held5 = 0;  // whole blocks of the copy kept or to check
    std::string stored5;  // sender: the other name the receiver kept the file under
    uint16_t room_max = 0;
    std::shared_ptr<V5Transfer> v5;
};

// State shared by all channels: the work areas of one call.
struct Shared {
    uint8_t* Buf = nullptr;    // TailleBuf bytes
    uint8_t* bp = nullptr;     // TailleBuf bytes
    uint8_t* ptemp = nullptr;  // PtempSize bytes
    uint16_t Bufs = 0;
    std::string chaine;
    int16_t Errval = 0;
    uint16_t lu = 0, w = 0, checksum = 0;
    bool arrived = false;  // bytes came from the line in this call
};

// What a step works on: the current channel's record, the shared state and
// the TPar of the call.
struct Ctx {
    Variable& v;
    Shared& g;
    TPar& p;
    uint8_t voie;
};

// Status codes written to msg.
enum Status : uint8_t {
    st_timeout = 0,
    st_scan_header = 1,
    st_disque_plein = 2,
    st_pb_disque = 3,
    st_reconst_stat_r = 4,
    st_reconst_dyn_r = 5,
    st_err_head_bloc = 6,
    st_bloc_perdu = 7,
    st_fatal = 8,
    st_err_checksum = 9,
    st_deux_blocs_pleins = 10,
    st_defaut_liaison1 = 11,
    st_defaut_liaison2 = 12,
    st_inter_transfert = 13,
    st_fichier_parfait_r = 14,
    st_emis_header = 17,
    st_err_num_bloc = 18,
    st_reprise = 19,
    st_err_rrs = 20,
    st_reconst_stat_e = 21,
    st_reconst_dyn_e = 22,
    st_fichier_parfait_e = 23,
    st_fichier_refuse = 24,
    st_fichier_inconnu = 25,
    st_reconstruction = 26,
    st_pb_teleliste = 27,
    st_deconnecte = 30,
    st_interdit_fond = 31,
    st_arret_service = 32,
    st_emis = 33,
    st_recu = 34,
    st_reprise_bloc = 35,
    st_enregistre_sous = 36,  // version "5": the receiver kept the file under another name (stored5)
};

}  // namespace engine
