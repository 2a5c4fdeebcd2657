// The state of the line-shunt library: the channel table VR[1..32], the
// work areas and tables shared by every channel, and the engine's entry
// points as the other parts of the library see them.
#pragma once

#include <cstdint>
#include <string>

#include "contract/entries.h"
#include "engine/line_port.h"
#include "engine/variable.h"

namespace engine {

// Channel records, indexed 1..32 (entry 0 unused).
extern Variable VR[max_channels + 1];
// Work buffers and line tables shared by all channels.
extern Shared G;

// The status code of a command whose per-channel buffers cannot be had.
inline constexpr uint8_t st_no_memory = st_fatal;
// A value of msg1 that no status code takes, so that the next status
// always gets written.
inline constexpr uint8_t msg1_none = 255;
// affi value that marks a finished transfer.
inline constexpr uint16_t affi_finished = 10000;

// Allocate / release the shared work buffers.
void RESERVMEM();
void LIBERMEM();

// Timers of the current channel (ticks of 1/18.2 s, 16-bit wrap).
uint16_t clockpulse();
void ARMEDELAI(Ctx& c, uint8_t seconds, int8_t tries);
bool DEPASSDELAI(Ctx& c);
bool PLUSDESSAIS(const Ctx& c);
void DECESSAIS(Ctx& c);

// First-call set-up; false for a background channel. The channel's
// buffers are then either all allocated or all absent (see has_buffers).
bool PREMENTREE(Ctx& c);
bool has_buffers(const Variable& v);
// Releases the per-channel buffers and the batch list of a channel.
void release_channel(Variable& v);

// Fault switch for tests: the n-th following per-channel buffer allocation
// (counted from 1) and every later one fail; 0 switches it off.
void fail_buffer_allocations_after(unsigned n);

// Status text and console display.
void messag(Ctx& c);
void affi(uint8_t voie, uint16_t value, char mode);
std::string pc(int32_t done, int32_t size);
void info(std::string& dest, const std::string& prefix, const std::string& name,
          const std::string& pourcent);
// The text of a status code 0..32 (code page 437).
const std::string& status_text(uint8_t code);
// Register A's texts as the engine composes them: a code 1..32 after the
// prefix of mode letter and version digit ("R4 FATAL"), a file sent or
// received (" NAME émis", " NAME reçu"), a resumption at block `next`.
std::string code_text(const std::string& prefix, uint8_t code);
std::string file_done_text(const std::string& name, bool sent);
std::string resume_text(const std::string& prefix, uint32_t next);
// A version 5 sender's text for a file the receiver stored under another name.
std::string stored_under_text(const std::string& prefix, const std::string& name);
// Row and column of a channel's console cell.
struct CellPos {
    int row, col;
};
CellPos cell_position(uint8_t voie);

}  // namespace engine
