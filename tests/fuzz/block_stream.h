// A line that damages a real transfer: the input is a list of operations on
// the block messages of a known file (send block k, send it with one byte
// changed, send its first bytes only, add noise, let time pass). Whatever
// the operations, a received file marked complete must equal the source,
// and any other received file must hold whole blocks of it, in order.
//
// Damage never forges a message: a changed byte is kept only when no
// receiver can then take the message for the block with other data (a CRC
// collision would fool any receiver), and noise holds neither FF nor DC3,
// so it can neither start a block header nor end a message.
#pragma once

#include <string>
#include <vector>

#include "blocks.h"
#include "fuzz_input.h"
#include "messages.h"

namespace fuzz {

inline constexpr size_t stream_sizes[8] = {1, 1679, 1680, 1681, 3361, 5040, 8401, 16800};

struct Delivery {
    std::string bytes;
    uint64_t advance_ms;
};

class BlockStream {
public:
    BlockStream(size_t size, char version) : source_(random_bytes(size, 77)), version_(version) {
        for (size_t at = 0, k = 1; at < size; at += 1680, ++k)
            blocks_.push_back(block_message(static_cast<uint16_t>(k), source_.substr(at, 1680), version));
    }

    const std::string& source() const { return source_; }
    const std::vector<std::string>& messages() const { return blocks_; }

    std::vector<Delivery> read(Input& in) {
        std::vector<Delivery> out;
        std::string pending;
        while (!in.empty()) {
            uint8_t op = in.byte();
            size_t k = in.byte() % blocks_.size();
            const std::string& block = blocks_[k];
            switch (op % 6) {
            case 0:
            case 1:
                pending += block;
                break;
            case 2:
                pending += damaged(k, in.word(), in.byte());
                break;
            case 3:
                pending += block.substr(0, 1 + in.word() % block.size());
                break;
            case 4:
                pending += noise(in.bytes(in.byte()));
                break;
            case 5:
                out.push_back({pending, clock_steps_ms[in.byte() & 7]});
                pending.clear();
                break;
            }
        }
        out.push_back({pending, 10});
        return out;
    }

    // The file as received is the source, or whole blocks of it. A block
    // that differs but carries the check of a genuine block is a CRC-16
    // collision: the 16-bit check cannot tell, so it is no fault of the
    // receiver (damaged bytes, noise and a message cut short may run
    // together into one message whose check field is a real block's).
    void check_received(const std::string& got, bool complete) const {
        if (got != source_.substr(0, got.size()) && collision(got)) {
            trace("a CRC-16 collision let a damaged block through");
            return;
        }
        if (complete) {
            FUZZ_CHECK(got == source_);
            return;
        }
        FUZZ_CHECK(got.size() <= source_.size());
        FUZZ_CHECK(got.size() % 1680 == 0 || got.size() == source_.size());
        FUZZ_CHECK(source_.compare(0, got.size(), got) == 0);
    }

private:
    bool collision(const std::string& got) const {
        size_t k = 0;
        while (got.compare(k * 1680, 1680, source_, k * 1680, 1680) == 0) ++k;
        std::string wrong = got.substr(k * 1680, 1680);
        if (wrong.empty()) return false;
        uint16_t crc = protocol::chek1(bytes_of(wrong), wrong.size());
        for (size_t at = 0; at < source_.size(); at += 1680) {
            std::string genuine = source_.substr(at, 1680);
            if (protocol::chek1(bytes_of(genuine), genuine.size()) == crc) return true;
        }
        return false;
    }

    static constexpr size_t header_size = 12;  // versions "3" and "4"

    std::string damaged(size_t k, uint16_t where, uint8_t change) const {
        std::string b = blocks_[k];
        size_t at = header_size + where % (b.size() - header_size - 2);
        b[at] = static_cast<char>(b[at] ^ (change | 1));
        return harmless(b, k) ? b : blocks_[k];
    }

    // Whether a receiver can take a damaged message for block k with other
    // data than block k's. It reads the message through the first DC3 after
    // the header and the byte after it (whatever that byte, as the dial-up
    // variant does), decodes the payload and compares the check field.
    bool harmless(const std::string& b, size_t k) const {
        size_t end = b.find('\x13', header_size);
        if (end == std::string::npos || end + 1 >= b.size() || end < header_size + 5) return true;
        int16_t err = 0;
        auto key = static_cast<uint8_t>(protocol::readhex(b.substr(8, 2), err));
        if (err != 0) return true;
        size_t m = end - 4 - header_size;
        const auto* run = bytes_of(b) + header_size;
        std::vector<uint8_t> data(2 * m + 8), units(2 * m + 8);
        uint16_t n = version_ >= '4'
                         ? protocol::SupCvt8To8e(run, data.data(), static_cast<uint16_t>(m), key)
                         : protocol::SupCvt7To8_1(run, data.data(), static_cast<uint16_t>(m), key,
                                                  units.data(), units.size());
        if (n == 0 || HexW(protocol::chek1(data.data(), n)) != b.substr(end - 4, 4)) return true;
        return std::string(data.begin(), data.begin() + n) == source_.substr(k * 1680, 1680);
    }

    static std::string noise(std::string bytes) {
        for (char& c : bytes)
            if (c == '\x0C' || c == '\x13') c = ' ';
        return bytes;
    }

    std::string source_;
    char version_;
    std::vector<std::string> blocks_;
};

}  // namespace fuzz
