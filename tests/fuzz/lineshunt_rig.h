// Drives one channel of the line-shunt variant as the host does: a TPar,
// RAZU once per cycle, the FOSSIL driver pumped around each call, and the
// far end of an in-process line standing for the remote program. Time is
// the platform's virtual clock.
#pragma once

#include <memory>
#include <string>

#include "contract/first_call.h"
#include "contract/tpar.h"
#include "engine/library_state.h"
#include "fuzz_input.h"
#include "lines/loopline.h"
#include "lineshunt/lineio.h"
#include "messages.h"
#include "platform/clock.h"
#include "platform/fossil.h"
#include "sandbox.h"

namespace fuzz {

inline void load_lineshunt(Sandbox& box) {
    box.write_file(box.cwd() / "zodida.cfg", zodida_cfg);
    box.keep("zodida.cfg");
    lineshunt::reset_line_tables();
    lineshunt::comextract();
    engine::RESERVMEM();
    lineshunt::instainter();
    engine::set_line_port(&lineshunt::fossil_line_port());
}

// With `first` false the channel joins those already running: the clock
// and the other ports are left as they are.
class LineshuntChannel {
public:
    LineshuntChannel(uint8_t voie, char mode, const std::string& registreA, bool first = true)
        : voie_(voie), descriptors_(open_descriptors()) {
        if (first) {
            platform::clock::set_virtual(10ull * 3600 * 1000);
            platform::fossil::reset();
        }
        pair_ = lines::make_loop_pair();
        platform::fossil::attach(lineshunt::port_of(voie), pair_->a());
        fill_first_call(p_, voie, registreA, {std::string(1, mode)});
        RAZU(&p_);
        p_.Etat_entree = Retour;
    }

    bool finished() const { return p_.Etat_Sortie == Sors; }
    const TPar& par() const { return p_; }

    // One host cycle: the peer's bytes arrive (and the peer hangs up, when
    // asked), the channel runs once, and what it sent is returned.
    std::string cycle(const std::string& from_peer, uint64_t advance_ms, bool hangup = false) {
        if (finished()) return {};
        platform::clock::advance_ms(advance_ms);
        auto peer = pair_->b();
        size_t sent = 0;
        for (int tries = 0; sent < from_peer.size() && tries < 1000; ++tries)
            sent += peer->write(reinterpret_cast<const uint8_t*>(from_peer.data()) + sent,
                                from_peer.size() - sent);
        if (hangup) peer->hangup();
        platform::fossil::pump();
        RAZU(&p_);
        platform::fossil::pump();
        std::string out;
        uint8_t buf[4096];
        for (size_t n; (n = peer->read(buf, sizeof buf)) > 0;)
            out.append(reinterpret_cast<const char*>(buf), n);
        return out;
    }

    // Lets time pass without input: every wait of the engine ends within a
    // few minutes, so a command still running after that is a hang.
    void drain() {
        for (int i = 0; i < 1200 && !finished(); ++i) cycle({}, 1000);
        check_ended();
    }

    // The command is over and has cleaned up after itself.
    void check_ended() const {
        FUZZ_CHECK(finished());
        FUZZ_CHECK(p_.ES_actives);
        FUZZ_CHECK(p_.RegistreA.len > 0);
        FUZZ_CHECK((lineshunt::com[voie_] & lineshunt::com_shunted) == 0);  // port given back
        if (open_descriptors() != descriptors_) list_descriptors();
        FUZZ_CHECK(open_descriptors() == descriptors_);
        trace("line-shunt channel ended: " + p_.RegistreA.str());
    }

private:
    uint8_t voie_;
    size_t descriptors_;
    TPar p_;
    std::shared_ptr<lines::LoopPair> pair_;
};

}  // namespace fuzz
