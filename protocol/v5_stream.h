// The file exchange of version "5" once the header is answered, without
// any I/O: the sender keeps up to a window of blocks in flight and goes
// back on a receiver's word or on its own timer; the receiver takes blocks
// in order, asks once per gap, checks a partial copy block by block with
// many checks in flight, and marks the copy complete only when every block
// is on its disk and the digest of what it holds is the sender's. The
// callers own the line, the files and the clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/v5_digests.h"
#include "protocol/v5_wire.h"

namespace protocol::v5 {

// Setbacks (go-backs, resends on the timer) without a block confirmed
// beyond the highest so far, after which the sender gives up.
inline constexpr int max_setbacks = 32;
// The shortest wait for progress before the sender sends again.
inline constexpr uint64_t min_resend_ms = 3000;
// Once the line's rate is known, what is in flight is kept to what it
// carries in the shortest round trip and this much more, and never below
// min_in_flight blocks: a slow line does not hold minutes of blocks that a
// going back would have to wait behind.
inline constexpr uint64_t queue_ms = 1000;
inline constexpr uint64_t min_in_flight = 4;
// Gaps asked for without a block written in between, after which a
// receiver gives up.
inline constexpr int max_damaged = 256;

// The whole blocks of a copy of `copy_size` bytes that a receiver keeps
// (or checks) of a file of `size` bytes: never the last block, which
// always travels, since its acknowledgement is the one that waits for the
// file's digest. Both ends hold to it, whatever number the other names.
uint64_t kept_blocks(uint64_t size, uint64_t copy_size);

// The file a sender reads: exactly n bytes at offset, false otherwise.
class SourceFile {
public:
    virtual ~SourceFile() = default;
    virtual bool read(uint64_t offset, uint8_t* buf, size_t n) = 0;
};

// The copy a receiver writes.
class CopyFile {
public:
    virtual ~CopyFile() = default;
    // Appends n bytes at the end of what the copy holds.
    virtual bool append(const uint8_t* data, size_t n) = 0;
    virtual bool read(uint64_t offset, uint8_t* buf, size_t n) = 0;
    // Cuts the copy to `size` bytes.
    virtual bool cut(uint64_t size) = 0;
    // Commits the data and marks the copy complete.
    virtual bool mark_complete() = 0;
};

enum class Outcome {
    running,
    complete,     // sender: the receiver holds the whole file, digest checked
    refused,      // the receiver refused the file's end (why says why)
    file_error,   // the local file could not be read or written
    given_up,     // sender: no progress after max_setbacks; receiver: too many bad blocks
};

// Keeps the digest of a file's first blocks, fed in order: from the data at
// hand when it is the next block, otherwise by reading the file again.
class DigestTrail {
public:
    explicit DigestTrail(uint64_t size) : size_(size) {}
    void take(uint64_t k, const uint8_t* data, uint16_t n);
    // Reads and adds blocks up to `upto`, at most `budget` of them.
    template <typename File>
    bool catch_up(File& f, uint64_t upto, uint64_t budget);
    uint64_t blocks() const { return hashed_; }
    Digest value() const { return digest_.value(); }

private:
    uint64_t size_;
    uint64_t hashed_ = 0;
    FileDigest digest_;
};

class Sender {
public:
    Sender(SourceFile& file, uint64_t size, uint16_t window, uint64_t now_ms);
    // The header's answer: blocks follow after `held`, or the first `held`
    // blocks are checked first.
    void start(const HeaderAnswer& a);

    // Takes what arrived and returns what to send now, at most `room` bytes
    // (a message never goes in part). output_left: everything sent before
    // has left this end of the line; the resend timer runs only then.
    std::string exchange(std::string_view in, size_t room, bool output_left, uint64_t now_ms);

