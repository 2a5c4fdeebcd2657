// The matchers and appenders against a plain model of the bytes held.
// The first byte picks the routine (and its pattern or letter); the rest
// arrives in chunks, each followed by one matcher call, as a channel's
// input buffer fills between host calls.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "protocol/framing.h"

namespace {

using protocol::DC3;

constexpr size_t inbuffer_size = 8192;
// One byte stays free for the zero that follows the data.
constexpr size_t max_held = inbuffer_size - 1;

// '?' stands for any byte. The entry point picks the first nine routine numbers as indexes here,
// so a change in the number of patterns must be matched there.
const std::string patterns[] = {
    "VD???\x13" "A",
    "???????????\x13" "A",
    "?\x13?",
    "\x13?",
    "\x0C???????\x13" "A",
    "\x0C?????????\x13" "A",
    "????????\x13" "A",
    "????\x13?",
    "????\x13" "D",
};

// The caller must make sure that s + pattern.size() does not pass the end of held.
bool fits(const std::string& held, size_t s, const std::string& pattern) {
    for (size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] != '?' && held[s + i] != pattern[i]) return false;
    return true;
}

// The earliest position at which the whole pattern matches, or npos.
size_t earliest_match(const std::string& held, const std::string& pattern) {
    for (size_t s = 0; s + pattern.size() <= held.size(); ++s)
        if (fits(held, s, pattern)) return s;
    return std::string::npos;
}

// The real buffer beside its model. lin is the length held; pin and din belong to the matcher and
// must survive from one call to the next. A test erases from held what the matcher should have
// removed from bytes, then compares the two.
struct Buffer {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(inbuffer_size);
    uint16_t lin = 0, pin = 0, din = 0;
    std::string held;  // the model

    // Appends what still fits, as the line driver stops at 8191 bytes.
    void arrive(const std::string& chunk) {
        // Once the buffer is full a chunk adds nothing, but the matcher is still called. held must
        // never exceed max_held, or the subtraction would wrap.
        size_t n = std::min(chunk.size(), max_held - held.size());
        std::memcpy(bytes.data() + lin, chunk.data(), n);
        lin = static_cast<uint16_t>(lin + n);
        bytes[lin] = 0;
        held.append(chunk, 0, n);
    }
    void check_matches_model() const {
        FUZZ_CHECK(lin == held.size());
        FUZZ_CHECK(bytes[lin] == 0);
        FUZZ_CHECK(std::memcmp(bytes.data(), held.data(), lin) == 0);
    }
};

void fuzz_sequence3(fuzz::Input& in, const std::string& pattern) {
    Buffer b;
    while (!in.empty()) {
        b.arrive(in.bytes(in.byte()));
        std::string got = protocol::sequence3(b.bytes.data(), pattern, b.lin, b.pin, b.din);
        size_t s = earliest_match(b.held, pattern);
        if (s == std::string::npos) {
            FUZZ_CHECK(got.empty());
        } else {
            FUZZ_CHECK(got == b.held.substr(s, pattern.size()));
            // Bytes ahead of the match are discarded with it, though not returned: with "?\x13?",
            // held bytes x y DC3 B C return y DC3 B and leave C. A second match already held waits
            // for the next call.
            b.held.erase(0, s + pattern.size());
            FUZZ_CHECK(b.pin == 0 && b.din == 0);
        }
        b.check_matches_model();
    }
}

// The first-DC3 rule of sequenceB1, step by step.
struct B1Model {
    // pin is where the next search starts, din the length held at the last call; a call with no
    // new bytes gives up at once.
    uint16_t pin = 0, din = 0;

    size_t cut(const std::string& held, uint8_t letter) {
        if (held.size() == din) return 0;
        din = static_cast<uint16_t>(held.size());
        size_t f = held.find(static_cast<char>(DC3), pin);
        if (f == std::string::npos) {
            pin = din;
            return 0;
        }
        if (f + 1 == held.size()) {
            // The letter has not arrived yet, so the search must resume on this DC3: after a b
            // DC3, pin is 2, and an A arriving next gives a cut of 4.
            pin = static_cast<uint16_t>(held.size() - 1);
            return 0;
        }
        if (static_cast<uint8_t>(held[f + 1]) != letter) {
            // A wrong letter skips everything held so far, even a good pair further on: for letter
            // A, the bytes DC3 B DC3 A give 0 and pin moves to 4. The bytes themselves stay in the
            // buffer.
            pin = din;
            return 0;
        }
        pin = din = 0;
        return f + 2;
    }
};

