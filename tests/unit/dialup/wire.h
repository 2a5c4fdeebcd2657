// Block messages and timed silence for driving one side of a transfer.
#pragma once

#include <functional>

#include "dialup_fixture.h"
#include "protocol/check.h"
#include "protocol/encodings.h"
#include "protocol/hexfield.h"

namespace dialup::test {

// A block message as a sender of the given version sends it (7-bit).
inline std::string block_message(uint16_t k, const std::string& data, char version = '3') {
    const auto* src = reinterpret_cast<const uint8_t*>(data.data());
    const auto n = static_cast<uint16_t>(data.size());
    std::vector<uint8_t> units(protocol::ptemp_size), out(2 * protocol::ptemp_size);
    uint8_t key = 0;
    const bool v3 = version >= '3';
    const uint16_t m = protocol::SupCvt8To7_4(src, out.data(), n, true, !v3, key, units.data());
    return "\x0C" + protocol::HexW(k) + static_cast<char>(0x20 + n / 112) + protocol::Hexb(n % 112) +
           (v3 ? protocol::Hexb(key) : "") + DC3A + std::string(reinterpret_cast<char*>(out.data()), m) +
           protocol::HexW(v3 ? protocol::chek1(src, n) : protocol::chek0(src, n)) + "\x13" "D";
}

struct Heard {
    double at;
    std::string bytes;
};

// Calls the channel every 250 ms with no input until it ends or `limit`
// seconds have passed; returns what it sent, with the time of each send.
// `reply` may answer an output with input for the next call.
inline std::vector<Heard> silence(Chan& ch, double limit, double& ended_at,
                                  const std::function<std::string(const std::string&)>& reply = nullptr) {
    std::vector<Heard> heard;
    std::string next;
    ended_at = -1;
    for (int step = 1; step <= limit * 4; ++step) {
        platform::clock::advance_ms(250);
        ch.call(next);
        next.clear();
        const std::string out = ch.output();
        if (!out.empty()) {
            heard.push_back({step / 4.0, out});
            if (reply) next = reply(out);
        }
        if (ch.over()) {
            ended_at = step / 4.0;
            break;
        }
    }
    return heard;
}

}  // namespace dialup::test