    Outcome outcome() const { return outcome_; }
    Refusal why() const { return why_; }
    // Bytes the receiver confirmed holding.
    uint64_t confirmed_bytes() const;
    // Blocks sent and not confirmed yet.
    uint64_t unconfirmed_blocks() const { return sent_max_ - acked_; }
    // The block (or check) it sends next when it has room: after a going
    // back, one it sent before.
    uint64_t next_to_send() const { return next_; }

private:
    void take_message(const Message& m, uint64_t now_ms);
    void take_answer(Answer a, uint64_t n, uint64_t now_ms);
    void progress(uint64_t acked, uint64_t now_ms);
    void setback(uint64_t from);
    void measure_rate(uint64_t now_ms);
    uint64_t allowed_in_flight() const;
    std::string checks_out(size_t room);
    std::string blocks_out(size_t room, uint64_t now_ms);
    bool read_block(uint64_t k, std::string& data);

    SourceFile& file_;
    std::string in_;
    uint64_t size_, last_;
    uint16_t window_;
    uint64_t in_flight_;  // blocks that may be unconfirmed now, up to window_
    bool checking_ = false;
    uint64_t check_upto_ = 0;  // blocks to check
    uint64_t acked_ = 0;       // blocks confirmed (or checked)
    uint64_t next_ = 1;        // the next block (or check) to send
    uint64_t best_ = 0;
    int setbacks_ = 0;
    bool digest_sent_ = false;
    uint64_t last_progress_ms_;
    // One round-trip sample at a time: a block and when it first went out.
    uint64_t sample_block_ = 0, sample_ms_ = 0;
    uint64_t srtt_ms_ = 0, min_rtt_ms_ = 0;
    // Blocks confirmed per millisecond, measured over a quarter of a second
    // or more: with the shortest round trip it bounds what is in flight.
    double rate_ = 0;
    uint64_t rate_mark_ms_ = 0, rate_mark_acked_ = 0;
    uint64_t sent_max_ = 0;
    DigestTrail trail_;
    Outcome outcome_ = Outcome::running;
    Refusal why_ = Refusal::disk;
};

class Receiver {
public:
    // A copy holding `held` whole blocks: kept as they are (verify false)
    // or checked against the sender's blocks first.
    Receiver(CopyFile& file, uint64_t size, uint64_t held, bool verify);

    std::string exchange(std::string_view in);

    Outcome outcome() const { return outcome_; }
    // Bytes the copy holds that are written or checked.
    uint64_t written_bytes() const;
    bool checking() const { return checking_; }

private:
    void take_block(const Message& m, std::string& out);
    void take_check(const Message& m, std::string& out);
    void finish(std::string& out);
    void ask(Answer a, std::string& out);

    CopyFile& file_;
    std::string in_;
    uint64_t size_, last_;
    bool checking_;
    uint64_t held_;
    uint64_t written_;  // blocks on disk, or checked identical while checking
    bool asked_ = false;  // the current gap was asked for
    uint64_t ask_high_ = 0;  // the highest block seen since
    bool differed_ = false;
    bool have_digest_ = false;
    Digest digest_{};
    int bad_ = 0;  // gaps asked for since the last block written
    bool moved_ = false;     // this call wrote or checked a block
    bool repeated_ = false;  // this call saw a block it already holds
    DigestTrail trail_;
    Outcome outcome_ = Outcome::running;
};

// After a copy is complete, a sender that missed its acknowledgement sends
// the end of the file again (blocks, the digest) before it hears it, and
// then the session end "Q", or the next file's header.
struct LateInput {
    // The last block's acknowledgement when a block or the digest came
    // again; "" otherwise.
    std::string answer;
    // Bytes read from the front of the input: those messages, the session
    // end, and whatever unreadable or out-of-place came before them. What
    // follows is left for its own reader: an incomplete message, the next
    // file's header, the bytes after the session end.
    size_t used = 0;
    bool session_end = false;
};
LateInput read_late_input(std::string_view in, uint64_t last_block);

}  // namespace protocol::v5