void fuzz_sequenceB1(fuzz::Input& in) {
    uint8_t letter = static_cast<uint8_t>('A' + in.byte() % 8);
    size_t capacity = 1 + in.word() % 8192;
    std::vector<uint8_t> dest(capacity);
    Buffer b;
    B1Model model;
    while (!in.empty()) {
        b.arrive(in.bytes(in.byte()));
        std::string before = b.held;
        uint16_t got = protocol::sequenceB1(b.bytes.data(), dest.data(), capacity, letter, b.lin,
                                            b.pin, b.din);
        size_t k = model.cut(before, letter);
        if (got == protocol::too_long) {
            // The k bytes and their zero must not fit. The model has already reset its positions
            // for the cut, so it takes over the routine's; held is not erased, as a refused
            // message must stay in the buffer.
            FUZZ_CHECK(k + 1 > capacity);
            model.pin = b.pin;
            model.din = b.din;
        } else {
            FUZZ_CHECK(got == k);
            if (k > 0) {
                FUZZ_CHECK(std::memcmp(dest.data(), before.data(), k) == 0);
                FUZZ_CHECK(dest[k] == 0);
                b.held.erase(0, k);
            }
        }
        b.check_matches_model();
    }
}

void fuzz_sequenceV1(fuzz::Input& in) {
    Buffer b;
    while (!in.empty()) {
        b.arrive(in.bytes(in.byte()));
        std::string before = b.held;
        std::string got = protocol::sequenceV1(b.bytes.data(), b.lin, b.pin, b.din);
        size_t f = before.find(static_cast<char>(DC3));
        // The 14 bytes are counted over all that is held, and only the first DC3 matters. On
        // success the whole buffer is returned and emptied, including what follows the A.
        bool header = before.size() >= 14 && f != std::string::npos && f + 1 < before.size() &&
                      before[f + 1] == 'A';
        if (header) {
            FUZZ_CHECK(got == before);
            b.held.clear();
        } else {
            FUZZ_CHECK(got.empty());
        }
        FUZZ_CHECK(b.pin == 0 && b.din == 0);
        b.check_matches_model();
    }
}

// The appenders refuse a run that would not fit with its zero byte and
// never write past the capacity they are given.
void fuzz_appenders(fuzz::Input& in) {
    size_t capacity = 1 + in.byte() % 64;
    std::vector<uint8_t> out(capacity);
    uint16_t lout = 0, pout = 0, dout = 0;
    protocol::straz1(out.data(), lout, pout, dout);
    std::string model;
    while (!in.empty()) {
        uint8_t op = in.byte();
        std::string run = in.bytes(op & 0x3F);
        // The zero byte counts too: with a capacity of 1 only empty runs fit. After a refusal the
        // checks below expect the earlier contents unchanged.
        bool fits = model.size() + run.size() + 1 <= capacity;
        bool ok;
        if (op & 0x80) {
            ok = protocol::strpcon(out.data(), capacity, run, pout);
        } else {
            ok = protocol::bufcon(out.data(), capacity, static_cast<uint16_t>(run.size()),
                                  reinterpret_cast<const uint8_t*>(run.data()), pout);
        }
        FUZZ_CHECK(ok == fits);
        if (ok) model += run;
        FUZZ_CHECK(pout == model.size());
        FUZZ_CHECK(out[pout] == 0);
        FUZZ_CHECK(std::memcmp(out.data(), model.data(), pout) == 0);
        // Exactly 0x40 means an empty run through bufcon followed by a reset, so appending is also
        // tried from a cleared buffer.
        if (op == 0x40) {
            protocol::straz1(out.data(), lout, pout, dout);
            FUZZ_CHECK(out[0] == 0 && pout == 0 && lout == 0 && dout == 0);
            model.clear();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    // 0 to 8 choose a pattern, 9 to 11 the other routines. Each loop reads at least one input byte
    // a turn, so it ends with the input.
    uint8_t routine = in.byte() % 12;
    if (routine < 9) {
        fuzz_sequence3(in, patterns[routine]);
    } else if (routine == 9) {
        fuzz_sequenceB1(in);
    } else if (routine == 10) {
        fuzz_sequenceV1(in);
    } else {
        fuzz_appenders(in);
    }
    return 0;
}
