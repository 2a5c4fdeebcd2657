// Small helpers shared by the line-shunt protocol steps: the channel's
// buffers, hexadecimal fields and block-sized file access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/variable.h"
#include "protocol/naming.h"

namespace engine {

void empty_input(Ctx& c);
void empty_output(Ctx& c);
// Appends to the output buffer; a run that would not fit is dropped whole.
void append(Ctx& c, const std::string& s);
void append(Ctx& c, const uint8_t* bytes, uint16_t n);

// Cuts the next message fitting `pattern` into chaine; false when none.
bool cut(Ctx& c, const std::string& pattern);

// Reads a hexadecimal field, leaving the error position in Errval.
std::optional<int32_t> read_field(Ctx& c, std::string_view field);

// Flag byte in front of the answers to a file header, for the channel.
std::string answer_flag(const Variable& v, uint8_t plus = 0);

// Ends the transfer at the engine's next check with status `code`.
void fail(Ctx& c, uint8_t code);

// Reads up to one block of file data at `offset`; nullopt on a file error.
std::optional<uint16_t> read_block(protocol::FileHandle& f, int64_t offset, uint8_t* dest);

// Cuts the file at `offset` and leaves its position there.
bool cut_file_at(protocol::FileHandle& f, int64_t offset);

// DateFicr when the header carried no date (below version "3") or one that
// does not read: the file keeps the time it was written.
inline constexpr int32_t no_date = 0;

// Gives a received file its date, commits its data to the disk, closes it
// and clears its attributes, the mark of a complete file: a crash after the
// mark cannot leave a short file marked complete.
bool mark_complete(protocol::FileHandle& f, int32_t date);

}  // namespace engine
