#include "protocol/v5_wire.h"

#include <algorithm>

#include "protocol/encodings.h"
#include "protocol/framing.h"
#include "protocol/v5_digests.h"

namespace protocol::v5 {

namespace {

constexpr size_t size_digits = 16;
constexpr size_t date_digits = 8;
constexpr size_t crc_digits = 8;
// Bytes a message other than a block may take before its key code.
constexpr size_t max_short_message = 128;

std::string key(char letter) { return std::string(1, static_cast<char>(DC3)) + letter; }

bool is_letter(uint8_t b) { return b >= 'A' && b <= 'Z'; }

}  // namespace

uint64_t blocks_of(uint64_t size) { return (size + 1679) / 1680; }

uint16_t block_length(uint64_t size, uint64_t k) {
    if (k == 0 || k > blocks_of(size)) return 0;
    return static_cast<uint16_t>(std::min<uint64_t>(1680, size - block_offset(k - 1)));
}

std::string hex(uint64_t v, size_t digits) {
    std::string s(digits, '0');
    for (size_t i = digits; i-- > 0; v >>= 4) s[i] = "0123456789ABCDEF"[v & 0xF];
    return s;
}

std::optional<uint64_t> read_hex(std::string_view field) {
    if (field.empty() || field.size() > 16) return std::nullopt;
    uint64_t v = 0;
    for (char ch : field) {
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else return std::nullopt;
        v = v << 4 | static_cast<uint64_t>(d);
    }
    return v;
}

std::string window_field(uint16_t window) { return hex(window, 4); }

std::optional<uint16_t> read_window(std::string_view field) {
    const auto w = field.size() == 4 ? read_hex(field) : std::nullopt;
    if (!w || *w < min_window) return std::nullopt;
    return static_cast<uint16_t>(*w);
}

std::string file_header(std::string_view name, char type, bool last, uint64_t size, uint32_t date) {
    return std::string(1, static_cast<char>(SOH)) + std::string(name) + static_cast<char>(EOT) + type +
           (last ? 'A' : '@') + hex(size, size_digits) + hex(date, date_digits) + key('A');
}

std::optional<FileHeader> read_file_header(std::string_view message) {
    const size_t soh = message.rfind(static_cast<char>(SOH));
    if (soh == std::string_view::npos || message.size() < 2) return std::nullopt;
    std::string_view body = message.substr(soh + 1, message.size() - soh - 3);
    if (message.substr(message.size() - 2) != key('A')) return std::nullopt;
    constexpr size_t fixed = 3 + size_digits + date_digits;  // EOT, type, last flag, size, date
    if (body.size() <= fixed) return std::nullopt;
    const size_t name_len = body.size() - fixed;
    if (body[name_len] != static_cast<char>(EOT)) return std::nullopt;
    const char last = body[name_len + 2];
    const auto size = read_hex(body.substr(name_len + 3, size_digits));
    const auto date = read_hex(body.substr(name_len + 3 + size_digits, date_digits));
    if ((last != 'A' && last != '@') || !size || !date || *size > max_size) return std::nullopt;
    return FileHeader{std::string(body.substr(0, name_len)), *size, static_cast<uint32_t>(*date), last == 'A'};
}

std::optional<std::string> stored_name(std::string_view name) {
    if (name.empty() || name.size() > 255) return std::nullopt;
    for (char c : name)
        if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) return std::nullopt;
    return std::string(name);
}

namespace {

std::string name_in_front(std::string_view stored_as) {
    const auto name = stored_name(stored_as);
    return name ? static_cast<char>(SOH) + *name + static_cast<char>(EOT) : std::string();
}

// The name in front of an answer's letter: between the last SOH and an
// EOT that ends `front`; "" when there is none or it does not read.
std::string name_of(std::string_view front) {
    const size_t soh = front.rfind(static_cast<char>(SOH));
    if (soh == std::string_view::npos || !front.ends_with(static_cast<char>(EOT))) return {};
    return stored_name(front.substr(soh + 1, front.size() - soh - 2)).value_or("");
}

}  // namespace

