// End-to-end throughput of the dial-up variant: a sending and a receiving
// channel of the same library, their O_Buffer and I_Buffer joined through
// an in-process line as the host joins them (at most 254 bytes into
// I_Buffer per call), on the virtual clock, told their line's data bits
// as razu tells them (8: version "5", 7: version "3"). Each run checks
// that the received file is identical to the source.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>

#include "contract/entries.h"
#include "e2e_support.h"
#include "lines/loopline.h"
#include "platform/clock.h"

namespace {

using namespace bench;

// One channel as the host drives it: line bytes into I_Buffer, one call,
// O_Buffer onto the line.
class Channel {
public:
    Channel(uint8_t voie, char mode, int data_bits, const std::string& registreA,
            std::shared_ptr<platform::Line> line)
        : line_(std::move(line)) {
        fill_first_call(p_, voie, registreA, {"DATA=" + std::to_string(data_bits), std::string(1, mode)});
        call_razu();
        p_.Etat_entree = Retour;
    }
    bool done() const { return p_.Etat_Sortie == Affiche_et_sors; }
    uint64_t calls() const { return calls_; }
    std::string status() const { return p_.RegistreA.str(); }

    void cycle() {
        if (done()) return;
        size_t n = line_->read(reinterpret_cast<uint8_t*>(p_.I_Buffer), 254);
        p_.I_Buffer[n] = 0;
        call_razu();
    }

private:
    void call_razu() {
        RAZU(&p_);
        ++calls_;
        pending_.insert(pending_.end(), p_.O_Buffer, p_.O_Buffer + strnlen(p_.O_Buffer, sizeof p_.O_Buffer));
        p_.O_Buffer[0] = 0;
        // The host's queue: what the line does not take yet waits there, in order.
        while (!pending_.empty()) {
            uint8_t chunk[4096];
            const size_t n = std::min(pending_.size(), sizeof chunk);
            std::copy_n(pending_.begin(), n, chunk);
            const size_t sent = line_->write(chunk, n);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(sent));
            if (sent < n) break;
        }
    }

    TPar p_;
    std::shared_ptr<platform::Line> line_;
    std::deque<uint8_t> pending_;
    uint64_t calls_ = 0;
};

struct Outcome {
    bool identical = false;
    double virtual_seconds = 0;
    double cpu_seconds = 0;
    uint64_t calls = 0;
    std::string status;
};

Outcome transfer(Kind kind, size_t size, uint32_t baud, int data_bits) {
    scratch();
    const std::string source = content(kind, size);
    fs::create_directories("S");
    write_file("S/SRC.BIN", source);
    fs::remove("SRC.BIN");

    platform::clock::set_virtual(9ull * 3600 * 1000);
    lines::LoopOptions opts;
    opts.baud = baud;
    auto line = lines::make_loop_pair(opts);
    const double cpu0 = process_cpu_seconds();
    Channel rx(2, 'R', data_bits, "", line->b());
    Channel tx(1, 'E', data_bits, "S\\SRC.BIN", line->a());
    uint64_t ms = 0;
    for (; !(tx.done() && rx.done()) && ms < 3'600'000; ++ms) {
        platform::clock::advance_ms(1);
        tx.cycle();
        rx.cycle();
    }
    Outcome o;
    o.cpu_seconds = process_cpu_seconds() - cpu0;
    o.virtual_seconds = static_cast<double>(ms) / 1000;
    o.calls = tx.calls() + rx.calls();
    o.status = rx.status();
    o.identical = read_file("SRC.BIN") == source;
    return o;
}

void report(benchmark::State& state, const Outcome& o, size_t size, uint32_t baud) {
    if (!o.identical) {
        state.SkipWithError(("received file differs; receiver ended with: " + o.status).c_str());
        return;
    }
    const double mib = static_cast<double>(size) / MiB;
    state.counters["cpu_s_per_MiB"] = o.cpu_seconds / mib;
    state.counters["calls_per_block"] =
        static_cast<double>(o.calls) / static_cast<double>((size + block_bytes - 1) / block_bytes);
    if (baud == 0) {
        state.SetBytesProcessed(static_cast<int64_t>(size));
        return;
    }
    // On a throttled line the wall time says nothing; the virtual time is
    // what the transfer would take, and CPU over it the share of a core.
    state.counters["efficiency"] = 8.0 * static_cast<double>(size) / (baud * o.virtual_seconds);
    state.counters["virtual_s"] = o.virtual_seconds;
    state.counters["core_share"] = o.cpu_seconds / o.virtual_seconds;
}

// One pair on an unthrottled line: MiB/s, CPU seconds per MiB (both sides),
// on 7 and on 8 data bits.
void BM_DialupPair(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0)) * MiB;
    const int bits = static_cast<int>(state.range(1));
    for (auto _ : state) report(state, transfer(Kind::random, size, 0, bits), size, 0);
}
BENCHMARK(BM_DialupPair)->Args({8, 7})->Args({8, 8})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// 1 MiB over a line throttled to 115200 baud (10 bits a byte) on the
// virtual clock: efficiency = payload bits / (baud x virtual time).
void BM_DialupPair115200(benchmark::State& state) {
    const auto kind = static_cast<Kind>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    state.SetLabel(kind_name(kind));
    for (auto _ : state) report(state, transfer(kind, MiB, 115200, bits), MiB, 115200);
}
BENCHMARK(BM_DialupPair115200)
    ->ArgsProduct({{0, 1, 2}, {7, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// One whole host call on a receiving channel that waits for its peer.
void BM_DialupIdleCall(benchmark::State& state) {
    scratch();
    platform::clock::set_virtual(9ull * 3600 * 1000);
    TPar p;
    first_call(p, 5, 'R', "");
    RAZU(&p);
    p.Etat_entree = Retour;
    p.O_Buffer[0] = 0;
    for (auto _ : state) {
        p.I_Buffer[0] = 0;
        RAZU(&p);
        p.O_Buffer[0] = 0;
    }
    if (p.Etat_Sortie != Affiche_et_reviens) state.SkipWithError("the idle channel ended");
}
BENCHMARK(BM_DialupIdleCall);

}  // namespace

BENCHMARK_MAIN();
