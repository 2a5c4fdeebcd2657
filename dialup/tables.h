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
#include "protocol/blocks.h"

namespace dialup {

inline constexpr uint8_t max_voie = 32;
using protocol::Oct8PBloc_2;
using protocol::TailleBuf;
inline constexpr size_t InbufferSize = 8192;
inline constexpr size_t InbufferHeld = 8190;   // most bytes held
inline constexpr size_t BufT2 = protocol::BlocDataSize;  // a receiving buffer's Data
inline constexpr size_t OBufferSize = sizeof(TPar::O_Buffer);
inline const std::string NomProto = "VD";
inline const std::string NomProg = "Razu-RIZ";

using protocol::BECT;
using protocol::CleverBloc;

// The states of the receiving (0 to 50) and sending (100 to 190) engines;
// their numbers show in traces and tests.
enum class State : uint16_t {
    opening = 0,
    file_header = 10,
    block_header = 20,
    block_data = 30,
    verification = 40,
    text_message = 50,
    v5_receive = 60,  // version "5": the file's blocks, or the checks of the copy
    v5_linger = 70,   // version "5": the copy is complete, for a sender that missed its end
    start_sending = 100,
    send_opening = 110,
    opening_answer = 120,
    send_file_header = 130,
    header_answer = 140,
    blocks = 150,
    acknowledgements = 160,
    resume_number = 170,
    start_verification = 180,
    block_check = 185,
    check_answer = 190,
    v5_send = 195,  // version "5": the file's blocks, or the checks of the peer's copy
};

// The states of a hang-up: the guard before "+++", then the one before
// "ATH0".
enum class Hangup : uint8_t {
    guard_before_escape = 0,
    guard_before_command = 10,
};

struct V5Exchange;

// What the plug-in keeps for one channel between calls. Zero at load.
// The block exchange's fields (TailleFic, TailleTotale, DernierCorrect, the
// slots BEC, Numbloc, Nomore, the buffers Blocs, Actbloc, BlocEnCours,
// Asauver) are the shared core's.
struct Channel : protocol::BlockState {
    char verproto = 0;
    char mode = 0;  // 'R' or 'E'; anything else sends
    State state = State::opening;
    Hangup hangup = Hangup::guard_before_escape;
    std::unique_ptr<uint8_t[]> Inbuffer;
    uint16_t held = 0;  // bytes held in Inbuffer, a zero byte after them
    uint8_t echeance = 0;
    bool relance = false;
    uint8_t retry = 0;
    std::string nomfic;
    platform::dos::Handle fichier = platform::dos::no_handle;
    int32_t DateFicr = 0;
    uint16_t BadBlocs = 0;
    uint8_t NbPaquets = 0;
    uint8_t NbOct = 0;
    bool Recode0d = false;
    uint8_t reconst = 0;
    bool okay = false;
    std::unique_ptr<uint8_t[]> bloc_data[2];  // Blocs[1].Data and Blocs[2].Data
    uint8_t ndata = 0;  // data bits of the line: 8 when the host says so, else 7
    char version_cap = 0;  // the highest version the host allows ('9': none)
    // Version "5": the next opening offers it; the window agreed; the
    // file's size; the whole blocks of the copy the receiver keeps or
    // checks; the exchange of the file under way.
    bool offer5 = false;
    uint16_t window5 = 0;
    uint64_t size5 = 0;
    uint64_t held5 = 0;
    std::shared_ptr<V5Exchange> v5;
    uint8_t garde = 0;  // end of the hang-up guard, seconds mod 60
    bool hanging_up = false;  // a hang-up command is running on the channel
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
