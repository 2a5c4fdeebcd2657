// Per-channel tables of the dial-up plug-in and the work areas shared by
// all channels within one call.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "contract/tpar.h"
#include "platform/dosfile.h"

namespace dialup {

inline constexpr uint8_t max_voie = 32;
inline constexpr uint16_t Oct8PBloc_2 = 1680;  // file bytes per block
inline constexpr uint16_t TailleP8_2 = 112;    // bytes per packet
inline constexpr uint16_t TailleP8_1 = 96;     // bytes per packet, version "1"
inline constexpr size_t TailleBuf = 3940;      // Buf and bp
inline constexpr size_t InbufferSize = 8192;
inline constexpr size_t InbufferHeld = 8190;   // most bytes held
inline constexpr size_t BufT2 = 7880;          // a receiving buffer's Data
inline constexpr size_t OBufferSize = sizeof(TPar::O_Buffer);
inline const std::string NomProto = "VD";
inline const std::string NomProg = "Razu-RIZ";

// One sending slot.
struct BECT {
    uint16_t Num = 0;  // 0 = free
    bool Env = false;
    bool Ack = false;
};

// One receiving buffer: a block message as cut from the input.
struct CleverBloc {
    std::unique_ptr<uint8_t[]> Data;
    uint16_t BlocS = 0;  // encoded payload length; 0 = free
    uint16_t BlocN = 0;
    uint8_t vXor = 0;
    uint16_t Taille = 0;  // decoded length, kept for a version "1" block held ahead
};

// What the plug-in keeps for one channel between calls. Zero at load.
struct Channel {
    char verproto = 0;
    char mode = 0;  // 'R' or 'E'; anything else sends
    uint16_t state = 0;
    std::unique_ptr<uint8_t[]> Inbuffer;
    uint16_t held = 0;  // bytes held in Inbuffer, a zero byte after them
    uint8_t echeance = 0;
    bool relance = false;
    uint8_t retry = 0;
    std::string nomfic;
    platform::dos::Handle fichier = platform::dos::no_handle;
    int32_t TailleFic = 0;
    int32_t DateFicr = 0;
    int32_t TailleTotale = 0;
    uint16_t DernierCorrect = 0;
    uint16_t Numbloc = 0;
    uint16_t BadBlocs = 0;
    uint8_t NbPaquets = 0;
    uint8_t NbOct = 0;
    uint16_t Asauver = 0;
    uint16_t BlocEnCours = 0;
    bool Nomore = false;
    bool Recode0d = false;
    uint8_t reconst = 0;
    bool okay = false;
    std::array<BECT, 2> BEC{};  // slots 1 and 2
    uint8_t Actbloc = 1;        // 1 or 2
    std::array<CleverBloc, 2> Blocs{};
    uint8_t ndata = 0;
    uint8_t garde = 0;  // end of the hang-up guard, seconds mod 60
    bool hanging_up = false;  // a hang-up command is running on the channel

    BECT& slot(int k) { return BEC[k == 2 ? 1 : 0]; }
    CleverBloc& bloc(int k) { return Blocs[k == 2 ? 1 : 0]; }
};

// The table of channels 1 to 32 (element 0 unused).
Channel& channel(uint8_t voie);

// The channel a call of an entry serves, or none: a call without a record
// or for a channel outside 1 to 32 ends at once (Affiche_et_sors).
Channel* channel_of_call(TPar* P);

// Shared work areas: file data of a block, encoded or decoded payload, and
// the 7-bit units. They carry nothing from one call to the next.
extern std::array<uint8_t, TailleBuf> Buf;
extern std::array<uint8_t, TailleBuf> bp;
extern std::array<uint8_t, BufT2> units;

// What one call works on: the host record, the channel, and the call's
// status text and flags.
struct Ctx {
    TPar& P;
    Channel& c;
    std::string status;
    bool end = false;  // the transfer is over
    bool ret = false;  // this call returns to the host
    bool arrived = false;  // bytes came from the line in this call
};

}  // namespace dialup
