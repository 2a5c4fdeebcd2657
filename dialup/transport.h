// Transport through the host's buffers: input taken from I_Buffer into the
// channel's Inbuffer, output appended to O_Buffer, the cuts that take
// messages out of Inbuffer, and the seconds-of-the-minute deadline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dialup/tables.h"

namespace dialup {

// Seconds field of the time of day, 0 to 59.
uint8_t current_seconds();

// Arms the wait when relance is set: echeance := seconds + wait, not
// reduced modulo 60.
void arm(Channel& c, uint8_t wait);
// A deadline of 59 or more falls in the next minute, at second d - 60;
// it is seen as passed for ten seconds after it.
bool deadline_passed(uint8_t echeance, uint8_t seconds);
bool passed(const Channel& c);

// Appends I_Buffer (up to its first zero byte) to Inbuffer, dropping the
// oldest held bytes when the total would reach 8191, and empties I_Buffer.
void take_input(Channel& c, TPar& P);
void empty_input(Channel& c);

// Appends after the text in O_Buffer and puts a zero byte after it. A run
// that would not fit the 4096 bytes is not appended (false).
bool append_bytes(TPar& P, const uint8_t* bytes, size_t n);
bool append_text(TPar& P, std::string_view text);

// The earliest message matching the pattern ("?" = any byte); the bytes
// before it go with it. "" when none.
std::string cut_by_pattern(Channel& c, std::string_view pattern);

// The same cut with the held bytes before the match: every byte through
// the end of the earliest match. "" when none.
std::string cut_through_pattern(Channel& c, std::string_view pattern);

// Every held byte, Inbuffer emptied.
std::string take_held(Channel& c);
// Drops the first n held bytes.
void drop_held(Channel& c, size_t n);

// The held text through the first "A" at or after the byte following the
// first DC3, when at least 14 bytes are held. Inbuffer is not changed.
std::string cut_file_header(const Channel& c);

// Every byte through the one after the first DC3, copied to dest with a
// zero byte after it; the rest moves down. Returns its length, 0 when there
// is no complete message, or too_long (nothing copied, nothing moved) when
// it would not fit `capacity` bytes.
inline constexpr size_t too_long = static_cast<size_t>(-1);
size_t cut_data_message(Channel& c, uint8_t* dest, size_t capacity);

// Drops every byte through the first DC3 and its letter; returns the
// letter, 0 when none has arrived.
uint8_t cut_through_key(Channel& c);

// The name is a normal file that opens for reading and is not empty.
bool file_usable(const std::string& name);

}  // namespace dialup
