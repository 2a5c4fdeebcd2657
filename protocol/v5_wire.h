// The messages of protocol version "5": a window of many blocks, 48-bit
// block numbers, 64-bit sizes, cumulative acknowledgements, a go-back to
// the first missing block, pipelined checks of a partial copy, CRC-32 per
// block and a SHA-256 digest of the whole file. Fields are fixed-width
// upper-case hex; every message ends with DC3 and a letter, and payloads
// use the 8-bit encoding of version "4", so a parser of an older version
// resynchronises on them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace protocol::v5 {

inline constexpr char version = '5';
inline constexpr size_t number_digits = 12;
// Block numbers are 12 digits: no file of 2^63 bytes wraps them.
inline constexpr uint64_t max_size = (uint64_t{1} << 63) - 1;
// The receiver's window bounds what a sender has in flight, in blocks.
inline constexpr uint16_t default_window = 4096;
inline constexpr uint16_t min_window = 2;
// A digest of the whole file: SHA-256, 32 bytes.
using Digest = std::array<uint8_t, 32>;

// Blocks of a file of `size` bytes, and the bytes of block k (1-based;
// 0 outside the file).
uint64_t blocks_of(uint64_t size);
uint16_t block_length(uint64_t size, uint64_t k);
inline uint64_t block_offset(uint64_t blocks) { return blocks * 1680; }

// Fixed-width hex fields.
std::string hex(uint64_t v, size_t digits);
std::optional<uint64_t> read_hex(std::string_view field);

// --- Session opening ------------------------------------------------------
// The receiver's answer to a "5" offer carries its window after "5.0".
std::string window_field(uint16_t window);
// The window of an answer's field; nullopt when it is not 4 hex digits or
// below min_window.
std::optional<uint16_t> read_window(std::string_view field);

// --- File header ----------------------------------------------------------
// SOH name EOT type last S(16) date(8) DC3 "A".
std::string file_header(std::string_view name, char type, bool last, uint64_t size, uint32_t date);
struct FileHeader {
    std::string name;
    uint64_t size = 0;
    uint32_t date = 0;
    bool last = true;
};
// Read from the last SOH of the message; nullopt when a field is damaged or
// the size is above max_size.
std::optional<FileHeader> read_file_header(std::string_view message);

// Why a receiver refuses a file, or a file's end.
enum class Refusal : char {
    disk = 'D',    // the copy cannot be created or written
    full = 'F',    // not enough free space
    digest = 'S',  // the whole file's digest differs from the sender's
};

struct HeaderAnswer {
    enum class Kind { go, verify, again, refused };
    Kind kind = Kind::again;
    uint64_t held = 0;  // go: blocks the receiver keeps; verify: blocks to check
    Refusal why = Refusal::disk;
    std::string stored_as = {};  // go, verify: the other name the copy took; "" for none
};
// "G" N DC3 "H": blocks follow after the first N (0: a new copy).
// "V" N DC3 "D": check the first N blocks of the receiver's copy.
// A copy kept under another name than the one announced names it in
// front, SOH name EOT; a reader of the answer alone, from its end, skips
// it. The name is left out when it would not read back (stored_name).
std::string go_ahead(uint64_t held, std::string_view stored_as = {});
std::string verify_request(uint64_t held, std::string_view stored_as = {});
// A name of 1 to 255 bytes with no control byte, as it can travel in
// front of an answer; nullopt otherwise.
std::optional<std::string> stored_name(std::string_view name);
// "R" DC3 "C": the header again.
std::string header_again();
// "X" r DC3 "E": refused.
std::string refusal(Refusal why);
// One answer, a message cut through its key code; nullopt when unreadable.
std::optional<HeaderAnswer> read_header_answer(std::string_view message);

// --- Blocks and answers -----------------------------------------------------
// FF N(12) L(4) K(2) DC3 "A" payload C(8) DC3 "D". The CRC-32 covers the
// 18 digits of the header and the block's data, so a damaged number fails
// it like damaged data.
std::string block_message(uint64_t number, const uint8_t* data, uint16_t length, uint8_t key);
inline constexpr size_t block_header_size = 1 + number_digits + 4 + 2 + 2;
// The most bytes a block message of 1680 bytes of data can take.
inline constexpr size_t max_block_message = block_header_size + 2 * 1680 + 8 + 2;

// Receiver to sender, N a block count: "H" every block through N is on
// disk (or checked identical); "B" go back: send again from N + 1; "D"
// block N + 1 of the partial copy differs, blocks follow from it; "C"
// checks again from N + 1.
enum class Answer : char { taken = 'H', go_back = 'B', differs = 'D', check_again = 'C' };
std::string answer(Answer a, uint64_t n);

// Sender to receiver during a check of the partial copy: N C(8) DC3 "A",
// the CRC-32 of the sender's block N.
std::string check_message(uint64_t number, uint32_t crc);
// "Z" and the SHA-256 of the whole file, DC3 "A", after the last block.
std::string digest_message(const Digest& d);
// "Q" DC3 "A": the session is over, after the last file's acknowledgement.
std::string session_end();

// One message cut from the front of an input: what it is and its fields.
struct Message {
    enum class Kind {
        none,         // no complete message yet
        junk,         // bytes that form no message (skipped)
        block,        // number, data (decoded), check_ok
        check,        // number, crc
        digest,       // digest
        answer,       // answer, number
        refusal,      // why
        session_end,
    };
    Kind kind = Kind::none;
    size_t length = 0;  // bytes of the input it takes
    uint64_t number = 0;
    uint32_t crc = 0;
    bool check_ok = false;
    Answer answer = Answer::taken;
    Refusal why = Refusal::disk;
    Digest digest{};
    std::string data;
};
// The first message of `in`. A block whose check fails still names where
// it ended, so the bytes after it are read; its number is not to be
// trusted. `in` holding no complete message gives Kind::none.
Message next_message(std::string_view in);

}  // namespace protocol::v5
