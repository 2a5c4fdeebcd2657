#include "protocol/framing.h"

#include <cstring>

namespace protocol {

namespace {

// Moves the bytes from `from` to `lin` down to position 0 and ends them
// with a zero byte; returns how many remain.
uint16_t drop_front(uint8_t* buf, size_t from, uint16_t lin) {
    const size_t rest = lin - from;
    std::memmove(buf, buf + from, rest);
    buf[rest] = 0;
    return static_cast<uint16_t>(rest);
}

bool append(uint8_t* buf, size_t capacity, const void* bytes, size_t n, uint16_t& pout) {
    if (size_t{pout} + n + 1 > capacity || size_t{pout} + n > 0xFFFF) return false;
    std::memcpy(buf + pout, bytes, n);
    pout = static_cast<uint16_t>(pout + n);
    buf[pout] = 0;
    return true;
}

const uint8_t* find_byte(const uint8_t* buf, size_t from, size_t to, uint8_t b) {
    if (from >= to) return nullptr;
    return static_cast<const uint8_t*>(std::memchr(buf + from, b, to - from));
}

}  // namespace

void straz1(uint8_t* buf, uint16_t& a, uint16_t& b, uint16_t& c) {
    buf[0] = 0;
    a = b = c = 0;
}

bool strpcon(uint8_t* buf, size_t capacity, const std::string& s, uint16_t& pout) {
    return append(buf, capacity, s.data(), s.size(), pout);
}

bool bufcon(uint8_t* buf, size_t capacity, uint16_t n, const uint8_t* bytes, uint16_t& pout) {
    return append(buf, capacity, bytes, n, pout);
}

// A candidate that fails on a byte before the last one held makes the search
// restart one byte after its previous start. Every start up to the
// candidate's own would find the same anchor and fail the same way, so the
// search jumps straight past the candidate; only the "not enough bytes"
// stop of a start in between has to be reproduced.
std::string sequence3(uint8_t* buf, const std::string& pattern, uint16_t& lin, uint16_t& pin,
                      uint16_t& din) {
    const size_t n = pattern.size();
    const size_t q = pattern.find_first_not_of('?');
    if (lin == din) return {};
    din = lin;
    if (n == 0 || q == std::string::npos) return {};

    size_t p = pin;
    if (lin < p + n) return {};
    const uint8_t anchor = static_cast<uint8_t>(pattern[q]);
    for (;;) {
        const uint8_t* hit = find_byte(buf, p + q, lin, anchor);
        if (hit == nullptr) {
            pin = static_cast<uint16_t>(lin - q);
            return {};
        }
        const size_t f = static_cast<size_t>(hit - buf);
        const size_t s = f - q;
        size_t i = q + 1;
        while (i < n && s + i < lin &&
               (pattern[i] == '?' || static_cast<uint8_t>(pattern[i]) == buf[s + i])) {
            ++i;
        }
        if (i == n) {
            std::string message(reinterpret_cast<const char*>(buf + s), n);
            lin = drop_front(buf, s + n, lin);
            pin = 0;
            din = 0;
            return message;
        }
        if (s + i + 1 >= lin) {
            // Ran out of bytes, or differs on the last byte held: look at
            // this candidate again when more bytes have arrived.
            pin = static_cast<uint16_t>(s);
            return {};
        }
        p = s + 1;
        if (lin < p + n) {
            pin = static_cast<uint16_t>(lin - n + 1);
            return {};
        }
    }
}

uint16_t sequenceB1(uint8_t* buf, uint8_t* dest, size_t dest_capacity, uint8_t letter,
                    uint16_t& lin, uint16_t& pin, uint16_t& din) {
    if (lin == din) return 0;
    din = lin;
    const uint8_t* hit = find_byte(buf, pin, lin, DC3);
    if (hit == nullptr) {
        pin = lin;
        return 0;
    }
    const size_t f = static_cast<size_t>(hit - buf);
    if (f + 1 == lin) {
        pin = static_cast<uint16_t>(f);
        return 0;
    }
    if (buf[f + 1] != letter) {
        pin = lin;
        return 0;
    }
    const size_t k = f + 2;
    if (k + 1 > dest_capacity) return too_long;
    std::memcpy(dest, buf, k);
    dest[k] = 0;
    lin = drop_front(buf, k, lin);
    pin = 0;
    din = 0;
    return static_cast<uint16_t>(k);
}

std::string sequenceV1(uint8_t* buf, uint16_t& lin, uint16_t& pin, uint16_t& din) {
    pin = 0;
    din = 0;
    if (lin < 14) return {};
    const uint8_t* hit = find_byte(buf, 0, lin, DC3);
    if (hit == nullptr) return {};
    const size_t f = static_cast<size_t>(hit - buf);
    if (f + 1 == lin || buf[f + 1] != T_Env) return {};
    std::string header(reinterpret_cast<const char*>(buf), lin);
    straz1(buf, lin, pin, din);
    return header;
}

bool holds_opening(std::string_view bytes) {
    const size_t esc = bytes.find(static_cast<char>(ESC));
    if (esc == std::string_view::npos) return false;
    const size_t vd = bytes.find("VD", esc);
    return vd != std::string_view::npos && bytes.size() >= vd + 7 && bytes.substr(vd + 5, 2) == Envoi;
}

}  // namespace protocol