std::string go_ahead(uint64_t held, std::string_view stored_as) {
    return name_in_front(stored_as) + "G" + hex(held, number_digits) + key('H');
}
std::string verify_request(uint64_t held, std::string_view stored_as) {
    return name_in_front(stored_as) + "V" + hex(held, number_digits) + key('D');
}
std::string header_again() { return "R" + key('C'); }
std::string refusal(Refusal why) { return std::string("X") + static_cast<char>(why) + key('E'); }

namespace {

std::optional<Refusal> refusal_of(char r) {
    switch (r) {
    case 'D': return Refusal::disk;
    case 'F': return Refusal::full;
    case 'S': return Refusal::digest;
    default: return std::nullopt;
    }
}

}  // namespace

std::optional<HeaderAnswer> read_header_answer(std::string_view m) {
    if (m.size() < 3 || m[m.size() - 2] != static_cast<char>(DC3)) return std::nullopt;
    const char letter = m.back();
    const std::string_view body = m.substr(0, m.size() - 2);
    if (letter == 'C' && body.ends_with('R')) return HeaderAnswer{HeaderAnswer::Kind::again};
    if (letter == 'E' && body.size() >= 2 && body[body.size() - 2] == 'X') {
        const auto why = refusal_of(body.back());
        if (why) return HeaderAnswer{HeaderAnswer::Kind::refused, 0, *why};
        return std::nullopt;
    }
    if ((letter != 'H' && letter != 'D') || body.size() < number_digits + 1) return std::nullopt;
    const char kind = body[body.size() - number_digits - 1];
    const auto held = read_hex(body.substr(body.size() - number_digits));
    if (!held) return std::nullopt;
    const std::string stored_as = name_of(body.substr(0, body.size() - number_digits - 1));
    if (letter == 'H' && kind == 'G') return HeaderAnswer{HeaderAnswer::Kind::go, *held, Refusal::disk, stored_as};
    if (letter == 'D' && kind == 'V') return HeaderAnswer{HeaderAnswer::Kind::verify, *held, Refusal::disk, stored_as};
    return std::nullopt;
}

std::string block_message(uint64_t number, const uint8_t* data, uint16_t length, uint8_t k) {
    std::string m;
    m.reserve(max_block_message);
    m += static_cast<char>(FF);
    const std::string fields = hex(number, number_digits) + hex(length, 4) + hex(k, 2);
    m += fields;
    m += key('A');
    const size_t at = m.size();
    m.resize(at + 2 * static_cast<size_t>(length));
    const uint16_t n = SupCvt8To8c4(data, reinterpret_cast<uint8_t*>(m.data() + at), length, k);
    m.resize(at + n);
    const uint32_t crc = crc32_of(data, length, crc32_of(reinterpret_cast<const uint8_t*>(fields.data()), fields.size()));
    m += hex(crc, crc_digits);
    m += key('D');
    return m;
}

std::string answer(Answer a, uint64_t n) { return hex(n, number_digits) + key(static_cast<char>(a)); }

std::string check_message(uint64_t number, uint32_t crc) {
    return hex(number, number_digits) + hex(crc, crc_digits) + key('A');
}

std::string digest_message(const Digest& d) {
    std::string m = "Z";
    for (uint8_t b : d) m += hex(b, 2);
    return m + key('A');
}

std::string session_end() { return "Q" + key('A'); }

