// The protocol steps of the line-shunt engine. Each works on the current
// channel (Ctx), reads at most one complete message from its input buffer,
// appends its reply to its output buffer and returns a small verdict:
// 0 or false always means that no complete message has arrived yet.
#pragma once

#include <cstdint>

#include "engine/variable.h"

namespace engine {


inline const std::string NomProto = "VD";
inline const std::string NomProg = "Razu-RIZ";

// Session opening.
void EMHEADERDEBUT(Ctx& c);
bool AKHEADERDEBUT(Ctx& c);
bool REHEADERDEBUT(Ctx& c);

// File announcement and acceptance.
uint8_t EMFICHVERIF(Ctx& c);
void EMHEADERFICH(Ctx& c);
uint8_t AKHEADERFICH(Ctx& c);
// 1 header asked again, 2 blocks follow, 3 copy to check block by block,
// 4 an empty file received (the last), 5 an empty file received (more
// follow), 255 refused.
uint8_t REACKDEB(Ctx& c);

// Batch.
uint8_t EMLOT(Ctx& c);

// Block sending.
void RAZBLOC(Ctx& c);
uint8_t EMBLOCK(Ctx& c);
void EMISBLOCK(Ctx& c, uint16_t k);
uint8_t AKBLOCK(Ctx& c);

// Block receiving.
uint8_t REHEADBLOC(Ctx& c);
uint8_t REBLOC(Ctx& c);
void DEPASS20(Ctx& c);
bool REMESSAGE(Ctx& c);

// Reconstruction.
uint8_t AKRSS(Ctx& c);
uint8_t EMRDD(Ctx& c);
uint8_t AKRDD(Ctx& c);
uint8_t RRECONST(Ctx& c);

}  // namespace engine
