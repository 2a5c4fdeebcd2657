#include "dialup/transport.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/clock.h"
#include "protocol/framing.h"

namespace dialup {

namespace dos = platform::dos;

uint8_t current_seconds() { return platform::clock::time_of_day().second; }

// Clearing relance keeps later calls from pushing the deadline back while the same wait runs.
void arm(Channel& c, uint8_t wait) {
    if (!c.relance) return;
    c.echeance = static_cast<uint8_t>(current_seconds() + wait);
    c.relance = false;
}

// A deadline of 30 counts as passed from second 31 to 59. One of 65, armed at 55 for 10 seconds,
// passes from second 6 to 15 of the next minute.
bool deadline_passed(uint8_t echeance, uint8_t seconds) {
    const int d = echeance;
    const int s = seconds;
    if (d <= 58) return s > d;
    return d - 60 < s && s <= d - 50;
}

bool passed(const Channel& c) { return deadline_passed(c.echeance, current_seconds()); }

void take_input(Channel& c, TPar& P) {
    const size_t n = strnlen(P.I_Buffer, sizeof(P.I_Buffer));
    uint8_t* in = c.Inbuffer.get();
    // With 8000 held and 300 arriving, the 300 oldest go, not just the excess, and held ends at
    // 8000 again. If more arrives than is held, everything old goes.
    if (c.held + n >= InbufferHeld + 1) {
        const size_t drop = std::min<size_t>(n, c.held);
        std::memmove(in, in + drop, c.held - drop);
        c.held = static_cast<uint16_t>(c.held - drop);
    }
    std::memcpy(in + c.held, P.I_Buffer, n);
    c.held = static_cast<uint16_t>(c.held + n);
    in[c.held] = 0;
    P.I_Buffer[0] = 0;
}

void empty_input(Channel& c) {
    c.held = 0;
    if (c.Inbuffer) c.Inbuffer[0] = 0;
}

// The bytes must contain no zero, since the next append finds the end of the text by the first
// one.
bool append_bytes(TPar& P, const uint8_t* bytes, size_t n) {
    char* out = P.O_Buffer;
    const size_t len = strnlen(out, OBufferSize);
    if (len + n + 1 > OBufferSize) return false;
    std::memcpy(out + len, bytes, n);
    out[len + n] = 0;
    return true;
}

bool append_text(TPar& P, std::string_view text) {
    return append_bytes(P, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

namespace {

// Removes the first n held bytes.
void drop_front(Channel& c, size_t n) {
    uint8_t* in = c.Inbuffer.get();
    std::memmove(in, in + n, c.held - n);
    c.held = static_cast<uint16_t>(c.held - n);
    in[c.held] = 0;
}

bool matches_at(const uint8_t* at, std::string_view pattern) {
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && at[i] != static_cast<uint8_t>(pattern[i])) return false;
    return true;
}

const uint8_t* find_dc3(const uint8_t* from, const uint8_t* end) {
    return static_cast<const uint8_t*>(std::memchr(from, protocol::DC3, static_cast<size_t>(end - from)));
}

// Where the earliest match of the pattern starts in the held bytes.
std::optional<size_t> find_pattern(const Channel& c, std::string_view pattern) {
    const size_t n = pattern.size();
    if (n == 0 || c.held < n) return std::nullopt;
    const uint8_t* in = c.Inbuffer.get();
    const size_t q = pattern.find_first_not_of('?');
    for (size_t s = 0; s + n <= c.held; ++s) {
        if (q != std::string_view::npos) {
            const void* a = std::memchr(in + s + q, static_cast<uint8_t>(pattern[q]), c.held - n + 1 - s);
            if (!a) return std::nullopt;
            s = static_cast<size_t>(static_cast<const uint8_t*>(a) - in) - q;
        }
        if (matches_at(in + s, pattern)) return s;
    }
    return std::nullopt;
}

}  // namespace

std::string cut_by_pattern(Channel& c, std::string_view pattern) {
    const auto s = find_pattern(c, pattern);
    if (!s) return {};
    std::string msg(reinterpret_cast<const char*>(c.Inbuffer.get() + *s), pattern.size());
    drop_front(c, *s + pattern.size());
    return msg;
}

std::string cut_through_pattern(Channel& c, std::string_view pattern) {
    const auto s = find_pattern(c, pattern);
    if (!s) return {};
    const size_t n = *s + pattern.size();
    std::string msg(reinterpret_cast<const char*>(c.Inbuffer.get()), n);
    drop_front(c, n);
    return msg;
}

std::string take_held(Channel& c) {
    std::string all(reinterpret_cast<const char*>(c.Inbuffer.get()), c.held);
    empty_input(c);
    return all;
}

void drop_held(Channel& c, size_t n) { drop_front(c, std::min<size_t>(n, c.held)); }

std::string cut_file_header(const Channel& c) {
    if (c.held < 14) return {};
    const uint8_t* in = c.Inbuffer.get();
    const uint8_t* end = in + c.held;
    const uint8_t* dc3 = find_dc3(in, end);
    if (!dc3 || dc3 + 1 >= end) return {};
    const void* a = std::memchr(dc3 + 1, 'A', static_cast<size_t>(end - dc3 - 1));
    if (!a) return {};
    const size_t len = static_cast<size_t>(static_cast<const uint8_t*>(a) - in) + 1;
    return std::string(reinterpret_cast<const char*>(in), len);
}

size_t cut_data_message(Channel& c, uint8_t* dest, size_t capacity) {
    const uint8_t* in = c.Inbuffer.get();
    const uint8_t* dc3 = find_dc3(in, in + c.held);
    // A DC3 that is the last held byte waits for its letter in a later call.
    if (!dc3 || dc3 + 1 >= in + c.held) return 0;
    const size_t k = static_cast<size_t>(dc3 - in) + 2;
    // The input stays in place here, so the caller must empty it or the next call gives the same
    // answer.
    if (k + 1 > capacity) return too_long;
    std::memcpy(dest, in, k);
    dest[k] = 0;
    drop_front(c, k);
    return k;
}

uint8_t cut_through_key(Channel& c) {
    const uint8_t* in = c.Inbuffer.get();
    const uint8_t* end = in + c.held;
    const uint8_t* p = find_dc3(in, end);
    if (!p || p + 1 >= end) return 0;
    const uint8_t letter = p[1];
    drop_front(c, static_cast<size_t>(p - in) + 2);
    return letter;
}

bool file_usable(const std::string& name) {
    dos::FindResult found;
    if (dos::find_first(name, 0, found) != dos::ok) return false;
    dos::Handle h = dos::no_handle;
    if (dos::open(name, dos::OpenMode::read, h) != dos::ok) return false;
    uint64_t size = 0;
    const bool sized = dos::size(h, size) == dos::ok;
    // Closed before the size is judged, so no outcome leaves the handle open.
    dos::close(h);
    return sized && size > 0;
}

}  // namespace dialup
