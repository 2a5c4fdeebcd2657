// Cutting messages out of a channel's input buffer and assembling replies
// in its output buffer. Every message ends with DC3 and a letter.
//
// Buffers are byte arrays with an explicit count and a zero byte after the
// last byte held. The matchers never write past the capacity they are
// given; the appenders refuse (return false, buffer unchanged) a run that
// would not fit with its zero byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace protocol {

inline constexpr uint8_t SOH = 0x01;
inline constexpr uint8_t EOT = 0x04;
inline constexpr uint8_t FF = 0x0C;
inline constexpr uint8_t DC3 = 0x13;
inline constexpr uint8_t ESC = 0x1B;

// Key codes: DC3 followed by "A" to "H".
inline const std::string Envoi = "\x13" "A";
inline const std::string Retour = "\x13" "B";
inline const std::string Repetition = "\x13" "C";
inline const std::string Guide = "\x13" "D";
inline const std::string Annulation = "\x13" "E";
inline const std::string Sommaire = "\x13" "F";
inline const std::string Correction = "\x13" "G";
inline const std::string Suite = "\x13" "H";

inline constexpr uint8_t T_Env = 'A';
inline constexpr uint8_t T_Ret = 'B';
inline constexpr uint8_t T_Rep = 'C';
inline constexpr uint8_t T_Gui = 'D';
inline constexpr uint8_t T_Ann = 'E';
inline constexpr uint8_t T_Som = 'F';
inline constexpr uint8_t T_Cor = 'G';
inline constexpr uint8_t T_Sui = 'H';

// Empties a buffer: first byte 0, the three counters 0.
void straz1(uint8_t* buf, uint16_t& a, uint16_t& b, uint16_t& c);

// Appends a string / a byte run at fill count `pout` of a buffer of
// `capacity` bytes, then a zero byte.
bool strpcon(uint8_t* buf, size_t capacity, const std::string& s, uint16_t& pout);
bool bufcon(uint8_t* buf, size_t capacity, uint16_t n, const uint8_t* bytes, uint16_t& pout);

// Cuts the earliest message fitting `pattern` ("?" = any byte) at or after
// `pin`; returns it, or "" when none. Bytes before the match go with it.
// A pattern made only of "?" (or empty) matches nothing.
std::string sequence3(uint8_t* buf, const std::string& pattern, uint16_t& lin, uint16_t& pin,
                      uint16_t& din);

// Cuts every byte from position 0 through the first DC3 followed by
// `letter` into `dest` (plus a zero byte); returns its length or 0.
// A message that would not fit `dest_capacity` with its zero byte is not
// copied: the result is then `too_long`, and the bytes stay in place
// (`pin` unchanged, `din` := `lin`).
inline constexpr uint16_t too_long = 0xFFFF;
uint16_t sequenceB1(uint8_t* buf, uint8_t* dest, size_t dest_capacity, uint8_t letter,
                    uint16_t& lin, uint16_t& pin, uint16_t& din);

// Takes the whole buffer as the file header when it holds at least 14
// bytes and its first DC3 is followed by "A"; returns "" otherwise.
// A buffer of more than 255 bytes is returned whole too: the caller
// refuses a header that long.
std::string sequenceV1(uint8_t* buf, uint16_t& lin, uint16_t& pin, uint16_t& din);

// Whether the bytes hold a whole session opening: ESC, then "VD", three
// bytes and DC3 "A". A receiver that ended a session takes the next one in
// the same command only then; a stray byte or a cut opening is no session.
bool holds_opening(std::string_view bytes);

}  // namespace protocol
