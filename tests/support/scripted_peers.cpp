#include "tests/support/scripted_peers.h"

#include <algorithm>

#include "tests/support/wire.h"

namespace testhost {

using namespace wire;

namespace {

constexpr uint64_t resend_after_ms = 5000;

std::string key_code(char letter) { return {DC3, letter}; }

// Position of the first DC3 followed by `letter` at or after `from`.
size_t find_key(const std::string& s, char letter, size_t from = 0) {
    // A DC3 at the very end does not match, so a key cut in two is found once its letter has
    // arrived.
    for (size_t i = s.find(DC3, from); i != std::string::npos && i + 1 < s.size(); i = s.find(DC3, i + 1))
        if (s[i + 1] == letter) return i;
    return std::string::npos;
}

}  // namespace

ScriptedSender::ScriptedSender(char version, std::string name, std::string data, uint32_t date, SenderFaults faults)
    : version_(version), agreed_(version), name_(std::move(name)), data_(std::move(data)), date_(date),
      faults_(faults) {}

uint16_t ScriptedSender::block_count() const {
    return static_cast<uint16_t>((data_.size() + block_size - 1) / block_size);
}

std::string ScriptedSender::opening() const {
    return std::string{ESC, '%', 'V', 'D', version_, '.', '0'} + key_code('A');
}

std::string ScriptedSender::header() const {
    std::string h = faults_.before_header;
    h += SOH;
    h += name_;
    h += EOT;
    h += 'C';
    h += 'A';
    h += hex8(faults_.announced_size.value_or(static_cast<uint32_t>(data_.size())));
    if (agreed_ >= '3') h += hex8(date_);
    return h + key_code('A');
}

std::string ScriptedSender::block(uint16_t k) {
    std::string_view bytes = std::string_view(data_).substr((k - 1) * block_size, block_size);
    size_t n = bytes.size();
    std::string m;
    m += FF;
    if (faults_.misnumbered_block == k) {
        faults_.misnumbered_block = 0;
        m += hex4(static_cast<uint16_t>(k + faults_.misnumber_by));
    } else {
        m += hex4(k);
    }
    if (agreed_ == '1') {
        size_t rem = n % 96;
        m += static_cast<char>(0x20 | (n / 96) | (rem >= 48 ? 0x40 : 0));
        m += sixbit_char(static_cast<uint8_t>(rem >= 48 ? rem - 48 : rem));
        m += key_code('A');
        m += encode_sixbit(bytes);
    } else {
        m += static_cast<char>(0x20 + n / 112);
        m += hex2(static_cast<uint8_t>(n % 112));
        uint8_t key = default_key;
        if (agreed_ >= '3') {
            key = static_cast<uint8_t>(agreed_ == '4' ? k * 53 : (k * 37) & 0x7F);
            m += hex2(key);
        }
        m += key_code('A');
        m += agreed_ == '4' ? encode8(bytes, key) : encode7(bytes, key, recode0d_);
    }
    m += hex4(agreed_ >= '3' ? crc16(bytes) : checksum0(bytes));
    return m + key_code('D');
}

std::string ScriptedSender::exchange(std::string_view in, uint64_t now_ms) {
    in_ += in;
    std::string out;
    auto send = [&](std::string msg) {
        last_message_ = msg;
        last_sent_ms_ = now_ms;
        out += msg;
    };
    switch (stage_) {
        case Stage::opening:
            send(opening());
            stage_ = Stage::wait_opening_answer;
            break;
        case Stage::wait_opening_answer:
            // In the answer take_opening() builds, 11 characters precede DC3, with the version at
            // index 8. Starting at 11 also keeps at - 3 in range.
            if (size_t at = find_key(in_, 'A', 11); at != std::string::npos) {
                agreed_ = std::min(version_, in_[at - 3]);
                in_.clear();
                send(header());
                stage_ = Stage::wait_header_answer;
            }
            break;
        case Stage::wait_header_answer:
            // H accepts and E refuses; D is met with an immediate end only under that fault, and
            // other letters, such as C from take_header(), bring the header again.
            if (size_t at = in_.find(DC3); at != std::string::npos && at + 1 < in_.size()) {
                char letter = in_[at + 1];
                // From version 3 the answer's flag byte says whether CR is escaped.
                recode0d_ = agreed_ >= '3' && at > 0 && (in_[at - 1] & 2);
                in_.clear();
                if (letter == 'H' && block_count() == 0) {
                    stage_ = Stage::done;
                } else if (letter == 'H') {
                    stage_ = Stage::blocks;
                    send(block(next_));
                } else if (letter == 'D' && faults_.end_check_at_once) {
                    send(std::string(8, '0') + key_code('A'));
                    stage_ = Stage::done;
                } else if (letter == 'E') {
                    stage_ = Stage::refused;
                } else {
                    send(header());
                }
            }
            break;
        case Stage::blocks:
            // Takes each complete answer in turn and leaves a half-arrived one in in_. The four
            // digits before DC3 name the block; an answer without them is dropped.
            for (size_t at = in_.find(DC3); at != std::string::npos && at + 1 < in_.size(); at = in_.find(DC3)) {
                char letter = in_[at + 1];
                auto n = at >= 4 ? parse_hex(std::string_view(in_).substr(at - 4, 4)) : std::nullopt;
                in_.erase(0, at + 2);
                if (!n) continue;
                // An H for another block is ignored, so a repeated answer cannot advance next_.
                // With three blocks, H for 3 makes next_ 4 and ends the transfer.
                if (letter == 'H' && *n == next_) {
                    if (++next_ > block_count()) {
                        stage_ = Stage::done;
                        return out;
                    }
                    send(block(next_));
                } else if (letter == 'E' && *n == next_) {
                    send(block(next_));
                } else if (letter == 'B') {
                    next_ = static_cast<uint16_t>(*n + 1);
                    send(block(next_));
                }
            }
            break;
        case Stage::done:
        case Stage::refused:
            return out;
    }
    if (out.empty() && now_ms - last_sent_ms_ > resend_after_ms) {
        // Built afresh, because last_message_ may hold a misnumbered first sending; the waiting
        // stages repeat the stored text.
        if (stage_ == Stage::blocks)
            send(block(next_));
        else if (stage_ != Stage::opening)
            send(last_message_);
    }
    return out;
}

ScriptedReceiver::ScriptedReceiver(char answer_version, bool refuse_blocks, uint16_t resume_after)
    : version_(answer_version), refuse_blocks_(refuse_blocks), resume_after_(resume_after) {}

std::string ScriptedReceiver::exchange(std::string_view in, uint64_t) {
    in_ += in;
    std::string out;
    for (;;) {
        std::string more;
        switch (stage_) {
            case Stage::opening:
                more = take_opening();
                break;
            case Stage::header:
                more = take_header();
                break;
            case Stage::blocks:
                more = take_blocks();
                break;
        }
        if (more.empty()) return out;
        out += more;
    }
}

std::string ScriptedReceiver::take_opening() {
    size_t at = find_key(in_, 'A', 5);
    if (at == std::string::npos || in_.compare(at - 5, 2, "VD") != 0) return {};
    offered_ = in_[at - 3];
    speaks_ = version_;  // a sender takes the version answered
    in_.erase(0, at + 2);
    if (deaf_from_ != 0 && offered_ >= deaf_from_) {
        ++ignored_;
        return {};
    }
    stage_ = Stage::header;
    return std::string("Razu-RIZ") + version_ + ".0" + key_code('A');
}

std::string ScriptedReceiver::take_header() {
    size_t soh = in_.find(SOH);
    if (soh == std::string::npos) return {};
    size_t at = find_key(in_, 'A', soh);
    if (at == std::string::npos) return {};
    std::string body = in_.substr(soh + 1, at - soh - 1);
    in_.erase(0, at + 2);
    size_t fixed = speaks_ >= '3' ? 19 : 11;  // EOT, two flag bytes, size and date
    if (body.size() <= fixed) return speaks_ >= '3' ? std::string("B") + key_code('C') : key_code('C');
    size_t name_len = body.size() - fixed;
    name_ = body.substr(0, name_len);
    after_eot_ = body[name_len + 1];
    size_ = parse_hex(std::string_view(body).substr(name_len + 3, 8)).value_or(0);
    data_.assign(size_, '\0');
    have_.assign((size_ + block_size - 1) / block_size, false);
    stage_ = Stage::blocks;
    complete_ = size_ == 0;
    if (resume_after_ > 0 && resume_after_ < have_.size()) {
        std::fill_n(have_.begin(), resume_after_, true);
        return std::string("B") + key_code('D') + hex4(resume_after_) + key_code('D');
    }
    return speaks_ >= '3' ? std::string("B") + key_code('H') : key_code('H');
}

std::string ScriptedReceiver::take_blocks() {
    size_t start = in_.find(FF);
    if (start == std::string::npos) return {};
    size_t head_end = find_key(in_, 'A', start);
    if (head_end == std::string::npos) return {};
    size_t end = find_key(in_, 'D', head_end + 2);
    if (end == std::string::npos) return {};
    std::string head = in_.substr(start + 1, head_end - start - 1);
    std::string payload = in_.substr(head_end + 2, end - head_end - 2);
    in_.erase(0, end + 2);
    if (head.size() < 7 || payload.size() < 5) return {};
    uint16_t k = static_cast<uint16_t>(parse_hex(head.substr(0, 4)).value_or(0));
    std::string check = payload.substr(payload.size() - 4);
    payload.resize(payload.size() - 4);
    uint8_t key = default_key;
    if (speaks_ >= '3' && head.size() >= 9) {
        keys_.push_back(head.substr(7, 2));
        key = static_cast<uint8_t>(parse_hex(head.substr(7, 2)).value_or(0));
    }
    std::string bytes = speaks_ >= '4' ? decode8(payload, key) : decode7(payload, key);
    bool known = k >= 1 && k <= have_.size();
    size_t expected = known ? std::min<size_t>(block_size, size_ - (k - 1) * block_size) : 0;
    uint16_t sum = speaks_ >= '3' ? crc16(bytes) : checksum0(bytes);
    if (refuse_blocks_ || !known || bytes.size() != expected || hex4(sum) != check) {
        ++bad_checks_;
        return hex4(k) + key_code('E');
    }
    data_.replace((k - 1) * block_size, bytes.size(), bytes);
    have_[k - 1] = true;
    complete_ = std::all_of(have_.begin(), have_.end(), [](bool b) { return b; });
    return hex4(k) + key_code('H');
}

}  // namespace testhost
