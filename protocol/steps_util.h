// Small helpers shared by the line-shunt protocol steps: the channel's
// buffers, version tests, hexadecimal fields and block-sized file access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/variable.h"
#include "protocol/naming.h"

namespace protocol {

using engine::Ctx;

// Version letters compare in character order.
inline bool at_least(char verproto, char version) {
    return static_cast<uint8_t>(verproto) >= static_cast<uint8_t>(version);
}

// The largest file the 16-bit block numbers can carry.
inline constexpr int32_t max_file_size = 65535 * static_cast<int32_t>(engine::Oct8PBloc_2);

// Blocks of a file of `size` bytes.
inline uint16_t blocks_of(int32_t size) {
    return static_cast<uint16_t>((size + engine::Oct8PBloc_2 - 1) / engine::Oct8PBloc_2);
}

// Bytes block k of a file of `size` bytes holds: 1680, less in the last
// block, 0 for a number outside the file.
inline uint16_t block_length(int32_t size, uint16_t k) {
    if (k == 0 || k > blocks_of(size)) return 0;
    const int64_t rest = static_cast<int64_t>(size) - static_cast<int64_t>(k - 1) * engine::Oct8PBloc_2;
    return static_cast<uint16_t>(rest < engine::Oct8PBloc_2 ? rest : engine::Oct8PBloc_2);
}

void empty_input(Ctx& c);
void empty_output(Ctx& c);
// Appends to the output buffer; a run that would not fit is dropped whole.
void append(Ctx& c, const std::string& s);
void append(Ctx& c, const uint8_t* bytes, uint16_t n);

// Cuts the next message fitting `pattern` into chaine; false when none.
bool cut(Ctx& c, const std::string& pattern);

// Reads a hexadecimal field, leaving the error position in Errval.
std::optional<int32_t> read_field(Ctx& c, std::string_view field);

// Flag byte in front of the answers to a file header (none below "3"):
// 0x40, + 2 when 0x0D is re-encoded, + `plus`.
std::string answer_flag(const engine::Variable& v, uint8_t plus = 0);

// Ends the transfer at the engine's next check with status `code`.
void fail(Ctx& c, uint8_t code);

// Reads up to one block of file data at `offset`; nullopt on a file error.
std::optional<uint16_t> read_block(FileHandle& f, int64_t offset, uint8_t* dest);

// Cuts the file at `offset` and leaves its position there.
bool cut_file_at(FileHandle& f, int64_t offset);

// DateFicr when the header carried no date (below version "3") or one that
// does not read: the file keeps the time it was written.
inline constexpr int32_t no_date = 0;

// Gives a received file its date, commits its data to the disk, closes it
// and clears its attributes, the mark of a complete file: a crash after the
// mark cannot leave a short file marked complete.
bool mark_complete(FileHandle& f, int32_t date);

// Units a 7-bit payload run carries (each escape pair is one unit; a lone
// escape at the end carries none).
uint16_t units_in_run(const uint8_t* run, uint16_t m);

}  // namespace protocol
