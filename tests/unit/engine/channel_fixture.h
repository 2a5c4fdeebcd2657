// Common ground of the engine and line-shunt tests: a clean library state on
// the virtual clock, channels on in-process null modems, and TPar records
// filled as the host fills them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "contract/first_call.h"
#include "contract/tpar.h"
#include "engine/library_state.h"
#include "lines/loopline.h"
#include "lineshunt/lineio.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fossil.h"
#include "platform/keyboard.h"
#include "platform/screen.h"
#include "platform/vectors.h"
#include "tests/support/workdir.h"

namespace engine {
// Failures show a state by its number, as traces do.
inline void PrintTo(State s, std::ostream* os) { *os << static_cast<unsigned>(s); }
}  // namespace engine

namespace enginetest {

// Ten in the morning, far from the tick counter's wrap.
inline constexpr uint64_t morning_ms = 10ull * 3600 * 1000;

// Milliseconds since midnight at which the BIOS tick count reaches t.
inline uint64_t ms_at_tick(uint32_t t) {
    return (static_cast<uint64_t>(t) * 65536 * 1000 + 1193179) / 1193180;
}

inline std::unique_ptr<TPar> make_tpar(uint8_t voie, const std::string& registre,
                                       const std::vector<std::string>& params) {
    auto p = std::make_unique<TPar>();
    fill_first_call(*p, voie, registre, params);
    return p;
}

inline std::string registre(const TPar& p) { return p.RegistreA.str(); }

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::reset_vectors();
        platform::fossil::reset();
        platform::keyboard::clear();
        platform::screen::clear();
        platform::console::clear_recording();
        platform::clock::set_virtual(morning_ms);
        for (auto& v : engine::VR) {
            engine::release_channel(v);
            v = engine::Variable{};
        }
        lineshunt::reset_line_tables();
        engine::set_line_port(&lineshunt::fossil_line_port());
        engine::fail_buffer_allocations_after(0);
        engine::RESERVMEM();
    }
    void TearDown() override {
        for (auto& v : engine::VR) engine::release_channel(v);
        lineshunt::desinter();
        engine::LIBERMEM();
        platform::fossil::reset();
        platform::clock::set_real();
    }

    // Channel voie on driver port `port`, wired to a fresh null modem whose
    // far end the test plays.
    std::shared_ptr<lines::LoopPair> wire(uint8_t voie, uint16_t port) {
        auto pair = lines::make_loop_pair();
        platform::fossil::attach(port, pair->a());
        lineshunt::com[voie] = port;
        return pair;
    }

    // One host call; later calls after the first.
    void call(TPar& p) {
        RAZU(&p);
        p.Etat_entree = Retour;
    }

    void advance_s(double seconds) { platform::clock::advance_ms(static_cast<uint64_t>(seconds * 1000)); }
};

}  // namespace enginetest
