#include "protocol/v5_stream.h"

#include <algorithm>

#include "protocol/encodings.h"

namespace protocol::v5 {

namespace {

// Blocks the digest catches up on in one call, so a long resumed part is
// read over several calls instead of holding the channel.
constexpr uint64_t catch_up_per_call = 4096;

// Cuts every complete message from the front of `in`, in order.
template <typename Take>
void each_message(std::string& in, Take take) {
    size_t at = 0;
    for (;;) {
        const Message m = next_message(std::string_view(in).substr(at));
        if (m.kind == Message::Kind::none) break;
        at += m.length;
        take(m);
    }
    in.erase(0, at);
}

const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

}  // namespace

uint64_t kept_blocks(uint64_t size, uint64_t copy_size) {
    const uint64_t last = blocks_of(size);
    return last == 0 ? 0 : std::min(copy_size / 1680, last - 1);
}

void DigestTrail::take(uint64_t k, const uint8_t* data, uint16_t n) {
    if (k != hashed_ + 1) return;
    digest_.add(data, n);
    ++hashed_;
}

template <typename File>
bool DigestTrail::catch_up(File& f, uint64_t upto, uint64_t budget) {
    uint8_t buf[1680];
    for (; hashed_ < upto && budget > 0; --budget) {
        const uint16_t n = block_length(size_, hashed_ + 1);
        if (!f.read(block_offset(hashed_), buf, n)) return false;
        take(hashed_ + 1, buf, n);
    }
    return true;
}

// --- Sender -------------------------------------------------------------

Sender::Sender(SourceFile& file, uint64_t size, uint16_t window, uint64_t now_ms)
    : file_(file), size_(size), last_(blocks_of(size)), window_(std::max(window, min_window)),
      in_flight_(window_), last_progress_ms_(now_ms), trail_(size) {}

void Sender::start(const HeaderAnswer& a) {
    const uint64_t held = std::min(a.held, kept_blocks(size_, size_));
    checking_ = a.kind == HeaderAnswer::Kind::verify && held > 0;
    if (checking_) {
        check_upto_ = held;
    } else {
        acked_ = best_ = held;
    }
    next_ = acked_ + 1;
    sent_max_ = acked_;
    if (last_ == 0) outcome_ = Outcome::complete;
}

uint64_t Sender::confirmed_bytes() const { return std::min(block_offset(acked_), size_); }

void Sender::progress(uint64_t acked, uint64_t now_ms) {
    if (acked <= acked_) return;
    in_flight_ = std::min<uint64_t>(window_, in_flight_ + (acked - acked_));
    acked_ = acked;
    last_progress_ms_ = now_ms;
    if (acked_ > best_) {
        best_ = acked_;
        setbacks_ = 0;
    }
    if (sample_block_ != 0 && acked_ >= sample_block_) {
        const uint64_t rtt = now_ms - sample_ms_;
        srtt_ms_ = srtt_ms_ == 0 ? rtt : (7 * srtt_ms_ + rtt) / 8;
        min_rtt_ms_ = min_rtt_ms_ == 0 ? std::max<uint64_t>(rtt, 1) : std::min(min_rtt_ms_, std::max<uint64_t>(rtt, 1));
        sample_block_ = 0;
    }
    measure_rate(now_ms);
    next_ = std::max(next_, acked_ + 1);
}

void Sender::measure_rate(uint64_t now_ms) {
    if (rate_mark_ms_ == 0) {
        rate_mark_ms_ = now_ms == 0 ? 1 : now_ms;
        rate_mark_acked_ = acked_;
        return;
    }
    if (now_ms < rate_mark_ms_ + 250) return;
    const double now_rate = static_cast<double>(acked_ - rate_mark_acked_) / static_cast<double>(now_ms - rate_mark_ms_);
    rate_ = rate_ == 0 ? now_rate : (3 * rate_ + now_rate) / 4;
    rate_mark_ms_ = now_ms;
    rate_mark_acked_ = acked_;
}

uint64_t Sender::allowed_in_flight() const {
    if (rate_ == 0 || min_rtt_ms_ == 0) return in_flight_;
    const auto carried = static_cast<uint64_t>(rate_ * static_cast<double>(min_rtt_ms_ + queue_ms));
    return std::min(in_flight_, std::max(min_in_flight, carried));
}

void Sender::setback(uint64_t from) {
    if (++setbacks_ > max_setbacks) {
        outcome_ = Outcome::given_up;
        return;
    }
    next_ = from + 1;
    // Each going back halves what may be in flight, so a line that damages
    // many blocks costs few blocks sent in vain; progress doubles it again.
    in_flight_ = std::max<uint64_t>(min_window, in_flight_ / 2);
    digest_sent_ = false;
    sample_block_ = 0;  // a resent block's answer says nothing of the round trip
}

void Sender::take_answer(Answer a, uint64_t n, uint64_t now_ms) {
    // A count beyond what went out, or behind what is confirmed, is no
    // answer a receiver can honestly give: it is ignored.
    if (n > sent_max_ || n < acked_) return;
    if (checking_) {
        switch (a) {
        case Answer::taken:
            progress(n, now_ms);
            if (acked_ == check_upto_) checking_ = false;
            break;
        case Answer::differs:
            if (n >= check_upto_) return;
            progress(n, now_ms);
            acked_ = n;  // the receiver cut its copy there
            checking_ = false;
            next_ = n + 1;
            break;
        case Answer::check_again:
            progress(n, now_ms);
            setback(n);
            break;
        case Answer::go_back:
            break;
        }
        if (!checking_) sent_max_ = acked_;
        return;
    }
    switch (a) {
    case Answer::taken:
        progress(n, now_ms);
        if (acked_ == last_) outcome_ = Outcome::complete;
        break;
    case Answer::go_back:
        progress(n, now_ms);
        setback(n);
        break;
    case Answer::differs:
    case Answer::check_again:
        break;
    }
}

void Sender::take_message(const Message& m, uint64_t now_ms) {
    if (outcome_ != Outcome::running) return;
    if (m.kind == Message::Kind::answer) take_answer(m.answer, m.number, now_ms);
    if (m.kind == Message::Kind::refusal) {
        outcome_ = Outcome::refused;
        why_ = m.why;
    }
}

bool Sender::read_block(uint64_t k, std::string& data) {
    data.resize(block_length(size_, k));
    if (file_.read(block_offset(k - 1), reinterpret_cast<uint8_t*>(data.data()), data.size())) return true;
    outcome_ = Outcome::file_error;
    return false;
}

std::string Sender::checks_out(size_t room) {
    std::string out, data;
    const size_t size = number_digits + 8 + 2;
    const uint64_t allowed = allowed_in_flight();
    for (; next_ <= check_upto_ && next_ <= acked_ + allowed && out.size() + size <= room; ++next_) {
        if (!read_block(next_, data)) return out;
        trail_.take(next_, bytes(data), static_cast<uint16_t>(data.size()));
        out += check_message(next_, crc32_of(bytes(data), data.size()));
        sent_max_ = std::max(sent_max_, next_);
    }
    return out;
}

std::string Sender::blocks_out(size_t room, uint64_t now_ms) {
    std::string out, data;
    const uint64_t allowed = allowed_in_flight();
    for (; next_ <= last_ && next_ <= acked_ + allowed && out.size() + max_block_message <= room; ++next_) {
        if (!read_block(next_, data)) return out;
        trail_.take(next_, bytes(data), static_cast<uint16_t>(data.size()));
        out += block_message(next_, bytes(data), static_cast<uint16_t>(data.size()), RazuXor);
        if (sample_block_ == 0 && next_ > sent_max_) {
            sample_block_ = next_;
            sample_ms_ = now_ms;
        }
        sent_max_ = std::max(sent_max_, next_);
    }
    if (!trail_.catch_up(file_, sent_max_, catch_up_per_call)) outcome_ = Outcome::file_error;
    const size_t digest_size = 1 + 64 + 2;
    if (next_ > last_ && !digest_sent_ && trail_.blocks() == last_ && out.size() + digest_size <= room) {
        out += digest_message(trail_.value());
        digest_sent_ = true;
    }
    return out;
}

std::string Sender::exchange(std::string_view in, size_t room, bool output_left, uint64_t now_ms) {
    in_ += in;
    each_message(in_, [&](const Message& m) { take_message(m, now_ms); });
    if (outcome_ != Outcome::running) return {};
    // While sent bytes are still leaving, no answer to them can be late.
    if (!output_left) last_progress_ms_ = now_ms;
    const uint64_t wait = std::max(min_resend_ms, 3 * srtt_ms_);
    if (now_ms - last_progress_ms_ >= wait) {
        last_progress_ms_ = now_ms;
        setback(acked_);
        if (outcome_ != Outcome::running) return {};
    }
    return checking_ ? checks_out(room) : blocks_out(room, now_ms);
}

// --- Receiver -------------------------------------------------------------

Receiver::Receiver(CopyFile& file, uint64_t size, uint64_t held, bool verify)
    : file_(file), size_(size), last_(blocks_of(size)),
      held_(std::min(held, kept_blocks(size, size))), trail_(size) {
    checking_ = verify && held_ > 0;
    written_ = checking_ ? 0 : held_;
    // Kept blocks are followed at once by those that come: whatever the
    // copy holds after them goes.
    if (!checking_ && !file_.cut(block_offset(held_))) outcome_ = Outcome::file_error;
}

uint64_t Receiver::written_bytes() const { return std::min(block_offset(written_), size_); }

void Receiver::ask(Answer a, std::string& out) {
    if (asked_) return;
    if (++bad_ > max_damaged) outcome_ = Outcome::given_up;
    asked_ = true;
    out += answer(a, written_);
}

void Receiver::take_block(const Message& m, std::string& out) {
    if (checking_) return;  // blocks sent before the sender took a "differs"
    if (!m.check_ok) {
        ask(Answer::go_back, out);
        return;
    }
    if (m.number != 0 && m.number <= written_) {
        repeated_ = true;
        return;
    }
    if (m.number != written_ + 1 || m.data.size() != block_length(size_, m.number)) {
        // A number at or below the highest seen since the question means
        // the sender went back, and the block it went back for was lost
        // again: the gap is asked for once more.
        if (asked_ && m.number <= ask_high_) asked_ = false;
        ask_high_ = m.number;
        ask(Answer::go_back, out);
        return;
    }
    if (!file_.append(bytes(m.data), m.data.size())) {
        outcome_ = Outcome::file_error;
        out += refusal(Refusal::disk);
        return;
    }
    trail_.take(m.number, bytes(m.data), static_cast<uint16_t>(m.data.size()));
    ++written_;
    asked_ = false;
    bad_ = 0;
    moved_ = true;
}

void Receiver::take_check(const Message& m, std::string& out) {
    if (!checking_) {
        // The sender missed the answer that ended the checks.
        if (differed_ && !asked_) {
            asked_ = true;
            out += answer(Answer::differs, written_);
        } else {
            repeated_ = true;
        }
        return;
    }
    if (m.number <= written_) {
        repeated_ = true;
        return;
    }
    if (m.number != written_ + 1) {
        ask(Answer::check_again, out);
        return;
    }
    uint8_t own[1680];
    if (!file_.read(block_offset(written_), own, 1680)) {
        outcome_ = Outcome::file_error;
        out += refusal(Refusal::disk);
        return;
    }
    asked_ = false;
    if (crc32_of(own, 1680) != m.crc) {
        if (!file_.cut(block_offset(written_))) {
            outcome_ = Outcome::file_error;
            out += refusal(Refusal::disk);
            return;
        }
        checking_ = false;
        differed_ = true;
        out += answer(Answer::differs, written_);
        return;
    }
    trail_.take(m.number, own, 1680);
    ++written_;
    moved_ = true;
    if (written_ < held_) return;
    // Every block checked is the sender's: what the copy holds after them
    // goes, and the blocks that follow are written there.
    checking_ = false;
    if (!file_.cut(block_offset(written_))) {
        outcome_ = Outcome::file_error;
        out += refusal(Refusal::disk);
    }
}

void Receiver::finish(std::string& out) {
    while (trail_.blocks() < last_)
        if (!trail_.catch_up(file_, last_, catch_up_per_call)) {
            outcome_ = Outcome::file_error;
            out += refusal(Refusal::disk);
            return;
        }
    if (trail_.value() != digest_) {
        outcome_ = Outcome::refused;
        out += refusal(Refusal::digest);
        return;
    }
    if (!file_.mark_complete()) {
        outcome_ = Outcome::file_error;
        out += refusal(Refusal::disk);
        return;
    }
    outcome_ = Outcome::complete;
    out += answer(Answer::taken, last_);
}

std::string Receiver::exchange(std::string_view in) {
    in_ += in;
    std::string out;
    moved_ = repeated_ = false;
    each_message(in_, [&](const Message& m) {
        if (outcome_ != Outcome::running) return;
        switch (m.kind) {
        case Message::Kind::block: take_block(m, out); break;
        case Message::Kind::check: take_check(m, out); break;
        case Message::Kind::digest:
            have_digest_ = true;
            digest_ = m.digest;
            break;
        case Message::Kind::junk:
            ask(checking_ ? Answer::check_again : Answer::go_back, out);
            break;
        default: break;
        }
    });
    if (outcome_ != Outcome::running) return out;
    if (!trail_.catch_up(file_, written_, catch_up_per_call)) {
        outcome_ = Outcome::file_error;
        return out + refusal(Refusal::disk);
    }
    if (!checking_ && written_ == last_ && have_digest_) {
        finish(out);
        return out;
    }
    // One acknowledgement for every block of this call; the last block's
    // waits for the digest.
    if (moved_ || repeated_) out += answer(Answer::taken, std::min(written_, last_ == 0 ? 0 : last_ - 1));
    return out;
}

LateInput read_late_input(std::string_view in, uint64_t last_block) {
    LateInput late;
    for (size_t at = 0; !late.session_end;) {
        const Message m = next_message(in.substr(at));
        if (m.kind == Message::Kind::none) break;
        at += m.length;
        switch (m.kind) {
        case Message::Kind::block:
        case Message::Kind::digest:
            late.answer = answer(Answer::taken, last_block);
            late.used = at;
            break;
        case Message::Kind::session_end:
            late.session_end = true;
            late.used = at;
            break;
        default: break;  // read with what follows only if a late message does
        }
    }
    return late;
}

}  // namespace protocol::v5
