/*
 * Keeps a bounded record of text lines and tones, and hands each line, converted from code page
 * 437 to UTF-8, to a replaceable sink. The record holds the original bytes; the conversion happens
 * on the way to the sink. One plain mutex guards the sink, colour and recordings, and is released
 * before the sink runs. The two conversion functions use the table alone and need no lock.
 */
#include "platform/console.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <deque>
#include <mutex>

namespace platform::console {
namespace {

// A long-running host would otherwise grow the recording without end.
constexpr size_t recording_limit = 4096;

// Code page 437, bytes 80h to FFh.
constexpr std::array<char32_t, 128> upper_half = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// Encodes in one to three bytes, enough for the table, whose largest value is 25A0h. For example
// E9h becomes C3h A9h.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | c >> 6);
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | c >> 12);
        out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes one UTF-8 character at pos, advancing pos; a malformed sequence
// gives U+FFFD and skips one byte.
char32_t next_utf8(const std::string& s, size_t& pos) {
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t lead = byte(pos);
    // The top bits of the lead byte give the length. Zero marks a stray continuation byte or
    // another value that cannot start a character.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || pos + length > s.size()) {
        ++pos;
        return 0xFFFD;
    }
    // Drops the length marker: for three bytes 7Fh >> 3 is 0Fh, which keeps the low four bits.
    char32_t c = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(pos + i) & 0xC0) != 0x80) {
            // Skips the lead byte alone, so the byte that broke the sequence is decoded next as a
            // possible start.
            ++pos;
            return 0xFFFD;
        }
        c = c << 6 | (byte(pos + i) & 0x3F);
    }
    pos += length;
    return c;
}

int cp437_code_of(char32_t c) {
    if (c < 0x80) return static_cast<int>(c);
    const auto it = std::find(upper_half.begin(), upper_half.end(), c);
    // The table position gives the code: 00E9h stands at index 2, so its code is 82h. A character
    // outside the table gives -1.
    return it == upper_half.end() ? -1 : 0x80 + static_cast<int>(it - upper_half.begin());
}

void write_to_stderr(const std::string& utf8) {
    std::fprintf(stderr, "%s\n", utf8.c_str());
    std::fflush(stderr);
}

// The caller holds the lock. The limit applies to each log separately, and the oldest entry makes
// room for the new one.
template <typename T>
void record(std::deque<T>& log, T item) {
    if (log.size() == recording_limit) log.pop_front();
    log.push_back(std::move(item));
}

struct State {
    std::mutex lock;
    std::function<void(const std::string&)> sink = write_to_stderr;
    uint8_t color = 0x07;
    std::deque<std::string> lines;
    std::deque<Tone> tones;
};

State& state() {
    // Never destroyed, so lines written during process exit still find the mutex and the sink.
    static State& s = *new State;
    return s;
}

}  // namespace

void write_line(const std::string& cp437) {
    State& s = state();
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard guard(s.lock);
        record(s.lines, cp437);
        // The copy lets the sink run without the lock, so it may call back into this console
        // without a deadlock. A line already under way can still reach the former sink after
        // set_sink returns.
        sink = s.sink;
    }
    // An empty sink silences the output, but the line has been recorded.
    if (sink) sink(cp437_to_utf8(cp437));
}

void set_color(uint8_t attr) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.color = attr;
}

uint8_t color() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.color;
}

void tone(uint16_t hz, uint16_t ms) {
    State& s = state();
    std::lock_guard guard(s.lock);
    record(s.tones, Tone{hz, ms});
}

void set_sink(std::function<void(const std::string& utf8)> sink) {
    State& s = state();
    std::lock_guard guard(s.lock);
    s.sink = std::move(sink);
}

std::vector<std::string> recorded_lines() {
    State& s = state();
    std::lock_guard guard(s.lock);
    // Returns a snapshot; later lines do not change it.
    return {s.lines.begin(), s.lines.end()};
}

std::vector<Tone> recorded_tones() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return {s.tones.begin(), s.tones.end()};
}

void clear_recording() {
    State& s = state();
    std::lock_guard guard(s.lock);
    // The colour and the sink stay as they were.
    s.lines.clear();
    s.tones.clear();
}

std::string cp437_to_utf8(const std::string& cp437) {
    std::string out;
    out.reserve(cp437.size());
    for (const char ch : cp437) {
        // Where char is signed, bytes from 80h up would be negative and would miss the table
        // without this cast.
        const auto b = static_cast<uint8_t>(ch);
        append_utf8(out, b < 0x80 ? char32_t{b} : upper_half[b - 0x80]);
    }
    return out;
}

std::string utf8_to_cp437(const std::string& utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (size_t pos = 0; pos < utf8.size();) {
        const int code = cp437_code_of(next_utf8(utf8, pos));
        // A malformed sequence arrives as U+FFFD, which is not in the table, and so becomes a
        // question mark too.
        out += code < 0 ? '?' : static_cast<char>(code);
    }
    return out;
}

}  // namespace platform::console
