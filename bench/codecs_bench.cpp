// Throughput of the block checks, the matchers and the payload codecs on
// full 1680-byte blocks. Bytes counted are the bytes each routine reads:
// the input buffer for the matchers, the plain block for the encoders and
// checks, the encoded run for the decoders.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "protocol/check.h"
#include "protocol/encodings.h"
#include "protocol/framing.h"
#include "protocol/hexfield.h"

namespace {

using namespace protocol;
using Bytes = std::vector<uint8_t>;

// Measures one codec routine per benchmark on inputs prepared before the timed loop. Those that
// take an argument run twice, Arg(0) on random bytes and Arg(1) on text, and report through
// label() once the loop has ended. The decoder benchmarks for encoded blocks first run the
// matching encoder, untimed, to obtain a valid run. The sequence matchers instead refill their
// buffer inside the loop, so that copy or fill is part of their measured time.
constexpr size_t block_size = 1680;

// Random bytes, or French-looking text with line ends.
Bytes block(bool text) {
    // The sentence is 74 bytes long, so a 1680-byte block holds 22 whole copies and the first 52
    // bytes of another. The \x82 byte keeps the text from being pure 7-bit.
    static const std::string words =
        "le transfert du fichier est termin\x82 sans erreur, la ligne reste ouverte.\r\n";
    // The fixed seed gives the same random block on each call, so different routines and repeated
    // runs work on identical data.
    std::mt19937 rng(1680);
    Bytes b(block_size);
    for (size_t i = 0; i < b.size(); ++i) {
        b[i] = text ? static_cast<uint8_t>(words[i % words.size()]) : static_cast<uint8_t>(rng());
    }
    return b;
}

bool is_text(const benchmark::State& state) { return state.range(0) != 0; }

void label(benchmark::State& state, size_t bytes_per_iteration) {
    state.SetLabel(is_text(state) ? "text" : "random");
    // Must follow the timed loop: iterations() is still zero before the loop starts.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
}

void BM_chek1(benchmark::State& state) {
    const Bytes data = block(is_text(state));
    for (auto _ : state) benchmark::DoNotOptimize(chek1(data.data(), data.size()));
    label(state, data.size());
}
BENCHMARK(BM_chek1)->Arg(0)->Arg(1);

void BM_chek0(benchmark::State& state) {
    const Bytes data = block(is_text(state));
    for (auto _ : state) benchmark::DoNotOptimize(chek0(data.data(), data.size()));
    label(state, data.size());
}
BENCHMARK(BM_chek0)->Arg(0)->Arg(1);

// An input buffer as the line driver leaves it: line noise, then a whole
// version "4" block message (header, payload, check, DC3 "D").
struct Arrival {
    // One byte more than 8192, and zero-filled, so a zero follows the message; the benchmarks copy
    // length + 1 bytes to take it along.
    std::array<uint8_t, 8193> image{};
    uint16_t length = 0;
    uint16_t header_end = 0;  // bytes up to the end of the block header

    explicit Arrival(bool text) {
        std::mt19937 rng(7);
        std::string bytes;
        // Gives 0x20 to 0x7E only, so the noise can't contain the 0x0C or 0x13 that frame the
        // header.
        for (int i = 0; i < 64; ++i) bytes += static_cast<char>(0x20 + rng() % 0x5F);
        const Bytes data = block(text);
        Bytes run(2 * data.size());
        run.resize(SupCvt8To8c4(data.data(), run.data(), static_cast<uint16_t>(data.size()), RazuXor));
        // The literal is split before "A" because A is a hex digit: "\x13A" would be read as a
        // single escape. The same holds for "D" below.
        bytes += "\x0c" + HexW(1) + "/00" + Hexb(RazuXor) + "\x13" "A";
        // Taken before the payload is appended, so it counts the 64 noise bytes plus the header
        // and is the offset of the encoded run.
        header_end = static_cast<uint16_t>(bytes.size());
        bytes.append(run.begin(), run.end());
        // The check is computed over the plain block, not over the encoded run that precedes it.
        bytes += HexW(chek1(data.data(), data.size())) + "\x13" "D";
        std::memcpy(image.data(), bytes.data(), bytes.size());
        length = static_cast<uint16_t>(bytes.size());
    }
};

void BM_sequence3_block_header(benchmark::State& state) {
    const Arrival arrival(is_text(state));
    std::array<uint8_t, 8193> buf{};
    const std::string pattern = "\x0c?????????\x13" "A";
    for (auto _ : state) {
        // Restores the same input for each search, whatever the previous call did to the buffer.
        std::memcpy(buf.data(), arrival.image.data(), arrival.length + 1u);
        uint16_t lin = arrival.length, pin = 0, din = 0;
        benchmark::DoNotOptimize(sequence3(buf.data(), pattern, lin, pin, din));
    }
    label(state, arrival.length);
}
BENCHMARK(BM_sequence3_block_header)->Arg(0)->Arg(1);

// The restart rule on a full buffer of near misses: every byte is an anchor
// whose candidate fails on its second byte.
void BM_sequence3_near_misses(benchmark::State& state) {
    std::array<uint8_t, 8193> buf{};
    const std::string pattern = "VD???\x13" "A";
    for (auto _ : state) {
        // Fills 8192 of the 8193 bytes; the last one keeps its initial zero.
        std::memset(buf.data(), 'V', 8192);
        uint16_t lin = 8192, pin = 0, din = 0;
        benchmark::DoNotOptimize(sequence3(buf.data(), pattern, lin, pin, din));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * 8192));
}
BENCHMARK(BM_sequence3_near_misses);

