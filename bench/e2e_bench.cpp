// End-to-end throughput of the line-shunt variant: RAZU called directly
// for sending and receiving channels of the same library, each pair joined
// by an in-process null modem on two FOSSIL ports, the driver pumped once
// per host cycle, on the virtual clock (1 ms a cycle). Each run checks that
// every received file is identical to its source.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "engine/library_state.h"
#include "lines/loopline.h"
#include "lineshunt/lineio.h"
#include "platform/clock.h"
#include "platform/fossil.h"

namespace {

using namespace bench;

constexpr int max_pairs = 16;

// "R" and 3 give "R3" (appended, not concatenated with +, which g++ 12
// warns about wrongly at -O3).
std::string numbered(const char* prefix, int i) {
    std::string s(prefix);
    s += std::to_string(i);
    return s;
}

// 32 channels, channel k on driver port k - 1; data bits are set per run.
void load_library() {
    static const bool loaded = [] {
        scratch();
        std::string cfg = "NOMBRE=32\r\n";
        for (int k = 1; k <= 32; ++k) {
            cfg += numbered("VOIE=V", k);
            cfg += numbered(" MODEM ", k);
            cfg += "\r\nDATA=8\r\n";
        }
        write_file("zodida.cfg", cfg);
        lineshunt::reset_line_tables();
        lineshunt::comextract();
        engine::RESERVMEM();
        lineshunt::instainter();
        engine::set_line_port(&lineshunt::fossil_line_port());
        return true;
    }();
    (void)loaded;
}

class Channel {
public:
    Channel(uint8_t voie, char mode, const std::string& registreA) {
        first_call(p_, voie, mode, registreA);
        call();
        p_.Etat_entree = Retour;
    }
    bool done() const { return p_.Etat_Sortie == Sors; }
    uint64_t calls() const { return calls_; }
    std::string status() const { return p_.RegistreA.str(); }
    void call() {
        if (done()) return;
        RAZU(&p_);
        ++calls_;
    }

private:
    TPar p_;
    uint64_t calls_ = 0;
};

// Pair i: channel 2i + 1 sends S<i>\F.BIN, channel 2i + 2 receives into R<i>.
struct Pair {
    std::string rx_dir, tx_dir, source;
    std::unique_ptr<Channel> tx, rx;
};

struct Outcome {
    bool identical = true;
    double virtual_seconds = 0;
    double cpu_seconds = 0;
    uint64_t calls = 0;
    std::string status;
};

Outcome transfer(int pairs, Kind kind, size_t size, char version, uint32_t baud) {
    load_library();
    platform::clock::set_virtual(9ull * 3600 * 1000);
    platform::fossil::reset();
    lines::LoopOptions opts;
    opts.baud = baud;
    std::vector<std::shared_ptr<lines::LoopPair>> lines;
    std::vector<Pair> ps(static_cast<size_t>(pairs));
    for (int i = 0; i < pairs; ++i) {
        const auto tx = static_cast<uint8_t>(2 * i + 1), rx = static_cast<uint8_t>(2 * i + 2);
        lineshunt::ndata[tx] = lineshunt::ndata[rx] = version == '4' ? 8 : 7;
        auto line = lines::make_loop_pair(opts);
        platform::fossil::attach(lineshunt::port_of(tx), line->a());
        platform::fossil::attach(lineshunt::port_of(rx), line->b());
        lines.push_back(line);
        Pair& p = ps[static_cast<size_t>(i)];
        p.rx_dir = numbered("R", i);
        p.tx_dir = numbered("S", i);
        fs::remove_all(p.rx_dir);
        fs::create_directories(p.rx_dir);
        fs::create_directories(p.tx_dir);
        p.source = content(kind, size);
        if (i > 0) p.source[0] = static_cast<char>(i);  // a file of its own per pair
        write_file(fs::path(p.tx_dir) / "F.BIN", p.source);
    }

    const double cpu0 = process_cpu_seconds();
    for (int i = 0; i < pairs; ++i) {
        Pair& p = ps[static_cast<size_t>(i)];
        std::string tx_name = p.tx_dir;
        tx_name += "\\F.BIN";
        p.rx = std::make_unique<Channel>(static_cast<uint8_t>(2 * i + 2), 'R', p.rx_dir);
        p.tx = std::make_unique<Channel>(static_cast<uint8_t>(2 * i + 1), 'E', tx_name);
    }
    uint64_t ms = 0;
    for (bool running = true; running && ms < 7'200'000; ++ms) {
        platform::clock::advance_ms(1);
        platform::fossil::pump();
        running = false;
        for (Pair& p : ps) {
            p.tx->call();
            p.rx->call();
            running = running || !p.tx->done() || !p.rx->done();
        }
        platform::fossil::pump();
    }
    Outcome o;
    o.cpu_seconds = process_cpu_seconds() - cpu0;
    o.virtual_seconds = static_cast<double>(ms) / 1000;
    for (int i = 0; i < pairs; ++i) {
        const Pair& p = ps[static_cast<size_t>(i)];
        o.calls += p.tx->calls() + p.rx->calls();
        if (read_file(fs::path(p.rx_dir) / "F.BIN") != p.source) {
            o.identical = false;
            o.status = numbered("pair ", i);
            o.status += ": ";
            o.status += p.tx->status();
            o.status += " / ";
            o.status += p.rx->status();
        }
    }
    return o;
}

// `lines` pairs shared `total` bytes; efficiency is per line.
void report(benchmark::State& state, const Outcome& o, size_t total, uint32_t baud, int lines = 1) {
    if (!o.identical) {
        state.SkipWithError(("a received file differs: " + o.status).c_str());
        return;
    }
    const double mib = static_cast<double>(total) / MiB;
    state.counters["cpu_s_per_MiB"] = o.cpu_seconds / mib;
    state.counters["calls_per_block"] =
        static_cast<double>(o.calls) / static_cast<double>((total + block_bytes - 1) / block_bytes);
    if (baud == 0) {
        state.SetBytesProcessed(static_cast<int64_t>(total));
        return;
    }
    // On a throttled line the wall time says nothing; the virtual time is
    // what the transfer would take, and CPU over it the share of a core.
    state.counters["efficiency"] =
        8.0 * static_cast<double>(total) / (baud * lines * o.virtual_seconds);
    state.counters["virtual_s"] = o.virtual_seconds;
    state.counters["core_share"] = o.cpu_seconds / o.virtual_seconds;
}

char version_of(const benchmark::State& state) { return state.range(0) == 4 ? '4' : '3'; }

// One pair, 8 MiB of random data, unthrottled: MiB/s and CPU seconds per
// MiB of both sides together. Argument: protocol version.
void BM_Pair8MiB(benchmark::State& state) {
    for (auto _ : state)
        report(state, transfer(1, Kind::random, 8 * MiB, version_of(state), 0), 8 * MiB, 0);
}
BENCHMARK(BM_Pair8MiB)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One pair, 1 MiB over a line throttled to 115200 baud (10 bits a byte)
// on the virtual clock: efficiency = payload bits / (baud x virtual time).
// Arguments: protocol version, data kind (0 random, 1 text, 2 zeros).
void BM_Pair115200(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(1));
    state.SetLabel(kind_name(kind));
    for (auto _ : state)
        report(state, transfer(1, kind, MiB, version_of(state), 115200), MiB, 115200);
}
BENCHMARK(BM_Pair115200)
    ->ArgsProduct({{3, 4}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// 16 pairs at once (32 channels), 1 MiB each, unthrottled.
void BM_Pairs16(benchmark::State& state) {
    for (auto _ : state)
        report(state, transfer(max_pairs, Kind::random, MiB, version_of(state), 0), max_pairs * MiB, 0);
}
BENCHMARK(BM_Pairs16)->Arg(3)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 16 pairs at once at 115200 baud, 256 KiB each: the share of one core
// that 32 channels at full line rate take.
void BM_Pairs16_115200(benchmark::State& state) {
    constexpr size_t size = 256 * 1024;
    for (auto _ : state)
        report(state, transfer(max_pairs, Kind::random, size, version_of(state), 115200),
               max_pairs * size, 115200, max_pairs);
}
BENCHMARK(BM_Pairs16_115200)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One whole host call on a receiving channel that waits for its peer's
// opening (the host calls every channel every cycle).
void BM_IdleCall(benchmark::State& state) {
    load_library();
    platform::clock::set_virtual(9ull * 3600 * 1000);
    platform::fossil::reset();
    auto line = lines::make_loop_pair();
    platform::fossil::attach(lineshunt::port_of(32), line->a());
    fs::create_directories("IDLE");
    Channel idle(32, 'R', "IDLE");
    for (auto _ : state) idle.call();
    if (idle.done()) state.SkipWithError(("the idle channel ended: " + idle.status()).c_str());
}
BENCHMARK(BM_IdleCall);

}  // namespace

BENCHMARK_MAIN();