namespace {

Message junk(size_t length) {
    Message m;
    m.kind = Message::Kind::junk;
    m.length = length;
    return m;
}

// A block from its FF on; none while incomplete.
Message block_at_front(std::string_view in) {
    if (in.size() < block_header_size) return {};
    const std::string_view fields = in.substr(1, block_header_size - 3);
    const auto number = read_hex(fields.substr(0, number_digits));
    const auto length = read_hex(fields.substr(number_digits, 4));
    const auto k = read_hex(fields.substr(number_digits + 4, 2));
    if (!number || !length || !k || *length > 1680 || in[block_header_size - 2] != static_cast<char>(DC3) ||
        in[block_header_size - 1] != 'A')
        return junk(1);
    const size_t end = in.find(static_cast<char>(DC3), block_header_size);
    if (end == std::string_view::npos || end + 1 >= in.size()) {
        if (in.size() > max_block_message) return junk(1);
        return {};
    }
    Message m;
    m.kind = Message::Kind::block;
    m.length = end + 2;
    m.number = *number;
    if (in[end + 1] != 'D' || end < block_header_size + crc_digits) return m;
    const std::string_view payload = in.substr(block_header_size, end - crc_digits - block_header_size);
    const auto crc = read_hex(in.substr(end - crc_digits, crc_digits));
    if (!crc || payload.size() > 2 * 1680) return m;
    m.data.resize(payload.size());
    const uint16_t n = SupCvt8To8e(reinterpret_cast<const uint8_t*>(payload.data()),
                                   reinterpret_cast<uint8_t*>(m.data.data()), static_cast<uint16_t>(payload.size()),
                                   static_cast<uint8_t>(*k));
    m.data.resize(n);
    const uint32_t own = crc32_of(reinterpret_cast<const uint8_t*>(m.data.data()), n,
                                  crc32_of(reinterpret_cast<const uint8_t*>(fields.data()), fields.size()));
    m.check_ok = n == *length && own == *crc;
    return m;
}

Message short_message(std::string_view body, char letter, size_t length) {
    Message m = junk(length);
    const auto tail = [&](size_t n) { return body.size() >= n ? body.substr(body.size() - n) : std::string_view{}; };
    if (letter == 'A') {
        if (const std::string_view z = tail(65); !z.empty() && z[0] == 'Z') {
            for (size_t i = 0; i < 32; ++i) {
                const auto b = read_hex(z.substr(1 + 2 * i, 2));
                if (!b) return m;
                m.digest[i] = static_cast<uint8_t>(*b);
            }
            m.kind = Message::Kind::digest;
        } else if (body.ends_with('Q')) {
            m.kind = Message::Kind::session_end;
        } else if (const std::string_view c = tail(number_digits + crc_digits); !c.empty()) {
            const auto n = read_hex(c.substr(0, number_digits));
            const auto crc = read_hex(c.substr(number_digits));
            if (!n || !crc) return m;
            m.kind = Message::Kind::check;
            m.number = *n;
            m.crc = static_cast<uint32_t>(*crc);
        }
        return m;
    }
    if (letter == 'E') {
        const auto why = body.size() >= 2 && body[body.size() - 2] == 'X' ? refusal_of(body.back()) : std::nullopt;
        if (why) {
            m.kind = Message::Kind::refusal;
            m.why = *why;
        }
        return m;
    }
    if (letter != 'H' && letter != 'B' && letter != 'D' && letter != 'C') return m;
    const auto n = read_hex(tail(number_digits));
    if (!n) return m;
    m.kind = Message::Kind::answer;
    m.answer = static_cast<Answer>(letter);
    m.number = *n;
    return m;
}

}  // namespace

Message next_message(std::string_view in) {
    if (in.empty()) return {};
    if (in[0] == static_cast<char>(FF)) return block_at_front(in);
    const size_t ff = in.find(static_cast<char>(FF));
    const size_t dc3 = in.find(static_cast<char>(DC3));
    if (ff != std::string_view::npos && (dc3 == std::string_view::npos || ff < dc3)) return junk(ff);
    if (dc3 == std::string_view::npos || dc3 + 1 >= in.size())
        return in.size() > max_short_message ? junk(in.size()) : Message{};
    const uint8_t letter = static_cast<uint8_t>(in[dc3 + 1]);
    if (!is_letter(letter)) return junk(dc3 + 1);
    return short_message(in.substr(0, dc3), static_cast<char>(letter), dc3 + 2);
}

}  // namespace protocol::v5