void BM_sequenceB1_block_data(benchmark::State& state) {
    const Arrival arrival(is_text(state));
    std::array<uint8_t, 8193> buf{};
    std::array<uint8_t, 7880> dest{};
    // What remains after the header: the encoded run, the check and the closing DC3 "D".
    const uint16_t data_length = static_cast<uint16_t>(arrival.length - arrival.header_end);
    for (auto _ : state) {
        std::memcpy(buf.data(), arrival.image.data() + arrival.header_end, data_length + 1u);
        uint16_t lin = data_length, pin = 0, din = 0;
        benchmark::DoNotOptimize(sequenceB1(buf.data(), dest.data(), dest.size(), T_Gui, lin, pin, din));
    }
    label(state, data_length);
}
BENCHMARK(BM_sequenceB1_block_data)->Arg(0)->Arg(1);

void BM_SupCvt8To8c4(benchmark::State& state) {
    const Bytes data = block(is_text(state));
    Bytes run(2 * data.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(SupCvt8To8c4(data.data(), run.data(), block_size, RazuXor));
        // DoNotOptimize covers just the returned value; this makes the compiler treat the bytes
        // written to run as used too.
        benchmark::ClobberMemory();
    }
    label(state, data.size());
}
BENCHMARK(BM_SupCvt8To8c4)->Arg(0)->Arg(1);

void BM_SupCvt8To8e(benchmark::State& state) {
    const Bytes data = block(is_text(state));
    Bytes run(2 * data.size()), back(2 * data.size());
    run.resize(SupCvt8To8c4(data.data(), run.data(), block_size, RazuXor));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            SupCvt8To8e(run.data(), back.data(), static_cast<uint16_t>(run.size()), RazuXor));
        benchmark::ClobberMemory();
    }
    // Counts encoded bytes, so this rate is not directly comparable with the encoder's, which
    // counts plain bytes.
    label(state, run.size());
}
BENCHMARK(BM_SupCvt8To8e)->Arg(0)->Arg(1);

void BM_choose_key8(benchmark::State& state) {
    const Bytes data = block(is_text(state));
    for (auto _ : state) benchmark::DoNotOptimize(choose_key8(data.data(), block_size));
    label(state, data.size());
}
BENCHMARK(BM_choose_key8)->Arg(0)->Arg(1);

void encode7(benchmark::State& state, bool fixed_key) {
    const Bytes data = block(is_text(state));
    Bytes run(2 * units_for(block_size)), ptemp(ptemp_size);
    // Declared outside the loop, so it is not reset to 0 between iterations.
    uint8_t key = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            SupCvt8To7_4(data.data(), run.data(), block_size, true, fixed_key, key, ptemp.data()));
        benchmark::ClobberMemory();
    }
    label(state, data.size());
}
void BM_SupCvt8To7_4_fixed_key(benchmark::State& state) { encode7(state, true); }
void BM_SupCvt8To7_4_key_choice(benchmark::State& state) { encode7(state, false); }
BENCHMARK(BM_SupCvt8To7_4_fixed_key)->Arg(0)->Arg(1);
BENCHMARK(BM_SupCvt8To7_4_key_choice)->Arg(0)->Arg(1);

void BM_SupCvt7To8_1(benchmark::State& state) {
    const Bytes data = block(is_text(state));
    Bytes run(2 * units_for(block_size)), ptemp(ptemp_size), back(ptemp_size);
    uint8_t key = 0;
    // Encodes with fixed_key false; the same key and ptemp are then handed to the decoder.
    run.resize(SupCvt8To7_4(data.data(), run.data(), block_size, true, false, key, ptemp.data()));
    for (auto _ : state) {
        benchmark::DoNotOptimize(SupCvt7To8_1(run.data(), back.data(), static_cast<uint16_t>(run.size()),
                                              key, ptemp.data(), ptemp.size()));
        benchmark::ClobberMemory();
    }
    label(state, run.size());
}
BENCHMARK(BM_SupCvt7To8_1)->Arg(0)->Arg(1);

void BM_sixbit_decode(benchmark::State& state) {
    // 2240 six-bit characters carry one 1680-byte block.
    std::mt19937 rng(6);
    Bytes chars(block_size / 3 * 4);
    // Draws from 96 values, 0x20 to 0x7F.
    for (auto& c : chars) c = static_cast<uint8_t>(0x20 + rng() % 0x60);
    Bytes out(block_size);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sixbit_decode(chars.data(), out.data(), static_cast<uint16_t>(chars.size())));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chars.size()));
}
BENCHMARK(BM_sixbit_decode);

}  // namespace

BENCHMARK_MAIN();
