// The states of a line-shunt transfer and the verdicts of the protocol steps
// the states call. The numbers are those of the state machine's table; they
// show in traces and tests, so they stay as they are.
#pragma once

#include <cstdint>

namespace engine {

enum class State : uint16_t {
    // Receiving.
    start_receiving = 0,
    wait_session = 5,         // the peer's session opening
    wait_file_header = 10,    // a file header, or the end of the session
    wait_block_header = 20,
    wait_block = 30,          // the block data after its header
    check_partial_copy = 40,  // block by block, the part already on disk
    wait_message = 50,        // an in-band message after block number 0
    v5_receive = 60,          // version "5": one file's blocks, or the checks of its copy
    v5_linger = 70,           // version "5": after the last file, for a sender that missed its end
    // Sending.
    check_file = 100,
    open_session = 110,
    wait_session_ack = 120,
    next_of_batch = 128,
    send_file_header = 130,
    wait_file_answer = 140,
    send_block = 150,
    wait_block_ack = 160,
    wait_resume_number = 170,  // the block the peer resumes from
    send_block_check = 185,    // the check of the next block the peer holds
    wait_check_answer = 190,
    v5_send = 195,  // version "5": one file's blocks, or the checks of the peer's copy
    // The transfer is over.
    ended = 1000,
};

// What each step answers. 0 always means that no complete message has
// arrived yet (or, for the steps that start something, that nothing could
// start); every other value leads to its own transition.

enum class FileHeaderVerdict : uint8_t {  // REACKDEB
    none = 0,
    asked_again = 1,
    accepted = 2,
    check_partial_copy = 3,
    empty_file_last = 4,
    empty_file_more_follow = 5,
    v5_exchange = 6,  // version "5": the copy is chosen, the exchange starts
    refused = 255,  // disk full or disk error; the step set the status
};

enum class BlockHeaderVerdict : uint8_t {  // REHEADBLOC
    none = 0,
    unreadable = 1,
    message_follows = 2,
    complete = 3,
};

enum class BlockVerdict : uint8_t {  // REBLOC
    none = 0,
    taken = 1,
    last_file_done_or_fatal = 2,  // status 34, or 8 for a fatal block sequence
    file_done_more_follow = 3,
};

enum class PartialCopyVerdict : uint8_t {  // RRECONST
    none = 0,
    check_answered = 1,
    block_differs = 2,
    all_checked = 3,
};

enum class FileCheckVerdict : uint8_t {  // EMFICHVERIF
    no_file = 0,
    first_file_ready = 1,
    batch_file_ready = 2,
    take_next_name = 3,
};

enum class BatchVerdict : uint8_t {  // EMLOT
    list_unusable = 0,
    list_read = 1,
    next_name_given = 2,
};

enum class FileAnswerVerdict : uint8_t {  // AKHEADERFICH
    none = 0,
    accepted = 1,
    send_again = 2,
    refused = 3,
    check_blocks = 4,     // the peer holds part of the file: check it block by block
    resume_numbered = 5,  // the peer names the block to resume from
    v5_exchange = 6,      // version "5": the exchange starts
};

enum class SendBlockVerdict : uint8_t {  // EMBLOCK
    nothing_sent = 0,
    block_went_out = 2,
};

enum class BlockAckVerdict : uint8_t {  // AKBLOCK
    none = 0,
    unreadable_number = 1,
    go_on = 2,
    file_done_batch_goes_on = 3,
    file_done_command_over = 4,
    last_block_out = 5,
};

enum class ResumeNumberVerdict : uint8_t {  // AKRSS
    none = 0,
    unreadable = 1,
    received = 2,
};

enum class BlockCheckVerdict : uint8_t {  // EMRDD
    none = 0,
    none_left_last_file = 1,
    check_sent = 2,
    none_left_batch_goes_on = 3,
};

enum class CheckAnswerVerdict : uint8_t {  // AKRDD
    none = 0,
    matches_or_again = 1,
    differs = 2,
};

}  // namespace engine
