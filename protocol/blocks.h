// The block exchange of both variants, without any I/O: block sizes and
// numbers, the sending window of two blocks, the receiver's two buffers
// with in-order writing and its doubts about a block's number, the
// verification of a partial copy and the evidence that a file is complete. The callers own the line, the files
// and the clock; these functions take what arrived and say what to do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/encodings.h"

namespace protocol {

inline constexpr uint16_t Oct8PBloc_2 = 1680;  // file bytes per block
inline constexpr uint16_t TailleP8_2 = 112;    // bytes per packet
inline constexpr uint16_t TailleP8_1 = 96;     // bytes per packet, version "1"
inline constexpr uint16_t TailleBuf = 3940;    // a block's file data or payload
inline constexpr uint16_t BlocDataSize = 7880; // a receiving buffer: one block message
inline constexpr uint16_t PtempSize = 2048;    // the 7-bit units of one block

// The largest file the 16-bit block numbers can carry.
inline constexpr int32_t max_file_size = 65535 * static_cast<int32_t>(Oct8PBloc_2);

// Version letters compare in character order: "1" < "2" < "3" < "4".
inline bool at_least(char verproto, char version) {
    return static_cast<uint8_t>(verproto) >= static_cast<uint8_t>(version);
}

// The version a sender takes from the receiver's answer: the letter
// answered, a higher one than offered included; a letter above "4" is
// taken as "4", the highest these blocks know.
inline char answered_version(char answer) { return at_least(answer, '5') ? '4' : answer; }

// Blocks of a file of `size` bytes.
uint16_t blocks_of(int32_t size);

// Bytes block k of a file of `size` bytes holds: 1680, less in the last
// block, 0 for a number outside the file.
uint16_t block_length(int32_t size, uint16_t k);

// Offset of the byte after the first `blocks` blocks.
inline int64_t block_offset(uint16_t blocks) { return static_cast<int64_t>(blocks) * Oct8PBloc_2; }

// One sending slot.
struct BECT {
    uint16_t Num = 0;  // 0 = free
    bool Env = false;
    bool Ack = false;
};

// One receiving buffer: a block message as cut from the input.
struct CleverBloc {
    uint8_t* Data = nullptr;  // BlocDataSize bytes, owned by the variant
    uint16_t BlocS = 0;       // encoded payload held; 0 = free
    uint16_t BlocN = 0;
    uint8_t vXor = 0;
    uint16_t BlocL = 0;  // version "1": the block's byte count from its header
    uint16_t Check = 0;  // the check of the block held
};

// A block written, by number and check: a later copy of that number with
// another check contradicts it.
struct WrittenBlock {
    uint16_t number = 0;  // 0 = none
    uint16_t check = 0;
};

// What both variants keep of one file's block exchange. Slots and buffers
// are numbered 1 and 2; element 0 is unused.
struct BlockState {
    int32_t TailleFic = 0;     // announced size
    int32_t TailleTotale = 0;  // bytes written, confirmed or checked
    uint16_t DernierCorrect = 0;
    // Sending.
    BECT BEC[3];
    uint16_t Numbloc = 0;
    bool Nomore = false;
    // Blocks asked for again and restarts since the count of confirmed
    // blocks last passed its highest mark (best).
    uint8_t resends = 0;
    // Receiving.
    CleverBloc Blocs[3];
    uint8_t Actbloc = 1;
    uint16_t BlocEnCours = 0;
    uint16_t Asauver = 0;
    // The last two blocks written: the sender's window reaches no further back.
    WrittenBlock Written[2];
    // Since the last block written in order a message could not be taken,
    // so the next block may have been lost and one ahead of it can arrive.
    bool loss_seen = false;
    // Copies that contradicted what the receiver held, since the count of
    // blocks written last passed its highest mark (best).
    uint8_t doubts = 0;
    // The highest DernierCorrect of this file, sending or receiving.
    uint16_t best = 0;
};

// Contradictions without progress after which the transfer ends
// incomplete: a peer that keeps sending different blocks under one number.
inline constexpr uint8_t max_doubts = 8;
// Blocks asked for again, or restarts, without a block confirmed beyond
// the highest so far, after which the sender gives up: a receiver that
// refuses every block. On a line that damages most blocks, 32 refusals in
// a row of the same blocks happen far less than once in a million.
inline constexpr uint8_t max_resends = 32;

// The number after DernierCorrect, in 16 bits.
inline uint16_t next_block(const BlockState& b) { return static_cast<uint16_t>(b.DernierCorrect + 1); }

// --- Block messages ---------------------------------------------------

// Block header pattern for a version: FF, the fields, DC3 "A".
std::string block_header_pattern(char verproto);

// The fields of a block header.
struct BlockHeader {
    enum class Read { ok, bad_number, text, bad_fields };
    Read read = Read::bad_number;
    uint16_t number = 0;
    uint8_t packets = 0;    // c6 and 0x1F
    uint8_t remainder = 0;  // NbOct
    uint8_t key = RazuXor;
    uint16_t length = 0;    // version "1": the block's byte count
};
// Reads a header cut by block_header_pattern. Number 0 announces a text.
BlockHeader read_block_header(char verproto, std::string_view h);

// Where the variants' block formats differ; each variant names its own.
struct BlockFormat {
    // What a 7-bit escape outside the table decodes to.
    UnknownEscape unknown = UnknownEscape::letter_low_bits;
    // Version "4": a key chosen for each block instead of RazuXor.
    bool key_per_block = false;
    // Version "1": the bytes of a message after its payload run (the check
    // and DC3 with its letter: 6; 5 keeps the check's first digit in the run).
    uint8_t v1_after_run = 6;
};

// Work areas of an encoding or decoding: the payload or decoded bytes
// (TailleBuf) and the 7-bit units (PtempSize).
struct WorkAreas {
    uint8_t* bp;
    uint8_t* units;
};

// Answers to a block message: hhhh DC3 "H", the block is taken; hhhh DC3
// "E", it is asked for again.
std::string block_taken(uint16_t k);
std::string block_asked_again(uint16_t k);
// The acknowledgements of blocks first to last, in order.
std::string blocks_taken(uint16_t first, uint16_t last);

// The receiver asks the sender to start again after the last block written,
// hhhh DC3 "B", and gives up what its buffers hold.
std::string restart_request(BlockState& b);

// --- Sending window -----------------------------------------------------

// A new file's blocks: none numbered, none in flight.
void start_blocks(BlockState& b);

// Sending restarts after block n (its predecessors are confirmed).
void restart_after(BlockState& b, uint16_t n);

// The block message of block k from its n (at least 1) file bytes in
// `data`, read from a file of `size` bytes; the last block there is to
// send sets Nomore.
std::string outgoing_block(const BlockFormat& format, BlockState& b, char verproto, bool recode0d, uint16_t k,
                           const uint8_t* data, uint16_t n, int64_t size, const WorkAreas& areas);

// The next move of the window from slot `from` on: a free slot takes the
// next number while at most one block is unconfirmed (and the pass ends:
// the block goes out at the next one); a numbered slot not sent is to be
// sent.
struct WindowMove {
    enum class What { none, numbered, send };
    What what = What::none;
    int slot = 0;
};
WindowMove next_move(BlockState& b, int from);

// Whether block n is in flight (block 0 never is).
bool in_flight(const BlockState& b, uint16_t n);

// What an acknowledgement of block n with `letter` did.
enum class Ack { none, restart, resend, confirmed, file_confirmed, given_up };
// Restart ("B"): sending starts again after n. Confirmation ("H") of a
// block in flight frees its slot once its predecessors are confirmed,
// and the other slot's block with it when that was confirmed early; when
// `blocks` are confirmed the file is. Any other letter sends it again.
// More than max_resends restarts and resends without progress: given_up,
// the transfer fails.
Ack acknowledge(BlockState& b, uint16_t n, uint8_t letter, uint16_t blocks);

// A resume number n from the receiver: false (nothing changed) when the
// peer claims more whole blocks than the file's `blocks` less one.
bool resume_at(BlockState& b, int32_t n, uint16_t blocks);

// --- Receiving ----------------------------------------------------------

// A new file's reception: nothing counted, both buffers free.
void start_reception(BlockState& b);

// What a block message of n bytes, cut into buffer Actbloc after the
// header of block BlocEnCours, comes to.
//
// The check covers a block's data, not its number, so a damaged digit can
// put one block under another's number. The receiver trusts a number only
// where it fits: the next block; a block written already whose copy has
// the same check; the block after the next when a loss was seen (it is
// kept, unanswered, and acknowledged once written). Anything else, a copy
// that contradicts a block held or written, or a number no sender keeping
// to the window can send, puts what the receiver holds from the first
// block in doubt on: it is given up and the sender asked to restart there.
enum class Taken {
    refused,    // too short, not decoding or failing its check: answer refuse_block
    next,       // the next block, decoded in bp and counted: write its Asauver bytes
    repeat,     // a block written already, the same again: acknowledge it
    held,       // kept in its buffer (or the same as the one kept): no answer yet
    in_doubt,   // the count went back to DernierCorrect: cut the copy there, answer restart_request
    unsettled,  // as in_doubt, and too many doubts without progress: cut the copy, the transfer fails
};
Taken take_block(const BlockFormat& format, BlockState& b, char verproto, uint16_t n, const WorkAreas& areas);

// The answer to a block message that cannot be taken (hhhh DC3 "E"): its
// buffer is freed, and a block kept under the same number with it, since
// the copy refused may be the genuine one.
std::string refuse_block(BlockState& b);

// A block header that could not be read: a block may be missing.
inline void block_missed(BlockState& b) { b.loss_seen = true; }

// What follows a block written in order.
enum class AfterWrite {
    held_block,   // the other buffer held the next block: decoded in bp and counted, write its Asauver bytes
    more,         // acknowledge, more blocks follow
    complete,     // every byte is written: mark the file complete, then acknowledge
    wrong_count,  // the bytes written do not make the announced size
};
AfterWrite after_write(const BlockFormat& format, BlockState& b, char verproto, const WorkAreas& areas);

// --- Verification of a partial copy ---------------------------------------

// A check from the sender as cut, hhhhcccc DC3 "A": a readable number goes
// to BlocEnCours, and 0 ends the verification; an unreadable field is
// asked for again.
enum class CheckRead { unreadable, end, check };
CheckRead read_check(BlockState& b, std::string_view m, uint16_t& their_crc);

// The receiver takes the sender's check of block BlocEnCours against the
// `got` bytes read from its copy: it matches when it names the next block
// or one already counted, and the copy holds that block whole with the
// same CRC. A matching block is counted once.
bool take_check(BlockState& b, const uint8_t* bytes, uint16_t got, uint16_t their_crc);

// How a verification the sender reports complete ends, on the receiver's
// own evidence: its count of matching blocks covers the announced size
// and the copy holds it (cut when longer); otherwise the copy stays
// incomplete.
enum class VerifiedEnd { interrupted, complete, cut_then_complete };
VerifiedEnd verified_end(const BlockState& b, uint64_t copy_size);

// The sender's check of the next block: hhhhcccc DC3 "A"; the end of the
// verification is block 0.
std::string check_message(uint16_t k, uint16_t crc);
// Every block the sender holds has been checked.
inline bool all_checked(const BlockState& b) { return block_offset(b.DernierCorrect) >= b.TailleFic; }

// --- File header ----------------------------------------------------------

// SOH, name, EOT, the type byte, the flag byte (0x40, + 1 for the last
// file), size (8 hex digits), from version "3" the DOS date (8), DC3 "A".
std::string file_header(char verproto, std::string_view name, char type, bool last, uint32_t size,
                        uint32_t date);

struct FileHeader {
    int32_t size = 0;
    int32_t date = 0;  // 0: none or unreadable
    bool last = true;
    std::string name;
};
// Reads a file header from its end, its name from the last SOH before it
// on; nullopt when it is longer than 255 bytes, its fixed fields or its
// SOH are missing, the name is empty or the size does not read.
std::optional<FileHeader> read_file_header(char verproto, std::string h);

// Flag byte in front of the answers to a file header (none below "3"):
// 0x40, + 2 when 0x0D is re-encoded, + `plus`.
std::string answer_flag(char verproto, bool recode0d, uint8_t plus = 0);

}  // namespace protocol
